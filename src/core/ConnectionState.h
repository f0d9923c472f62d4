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

// How the pipe's reports name a device: the server's host name (at most 255 characters),
// a point and the device address; without a host name (or without byHostName), one number
// with the connection id in the high 32 bits and the device address in the low 32.
wxString qualifiedAddressText(const ConnectionEvent& server, uint32_t address, bool byHostName = true);
// The host-name part of that text, which the pipe takes back as well as the host name itself.
wxString qualifiedHostText(const ConnectionEvent& server);
// A text the server (or the network) gave, as a line-oriented report prints it: every control
// character (below a blank, and U+0080 to U+009F), and the Unicode line and paragraph
// separators, become a blank, so that no server text can end a report line or start one that
// looks like the client's own, nor reach the terminal that shows the report as a command of
// its own (U+009B and U+009D begin terminal commands just as ESC does).
wxString reportLineText(const wxString& text);
// The in-use test of the reports: some client uses the device when the server names that
// client; this one when, in addition, the device is bound to this client's connection.
bool isInUseByAnyClient(const DeviceEvent& device);
bool isInUseHere(const DeviceEvent& device);
// The address of the client that uses the device: its IPv4 address when it has one, else
// its IPv6 address.
wxString boundClientAddressText(const DeviceEvent& device);
