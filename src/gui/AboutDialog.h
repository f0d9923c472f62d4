#pragma once

#include <wx/object.h>

class GUIController;
class wxCommandEvent;
class wxDialog;
class wxWindow;

// The About box: the program's name and version, and a button that asks for the statistics
// window once the box has closed. Built on the opener's stack; run() shows it modally.
class AboutController : public wxObject {
public:
    // serviceFrontEnd hides the statistics button (the front end keeps no connections).
    AboutController(wxWindow* parent, bool serviceFrontEnd);
    ~AboutController() override;

    // Shows the box modally; afterwards posts the statistics request when it was asked for.
    void run();

    void onStatistics(wxCommandEvent& event);

    wxDialog* dialog() const { return dialog_; }

private:
    wxDialog* dialog_ = nullptr;
    bool statisticsRequested_ = false;
};

// The vendor's notice line and web address shown in the box.
inline constexpr const char* kAboutNotice = "Remote USB devices, used as if plugged in here.";
inline constexpr const char* kAboutWebsite = "https://velantra.example";

// Shows the About box over the controller's main window.
void showAbout(GUIController& controller);
