#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>

class Application;
class GUIController;
class RequestDevicePasswordPayload;
class wxDialog;
class wxWindow;

// Asks for the password of a protected device (and, for servers that want one, a user
// name), and whether to remember it. The text never leaves this object except in the two
// requests to the core, which keeps a remembered one in its protected store.
class SaveablePasswordDialog : public wxEvtHandler {
public:
    // Loads the dialog; the user-name row shows when asked for and the server is recent
    // enough to take one; the remember box unless settings hide it.
    SaveablePasswordDialog(wxWindow* parent, Application* app, bool askUserName, bool recentServer);
    ~SaveablePasswordDialog() override;

    // Runs the dialog modally; true when the user pressed OK. Afterwards text() holds the
    // resulting text (empty unless OK) and save() the remember choice.
    bool run();

    const wxString& text() const { return text_; }
    bool save() const { return save_; }
    wxDialog* dialog() const { return dialog_; }

private:
    void onOk(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);

    wxDialog* dialog_ = nullptr;
    bool recentServer_;
    wxString text_;
    bool save_ = false;
};

// The core's request for a device's password: asks the user and, on OK with a text, posts
// the remember request (when ticked) and the use-with-password request for the device.
// Nothing happens for a connection the tree no longer shows.
void askDevicePassword(GUIController& gui, const RequestDevicePasswordPayload& request);
