#pragma once

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

#include <wx/treebase.h>

// The data of the main tree's items: what kind of item it is and a copy of the record it
// shows, which the menus and dialogs read. The tree owns the data of its items.
class TreeItemData : public wxTreeItemData {
public:
    enum Kind { Root = 0, Server = 1, Device = 2 };

    explicit TreeItemData(int kind) : kind(kind) {}

    int kind;
};

class RootTreeItemData : public TreeItemData {
public:
    RootTreeItemData() : TreeItemData(Root) {}
};

// A server item: the connection's record as its last event gave it.
class ConnectionTreeItemData : public TreeItemData {
public:
    explicit ConnectionTreeItemData(const ConnectionEvent& connection) : TreeItemData(Server), connection(connection) {}

    ConnectionEvent connection;
};

// A device item: the device's record as its last event gave it, and the name of the COM
// port that the device brought along here (empty until one is reported).
class DeviceTreeItemData : public TreeItemData {
public:
    DeviceTreeItemData(const DeviceEvent& device, const wxString& comPortName)
        : TreeItemData(Device), device(device), comPortName(comPortName)
    {
    }

    DeviceEvent device;
    wxString comPortName;
};
