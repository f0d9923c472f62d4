#pragma once

#include "core/ThreadEventBindings.h"
#include "gui/DialogSupport.h"
#include "gui/TreeItemData.h"

#include <wx/datetime.h>
#include <wx/object.h>

#include <cstdint>
#include <memory>

class Application;
class GUIController;
class wxHyperlinkEvent;
class wxTimer;
class wxTimerEvent;
class wxWindow;

// The properties of one remote device: its texts and ids, who uses it and, for servers that
// can tell, since when. The dialog follows the device's events while it is open and closes
// itself when the device or its server goes.
class DevicePropertiesController : public wxObject {
public:
    // Loads and fills the dialog and binds its handlers; run() shows it.
    DevicePropertiesController(wxWindow* parent, const DeviceTreeItemData& item, Application* app, uint8_t serverMajor,
                               uint8_t serverMinor, uint8_t serverRevision);
    ~DevicePropertiesController() override;

    // Fits, centres and runs the dialog modally; its end code.
    int run();

    // Handlers (public for the tests, which drive the dialog without its loop).
    void onTimer(wxTimerEvent& event);
    void onCloseButton(wxCommandEvent& event);
    void onRename(wxHyperlinkEvent& event);
    void onDeviceEvent(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onTimeInUse(wxThreadEvent& event);

    wxDialog* dialog() const { return dialog_; }
    const dialogs::DialogEnd& end() const { return end_; }
    bool clockRunning() const { return timer_ != nullptr; }

    // "Since <date> <time> (<H:MM:SS> ago)", hours not wrapped at a day.
    static wxString sinceLine(const wxDateTime& since, uint64_t seconds);
    // The seconds in use that a server's time answer means at now (seconds since 1970).
    static uint64_t secondsInUseOf(int64_t answer, int64_t now);

    static constexpr int kClockId = 1;

private:
    void fill(const DeviceTreeItemData& item);
    void showInUse();
    void stopClock();
    bool serverTellsTimeInUse() const;

    wxDialog* dialog_ = nullptr;
    wxWindow* parent_;
    std::unique_ptr<DeviceTreeItemData> item_;
    Application* app_;
    wxTimer* timer_ = nullptr;
    wxDateTime inUseSince_;
    uint64_t secondsInUse_ = 0;
    uint8_t serverMajor_, serverMinor_, serverRevision_;
    // The in-use text without the since line: the label is always composed from both, so a
    // tick between a refresh and its time answer cannot lose or double a line.
    wxString inUseText_;
    bool showSince_ = false;
    ThreadEventBindings bindings_;
    dialogs::DialogEnd end_;
};

// The device menu's "Properties" and the use command on a device another client holds: the
// dialog of the device (looked up with its server in the main tree; nothing when the tree
// has no such server).
void showDeviceProperties(GUIController& gui, const DeviceTreeItemData& device);
// The same for the first selected tree item that carries a device.
void showSelectedDeviceProperties(GUIController& gui);
