#pragma once

#include "core/ThreadEventBindings.h"
#include "gui/DialogSupport.h"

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
    // From now on the run ends as cancelled when the device's connection closes or the
    // device goes: a password typed after that would reach no one.
    void endWhenGone(uint16_t connectionId, uint32_t address);

    const wxString& text() const { return text_; }
    bool save() const { return save_; }
    wxDialog* dialog() const { return dialog_; }

private:
    void onOk(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onDeviceEvent(wxThreadEvent& event);

    ThreadEventBindings bindings_;
    dialogs::DialogEnd end_;
    uint16_t connectionId_ = 0;
    uint32_t address_ = 0;
    wxDialog* dialog_ = nullptr;
    bool recentServer_;
    wxString text_;
    bool save_ = false;
};

// The core's request for a device's password: asks the user and, on OK with a text, posts
// the remember request (when ticked) and the use-with-password request for the device.
// Nothing happens for a connection the tree no longer shows.
void askDevicePassword(GUIController& gui, const RequestDevicePasswordPayload& request);
