// The layouts of the System Messages, About and Advanced Settings windows: each loads
// without a layout error in every language, with its named controls of the right kinds.

#include "GuiTestSupport.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

namespace {

// Keeps every error logged while it lives.
class ErrorCollector : public wxLog {
public:
    // SetActiveTarget() returns the target that was active, and the destructor puts it back.
    // Collectors must therefore end in the reverse order of their creation, which local variables
    // do by themselves.
    ErrorCollector() : previous_(wxLog::SetActiveTarget(this)) {}
    ~ErrorCollector() override { wxLog::SetActiveTarget(previous_); }
    std::vector<wxString> errors;

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override
    {
        // Lower levels are more severe in wxWidgets, so this keeps warnings as well as errors and
        // drops messages, information and debug output.
        if (level <= wxLOG_Warning) errors.push_back(text);
    }

private:
    wxLog* previous_;
};

// A control's name in the layout and the class it must have or derive from.
struct Named {
    const char* name;
    wxClassInfo* kind;
};

struct WindowCase {
    const char* window;
    std::vector<Named> controls;
};

// The table is built on the first call and then shared by all languages. The names have to match
// the layout exactly, as they are the only link to the controls.
const std::vector<WindowCase>& windows()
{
    static const std::vector<WindowCase> table = {
        {"customLogViewer",
         {{"logTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"clearButton", wxCLASSINFO(wxButton)},
          {"copyButton", wxCLASSINFO(wxButton)},
          {"closeButton", wxCLASSINFO(wxButton)}}},
        {"aboutDialog",
         {{"applicationLabel", wxCLASSINFO(wxStaticText)},
          {"descriptionLabel", wxCLASSINFO(wxStaticText)},
          {"noticeLabel", wxCLASSINFO(wxStaticText)},
          {"websiteLabel", wxCLASSINFO(wxHyperlinkCtrl)},
          {"statisticsButton", wxCLASSINFO(wxButton)}}},
        {"settingsDialog",
         {{"ID_NOTEBOOK", wxCLASSINFO(wxNotebook)},
          {"languageChoice", wxCLASSINFO(wxChoice)},
          {"clientCertFileTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"clientCertBrowseButton", wxCLASSINFO(wxButton)},
          {"caAuthFileTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"caAuthFileButton", wxCLASSINFO(wxButton)},
          {"sslPortTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"autoUseQualifyNameCheckBox", wxCLASSINFO(wxCheckBox)},
          {"autoUseQualifyInterfaceCheckBox", wxCLASSINFO(wxCheckBox)},
          {"settingsAutoUseDelayTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"settingsAutoUseRetryDelayTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"serverPingPeriodTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"serverPingTimeoutTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"compressionThresholdTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"settingsLookupPeriodTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"settingsLookupWaitTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"settingsLookupResolutionTextCtrl", wxCLASSINFO(wxTextCtrl)},
          {"settingsDefaultsButton", wxCLASSINFO(wxButton)},
          {"settingsButtonPanel", wxCLASSINFO(wxPanel)},
          {"settingsSaveButton", wxCLASSINFO(wxButton)},
          {"settingsCancelButton", wxCLASSINFO(wxButton)}}},
    };
    return table;
}

// A visible label that is still a language key: upper-case letters and underscores only.
bool looksLikeKey(const wxString& text)
{
    // Short labels and those without an underscore are let through, since "OK" or "SSL" can be
    // real texts. "MENU_EXIT" counts as a key; "Menu_Exit" does not, because of its lower-case
    // letters.
    if (text.length() < 4 || text.Find('_') == wxNOT_FOUND) return false;
    for (wxUniChar c : text)
        if (!(wxIsupper(c) || c == '_' || wxIsdigit(c))) return false;
    return true;
}

// Adds the window's own label and then those of all its descendants, parents first. Empty labels
// do no harm, as looksLikeKey() rejects them by length.
void collectLabels(wxWindow* window, std::vector<wxString>& labels)
{
    labels.push_back(window->GetLabel());
    for (wxWindow* child : window->GetChildren()) collectLabels(child, labels);
}

// Each language gets its own controller. The language is a global variable, so it has to be set
// before the controller is built and put back afterwards.
class WindowLayoutTest : public guitest::ControllerTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Runs before the controller localises its layout.
    void configure(guitest::SettingsApplication&) override { CurrentLanguage = GetParam(); }
    void TearDown() override
    {
        // Without this, tests that run later in the same process would start in the last language
        // used here.
        CurrentLanguage = "EN-US";
        guitest::ControllerTest::TearDown();
    }
};

TEST_P(WindowLayoutTest, EachWindowLoadsWithoutErrorsWithItsControlsAndNoRawKeys)
{
    // The controller localised the layout in the language set before it was built.
    for (const WindowCase& w : windows()) {
        // A new collector for each window ties the logged errors to that window. If an assertion
        // leaves the test early, its destructor still restores the previous log target.
        ErrorCollector log;
        wxDialog* dialog = wxXmlResource::Get()->LoadDialog(controller->frame(), w.window);
        ASSERT_NE(dialog, nullptr) << w.window;
        EXPECT_EQ(log.errors, std::vector<wxString>{}) << w.window;
        for (const Named& c : w.controls) {
            // XRCID() gives an unknown name a new id instead of failing, so a missing or misspelt
            // control shows up as a null pointer here.
            wxWindow* control = dialog->FindWindow(XRCID(c.name));
            ASSERT_NE(control, nullptr) << w.window << " " << c.name;
            EXPECT_TRUE(control->IsKindOf(c.kind)) << w.window << " " << c.name;
        }
        std::vector<wxString> labels;
        collectLabels(dialog, labels);
        // Tab titles belong to the notebook and not to its page windows, so collectLabels() does
        // not find them. The two windows without a notebook give null and skip this step.
        if (auto* notebook = wxDynamicCast(dialog->FindWindow(XRCID("ID_NOTEBOOK")), wxNotebook))
            for (size_t i = 0; i < notebook->GetPageCount(); ++i) labels.push_back(notebook->GetPageText(i));
        for (const wxString& label : labels) EXPECT_FALSE(looksLikeKey(label)) << w.window << ": " << label;
        // Top-level windows are ended with Destroy() and not with delete, so that events still
        // pending for them can be handled first.
        dialog->Destroy();
    }
}

// The test body runs once per language, and each run goes through all three windows.
INSTANTIATE_TEST_SUITE_P(Languages, WindowLayoutTest,
                         ::testing::Values("EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"));

}  // namespace
