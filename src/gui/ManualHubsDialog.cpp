/*
 * Runs the dialog that edits the manual hubs and the two reverse lookup switches. The controls are
 * filled once from the configuration, and from then on the list box is the working copy. An add or
 * a remove posts its event and then changes the list box to match, without waiting for an answer.
 * Entries are of two kinds, relay short addresses and "host:port" texts; each kind has its own
 * pair of events, so both adding and removing first test which kind they have.
 */
#include "gui/ManualHubsDialog.h"

#include "core/Application.h"
#include "core/ConfigKeys.h"
#include "core/HostPortPayload.h"
#include "core/SharedHelpers.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/ListDialogSupport.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/xrc/xmlres.h>

namespace {

// Serves both as the port in the prompt's sample text and as the default handed to
// parseHostPort().
constexpr int32_t kDefaultHubPort = 17602;

StringPayload stringPayload(const wxString& text)
{
    StringPayload payload;
    payload.string = text;
    return payload;
}

HostPortPayload hostPortPayload(const wxString& host, int32_t port)
{
    HostPortPayload payload;
    payload.host = host;
    payload.port = port;
    return payload;
}

}  // namespace

SpecifyHubsDialogController::SpecifyHubsDialogController(wxWindow* parent, Application* app)
{
    dialog_ = wxXmlResource::Get()->LoadDialog(parent, "specifyHubsDialog");
    if (dialog_ == nullptr) return;
    listBox_ = XRCCTRL(*dialog_, "listBox", wxListBox);
    reverseCheckBox_ = XRCCTRL(*dialog_, "reverseCheckBox", wxCheckBox);
    sslReverseCheckBox_ = XRCCTRL(*dialog_, "sslReverseCheckBox", wxCheckBox);
    dialog_->Bind(wxEVT_BUTTON, &SpecifyHubsDialogController::onAdd, this, XRCID("addButton"));
    dialog_->Bind(wxEVT_BUTTON, &SpecifyHubsDialogController::onRemove, this, XRCID("delButton"));
    dialog_->Bind(wxEVT_CHAR_HOOK, &SpecifyHubsDialogController::onCharHook, this);
    dialog_->Bind(wxEVT_CHECKBOX, &SpecifyHubsDialogController::onReverseToggled, this, XRCID("reverseCheckBox"));
    dialog_->Bind(wxEVT_CHECKBOX, &SpecifyHubsDialogController::onSslReverseToggled, this,
                  XRCID("sslReverseCheckBox"));

    if (listBox_ != nullptr)
        for (const wxString& entry : splitCommaList(configValue(*app, ConfigKeys::ManualHubs))) listBox_->Append(entry);
    // SetValue() sends no checkbox event, so filling the boxes here does not post a toggle.
    if (reverseCheckBox_ != nullptr) reverseCheckBox_->SetValue(configValue(*app, ConfigKeys::ReverseLookup));
    if (sslReverseCheckBox_ != nullptr)
        sslReverseCheckBox_->SetValue(configValue(*app, ConfigKeys::SSLReverseLookup));
}

SpecifyHubsDialogController::~SpecifyHubsDialogController()
{
    if (dialog_ == nullptr) return;
    // The dialog goes at the next idle time; nothing may reach this object before then.
    dialog_->Unbind(wxEVT_BUTTON, &SpecifyHubsDialogController::onAdd, this, XRCID("addButton"));
    dialog_->Unbind(wxEVT_BUTTON, &SpecifyHubsDialogController::onRemove, this, XRCID("delButton"));
    dialog_->Unbind(wxEVT_CHAR_HOOK, &SpecifyHubsDialogController::onCharHook, this);
    dialog_->Unbind(wxEVT_CHECKBOX, &SpecifyHubsDialogController::onReverseToggled, this, XRCID("reverseCheckBox"));
    dialog_->Unbind(wxEVT_CHECKBOX, &SpecifyHubsDialogController::onSslReverseToggled, this,
                    XRCID("sslReverseCheckBox"));
    dialog_->Destroy();
}

int SpecifyHubsDialogController::run()
{
    if (dialog_ == nullptr) return wxID_CANCEL;
    if (listBox_ != nullptr) listBox_->SetMinSize(dialog_->FromDIP(wxSize(320, 100)));
    dialog_->Fit();
    dialog_->Centre();
    return dialog_->ShowModal();
}

// The comparison ignores case: with "Server.local:17602" listed, "server.local:17602" adds no
// second line. The caller has posted its event by then, so this affects only what is shown.
void SpecifyHubsDialogController::addUnlessListed(const wxString& entry)
{
    for (unsigned i = 0; i < listBox_->GetCount(); ++i)
        if (listBox_->GetString(i).IsSameAs(entry, false)) return;
    listBox_->Append(entry);
}

void SpecifyHubsDialogController::onAdd(wxCommandEvent&)
{
    const wxString initial = wxString::Format("server.local:%u", unsigned(kDefaultHubPort));
    const wxString text = askForText(dialog_, translate("GET_HUB_TO_ADD"), initial);
    // Leaving the sample text as it stands adds nothing.
    if (text == initial) return;
    // A relay short address is sent whole and must be caught here, before the text is taken apart
    // as host and port.
    if (isRelayShortAddress(text)) {
        ThreadEventBus::postPayload(EVT_LUMACAST_HUB_ADD, stringPayload(text));
        addUnlessListed(text);
        return;
    }
    wxString host;
    int32_t port = 0;
    parseHostPort(text, kDefaultHubPort, host, port);
    // The stored list is "host:port" entries joined by commas: a host with a comma, an empty
    // one or a port no socket can take would be stored as a hub that can never connect.
    if (!isUsableHostPort(host, port)) {
        postErrorMessage(translate("GET_HUB_TO_ADD"));
        return;
    }
    ThreadEventBus::postPayload(EVT_MANUAL_HUB_ADD, hostPortPayload(host, port));
    // The line is built from the parsed parts, so it shows the host and port that were sent and
    // not the text as typed. removeSelected() later splits the same form.
    addUnlessListed(wxString::Format("%s:%d", host, int(port)));
}

void SpecifyHubsDialogController::onRemove(wxCommandEvent&)
{
    removeSelected();
}

void SpecifyHubsDialogController::onCharHook(wxKeyEvent& event)
{
    // The hook sees a key before the focused control does, so Delete works wherever the focus is.
    // Other keys must be skipped, or the controls and the dialog's own keyboard handling would not
    // get them.
    if (event.GetKeyCode() == WXK_DELETE)
        removeSelected();
    else
        event.Skip();
}

void SpecifyHubsDialogController::removeSelected()
{
    if (listBox_ == nullptr) return;
    wxArrayInt selections;
    listBox_->GetSelections(selections);
    if (selections.empty()) {
        postErrorMessage(translate("PLEASE_SELECT_BEFORE_DELETE"));
        return;
    }
    std::vector<wxString> texts;
    for (int index : selections) texts.push_back(listBox_->GetString(index));
    for (const wxString& text : texts) {
        if (isRelayShortAddress(text)) {
            ThreadEventBus::postPayload(EVT_LUMACAST_HUB_REMOVE, stringPayload(text));
        } else {
            wxString host;
            int32_t port = 0;
            splitAtLastColon(text, host, port);
            ThreadEventBus::postPayload(EVT_MANUAL_HUB_REMOVE, hostPortPayload(host, port));
        }
        // The line is looked up again by its text, ignoring case as addUnlessListed() does. The
        // loop stops after one deletion, so each selected text removes at most one line.
        for (unsigned i = 0; i < listBox_->GetCount(); ++i) {
            if (listBox_->GetString(i).IsSameAs(text, false)) {
                listBox_->Delete(i);
                break;
            }
        }
    }
}

void SpecifyHubsDialogController::onReverseToggled(wxCommandEvent&)
{
    // The event carries no value, only the fact of a toggle; the box agrees with the setting
    // because it started from the stored value.
    ThreadEventBus::post(EVT_TOGGLE_REVERSE_LOOKUP);
}

void SpecifyHubsDialogController::onSslReverseToggled(wxCommandEvent&)
{
    ThreadEventBus::post(EVT_TOGGLE_SSL_REVERSE_LOOKUP);
}
