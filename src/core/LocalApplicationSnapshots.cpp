// The core's snapshots of the connections and their devices.

#include "core/AddressConnIdStringPayload.h"
#include "core/LocalApplication.h"
#include "core/ThreadEventBus.h"

#include <algorithm>

namespace {

template <class List>
void eraseConnection(List& list, uint16_t connectionId)
{
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.connectionId == connectionId; }),
               list.end());
}

}  // namespace

// Keeps one snapshot per connection id; the device and port handlers below only add to a snapshot
// that already exists here.
void LocalApplication::onConnectionState(wxThreadEvent& event)
{
    event.Skip();  // every component follows the connections
    ConnectionEvent record;
    if (!ThreadEventBus::takePayload(event, record)) return;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    // Connecting (4), connected (1) and logged in (3) keep a snapshot; anything else ends it.
    if (record.state & (1 | 4)) {
        // A known connection gets only its server record replaced, so going from connecting (4) to
        // logged in (3) keeps the devices and port names gathered so far.
        auto it = connectionStates.find(record.connectionId);
        if (it == connectionStates.end())
            connectionStates.emplace(record.connectionId, std::make_unique<ConnectionState>(record));
        else
            it->second->server = record;
        return;
    }
    connectionStates.erase(record.connectionId);
    // These lists refer to devices by connection id. Entries left behind would apply to a later
    // connection that got the same id.
    eraseConnection(busyDevices, record.connectionId);
    eraseConnection(kickedOffDevices, record.connectionId);
    eraseConnection(pendingDevicePasswords, record.connectionId);
    eraseConnection(presavedPasswordsSent, record.connectionId);
    eraseConnection(presavedPasswordsRefused, record.connectionId);
}

void LocalApplication::onDeviceState(wxThreadEvent& event)
{
    event.Skip();  // every component follows the devices
    DeviceEvent device;
    if (!ThreadEventBus::takePayload(event, device)) return;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(device.connectionId);
    if (it == connectionStates.end()) return;
    // The snapshot is updated first, so automatic use decides on the new device state. It runs
    // with connectionStatesMutex held and must not lock it again: the mutex is not recursive.
    it->second->applyDeviceEvent(device);
    autoUseOnDeviceState(*it->second, device);
}

void LocalApplication::onDeviceComPort(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload port;
    if (!ThreadEventBus::takePayload(event, port)) return;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(port.connectionId);
    if (it == connectionStates.end()) return;
    // A later report for the same address overwrites the earlier name.
    it->second->comPortNames[port.address] = port.string;
}

wxString LocalApplication::qualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                               const wxString& interfaceName) const
{
    // With both switches on, server "office" on interface "eth1" gives "office|eth1"; without an
    // interface it stays "office". onBindAck files saved passwords under this name, so changing
    // its form loses touch with those already stored.
    wxString name = qualifyByName ? serverName : serverSerial;
    if (qualifyByInterface && !interfaceName.empty()) name << "|" << interfaceName;
    return name;
}

wxString LocalApplication::qualifiedServerName(const ConnectionEvent& server) const
{
    return qualifiedServerName(server.serverName, server.serverSerial, server.interfaceName);
}
