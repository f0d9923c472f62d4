#pragma once

#include <wx/string.h>

#include <vector>

class Application;
class GUIController;
class wxCommandEvent;
class wxDialog;
class wxWindow;

// The advanced-settings dialog. The constructor does everything: loads and fills the
// dialog, runs it modally and, on Save with a change, writes every setting and asks the
// program to restart. Through Application it edits the local configuration, or the
// service's when this is the service's front end.
class SettingsDialogController {
public:
    SettingsDialogController(wxWindow* parent, Application* app);
    ~SettingsDialogController();
    SettingsDialogController(const SettingsDialogController&) = delete;
    SettingsDialogController& operator=(const SettingsDialogController&) = delete;

    // The languages offered, in their order: label and code.
    struct Language {
        const char* label;
        const char* code;
    };
    static const Language kLanguages[7];

    // The leading decimal integer of a text, as the C runtime reads it (0 when none).
    static long leadingInteger(const wxString& text);

    // Set while the dialog runs, for tests that drive it from a modal hook.
    static SettingsDialogController* running();
    wxDialog* dialog() const { return dialog_; }

    void onSave(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onBrowseClientCert(wxCommandEvent& event);
    void onBrowseCAFile(wxCommandEvent& event);
    void onDefaults(wxCommandEvent& event);

private:
    struct Values {
        wxString clientCert, caFile;
        bool qualifyByName = false, qualifyByInterface = false;
        wxString autoUseDelay, retryDelay, pingInterval, pingTimeout, compressionLimit;
        wxString lookupPeriod, lookupWait, lookupResolution;
        wxString language, sslPort;
        bool operator==(const Values&) const = default;
    };

    void readSettings();
    void fillControls();
    Values readControls() const;
    // Writes every setting; the labels of those the configuration did not take.
    std::vector<wxString> save(const Values& values);
    void browse(const char* control, const wxString& message, const wxString& wildcard);

    Application* app_;
    wxDialog* dialog_ = nullptr;
    Values initial_;
};

// Opens the advanced-settings dialog over the controller's main window.
void showSettings(GUIController& controller);
