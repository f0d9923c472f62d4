#pragma once

#include "core/ThreadEventBindings.h"
#include "gui/DialogSupport.h"

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

class wxCloseEvent;
class wxCommandEvent;
class wxDialog;
class wxListBox;
class wxThreadEvent;
class wxWindow;

// The dialog of the clients that one server connects out to by itself. It asks the server
// for its list, shows the answer and sends each add and remove at once, without waiting for
// the server to confirm it. It closes when that server's connection does: an add or remove
// after that would reach no one while the list showed it done.
class ReverseClientsDialogController : public wxObject {
public:
    ReverseClientsDialogController(wxWindow* parent, uint16_t connectionId, const wxString& serverSerial, bool secure);
    ~ReverseClientsDialogController() override;

    // Asks the server for its list and shows the dialog modally; returns when it is closed.
    int run();
    // Asks the server for its list (the answer fills the dialog).
    void requestList();

    void onReverseClientsList(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onAdd(wxCommandEvent& event);
    void onRemove(wxCommandEvent& event);
    void onClose(wxCommandEvent& event);

    wxDialog* dialog() const { return dialog_; }
    wxListBox* listBox() const { return listBox_; }
    const dialogs::DialogEnd& end() const { return end_; }
    int defaultClientPort() const { return secure_ ? 17599 : 17600; }

private:
    void onCloseWindow(wxCloseEvent& event);

    ThreadEventBindings bindings_;
    wxDialog* dialog_ = nullptr;
    wxListBox* listBox_ = nullptr;
    uint16_t connectionId_;
    wxString serverSerial_;
    bool secure_;
    dialogs::DialogEnd end_;
};
