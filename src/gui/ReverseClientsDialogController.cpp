#include "gui/ReverseClientsDialogController.h"

#include "core/ListReverseClientsAckPayload.h"
#include "core/ReversePayload.h"
#include "core/SharedHelpers.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/ListDialogSupport.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/xrc/xmlres.h>

namespace {

const wxString kInitialClientText = "client_ip";

}  // namespace

ReverseClientsDialogController::ReverseClientsDialogController(wxWindow* parent, uint16_t connectionId,
                                                               const wxString& serverSerial, bool secure)
    : connectionId_(connectionId), serverSerial_(serverSerial), secure_(secure)
{
    dialog_ = wxXmlResource::Get()->LoadDialog(parent, "reverseClientsDialog");
    if (dialog_ == nullptr) return;
    dialog_->Bind(wxEVT_BUTTON, &ReverseClientsDialogController::onAdd, this, XRCID("addButton"));
    dialog_->Bind(wxEVT_BUTTON, &ReverseClientsDialogController::onRemove, this, XRCID("delButton"));
    dialog_->Bind(wxEVT_BUTTON, &ReverseClientsDialogController::onClose, this, wxID_OK);
    // Escape presses the OK button (the dialog has no Cancel); the close box does the same.
    dialog_->SetEscapeId(wxID_OK);
    dialog_->Bind(wxEVT_CLOSE_WINDOW, &ReverseClientsDialogController::onCloseWindow, this);
    listBox_ = XRCCTRL(*dialog_, "listBox", wxListBox);
    bindings_.bind(EVT_REVERSE_CLIENTS_LIST, &ReverseClientsDialogController::onReverseClientsList, this);
    bindings_.bind(EVT_CONNECTION_STATE, &ReverseClientsDialogController::onConnectionEvent, this);
}

ReverseClientsDialogController::~ReverseClientsDialogController()
{
    bindings_.unbindAll();
    if (dialog_ == nullptr) return;
    // The dialog goes at the next idle time; nothing may reach this object before then.
    dialog_->Unbind(wxEVT_BUTTON, &ReverseClientsDialogController::onAdd, this, XRCID("addButton"));
    dialog_->Unbind(wxEVT_BUTTON, &ReverseClientsDialogController::onRemove, this, XRCID("delButton"));
    dialog_->Unbind(wxEVT_BUTTON, &ReverseClientsDialogController::onClose, this, wxID_OK);
    dialog_->Unbind(wxEVT_CLOSE_WINDOW, &ReverseClientsDialogController::onCloseWindow, this);
    dialog_->Destroy();
}

void ReverseClientsDialogController::requestList()
{
    StringPayload serial;
    serial.string = serverSerial_;
    ThreadEventBus::postPayload(EVT_LIST_REVERSE_CLIENTS, serial);
}

int ReverseClientsDialogController::run()
{
    if (dialog_ == nullptr) return wxID_CANCEL;
    requestList();
    dialog_->SetSize(dialog_->FromDIP(wxSize(450, 400)));
    dialog_->CentreOnParent(wxBOTH);
    dialog_->Raise();
    dialog_->SetFocus();
    return dialog_->ShowModal();
}

void ReverseClientsDialogController::onReverseClientsList(wxThreadEvent& event)
{
    event.Skip();
    ListReverseClientsAckPayload answer;
    if (!ThreadEventBus::takePayload(event, answer) || listBox_ == nullptr) return;
    // Any program on the pipe may ask any server for its list ("LIST REVERSE"): another
    // server's answer shown here would be taken for this one's, and its lines removed here.
    if (answer.serverSerial != serverSerial_) return;
    listBox_->Clear();
    for (const wxString& client : splitCommaList(answer.clientList)) listBox_->Append(client);
}

void ReverseClientsDialogController::onConnectionEvent(wxThreadEvent& event)
{
    // The bindings go with the controller (unbound from inside this handler, the framework's
    // table of them could shrink under its own dispatch as the dialog hides).
    if (dialogs::connectionClosed(event, connectionId_)) end_.end(dialog_, wxID_OK);
}

void ReverseClientsDialogController::onAdd(wxCommandEvent&)
{
    const wxString text =
        dialogs::promptText(dialog_, translate("ASK_FOR_REVERSE_CLIENT"), kInitialClientText, end_);
    if (end_.ended() || text == kInitialClientText) return;
    wxString host;
    int32_t port = 0;
    parseHostPort(text, defaultClientPort(), host, port);
    // The server keeps its clients as one comma-separated list of "host:port".
    if (!isUsableHostPort(host, port)) {
        postErrorMessage(translate("ASK_FOR_REVERSE_CLIENT"));
        return;
    }
    if (listBox_ != nullptr) listBox_->Append(wxString::Format("%s:%d", host, int(port)));
    ReversePayload add;
    add.serverSerial = serverSerial_;
    add.clientHost = host;
    add.clientPort = static_cast<uint32_t>(port);
    ThreadEventBus::postPayload(EVT_ADD_REVERSE_CLIENT, add);
}

void ReverseClientsDialogController::onRemove(wxCommandEvent&)
{
    const int selected = listBox_ != nullptr ? listBox_->GetSelection() : wxNOT_FOUND;
    if (selected == wxNOT_FOUND) {
        postErrorMessage(translate("SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG"));
        return;
    }
    wxString host;
    int32_t port = 0;
    splitAtLastColon(listBox_->GetString(selected), host, port);
    ReversePayload remove;
    remove.serverSerial = serverSerial_;
    remove.clientHost = host;
    remove.clientPort = static_cast<uint32_t>(port < 0 ? 0 : port);
    ThreadEventBus::postPayload(EVT_REMOVE_REVERSE_CLIENT, remove);
    listBox_->Delete(selected);
}

void ReverseClientsDialogController::onClose(wxCommandEvent&)
{
    end_.end(dialog_, wxID_OK);
    bindings_.unbindAll();
}

void ReverseClientsDialogController::onCloseWindow(wxCloseEvent&)
{
    wxCommandEvent close(wxEVT_BUTTON, wxID_OK);
    onClose(close);
}
