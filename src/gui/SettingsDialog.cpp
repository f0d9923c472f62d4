/*
 * Runs the advanced-settings dialog from start to finish inside a constructor: settings are read
 * into initial_, copied to the controls, and after the modal loop read back into a second Values
 * that is compared with it. Only a Save that changed something, confirmed with Yes, leads to
 * writing, after which a restart flag is set on Application and an exit request is posted. The
 * modal result carries the choice: 1 for Save, 0 for Cancel, 2 for a reset to defaults, which
 * arranges its own restart. Controls are found by resource name, so filling, reading and browsing
 * must use the same names.
 */
#include "gui/SettingsDialog.h"

#include "core/AppExitRequestPayload.h"
#include "core/Application.h"
#include "core/ConfigKeys.h"
#include "core/CoreComponents.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "core/Version.h"
#include "gui/DialogSupport.h"
#include "gui/GUIController.h"
#include "gui/GUIFrame.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cwchar>
#include <vector>

namespace {

SettingsDialogController* runningController = nullptr;

// Null when the dialog has no window of that name or it is of another type; the helpers below all
// test for it, so a control absent from the resource is skipped when filling.
template <class T>
T* control(wxDialog* dialog, const char* name)
{
    return dynamic_cast<T*>(dialog->FindWindow(XRCID(name)));
}

wxString textOf(wxDialog* dialog, const char* name)
{
    auto* text = control<wxTextCtrl>(dialog, name);
    return text != nullptr ? text->GetValue() : wxString();
}

void setText(wxDialog* dialog, const char* name, const wxString& value)
{
    // ChangeValue() sets the text without sending a text event, which SetValue() would do.
    if (auto* text = control<wxTextCtrl>(dialog, name)) text->ChangeValue(value);
}

bool checked(wxDialog* dialog, const char* name)
{
    auto* box = control<wxCheckBox>(dialog, name);
    return box != nullptr && box->GetValue();
}

void setChecked(wxDialog* dialog, const char* name, bool value)
{
    if (auto* box = control<wxCheckBox>(dialog, name)) box->SetValue(value);
}

// Returns wxYES or wxNO, both nonzero, so callers must compare with wxYES and not test the result
// as a truth value.
int askYesNo(const wxString& question)
{
    return wxMessageBox(question, core::kProductDisplayName, wxYES_NO | wxICON_QUESTION, nullptr);
}

// Both callers have already asked the user about the restart, so the exit request goes out without
// a further confirmation.
void postExit()
{
    AppExitRequestPayload exit;
    exit.askConfirmation = false;
    ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
}

}  // namespace

// The code is what is stored in the configuration. The position matters too: it is the entry's
// index in the choice control, from which readControls() finds the code again.
const SettingsDialogController::Language SettingsDialogController::kLanguages[7] = {
    {"English", "EN-US"}, {"Chinese", "ZH-CN"}, {"French", "FR-FR"},           {"Russian", "RU-RU"},
    {"German", "DE-DE"},  {"Italian", "IT-IT"}, {"Spanish-S.America", "ES-AR"},
};

SettingsDialogController* SettingsDialogController::running() { return runningController; }

// Reading stops at the first character that is not a digit: "12abc" gives 12, "abc" gives 0 and
// "-5" gives -5. Base 10 keeps "010" at 10 instead of octal 8.
long SettingsDialogController::leadingInteger(const wxString& text)
{
    return std::wcstol(text.wc_str(), nullptr, 10);
}

SettingsDialogController::SettingsDialogController(wxWindow* parent, Application* app) : app_(app)
{
    dialog_ = wxXmlResource::Get()->LoadDialog(parent, "settingsDialog");
    // Without the resource the constructor ends here with dialog_ null, which the destructor
    // allows for.
    if (dialog_ == nullptr) return;
    readSettings();
    fillControls();

    dialog_->Bind(wxEVT_BUTTON, &SettingsDialogController::onSave, this, XRCID("settingsSaveButton"));
    dialog_->Bind(wxEVT_BUTTON, &SettingsDialogController::onCancel, this, XRCID("settingsCancelButton"));
    dialog_->Bind(wxEVT_BUTTON, &SettingsDialogController::onBrowseClientCert, this, XRCID("clientCertBrowseButton"));
    dialog_->Bind(wxEVT_BUTTON, &SettingsDialogController::onBrowseCAFile, this, XRCID("caAuthFileButton"));
    dialog_->Bind(wxEVT_BUTTON, &SettingsDialogController::onDefaults, this, XRCID("settingsDefaultsButton"));
    // Escape and the close box act as Cancel.
    dialog_->SetEscapeId(XRCID("settingsCancelButton"));
    // The notebook would otherwise scroll its tabs, showing four of the seven.
    if (auto* notebook = XRCCTRL(*dialog_, "ID_NOTEBOOK", wxNotebook))
        notebook->SetMinSize(wxSize(dialogs::notebookTabsWidth(notebook), -1));
    dialogs::fitToTexts(dialog_, wxSize(300, 200));
    dialog_->Centre(wxBOTH);

    // ShowModal() blocks until a handler calls EndModal(), so the pointer is set just around it
    // and running() is null at other times.
    runningController = this;
    const int result = dialog_->ShowModal();
    runningController = nullptr;
    // Cancel (0) and the reset (2) stop here; onDefaults() has by then set its own flags and
    // posted the exit.
    if (result != 1) return;

    const Values edited = readControls();
    // Number fields are compared as typed, so "030" in place of "30" counts as a change although
    // both would store 30.
    if (edited == initial_) return;
    // Nothing has been written up to this point, so answering No drops the edits.
    if (askYesNo(translate("SAVE_SETTINGS_RESTART_QUESTION")) != wxYES) return;
    const std::vector<wxString> failed = save(edited);
    if (!failed.empty()) {
        // The others are saved and need the restart all the same.
        wxString list;
        for (const wxString& label : failed) list += "\n" + label;
        wxMessageBox("These settings were not saved:" + list, core::kProductDisplayName, wxOK | wxICON_ERROR, nullptr);
    }
    // A front end attached to the service and a local program restart through different flags. The
    // flag is set before postExit() so that it is in place when the exit request is handled.
    if (app_->attachedToService)
        app_->restartRequest = true;
    else
        app_->restartAfterExit = true;
    postExit();
}

SettingsDialogController::~SettingsDialogController()
{
    // Top-level windows are deleted through Destroy() in wxWidgets, which lets pending events
    // finish first. It happens here and not when the modal loop ends because the constructor still
    // reads the controls after that.
    if (dialog_ != nullptr) dialog_->Destroy();
}

// Numbers are turned into text because the controls hold text and the later comparison is made on
// text. The result stays in initial_ unchanged, as the reference for both the comparison and the
// failure report of save().
void SettingsDialogController::readSettings()
{
    using namespace ConfigKeys;
    Values& v = initial_;
    v.clientCert = app_->configReadString(SSLClientCert.path, SSLClientCert.fallback);
    v.caFile = app_->configReadString(SSLCAFile.path, SSLCAFile.fallback);
    // The flags the program started with, not the keys as they are now.
    v.qualifyByName = app_->qualifyByName;
    v.qualifyByInterface = app_->qualifyByInterface;
    v.autoUseDelay = app_->configReadString(AutoUseDelaySec.path, AutoUseDelaySec.fallback);
    v.retryDelay = app_->configReadString(RetryAutoUseDelaySec.path, RetryAutoUseDelaySec.fallback);
    v.pingInterval = wxString::Format("%d", app_->configReadInt(PingInterval.path, PingInterval.fallback));
    v.pingTimeout = wxString::Format("%d", app_->configReadInt(PingTimeout.path, PingTimeout.fallback));
    v.compressionLimit = wxString::Format("%ld", app_->configReadLong(CompressionLimit.path, CompressionLimit.fallback));
    v.lookupPeriod =
        wxString::Format("%ld", app_->configReadLong(AutoRefreshLookupPeriod.path, AutoRefreshLookupPeriod.fallback));
    v.lookupWait =
        wxString::Format("%ld", app_->configReadLong(BonjourLookupTimeout.path, BonjourLookupTimeout.fallback));
    v.lookupResolution =
        wxString::Format("%ld", app_->configReadLong(BonjourResolverTimeout.path, BonjourResolverTimeout.fallback));
    v.sslPort = app_->configReadString(SSLPort.path, SSLPort.fallback);
    // The qualified name is needed: inside this class plain Language means the nested struct,
    // which hides the key that the using directive brings in.
    v.language = app_->configReadString(ConfigKeys::Language.path, ConfigKeys::Language.fallback);
}

void SettingsDialogController::fillControls()
{
    if (auto* choice = control<wxChoice>(dialog_, "languageChoice")) {
        choice->Clear();
        // Entries are appended in table order and must stay so, since readControls() takes the
        // selected index as an index into kLanguages.
        for (const Language& language : kLanguages) {
            const int index = choice->Append(language.label);
            if (initial_.language == language.code) choice->SetSelection(index);
        }
    }
    setText(dialog_, "clientCertFileTextCtrl", initial_.clientCert);
    setText(dialog_, "caAuthFileTextCtrl", initial_.caFile);
    setText(dialog_, "sslPortTextCtrl", initial_.sslPort);
    setChecked(dialog_, "autoUseQualifyNameCheckBox", initial_.qualifyByName);
    setChecked(dialog_, "autoUseQualifyInterfaceCheckBox", initial_.qualifyByInterface);
    setText(dialog_, "settingsAutoUseDelayTextCtrl", initial_.autoUseDelay);
    setText(dialog_, "settingsAutoUseRetryDelayTextCtrl", initial_.retryDelay);
    setText(dialog_, "serverPingPeriodTextCtrl", initial_.pingInterval);
    setText(dialog_, "serverPingTimeoutTextCtrl", initial_.pingTimeout);
    setText(dialog_, "compressionThresholdTextCtrl", initial_.compressionLimit);
    setText(dialog_, "settingsLookupPeriodTextCtrl", initial_.lookupPeriod);
    setText(dialog_, "settingsLookupWaitTextCtrl", initial_.lookupWait);
    setText(dialog_, "settingsLookupResolutionTextCtrl", initial_.lookupResolution);
}

// Takes the fields as they stand, without checking or correcting them; numbers are parsed and
// limited only in save().
SettingsDialogController::Values SettingsDialogController::readControls() const
{
    Values v;
    v.clientCert = textOf(dialog_, "clientCertFileTextCtrl");
    v.caFile = textOf(dialog_, "caAuthFileTextCtrl");
    v.qualifyByName = checked(dialog_, "autoUseQualifyNameCheckBox");
    v.qualifyByInterface = checked(dialog_, "autoUseQualifyInterfaceCheckBox");
    v.autoUseDelay = textOf(dialog_, "settingsAutoUseDelayTextCtrl");
    v.retryDelay = textOf(dialog_, "settingsAutoUseRetryDelayTextCtrl");
    v.pingInterval = textOf(dialog_, "serverPingPeriodTextCtrl");
    v.pingTimeout = textOf(dialog_, "serverPingTimeoutTextCtrl");
    v.compressionLimit = textOf(dialog_, "compressionThresholdTextCtrl");
    v.lookupPeriod = textOf(dialog_, "settingsLookupPeriodTextCtrl");
    v.lookupWait = textOf(dialog_, "settingsLookupWaitTextCtrl");
    v.lookupResolution = textOf(dialog_, "settingsLookupResolutionTextCtrl");
    v.sslPort = textOf(dialog_, "sslPortTextCtrl");
    // With no entry selected (a stored code we do not offer) the language stays as it was.
    v.language = initial_.language;
    if (auto* choice = control<wxChoice>(dialog_, "languageChoice")) {
        const int selected = choice->GetSelection();
        // The selection is -1 when nothing is chosen, hence the lower bound. Index 2, for example,
        // gives "FR-FR".
        if (selected >= 0 && selected < int(std::size(kLanguages))) v.language = kLanguages[selected].code;
    }
    return v;
}

// Each write is an argument of a saved() call, so it runs whether or not the value changed, and a
// failed write does not keep the later ones from being tried.
std::vector<wxString> SettingsDialogController::save(const Values& v)
{
    using namespace ConfigKeys;
    std::vector<wxString> failed;
    // A write can fail: the service refuses its TLS files to a front end's user who may not
    // change them, and a local file may be read-only. Only a change the user made is lost.
    const auto saved = [&failed](bool ok, bool changed, const char* label) {
        if (ok || !changed) return;
        // A label may end in a colon that would look odd in the error list: "Port : " is trimmed
        // to "Port :", loses the colon and is trimmed again to "Port".
        wxString text = translate(label);
        text.Trim();
        if (text.EndsWith(":")) text.RemoveLast().Trim();
        failed.push_back(text);
    };
    const Values& was = initial_;
    saved(app_->configWriteString(SSLClientCert.path, v.clientCert), v.clientCert != was.clientCert,
          "CLIENT_CERTIFICATE_FILE");
    saved(app_->configWriteString(SSLCAFile.path, v.caFile), v.caFile != was.caFile, "CERTIFICATE_AUTHORITY_FILE");
    saved(app_->configWriteBool(QualifyByName.path, v.qualifyByName), v.qualifyByName != was.qualifyByName,
          "QUALIFY_AUTOUSE_BY_SERVER_NAME");
    saved(app_->configWriteBool(QualifyByInterface.path, v.qualifyByInterface),
          v.qualifyByInterface != was.qualifyByInterface, "QUALIFY_AUTOUSE_BY_NETWORK_INTERFACE");
    saved(app_->configWriteString(AutoUseDelaySec.path, v.autoUseDelay), v.autoUseDelay != was.autoUseDelay,
          "AUTOUSE_DELAY");
    saved(app_->configWriteString(RetryAutoUseDelaySec.path, v.retryDelay), v.retryDelay != was.retryDelay,
          "AUTOUSE_RETRY_DELAY");
    // Numbers too small are raised to a minimum instead of being refused: an empty field reads as
    // 0 and is written as 2, "1" also becomes 2, and "15s" is written as 15. The change test still
    // uses the typed text.
    saved(app_->configWriteInt(PingInterval.path, std::max(leadingInteger(v.pingInterval), 2L), true),
          v.pingInterval != was.pingInterval, "SERVER_PING_PERIOD");
    saved(app_->configWriteInt(PingTimeout.path, std::max(leadingInteger(v.pingTimeout), 1L), true),
          v.pingTimeout != was.pingTimeout, "SERVER_PING_TIMEOUT");
    // This number has no minimum: an empty field is written as 0 and a negative number goes
    // through as typed.
    saved(app_->configWriteInt(CompressionLimit.path, leadingInteger(v.compressionLimit), true),
          v.compressionLimit != was.compressionLimit, "COMPRESSION_THRESHOLD");
    // The minimum is 10 here, so "5" is written as 10.
    saved(app_->configWriteInt(AutoRefreshLookupPeriod.path, std::max(leadingInteger(v.lookupPeriod), 10L), true),
          v.lookupPeriod != was.lookupPeriod, "LOOK_FOR_SERVERS_EVERY");
    saved(app_->configWriteInt(BonjourLookupTimeout.path, std::max(leadingInteger(v.lookupWait), 2L), true),
          v.lookupWait != was.lookupWait, "LISTEN_FOR_SERVERS_FOR");
    saved(app_->configWriteInt(BonjourResolverTimeout.path, std::max(leadingInteger(v.lookupResolution), 2L), true),
          v.lookupResolution != was.lookupResolution, "WAIT_FOR_RESOLUTION_FOR");
    saved(app_->configWriteString(ConfigKeys::Language.path, v.language), v.language != was.language,
          "LANGUAGE_SIZER_HEADING");
    // The port is passed on as the text typed, with no parsing or range check.
    saved(app_->configWriteString(SSLPort.path, v.sslPort), v.sslPort != was.sslPort, "SSL_PORT_LABEL");
    return failed;
}

// Only ends the modal loop; the comparison, the question and the writing follow in the constructor
// once ShowModal() has returned.
void SettingsDialogController::onSave(wxCommandEvent&) { dialog_->EndModal(1); }

void SettingsDialogController::onCancel(wxCommandEvent&) { dialog_->EndModal(0); }

// Puts the chosen path into the named text control and nothing more: it is stored only if the user
// then saves. Cancelling the picker leaves the field as it was.
void SettingsDialogController::browse(const char* name, const wxString& message, const wxString& wildcard)
{
    wxFileDialog picker(dialog_, message, wxString(), wxString(), wildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    if (picker.ShowModal() == wxID_CANCEL) return;
    setText(dialog_, name, picker.GetPath());
}

void SettingsDialogController::onBrowseClientCert(wxCommandEvent&)
{
    browse("clientCertFileTextCtrl", "Certificate file", "Certificate files (*.pem)|*.pem");
}

void SettingsDialogController::onBrowseCAFile(wxCommandEvent&)
{
    browse("caAuthFileTextCtrl", "CA Certificate file", "CA Certificate files (*.pem)|*.pem");
}

// Resets without going through save(): edits in the controls are ignored. If the user declines or
// the service refuses, the dialog stays open and no flag is set.
void SettingsDialogController::onDefaults(wxCommandEvent&)
{
    if (askYesNo(translate("CLEAR_SETTINGS_TO_DEFAULTS_QUESTION")) != wxYES) return;
    if (app_->attachedToService) {
        // The service deletes its settings when it stops, and refuses to for a user who may
        // not change its hooks and trust; restarting it then would only look like a reset.
        wxString reply, error;
        // The command hook may be unset; the test then stops before the call, delivered is false
        // and error stays empty, which yields the "did not answer" text below.
        const bool delivered = coreComponents().sendIPCCommand &&
                               coreComponents().sendIPCCommand("DELETE_CONFIG_ON_EXIT", reply, error);
        // Two kinds of failure meet here: the command did not get through, with the reason in
        // error, or the service answered with a reply that begins with "ERROR".
        if (!delivered || reply.StartsWith("ERROR")) {
            wxString why = delivered ? reply : error;
            if (why.empty()) why = "The service did not answer.";
            if (why.Contains("Access denied")) why += "\nOnly root or the user the service runs as may reset them.";
            wxMessageBox("The service's settings were not reset to the defaults.\n" + why, core::kProductDisplayName,
                         wxOK | wxICON_ERROR, dialog_);
            return;
        }
        app_->restartRequest = true;
    } else {
        // Locally no service has to agree, so deletion of the configuration at exit is simply
        // requested along with the restart.
        app_->restartAfterExit = true;
        app_->deleteConfigOnExit = true;
    }
    postExit();
    // Any result but 1 keeps the constructor from saving the controls' values after the reset has
    // been arranged.
    dialog_->EndModal(2);
}

// The constructor returns only when the dialog has been closed and its result dealt with, so the
// local object's whole work is done by its declaration.
void showSettings(GUIController& controller)
{
    SettingsDialogController settings(controller.frame(), controller.application());
}
