// Using and releasing devices: from the request to the server's acknowledgement.

#include "bridge/ClientDriver.h"
#include "core/BindAckEvent.h"
#include "core/ConfigKeys.h"
#include "core/CoreComponents.h"
#include "core/LocalApplication.h"
#include "core/SharedHelpers.h"
#include "core/QualifiedAddressPayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"
#include "core/UnbindAckEvent.h"

#include <wx/log.h>
#include <algorithm>

namespace {

void postForDevice(int id, uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload device;
    device.address = address;
    device.connectionId = connectionId;
    ThreadEventBus::postPayload(id, device);
}

// Whether the "STOP USING ALL" argument names this server: empty names every server; a host
// alone is compared without regard to case; "host:port" needs the exact host and the port.
bool stopAllMatches(const wxString& filter, const ConnectionEvent& server)
{
    if (filter.empty()) return true;
    if (isRelayShortAddress(filter)) return false;
    const int colon = filter.Find(':', true);
    if (colon == wxNOT_FOUND) return filter.IsSameAs(server.host, false);
    const wxString portText = filter.Mid(colon + 1);
    if (portText.empty() ||
        !std::all_of(portText.begin(), portText.end(), [](wxUniChar c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long port = 0;
    if (!portText.ToULong(&port) || port > 0x7FFFFFFFul) return false;
    return filter.Left(colon) == server.host && static_cast<int32_t>(port) == server.port;
}

}  // namespace

bool LocalApplication::prepareClientDriver()
{
    if (clientDriver_) return true;
    std::unique_ptr<ClientDriver> driver(coreComponents().createClientDriver(*this, serviceFlag));
    if (!driver || !driver->start(*this)) return false;
    adoptClientDriver(std::move(driver));  // the connections see it from now on
    return true;
}

void LocalApplication::onDriverChannelEnded(wxThreadEvent&)
{
    // A late report, of a bridge already gone or being stopped, changes nothing. The bridge
    // goes as `stop` ends it, not through the shutdown chain: the connections stay.
    if (!clientDriver_ || clientDriver_->channelOpen()) return;
    const std::vector<BoundDeviceKey> devices = clientDriver_->boundDevices();
    clientDriverSlot_ = nullptr;
    clientDriver_->retire();
    // A connection's thread may still hold it: it is kept until the program ends.
    retiredClientDrivers_.push_back(std::move(clientDriver_));
    // Nothing of them reaches this machine any more: their servers take them back.
    for (const BoundDeviceKey& device : devices) postForDevice(EVT_STOP_USING_DEVICE, device.serverAddress, device.connectionId);
}

void LocalApplication::onUseDeviceRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;

    // The driver has said why it cannot start; a later request tries again.
    if (!prepareClientDriver()) return;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(request.connectionId);
    if (it == connectionStates.end()) return;
    const DeviceEvent* device = it->second->findDevice(request.address, request.connectionId);
    if (!device) return;
    // The server hears of the request only once every before-bind hook has ended.
    runClientHooks("onClientBeforeBind", *device, it->second->server, true);
    postForDevice(EVT_USE_DEVICE, request.address, request.connectionId);
}

void LocalApplication::onBindAck(wxThreadEvent& event)
{
    BindAckEvent ack;
    if (!ThreadEventBus::takePayload(event, ack)) return;
    if (ack.code != 0) {
        handleBindAckFailed(ack);
        return;
    }
    if (ack.address == 0) return;
    // The server took the device: a saved password sent for it was the right one.
    auto sameDevice = [&](const DeviceRef& d) { return d.address == ack.address && d.connectionId == ack.connectionId; };
    std::erase_if(presavedPasswordsSent, sameDevice);
    const bool savedOneRefused = std::erase_if(presavedPasswordsRefused, sameDevice) > 0;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(ack.connectionId);
    ConnectionState* state = it == connectionStates.end() ? nullptr : it->second.get();
    if (state) {
        if (const DeviceEvent* device = state->findDevice(ack.address, ack.connectionId))
            runClientHooks("onClientAfterBind", *device, state->server, false);
    }

    auto pending = std::find_if(pendingDevicePasswords.begin(), pendingDevicePasswords.end(), [&](const auto& p) {
        return p.address == ack.address && p.connectionId == ack.connectionId;
    });
    if (pending == pendingDevicePasswords.end()) return;
    if (state) {
        const wxString server = qualifiedServerName(state->server);
        if (!server.empty()) savePresavedPassword(server, ack.address, pending->password, savedOneRefused);
    }
    pendingDevicePasswords.erase(pending);
}

void LocalApplication::onDeviceBusy(wxThreadEvent& event)
{
    QualifiedAddressPayload busy;
    if (!ThreadEventBus::takePayload(event, busy)) return;
    busyDevices.push_back({busy.address, busy.connectionId});
}

void LocalApplication::onStopUsingDeviceRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(request.connectionId);
    ConnectionState* state = it == connectionStates.end() ? nullptr : it->second.get();
    const DeviceEvent* device = state ? state->findDevice(request.address, request.connectionId) : nullptr;
    if (device && isUsedByThisClient(*device)) {
        // Released by hand: no switch may take it straight back.
        turnOffAutoUseForDevice(state->server.serverName, device->serverSerial, state->server.interfaceName,
                                device->idProduct, device->idVendor, device->address);
    } else if (!adminFlag && !serviceFlag) {
        return;  // only an administrator or the service takes a device from another client
    }
    if (device) runClientHooks("onClientBeforeUnbind", *device, state->server, false);
    postForDevice(EVT_STOP_USING_DEVICE, request.address, request.connectionId);
}

void LocalApplication::handleUnbindAck(wxThreadEvent& event)
{
    UnbindAckEvent ack;
    if (!ThreadEventBus::takePayload(event, ack)) return;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(ack.connectionId);
    if (it == connectionStates.end()) return;
    const DeviceEvent* device = it->second->findDevice(ack.address, ack.connectionId);
    if (!device) return;
    if (ack.code == 2 && isUsedByThisClient(*device)) {
        wxLogMessage("You were just kicked off '%s'", device->product);
        kickedOffDevices.push_back({ack.address, ack.connectionId});
    }
    runClientHooks("onClientAfterUnbind", *device, it->second->server, false);
}

void LocalApplication::onStopUsingAll(wxThreadEvent& event)
{
    StringPayload filter;
    if (!ThreadEventBus::takePayload(event, filter)) return;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    for (const auto& [connectionId, state] : connectionStates) {
        if (!stopAllMatches(filter.string, state->server)) continue;
        for (const DeviceEvent& device : state->devices)
            if (device.state & 1) postForDevice(EVT_STOP_USING_DEVICE, device.address, state->server.connectionId);
    }
}

void LocalApplication::onStopUsingAllLocal(wxThreadEvent&)
{
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    for (const auto& [connectionId, state] : connectionStates)
        for (const DeviceEvent& device : state->devices)
            if ((device.state & 1) && isUsedByThisClient(device))
                postForDevice(EVT_STOP_USING_DEVICE, device.address, state->server.connectionId);
}

