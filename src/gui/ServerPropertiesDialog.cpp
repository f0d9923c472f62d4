/*
 * Shows the details of one connection in a modal window, with links and buttons that act on its
 * server. The fields are filled once from a tree item; after that a one-second timer advances the
 * connected time, a settings event renews the name, and a closed connection ends the dialog.
 * Actions leave as posted events, and those that lead to another window or run also end this one.
 * The dialog owns the window, the timer and the bus bindings together, and they are released in
 * the reverse of their dependence: bindings, timer, window.
 */
#include "gui/ServerPropertiesDialog.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/Application.h"
#include "core/MessageBoxEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/DialogSupport.h"
#include "gui/GUIController.h"
#include "gui/GUIFrame.h"
#include "gui/TreeLabels.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/treectrl.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <cwchar>

using dialogs::setText;

namespace {
// The layout's size of the window; a longer text makes it larger.
const wxSize kLayoutSize(500, 250);

// Hidden together when the dialog is built and again after each settings change.
const char* const kRelayControls[] = {"lumacastLabelLink", "lumacastStatusLink", "lumacastTextCtrl",
                                      "lumacastActionLink"};

wxTextCtrl* textCtrl(wxDialog* dialog, const char* name)
{
    // The cast gives null both for a missing control and for one of another type, so callers need
    // one test only.
    return dynamic_cast<wxTextCtrl*>(dialog->FindWindow(XRCID(name)));
}

void showControl(wxDialog* dialog, const char* name, bool show)
{
    if (wxWindow* control = dialog->FindWindow(XRCID(name))) control->Show(show);
}

}  // namespace

ServerPropertiesController::ServerPropertiesController(Application* app, wxWindow* parent,
                                                       const ConnectionTreeItemData& item)
    : app_(app)
{
    dialog_ = dialogs::loadDialog(parent, "serverPropertiesDialog");
    if (dialog_ == nullptr) return;
    dialog_->SetEscapeId(XRCID("closeButton"));  // Escape and the close box act as the close button
    dialog_->Bind(wxEVT_TIMER, &ServerPropertiesController::onTimer, this);
    dialog_->Bind(wxEVT_BUTTON, &ServerPropertiesController::onCloseButton, this, XRCID("closeButton"));
    dialog_->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::onRename, this, XRCID("renameServerLink"));
    dialog_->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::onLatency, this, XRCID("latencyLink"));
    dialog_->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::onManageIgnores, this, XRCID("manageIgnoresLink"));
    bindings_.bind(EVT_SERVER_CONFIG_CHANGED, &ServerPropertiesController::onServerConfigChanged, this);
    bindings_.bind(EVT_CONNECTION_STATE, &ServerPropertiesController::onConnectionEvent, this);

    // The dialog is the timer's owner, so ticks arrive through the wxEVT_TIMER binding above. The
    // timer exists only when the dialog was loaded, which is why the destructor tests dialog_
    // before touching it.
    timer_ = new wxTimer(dialog_, kClockId);
    timer_->Start(1000);
    // fill() uses connectionId_ for the address lookups and serviceFrontEnd_ for the latency link,
    // so both must be set before it is called.
    connectionId_ = item.connection.connectionId;
    serviceFrontEnd_ = app_->attachedToService;
    fill(item);
    hideRelayControls();
    // Kept for onRename(): the serial tells which server to rename, and the name is the prompt's
    // starting text.
    serverSerial_ = item.connection.serverSerial;
    serverName_ = item.connection.serverName;
    setText(dialog_, "nameTextCtrl", serverName_);
    if (wxWindow* close = dialog_->FindWindow(XRCID("closeButton"))) close->SetFocus();
    // Comes after the texts are set, because the size depends on them.
    dialogs::fitToTexts(dialog_, kLayoutSize);
    dialog_->Centre();
}

ServerPropertiesController::~ServerPropertiesController()
{
    bindings_.unbindAll();
    if (dialog_ == nullptr) return;
    // The timer is stopped and deleted while its owner still exists; Destroy() may put off the
    // window's deletion until idle time.
    timer_->Stop();
    delete timer_;
    dialog_->Destroy();
}

int ServerPropertiesController::run()
{
    return dialog_ == nullptr ? wxID_CANCEL : dialog_->ShowModal();
}

void ServerPropertiesController::fill(const ConnectionTreeItemData& item)
{
    const ConnectionEvent connection = item.connection;
    const wxString error = connection.error ? " (error)" : "";
    wxString state;
    // Any state other than these two reads as "Logged in" and leaves both links as they were.
    if (connection.state == kConnectionConnecting) {
        state = "Connecting" + error;
        showControl(dialog_, "renameServerLink", false);
        showControl(dialog_, "latencyLink", false);
    } else if (connection.state == kConnectionConnected) {
        state = "Connected" + error;
        showControl(dialog_, "renameServerLink", true);
        showControl(dialog_, "latencyLink", true);
    } else {
        state = "Logged in" + error;
    }
    setText(dialog_, "stateTextCtrl", state);

    // A connect time of zero means not connected yet: version, duration and serial stay blank, and
    // the blank duration also keeps onTimer() from counting.
    const bool up = connection.connectedTime != 0;
    setText(dialog_, "versionTextCtrl",
            up ? wxString::Format("%d.%d.%d", connection.serverMajor, connection.serverMinor, connection.serverRevision)
               : wxString());

    const wxString port = wxString::Format("%u", unsigned(connection.port));
    wxString address;
    if (connection.lumacastAvailable && connection.transportId == connection.lumacastId) {
        address = "via Lumacast";
    } else {
        // A host that starts with a digit is taken for an IP address and shown as it is. Otherwise
        // the resolved one follows: "hub.local" at port 7575 becomes "hub.local:7575 (", the IP,
        // then ":7575)".
        address = connection.host + ":" + port;
        if (connection.host.empty() || !wxIsdigit(connection.host[0]))
            address += " (" + app_->getConnectionIPAsString(connectionId_) + ":" + port + ")";
    }
    if (connection.secure) address += " (" + app_->getSSLPeerInfoString(connectionId_) + ")";
    // The peer's certificate description runs over several lines: the one-line field shows
    // it on one line and its tooltip keeps the whole text as it came.
    wxString oneLine = address;
    // The pair goes first; replacing "\n" first would leave each "\r" behind in the line.
    oneLine.Replace("\r\n", " ");
    oneLine.Replace("\n", " ");
    setText(dialog_, "addressTextCtrl", oneLine);
    if (wxWindow* field = dialog_->FindWindow(XRCID("addressTextCtrl"))) field->SetToolTip(address);

    // The starting value only; onTimer() counts on from this text.
    setText(dialog_, "connectedForTextCtrl",
            up ? wxString::Format("%ld sec", long(wxGetLocalTime() - connection.connectedTime)) : wxString());
    setText(dialog_, "connectionIdTextCtrl", wxString::Format("%u", unsigned(connection.connectionId)));
    setText(dialog_, "serverNetworkInterfaceTextCtrl", connection.interfaceName);
    setText(dialog_, "serialNumberTextCtrl", up ? connection.serverSerial : wxString());

    if (connection.remoteAdmin) {
        // The flag keeps this to a single binding however often fill() runs.
        if (!configureBound_)
            dialog_->Bind(wxEVT_BUTTON, &ServerPropertiesController::onConfigure, this, XRCID("configureButton"));
        configureBound_ = true;
    } else {
        showControl(dialog_, "configureButton", false);
    }
    // Must follow the state branches: the connected state shows this link, and here the service
    // mode overrides that.
    if (serviceFrontEnd_) showControl(dialog_, "latencyLink", false);

    // True from version 3.9 on: 3.8 fails, 3.9 passes, and 4.0 passes on its major number alone.
    const bool ignores = connection.serverMajor > 3 || (connection.serverMajor == 3 && connection.serverMinor >= 9);
    for (const char* name : {"ignoredDevicesLabel", "manageIgnoresLink"}) {
        wxWindow* control = dialog_->FindWindow(XRCID(name));
        if (control == nullptr) continue;
        if (ignores) {
            control->Show(true);
        } else {
            control->SetMaxSize(wxSize(0, 0));
            control->Show(false);
        }
    }
}

void ServerPropertiesController::hideRelayControls()
{
    for (const char* name : kRelayControls) showControl(dialog_, name, false);
}

void ServerPropertiesController::onTimer(wxTimerEvent& event)
{
    if (event.GetId() != kClockId) return;
    wxTextCtrl* field = textCtrl(dialog_, "connectedForTextCtrl");
    // An empty field means there is no connected time to count.
    if (field == nullptr || field->GetValue().empty()) return;
    // wcstoul() stops at the space, so "41 sec" is read as 41 and written back as "42 sec". The
    // field itself is the counter, and each tick adds one without looking at the clock.
    const unsigned long seconds = std::wcstoul(field->GetValue().wc_str(), nullptr, 10);
    field->ChangeValue(wxString::Format("%lu sec", seconds + 1));
}

void ServerPropertiesController::onCloseButton(wxCommandEvent&)
{
    end_.end(dialog_, wxID_OK);
}

void ServerPropertiesController::onRename(wxHyperlinkEvent&)
{
    // Not passed on: the link's own address is never opened. The name field changes when
    // the server reports its new settings.
    const wxString name = dialogs::promptText(dialog_, translate("RENAME_SERVER_MSG"), serverName_, end_);
    // The connection may close while the prompt is open, which ends this dialog too; the answer is
    // then dropped. An unchanged name sends no request.
    if (end_.ended() || name == serverName_) return;
    RenameServerPayload request;
    request.serverSerial = serverSerial_;
    request.serverName = name;
    ThreadEventBus::postPayload(EVT_RENAME_SERVER, request);
}

void ServerPropertiesController::onLatency(wxHyperlinkEvent&)
{
    ThreadEventBus::post(EVT_SHOW_STATISTICS);
    end_.end(dialog_, wxID_OK);
}

void ServerPropertiesController::onManageIgnores(wxHyperlinkEvent&)
{
    // The address is 0 because the request concerns the connection as a whole and no single
    // device.
    ThreadEventBus::postPayload(EVT_SHOW_MANAGE_IGNORES, AddressConnIdStringPayload(0, connectionId_, wxString()));
    end_.end(dialog_, wxID_OK);
}

void ServerPropertiesController::onConfigure(wxCommandEvent&)
{
    // In service mode the user gets a message and the dialog stays open, since nothing was
    // started.
    if (serviceFrontEnd_) {
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent("Currently unavailable when running the client as a service",
                                                                     wxOK | wxICON_WARNING));
        return;
    }
    // The connection asks the server for its administration bundle; the bundle's arrival
    // starts the administration run.
    ThreadEventBus::postInt(EVT_START_SERVER_ADMIN, connectionId_);
    end_.end(dialog_, wxID_OK);
}

void ServerPropertiesController::onServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    ServerConfigChangedEvent change;
    // The payload must be taken first, as it supplies the connection id to compare; changes on
    // other connections are ignored.
    if (!ThreadEventBus::takePayload(event, change) || change.connectionId != connectionId_) return;
    setText(dialog_, "nameTextCtrl", change.serverName);
    // The next rename prompt starts from this name and compares against it.
    serverName_ = change.serverName;
    hideRelayControls();
    // A longer name may need a larger window, so the size is worked out again.
    dialogs::fitToTexts(dialog_, kLayoutSize);
}

void ServerPropertiesController::onConnectionEvent(wxThreadEvent& event)
{
    if (dialogs::connectionClosed(event, connectionId_)) end_.end(dialog_, wxID_OK);
}

// ---- Opening ------------------------------------------------------------------------------

void showServerProperties(GUIController& gui, const ConnectionTreeItemData& server)
{
    // The dialog is modal, so the controller can live on the stack until run() returns.
    ServerPropertiesController controller(gui.application(), gui.frame(), server);
    controller.run();
}

void showSelectedServerProperties(GUIController& gui)
{
    wxArrayTreeItemIds selections;
    gui.tree()->GetSelections(selections);
    for (wxTreeItemId item : selections) {
        auto* data = dynamic_cast<TreeItemData*>(gui.tree()->GetItemData(item));
        // Items without this kind of data are passed over. The first one that has it decides: a
        // server opens its properties, anything else opens nothing, and later selections are not
        // looked at.
        if (data == nullptr) continue;
        // The dialog gets a copy, because the tree may delete the item while the modal loop runs.
        if (auto* server = dynamic_cast<ConnectionTreeItemData*>(data))
            showServerProperties(gui, ConnectionTreeItemData(*server));
        return;
    }
}
