#pragma once

#include <wx/object.h>

class Application;
class wxCheckBox;
class wxCommandEvent;
class wxDialog;
class wxKeyEvent;
class wxListBox;
class wxWindow;

// The dialog of the hubs the user entered by hand and the two reverse-connection switches.
// It reads the list and the switches when it opens and writes no setting itself: each change
// leaves as a request that the core and the connections carry out at once.
class SpecifyHubsDialogController : public wxObject {
public:
    SpecifyHubsDialogController(wxWindow* parent, Application* app);
    ~SpecifyHubsDialogController() override;

    // Shows the dialog modally; returns when it is closed.
    int run();

    void onAdd(wxCommandEvent& event);
    void onRemove(wxCommandEvent& event);
    void onCharHook(wxKeyEvent& event);
    void onReverseToggled(wxCommandEvent& event);
    void onSslReverseToggled(wxCommandEvent& event);

    wxDialog* dialog() const { return dialog_; }
    wxListBox* listBox() const { return listBox_; }
    wxCheckBox* reverseCheckBox() const { return reverseCheckBox_; }
    wxCheckBox* sslReverseCheckBox() const { return sslReverseCheckBox_; }

private:
    void removeSelected();
    void addUnlessListed(const wxString& entry);

    wxDialog* dialog_ = nullptr;
    wxListBox* listBox_ = nullptr;
    wxCheckBox* reverseCheckBox_ = nullptr;
    wxCheckBox* sslReverseCheckBox_ = nullptr;
};
