#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

#include <cstdint>

class wxNotebook;
class wxThreadEvent;
class wxWindow;

// Small pieces the dialogs of the main window share.
namespace dialogs {

// Whether a connection state event says that this connection closed; passes the event on.
// A dialog about a server ends on it: what it would send after that reaches no one.
bool connectionClosed(wxThreadEvent& event, uint16_t connectionId);

// Loads the named dialog of the layout into a new dialog with the parent (the main frame);
// nullptr (logged) when the layout lacks it.
wxDialog* loadDialog(wxWindow* parent, const wxString& name);

// Ends a dialog's run with code: ends the modal loop when one runs, else only records the
// code, so that a dialog driven without its loop (as the tests do) ends the same way.
// A modal loop ends only from inside itself: a dialog told to end while a prompt of its own
// runs over it would only be hidden, its loop left running for good, and the main window's
// menus would do nothing after. So such a prompt (run through runNested) is cancelled at
// once, and the dialog ends as the prompt returns.
class DialogEnd {
public:
    void end(wxDialog* dialog, int code);
    bool ended() const { return code_ != 0; }
    int code() const { return code_; }
    // Runs a prompt over the dialog whose run this ends; its answer.
    int runNested(wxDialog& prompt);

private:
    int code_ = 0;
    wxDialog* nested_ = nullptr;   // the prompt running over the dialog, if any
    wxDialog* deferred_ = nullptr; // the dialog to end once that prompt has returned
};

// What a window manager's frame takes beside the title text on the title bar: the window's
// icon, the minimise, maximise and close buttons and their padding.
constexpr int kTitleBarMargin = 120;

// The width of the title text as the title bar draws it (the bold system font).
int titleTextWidth(const wxWindow* window, const wxString& title);

// Sizes a dialog after its texts are set: at least what its sizer needs for every control's
// best size, at least the layout's size (in independent pixels; wxDefaultSize for none),
// and wide enough that the title bar shows the whole title. The result is also its minimum.
void fitToTexts(wxDialog* dialog, const wxSize& layoutSize = wxDefaultSize);

// The width a notebook needs to show all its tabs side by side, without scroll arrows: each
// tab's text (or its least width), the padding between the tabs and the row's margins.
int notebookTabsWidth(const wxNotebook* notebook);

// Puts text into the dialog's named text field (nothing when it has none).
void setText(wxDialog* dialog, const char* name, const wxString& text);

// The framework's text prompt with OK and Cancel; its value whether or not it was
// cancelled (a cancelled prompt keeps the initial text, which callers take as no change).
wxString promptText(wxWindow* parent, const wxString& message, const wxString& initial);

// The same prompt run over a dialog whose run `end` ends: when the dialog ends meanwhile (its
// server or device went), the prompt is cancelled with it and gives the initial text.
wxString promptText(wxWindow* parent, const wxString& message, const wxString& initial, DialogEnd& end);

}  // namespace dialogs
