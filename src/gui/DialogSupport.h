#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

class wxWindow;

// Small pieces the dialogs of the main window share.
namespace dialogs {

// The state of a connection's last event: closed.
constexpr int kConnectionClosed = 8;

// Loads the named dialog of the layout into a new dialog with the parent (the main frame);
// nullptr (logged) when the layout lacks it.
wxDialog* loadDialog(wxWindow* parent, const wxString& name);

// Ends a dialog's run with code: ends the modal loop when one runs, else only records the
// code, so that a dialog driven without its loop (as the tests do) ends the same way.
class DialogEnd {
public:
    void end(wxDialog* dialog, int code)
    {
        code_ = code;
        if (dialog != nullptr && dialog->IsModal()) dialog->EndModal(code);
    }
    bool ended() const { return code_ != 0; }
    int code() const { return code_; }

private:
    int code_ = 0;
};

// Puts text into the dialog's named text field (nothing when it has none).
void setText(wxDialog* dialog, const char* name, const wxString& text);

// The framework's text prompt with OK and Cancel; its value whether or not it was
// cancelled (a cancelled prompt keeps the initial text, which callers take as no change).
wxString promptText(wxWindow* parent, const wxString& message, const wxString& initial);

}  // namespace dialogs
