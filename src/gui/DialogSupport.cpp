#include "gui/DialogSupport.h"

#include "core/Version.h"

#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>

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

void setText(wxDialog* dialog, const char* name, const wxString& text)
{
    if (auto* control = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(XRCID(name)))) control->ChangeValue(text);
}

wxString promptText(wxWindow* parent, const wxString& message, const wxString& initial)
{
    wxTextEntryDialog prompt(parent, message, core::kProductDisplayName, initial, wxOK | wxCANCEL | wxCENTRE);
    prompt.ShowModal();
    return prompt.GetValue();
}

}  // namespace dialogs
