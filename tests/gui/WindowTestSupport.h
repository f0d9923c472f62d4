#pragma once

// Driving the program's own modal windows from a test: every message box is answered at
// once; every other modal dialog really runs, and a script acts in it from inside its
// modal loop (as a user would), after which it is closed if the script left it open.

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/window.h>
#include <wx/xrc/xmlres.h>

#include <functional>
#include <vector>

namespace guitest {

class ScriptedDialogs : public wxModalDialogHook {
public:
    using Script = std::function<void(wxDialog*)>;

    ScriptedDialogs() { Register(); }
    ~ScriptedDialogs() override { Unregister(); }

    Script script;                    // acts in each modal dialog that is not a message box
    int messageAnswer = wxID_YES;       // what every message box answers
    std::vector<wxString> messages;   // the message boxes' texts, in order
    std::vector<wxString> captions;
    std::vector<wxString> dialogs;    // the titles of the other dialogs, in order

protected:
    int Enter(wxDialog* dialog) override
    {
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            messages.push_back(box->GetMessage());
            captions.push_back(box->GetCaption());
            return messageAnswer;
        }
        dialogs.push_back(dialog->GetTitle());
        Script act = script;
        dialog->CallAfter([dialog, act] {
            if (act) act(dialog);
            // Whatever the script did, the modal run ends, so a test never hangs.
            if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// Clicks the named button of a window as the user would.
inline bool click(wxWindow* window, const char* name)
{
    wxWindow* button = window->FindWindow(XRCID(name));
    if (button == nullptr) return false;
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
    return true;
}

// Presses Escape in a window (one of a dialog's controls, say) as the user would: the key
// travels up from there through the toolkit's key hook, which a dialog acts on.
inline void pressEscape(wxWindow* window)
{
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(window);
    window->GetEventHandler()->ProcessEvent(key);
}

template <class T>
T* find(wxWindow* window, const char* name)
{
    return dynamic_cast<T*>(window->FindWindow(XRCID(name)));
}

}  // namespace guitest
