#pragma once

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <unordered_map>
#include <vector>

// The core's picture of one server connection that is connecting or connected: the last
// server record it reported, the devices its server announced (each with its latest state,
// in the order of their first announcement, at most one entry per device), and the COM-port
// names the client driver reported for devices this client used.
//
// The core keeps one per connection id and touches it only under its snapshot lock.
class ConnectionState : public wxObject {
public:
    ConnectionState() = default;
    explicit ConnectionState(const ConnectionEvent& record) : server(record) {}
    ~ConnectionState() override;

    // The device (address, connectionId), or nullptr when the server has not announced it.
    DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);
    const DeviceEvent* findDevice(uint32_t address, uint16_t connectionId) const;
    // Applies one announcement: stores a new present device at the end, replaces a known one
    // in place, or forgets one that has gone (state 0) together with its COM-port name.
    void applyDeviceEvent(const DeviceEvent& event);

    ConnectionEvent server;
    std::vector<DeviceEvent> devices;
    std::unordered_map<uint32_t, wxString> comPortNames;
};

// True when the device is held by this client: the server's identity of this client's
// connection equals the identity of the connection that holds the device.
bool isUsedByThisClient(const DeviceEvent& device);
