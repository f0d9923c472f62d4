#include "gui/DialogSupport.h"

#include "core/ConnectionEvent.h"
#include "core/ThreadEventBus.h"
#include "core/Version.h"

#include <wx/log.h>
#include <wx/menuitem.h>
#include <wx/notebook.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <utility>

namespace dialogs {

wxDialog* loadDialog(wxWindow* parent, const wxString& name)
{
    auto* dialog = new wxDialog();
    if (!wxXmlResource::Get()->LoadDialog(dialog, parent, name)) {
        wxLogError("The window layout has no dialog %s", name);
        delete dialog;
        return nullptr;
    }
    return dialog;
}

bool connectionClosed(wxThreadEvent& event, uint16_t connectionId)
{
    event.Skip();
    ConnectionEvent connection;
    if (!ThreadEventBus::takePayload(event, connection)) return false;
    return connection.connectionId == connectionId && connection.state == kConnectionEventClosed;
}

int titleTextWidth(const wxWindow* window, const wxString& title)
{
    const wxFont bold = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).Bold();
    int width = 0;
    window->GetTextExtent(title, &width, nullptr, nullptr, nullptr, &bold);
    return width;
}

void fitToTexts(wxDialog* dialog, const wxSize& layoutSize)
{
    if (dialog == nullptr) return;
    dialog->SetMinSize(wxDefaultSize);
    dialog->Layout();
    wxSize size = dialog->GetSizer() != nullptr ? dialog->GetSizer()->ComputeFittingWindowSize(dialog)
                                                : dialog->GetBestSize();
    if (layoutSize != wxDefaultSize) size.IncTo(dialog->FromDIP(layoutSize));
    wxSize client = dialog->WindowToClientSize(size);
    client.IncTo(wxSize(titleTextWidth(dialog, dialog->GetTitle()) + kTitleBarMargin, 0));
    size = dialog->ClientToWindowSize(client);
    dialog->SetMinSize(size);
    dialog->SetSize(size);
    dialog->Layout();
}

int notebookTabsWidth(const wxNotebook* notebook)
{
    // As the toolkit lays the tabs out: a label is never narrower than a tab's least width,
    // the tabs' padding lies between two labels, and the row keeps a margin at either end.
    // Counting the padding once per tab and a smaller margin, as before, left the widest
    // languages' rows (French, German, Russian) some 30 pixels short: the last tab was
    // scrolled out of sight behind arrows.
    constexpr int kLeastLabel = 31;  // a tab's least width without its padding
    constexpr int kTabPadding = 31;  // the padding and border of two neighbouring tabs
    constexpr int kRowMargin = 24;   // the notebook's border and the first (last) tab's outer padding
    const size_t pages = notebook->GetPageCount();
    int width = 2 * notebook->FromDIP(kRowMargin);
    for (size_t page = 0; page < pages; ++page) {
        int text = 0;
        notebook->GetTextExtent(wxStripMenuCodes(notebook->GetPageText(page)), &text, nullptr);
        width += std::max(text + 1, notebook->FromDIP(kLeastLabel));
        if (page + 1 < pages) width += notebook->FromDIP(kTabPadding);
    }
    return width;
}

void setText(wxDialog* dialog, const char* name, const wxString& text)
{
    if (auto* control = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(XRCID(name)))) control->ChangeValue(text);
}

void DialogEnd::end(wxDialog* dialog, int code)
{
    code_ = code;
    if (nested_ != nullptr) {
        if (dialog != nullptr && dialog->IsModal()) deferred_ = dialog;
        if (nested_->IsModal()) nested_->EndModal(wxID_CANCEL);
        return;
    }
    if (dialog != nullptr && dialog->IsModal()) dialog->EndModal(code);
}

int DialogEnd::runNested(wxDialog& prompt)
{
    nested_ = &prompt;
    const int answer = prompt.ShowModal();
    nested_ = nullptr;
    if (wxDialog* dialog = std::exchange(deferred_, nullptr); dialog != nullptr && dialog->IsModal())
        dialog->EndModal(code_);
    return ended() ? wxID_CANCEL : answer;
}

wxString promptText(wxWindow* parent, const wxString& message, const wxString& initial)
{
    wxTextEntryDialog prompt(parent, message, core::kProductDisplayName, initial, wxOK | wxCANCEL | wxCENTRE);
    prompt.ShowModal();
    return prompt.GetValue();
}

wxString promptText(wxWindow* parent, const wxString& message, const wxString& initial, DialogEnd& end)
{
    wxTextEntryDialog prompt(parent, message, core::kProductDisplayName, initial, wxOK | wxCANCEL | wxCENTRE);
    if (end.runNested(prompt) == wxID_CANCEL && end.ended()) return initial;
    return prompt.GetValue();
}

}  // namespace dialogs
