#pragma once

#include "core/ThreadEventBindings.h"
#include "gui/DialogSupport.h"

#include <wx/object.h>

#include <cstdint>

class GUIController;
class wxListBox;
class wxWindow;

// The devices a server ignores, by vendor and product id and optionally serial, with a
// button to stop ignoring one. The list is asked for once when the dialog opens; the dialog
// closes when the connection does.
class ManageIgnoresDialogController : public wxObject {
public:
    ManageIgnoresDialogController(wxWindow* parent, uint16_t connectionId);
    ~ManageIgnoresDialogController() override;

    // Binds the list answer, asks the server for its list and runs the dialog modally.
    int run();
    // The first two steps of run(), for tests that drive the dialog without its loop.
    void requestList();

    // Handlers.
    void onIgnoredDevicesList(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onUnignore(wxCommandEvent& event);
    void onClose(wxCommandEvent& event);

    wxDialog* dialog() const { return dialog_; }
    wxListBox* list() const;
    const dialogs::DialogEnd& end() const { return end_; }

private:
    wxDialog* dialog_ = nullptr;
    wxWindow* parent_;
    uint16_t connectionId_;
    ThreadEventBindings bindings_;
    dialogs::DialogEnd end_;
};

// The server properties' "(Unignore)" link: the ignored devices of the connection.
void showManageIgnores(GUIController& gui, uint16_t connectionId);
