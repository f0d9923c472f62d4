// Auto-use: the switches under "/AutoShare", their toggles, and the automatic use of a device
// that a switch covers when its server announces it present and free.

#include "bridge/ClientDriver.h"
#include "core/AddressedList.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConfigKeys.h"
#include "core/DelayedUse.h"
#include "core/LocalApplication.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEventBus.h"
#include "core/ToggleAutoUsePayload.h"

#include <wx/log.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr const char* kOn = "1";
constexpr const char* kOff = "0";
// How long the client leaves a device alone that another client has just taken from it.
constexpr long kKickedOffWaitSeconds = 3;

void postUseRequest(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload use;
    use.address = address;
    use.connectionId = connectionId;
    ThreadEventBus::postPayload(EVT_USE_DEVICE_REQUEST, use);
}

// The keys of the three device-level switches of one device.
struct DeviceKeys {
    wxString devicePort, device, port;
};
DeviceKeys deviceKeys(const wxString& server, uint16_t idProduct, uint16_t idVendor, uint32_t address)
{
    return {ConfigKeys::autoShareDevicePort(server, idProduct, idVendor, address),
            ConfigKeys::autoShareDevice(server, idProduct, idVendor), ConfigKeys::autoSharePort(server, address)};
}

}  // namespace

namespace core {

long delaySeconds(const wxString& text, long fallbackForZero)
{
    // Leading blanks, an optional sign, then digits; anything else counts as 0. A negative
    // delay means no delay.
    const std::string bytes = text.utf8_string();
    const long value = std::clamp<long>(std::strtol(bytes.c_str(), nullptr, 10), 0, INT_MAX);
    return value == 0 ? fallbackForZero : value;
}

namespace {
std::mutex runMutex;  // guards the two below; held while a late thread posts
uint64_t lastRun = 0;
bool runLasts = false;
}  // namespace

uint64_t beginCoreRun()
{
    std::lock_guard<std::mutex> lock(runMutex);
    runLasts = true;
    return ++lastRun;
}

void endCoreRun(uint64_t run)
{
    std::lock_guard<std::mutex> lock(runMutex);
    if (run == lastRun) runLasts = false;
}

void postLater(long seconds, std::function<void()> post)
{
    uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(runMutex);
        if (runLasts) run = lastRun;
    }
    std::thread([run, seconds, post = std::move(post)] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::lock_guard<std::mutex> lock(runMutex);
        if (runLasts && run == lastRun) post();
    }).detach();
}

void postUseRequestAfter(uint32_t address, uint16_t connectionId, long seconds)
{
    // Whatever has happened to the device meanwhile, the request goes its way.
    postLater(seconds, [address, connectionId] { postUseRequest(address, connectionId); });
}

}  // namespace core

namespace {

// Whether a switch is on: its key holds exactly "1".
bool isOn(const Application& app, const wxString& key)
{
    wxString value;
    return app.configReadString(key, value) && value == kOn;
}

// Whether one of the five switches that can cover a device is on.
bool coveredBy(const Application& app, const DeviceKeys& keys, const wxString& server)
{
    return isOn(app, keys.devicePort) || isOn(app, keys.device) || isOn(app, keys.port) ||
           isOn(app, ConfigKeys::autoShareServer(server)) || isOn(app, ConfigKeys::autoShareAll());
}

// Writes the negation of a switch and returns whether it is now on.
bool toggle(Application& app, const wxString& key)
{
    const bool nowOn = !isOn(app, key);
    app.configWriteString(key, nowOn ? kOn : kOff);
    return nowOn;
}

}  // namespace

void LocalApplication::startAutoUse(uint32_t address, uint16_t connectionId)
{
    const long seconds = core::delaySeconds(configValue(*this, ConfigKeys::AutoUseDelaySec), 0);
    if (seconds == 0)
        postUseRequest(address, connectionId);
    else
        core::postUseRequestAfter(address, connectionId, seconds);
}

void LocalApplication::onToggleAutoUseAll(wxThreadEvent&)
{
    if (!toggle(*this, ConfigKeys::autoShareAll())) return;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    for (const auto& [connectionId, state] : connectionStates)
        for (const DeviceEvent& device : state->devices)
            if (!(device.state & 2)) startAutoUse(device.address, state->server.connectionId);
}

void LocalApplication::onToggleAutoUseHub(wxThreadEvent& event)
{
    ToggleAutoUsePayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    const wxString server = qualifiedServerName(request.serverName, request.serverSerial, request.serverInterfaceName);
    if (!toggle(*this, ConfigKeys::autoShareServer(server))) return;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    for (const auto& [connectionId, state] : connectionStates) {
        // Every server whose switch this is, in whatever case its name is written.
        if (!qualifiedServerName(state->server).IsSameAs(server, false)) continue;
        for (const DeviceEvent& device : state->devices)
            if (!(device.state & 2)) startAutoUse(device.address, state->server.connectionId);
    }
}

namespace {

// Which of the three device-level switches a toggle handler owns.
enum class DeviceLevel { DevicePort, Device, Port };

void toggleDeviceLevel(LocalApplication& app, wxThreadEvent& event, DeviceLevel level)
{
    ToggleAutoUsePayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    const wxString server =
        app.qualifiedServerName(request.serverName, request.serverSerial, request.serverInterfaceName);
    const DeviceKeys keys = deviceKeys(server, request.idProduct, request.idVendor, request.address);
    const wxString* own = level == DeviceLevel::DevicePort ? &keys.devicePort
                          : level == DeviceLevel::Device   ? &keys.device
                                                           : &keys.port;
    if (toggle(app, *own) && !(request.state & 2)) app.startAutoUse(request.address, request.connectionId);
    // The three device-level switches of a device exclude each other.
    for (const wxString* other : {&keys.devicePort, &keys.device, &keys.port})
        if (other != own) app.configWriteString(*other, kOff);
}

}  // namespace

void LocalApplication::onToggleAutoUseDevicePort(wxThreadEvent& event)
{
    toggleDeviceLevel(*this, event, DeviceLevel::DevicePort);
}

void LocalApplication::onToggleAutoUseDevice(wxThreadEvent& event)
{
    toggleDeviceLevel(*this, event, DeviceLevel::Device);
}

void LocalApplication::onToggleAutoUsePort(wxThreadEvent& event)
{
    toggleDeviceLevel(*this, event, DeviceLevel::Port);
}

void LocalApplication::postAutoUseToggleForDevice(uint32_t address, uint16_t connectionId, int eventId)
{
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(connectionId);
    if (it == connectionStates.end()) return;
    const DeviceEvent* device = it->second->findDevice(address, connectionId);
    if (!device) return;
    ToggleAutoUsePayload toggle;
    toggle.serverSerial = device->serverSerial;
    toggle.serverName = it->second->server.serverName;
    toggle.serverInterfaceName = it->second->server.interfaceName;
    toggle.idProduct = device->idProduct;
    toggle.idVendor = device->idVendor;
    toggle.address = device->address;
    toggle.state = device->state;
    toggle.connectionId = connectionId;
    ThreadEventBus::postPayload(eventId, toggle);
}

void LocalApplication::onAutoUseDevicePortRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (ThreadEventBus::takePayload(event, request))
        postAutoUseToggleForDevice(request.address, request.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void LocalApplication::onAutoUseDeviceRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (ThreadEventBus::takePayload(event, request))
        postAutoUseToggleForDevice(request.address, request.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE);
}

void LocalApplication::onAutoUsePortRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (ThreadEventBus::takePayload(event, request))
        postAutoUseToggleForDevice(request.address, request.connectionId, EVT_TOGGLE_AUTO_USE_PORT);
}

void LocalApplication::onAutoUseHubRequest(wxThreadEvent& event)
{
    const wxString name = event.GetString();
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    // Servers that share a name share one switch (the settings file's names ignore case):
    // toggled once for each of them, an even number of them would leave it as it was, after
    // using their devices all the same.
    std::vector<wxString> toggled;
    for (const auto& [connectionId, state] : connectionStates) {
        if (!state->server.serverName.IsSameAs(name, false)) continue;
        const wxString server = qualifiedServerName(state->server);
        auto sameSwitch = [&server](const wxString& other) { return other.IsSameAs(server, false); };
        if (std::any_of(toggled.begin(), toggled.end(), sameSwitch)) continue;
        toggled.push_back(server);
        ToggleAutoUsePayload toggle;
        toggle.serverSerial = state->server.serverSerial;
        toggle.serverName = state->server.serverName;
        toggle.serverInterfaceName = state->server.interfaceName;
        ThreadEventBus::postPayload(EVT_TOGGLE_AUTO_USE_HUB, toggle);
    }
}

void LocalApplication::onClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    if (request.pattern == "*") config_.deleteGroup("/AutoShare", true);
}

void LocalApplication::autoUseOnDeviceState(const ConnectionState& state, const DeviceEvent& device)
{
    if (!(device.state & 1)) return;  // gone
    if (device.state & 2) {
        // Some client holds it now: a busy device waits no longer.
        takeFirst(busyDevices, device.address, device.connectionId);
        return;
    }

    // Free again because this machine's controller could not attach it (no free root port,
    // descriptors it cannot use): used again at once, it would be given back again at once,
    // and the two would go round as fast as server and controller answer.
    const bool givenBack = clientDriver_ && clientDriver_->takeGivenBack(device.address, device.connectionId);
    const wxString server = qualifiedServerName(state.server);
    const DeviceKeys keys = deviceKeys(server, device.idProduct, device.idVendor, device.address);
    const bool covered = coveredBy(*this, keys, server);
    if (covered && givenBack) {
        const long seconds = core::delaySeconds(configValue(*this, ConfigKeys::RetryAutoUseDelaySec), 2);
        // The retry is the switch's: a switch turned off meanwhile (a release by hand turns the
        // device's off too) leaves the device alone. The application outlasts the core's run.
        core::postLater(seconds, [this, keys, server, address = device.address, connectionId = device.connectionId] {
            if (coveredBy(*this, keys, server)) postUseRequest(address, connectionId);
        });
        wxLogMessage("Retrying to use device at address %u on server %s (%s:%u) in %ld seconds, it could not be "
                     "attached to the USB controller",
                     unsigned(device.address), state.server.serverName, state.server.host, unsigned(state.server.port),
                     seconds);
        return;
    }
    if (!covered) {
        // A device the server refused as busy is asked for again once it is free.
        if (takeFirst(busyDevices, device.address, device.connectionId))
            postUseRequest(device.address, device.connectionId);
        return;
    }

    const long seconds = core::delaySeconds(configValue(*this, ConfigKeys::AutoUseDelaySec), 0);
    if (seconds != 0)
        core::postUseRequestAfter(device.address, device.connectionId, seconds);
    else if (takeFirst(kickedOffDevices, device.address, device.connectionId))
        core::postUseRequestAfter(device.address, device.connectionId, kKickedOffWaitSeconds);
    else
        postUseRequest(device.address, device.connectionId);
}

void LocalApplication::turnOffAutoUseForDevice(const wxString& serverName, const wxString& serverSerial,
                                               const wxString& interfaceName, uint16_t idProduct, uint16_t idVendor,
                                               uint32_t address)
{
    const wxString server = qualifiedServerName(serverName, serverSerial, interfaceName);
    const DeviceKeys keys = deviceKeys(server, idProduct, idVendor, address);
    for (const wxString& key : {keys.devicePort, keys.device, keys.port, ConfigKeys::autoShareServer(server),
                                ConfigKeys::autoShareAll()})
        if (isOn(*this, key)) configWriteString(key, kOff);
}
