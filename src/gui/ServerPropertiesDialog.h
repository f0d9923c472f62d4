#pragma once

#include "core/ThreadEventBindings.h"
#include "gui/DialogSupport.h"
#include "gui/TreeItemData.h"

#include <wx/object.h>

class Application;
class GUIController;
class wxHyperlinkEvent;
class wxTimer;
class wxTimerEvent;
class wxWindow;

// The properties of one server connection: name, version, state, address, time connected,
// id, interface and serial, with links to rename the server, to its latency statistics and
// to the devices it ignores, and (for servers that offer it) its administration.
class ServerPropertiesController : public wxObject {
public:
    // Loads and fills the dialog, binds its handlers and starts the connected-time clock;
    // run() shows it.
    ServerPropertiesController(Application* app, wxWindow* parent, const ConnectionTreeItemData& item);
    ~ServerPropertiesController() override;

    int run();

    // Handlers (public for the tests, which drive the dialog without its loop).
    void onTimer(wxTimerEvent& event);
    void onCloseButton(wxCommandEvent& event);
    void onRename(wxHyperlinkEvent& event);
    void onLatency(wxHyperlinkEvent& event);
    void onManageIgnores(wxHyperlinkEvent& event);
    void onConfigure(wxCommandEvent& event);
    void onServerConfigChanged(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);

    wxDialog* dialog() const { return dialog_; }
    const dialogs::DialogEnd& end() const { return end_; }

    static constexpr int kClockId = 1;

private:
    void fill(const ConnectionTreeItemData& item);
    void hideRelayControls();

    wxDialog* dialog_ = nullptr;
    wxTimer* timer_ = nullptr;
    uint16_t connectionId_ = 0;
    bool serviceFrontEnd_ = false;
    wxString serverSerial_;
    wxString serverName_;
    Application* app_;
    bool configureBound_ = false;
    ThreadEventBindings bindings_;
    dialogs::DialogEnd end_;
};

// The server menu's "Properties": the dialog of the first selected tree item that carries a
// server.
void showSelectedServerProperties(GUIController& gui);
// The dialog of this server.
void showServerProperties(GUIController& gui, const ConnectionTreeItemData& server);
