#pragma once

#include <wx/frame.h>

#include <cstdint>
#include <memory>

#include "platform/win32/DeviceInterfaceWatcher.h"
#include "platform/win32/DeviceTree.h"

// The main window. Its only child is the tree of servers and devices (from the layout).
//
// The window is told of device-interface arrivals of the COM-port class once it registers for
// them; each arrival reaches its device-change handling on the main thread, which hands it to
// checkComPortAdded.
class GUIFrame : public wxFrame {
public:
    GUIFrame() = default;
    ~GUIFrame() override;

    // Registers the window for arrivals of COM-port interfaces that appear from now on (those
    // present already are not arrivals). False when the registration failed; the window then
    // hears of none. The query is the machine's unless a test gives its own.
    bool registerComPortNotification(platform::DeviceInterfaceWatcher::Query query = {});
    // Ends the registration: nothing arrives afterwards. Also done when the window goes.
    void unregisterComPortNotification();

    // The window's handling of a device change (wParam of the device-change message and its
    // notification): an arrival is checked for a COM port below the USB 3 controller.
    void onDeviceChange(uintptr_t event, const platform::DeviceNotification& notification);

    // Where the arrivals are looked up instead of the machine's device tree (tests); null
    // goes back to the machine's.
    void setDeviceTree(platform::DeviceTree* tree) { deviceTree_ = tree; }

    bool Destroy() override;

private:
    std::unique_ptr<platform::DeviceInterfaceWatcher> comPortNotification_;
    platform::DeviceTree* deviceTree_ = nullptr;
};
