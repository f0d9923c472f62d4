#include "core/Controller.h"

#include <wx/msgdlg.h>
#include <wx/textdlg.h>

int Controller::askQuestion(const wxString& caption, const wxString& question, long style)
{
    return wxMessageBox(question, caption, style | wxYES_NO);
}

bool Controller::askPassword(const wxString& caption, const wxString& prompt, wxString& password)
{
    wxPasswordEntryDialog dialog(nullptr, prompt, caption, wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    dialog.Centre();
    if (dialog.ShowModal() != wxID_OK) return false;
    password = dialog.GetValue();
    return true;
}
