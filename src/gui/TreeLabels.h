#pragma once

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

#include <wx/string.h>

// How the main tree shows servers and devices: labels and icons from their records.

// A name (which a server chose) as one row of a label: control characters, a line break
// among them, show as blanks. A line break made every row of the tree as tall as that
// label, and the tree showed half as many servers and devices.
wxString oneLine(wxString text);

// Indices into the tree's icon list, in the order the list is filled.
namespace TreeIcon {
enum : int {
    ServerClosed = 0,
    ServerConnecting = 1,
    ServerConnected = 2,
    ServerSecure = 3,
    Device = 4,
    Webcam = 5,
    Phone = 6,
    MassStorage = 7,
    Printer = 8,
    Bluetooth = 9,
    Keyboard = 10,
    Mouse = 11,
    Communications = 12,
    Audio = 13,
    Root = 14,
    SmartCard = 15,
    Count = 16
};
}  // namespace TreeIcon

// The picture resources of the icon list, by index.
extern const char* const kTreeIconResources[TreeIcon::Count];

// Connection state bits.
constexpr int kConnectionConnected = 1;
constexpr int kConnectionConnecting = 4;
// Device state: 0 the device is gone; this bit: some client uses it.
constexpr int kDeviceInUse = 2;

struct ServerItemLook {
    wxString label;
    int icon = TreeIcon::ServerClosed;
    bool stays = false;  // connecting or connected: the item is kept
};

ServerItemLook serverItemLook(const ConnectionEvent& connection);

// This client holds the device (the connection's uuid is the binding's).
bool isUsedHere(const DeviceEvent& device);

// The "(In use ...)" text of a device; checkInUse false computes it as if the device were in
// use.
wxString deviceInUseText(const DeviceEvent& device, bool checkInUse = true);

// Nickname (else product), a blank and the in-use text.
wxString deviceBaseLabel(const DeviceEvent& device, bool checkInUse = true);

int deviceIcon(const DeviceEvent& device);
