/*
 * Shows one connection's ignored devices in a modal list and lets the user take entries off it.
 * The list request goes out once the handlers are bound, and the answer comes back as an event
 * whose string is split into lines. Each line carries its raw entry as client data, so a removal
 * sends back the text that was received and not the formatted line. A closed connection ends the
 * dialog through the same end_ object as the OK button.
 */
#include "gui/ManageIgnoresDialog.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/GUIController.h"
#include "gui/GUIFrame.h"

#include <wx/button.h>
#include <wx/clntdata.h>
#include <wx/font.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

namespace {

// A hexadecimal id field; false when the field is empty or not a number.
bool parseId(const wxString& field, unsigned long& value)
{
    // ToULong() accepts only a field that is a number as a whole: "04b8" gives 0x04b8, while
    // "04zz" fails.
    return !field.empty() && field.ToULong(&value, 16);
}

}  // namespace

ManageIgnoresDialogController::ManageIgnoresDialogController(wxWindow* parent, uint16_t connectionId)
    : parent_(parent), connectionId_(connectionId)
{
    dialog_ = dialogs::loadDialog(parent, "manageIgnoresDialog");
    // When loading fails dialog_ stays null, and run(), requestList() and list() each test for
    // that.
    if (dialog_ == nullptr) return;
    // Fixed-pitch letters keep the id columns aligned from line to line.
    if (wxListBox* box = list()) box->SetFont(wxFont(wxFontInfo().Family(wxFONTFAMILY_TELETYPE)));
    dialog_->Bind(wxEVT_BUTTON, &ManageIgnoresDialogController::onClose, this, wxID_OK);
    dialog_->Bind(wxEVT_BUTTON, &ManageIgnoresDialogController::onUnignore, this, XRCID("delButton"));
}

ManageIgnoresDialogController::~ManageIgnoresDialogController()
{
    bindings_.unbindAll();
    if (dialog_ == nullptr) return;
    dialog_->Destroy();
}

wxListBox* ManageIgnoresDialogController::list() const
{
    return dialog_ != nullptr ? XRCCTRL(*dialog_, "listBox", wxListBox) : nullptr;
}

void ManageIgnoresDialogController::requestList()
{
    if (dialog_ == nullptr) return;
    // Both handlers are bound before the request is posted, so that the answer finds a listener.
    bindings_.bind(EVT_IGNORED_DEVICES_LIST, &ManageIgnoresDialogController::onIgnoredDevicesList, this);
    bindings_.bind(EVT_CONNECTION_STATE, &ManageIgnoresDialogController::onConnectionEvent, this);
    ThreadEventBus::postPayload(EVT_LIST_IGNORED_DEVICES, AddressConnIdStringPayload(0, connectionId_, wxString()));
}

int ManageIgnoresDialogController::run()
{
    if (dialog_ == nullptr) return wxID_CANCEL;
    requestList();
    dialog_->SetMinSize(dialog_->FromDIP(wxSize(350, 100)));
    dialog_->Fit();
    dialog_->Centre(wxBOTH);
    const int code = dialog_->ShowModal();
    bindings_.unbindAll();
    return code;
}

void ManageIgnoresDialogController::onIgnoredDevicesList(wxThreadEvent& event)
{
    event.Skip();
    wxListBox* box = list();
    if (box == nullptr) return;
    // An answer replaces the whole list, so a second one leaves no duplicates.
    box->Clear();
    // "04b8/0202/AB12,781/5583" gives two lines: 0x04b8, 0x0202 with serial AB12, and 0x0781,
    // 0x5583 with none. Empty tokens are kept so that fields hold their positions: "/0202" has an
    // empty vendor and is skipped.
    for (const wxString& entry : wxStringTokenize(event.GetString(), ",", wxTOKEN_RET_EMPTY_ALL)) {
        const wxArrayString fields = wxStringTokenize(entry, "/", wxTOKEN_RET_EMPTY_ALL);
        unsigned long vendor = 0, product = 0;
        if (fields.size() < 2 || !parseId(fields[0], vendor) || !parseId(fields[1], product)) continue;
        const wxString serial = fields.size() > 2 ? fields[2] : wxString();
        box->Append(wxString::Format("0x%04lx       0x%04lx       %s", vendor, product, serial),
                    new wxStringClientData(entry));
    }
}

void ManageIgnoresDialogController::onConnectionEvent(wxThreadEvent& event)
{
    // The list is that connection's: an unignore after it closed would reach no one while
    // the line went from the list as if done. The bindings stay until the run returns:
    // unbound from inside this handler, the framework's table of them shrank under its own
    // dispatch as the dialog hid (an assertion of the framework, seen in the tests).
    if (dialogs::connectionClosed(event, connectionId_)) end_.end(dialog_, wxID_OK);
}

void ManageIgnoresDialogController::onUnignore(wxCommandEvent&)
{
    wxListBox* box = list();
    const int line = box != nullptr ? box->GetSelection() : wxNOT_FOUND;
    if (line == wxNOT_FOUND) {
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent(translate("SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG"),
                                                                     wxOK | wxICON_ERROR));
        return;
    }
    // The list box owns this object and frees it with the line, so its text must be read before
    // Delete().
    auto* entry = dynamic_cast<wxStringClientData*>(box->GetClientObject(line));
    ThreadEventBus::postPayload(EVT_UNIGNORE_DEVICE,
                                AddressConnIdStringPayload(0, connectionId_, entry != nullptr ? entry->GetData() : wxString()));
    box->Delete(line);
}

void ManageIgnoresDialogController::onClose(wxCommandEvent&)
{
    bindings_.unbindAll();
    end_.end(dialog_, wxID_OK);
}

void showManageIgnores(GUIController& gui, uint16_t connectionId)
{
    // The controller can live on the stack because run() returns only after the modal loop has
    // ended.
    ManageIgnoresDialogController controller(gui.frame(), connectionId);
    controller.run();
}
