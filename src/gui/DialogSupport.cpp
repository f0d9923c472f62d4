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
    constexpr int kTabPadding = 32;   // the tab's padding and border on both sides
    constexpr int kFramePadding = 16;  // the notebook's own border and the first tab's offset
    int width = kFramePadding;
    for (size_t page = 0; page < notebook->GetPageCount(); ++page) {
        int text = 0;
        notebook->GetTextExtent(wxStripMenuCodes(notebook->GetPageText(page)), &text, nullptr);
        width += text + notebook->FromDIP(kTabPadding);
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
