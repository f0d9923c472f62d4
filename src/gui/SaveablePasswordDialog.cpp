/*
 * Asks for a device password in a modal dialog and hands the result to the core as events.
 * askDevicePassword() drives it: it finds the connection in the tree, derives from the server
 * version which form the text takes, arms endWhenGone() and then calls run(). The result is copied
 * out of the controls while the window exists, and the events are posted after the dialog object
 * is gone. The bus handlers and run() share end_, so a lost device or connection counts as a
 * cancel.
 */
#include "gui/SaveablePasswordDialog.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/Application.h"
#include "core/ConfigKeys.h"
#include "core/DeviceEvent.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/SharedHelpers.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/DialogSupport.h"
#include "gui/GUIController.h"
#include "gui/GUIFrame.h"
#include "gui/TreeItemData.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>
#include <wx/xrc/xmlres.h>

SaveablePasswordDialog::SaveablePasswordDialog(wxWindow* parent, Application* app, bool askUserName, bool recentServer)
    : recentServer_(recentServer)
{
    dialog_ = dialogs::loadDialog(parent, "saveablePasswordDialog");
    if (dialog_ == nullptr) return;
    dialog_->SetEscapeId(XRCID("cancelButton"));
    auto* user = XRCCTRL(*dialog_, "usernameTextCtrl", wxTextCtrl);
    // Filled even when the row is hidden below, because run() reads this field for every recent
    // server.
    if (user != nullptr) user->ChangeValue(getUserFullName());
    const bool showUser = askUserName && recentServer;
    if (user != nullptr) user->Show(showUser);
    if (wxWindow* label = dialog_->FindWindow(XRCID("usernameLabel"))) label->Show(showUser);
    if (wxWindow* save = dialog_->FindWindow(XRCID("saveCheckBox")))
        save->Show(!configValue(*app, ConfigKeys::HideSaveDevicePasswordCheckbox));
    if (wxWindow* password = dialog_->FindWindow(XRCID("passwordTextCtrl"))) password->SetFocus();
    dialog_->Bind(wxEVT_BUTTON, &SaveablePasswordDialog::onOk, this, XRCID("okButton"));
    dialog_->Bind(wxEVT_BUTTON, &SaveablePasswordDialog::onCancel, this, XRCID("cancelButton"));
    dialog_->SetTitle(translate("ENTER_PASSWORD"));
    dialogs::fitToTexts(dialog_, wxSize(300, 200));
}

SaveablePasswordDialog::~SaveablePasswordDialog()
{
    bindings_.unbindAll();
    if (dialog_ == nullptr) return;
    dialog_->Unbind(wxEVT_BUTTON, &SaveablePasswordDialog::onOk, this, XRCID("okButton"));
    dialog_->Unbind(wxEVT_BUTTON, &SaveablePasswordDialog::onCancel, this, XRCID("cancelButton"));
    // The typed text goes with the window; clear it first so no copy stays behind in it.
    if (auto* password = XRCCTRL(*dialog_, "passwordTextCtrl", wxTextCtrl)) password->ChangeValue(wxString());
    dialog_->Destroy();
}

bool SaveablePasswordDialog::run()
{
    // Results of an earlier run are cleared first, so a cancelled run cannot leave an old password
    // in text().
    text_.clear();
    save_ = false;
    if (dialog_ == nullptr || end_.ended()) return false;
    dialog_->Centre();
    // end_ is tested again after the loop: once the device or connection is gone, even an OK gives
    // no result.
    if (dialog_->ShowModal() != wxID_OK || end_.ended()) return false;
    auto* user = XRCCTRL(*dialog_, "usernameTextCtrl", wxTextCtrl);
    auto* password = XRCCTRL(*dialog_, "passwordTextCtrl", wxTextCtrl);
    // With user "guest" and password "pw" the result is "guest\pw" for a recent server and plain
    // "pw" for an older one.
    const wxString secret = password != nullptr ? password->GetValue() : wxString();
    // A recent server splits "user\password" itself; the user name goes even when its row
    // was hidden (it then holds the account's name).
    text_ = recentServer_ ? (user != nullptr ? user->GetValue() : wxString()) + "\\" + secret : secret;
    auto* save = XRCCTRL(*dialog_, "saveCheckBox", wxCheckBox);
    // A box hidden by the settings counts as not ticked, whatever value it holds.
    save_ = save != nullptr && save->IsShown() && save->GetValue();
    return true;
}

void SaveablePasswordDialog::onOk(wxCommandEvent&)
{
    // EndModal() is valid only while the modal loop runs, hence the test.
    if (dialog_->IsModal()) dialog_->EndModal(wxID_OK);
}

void SaveablePasswordDialog::onCancel(wxCommandEvent&)
{
    if (dialog_->IsModal()) dialog_->EndModal(wxID_CANCEL);
}

void SaveablePasswordDialog::endWhenGone(uint16_t connectionId, uint32_t address)
{
    // The ids are set before the handlers are bound, since both handlers compare incoming events
    // with them.
    connectionId_ = connectionId;
    address_ = address;
    bindings_.bind(EVT_CONNECTION_STATE, &SaveablePasswordDialog::onConnectionEvent, this);
    bindings_.bind(EVT_DEVICE_STATE, &SaveablePasswordDialog::onDeviceEvent, this);
}

void SaveablePasswordDialog::onConnectionEvent(wxThreadEvent& event)
{
    if (dialogs::connectionClosed(event, connectionId_)) end_.end(dialog_, wxID_CANCEL);
}

void SaveablePasswordDialog::onDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    // Without a DeviceEvent payload there is nothing to compare, so the event is ignored.
    if (!ThreadEventBus::takePayload(event, device)) return;
    // The address is matched together with the connection, so the same address on another
    // connection does not end the dialog. State 0 is the one taken as the device being gone.
    if (device.connectionId == connectionId_ && device.address == address_ && device.state == 0)
        end_.end(dialog_, wxID_CANCEL);
}

void askDevicePassword(GUIController& gui, const RequestDevicePasswordPayload& request)
{
    // Both ids are copied because they are needed again after the modal loop. The reference into
    // the tree's item data is used only before that loop, during which the tree may change.
    const uint32_t address = request.address;
    const uint16_t connectionId = request.connectionId;
    const wxTreeItemId server = gui.findServerItem(connectionId);
    auto* data = server.IsOk() ? dynamic_cast<ConnectionTreeItemData*>(gui.tree()->GetItemData(server)) : nullptr;
    if (data == nullptr) return;
    const ConnectionEvent& connection = data->connection;
    const wxString version = wxString::Format("%u.%u.%u", unsigned(connection.serverMajor),
                                              unsigned(connection.serverMinor), unsigned(connection.serverRevision));
    // The test is "not less than", so 4.1.9 itself counts as recent.
    const bool recent = !versionLessThan(version, "4.1.9");

    wxString text;
    bool save = false;
    {
        // The inner block destroys the dialog, which clears its password field, before any request
        // is posted.
        SaveablePasswordDialog dialog(gui.frame(), gui.application(), request.askUserName, recent);
        dialog.endWhenGone(connectionId, address);
        if (dialog.run()) {
            text = dialog.text();
            save = dialog.save();
        }
    }
    // Empty after a cancel, or after OK without a password on an older server. For a recent server
    // the text holds at least the backslash.
    if (text.empty()) return;
    // The remember request is posted ahead of the use request.
    if (save) ThreadEventBus::postPayload(EVT_PRESAVED_PASSWORD, AddressConnIdStringPayload(address, connectionId, text));
    ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(address, connectionId, text));
}
