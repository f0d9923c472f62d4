// The advanced-settings dialog: each control shows its setting, Save with a change writes
// every setting (clamped) and restarts, no change or Cancel writes nothing, reset asks and
// restarts with the settings deleted.

#include "GuiTestSupport.h"
#include "WindowTestSupport.h"

#include "core/AppExitRequestPayload.h"
#include "core/CoreComponents.h"
#include "gui/SettingsDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

namespace {

using guitest::ControllerTest;
using guitest::find;

// One text control and the key it edits: the stored text, how it is shown, and what a
// typed text is stored as.
struct TextCase {
    const char* control;
    const char* key;
    const char* stored;
    const char* shown;
    const char* typed;
    const char* saved;
};

// The numbers show which fields are clamped: a ping interval of "0" is saved as "2", a ping
// timeout of "0" as "1" and a lookup period of "5" as "10". " 9x" becomes "9", so leading blanks
// and trailing letters are dropped there. The two auto-use delays and the compression limit keep
// the typed text, even "abc", "01" or "-5".
const TextCase kTextCases[] = {
    {"clientCertFileTextCtrl", "/General/SSLClientCert", "/etc/c.pem", "/etc/c.pem", "/x/client.pem", "/x/client.pem"},
    {"caAuthFileTextCtrl", "/General/SSLCAFile", "/etc/ca.pem", "/etc/ca.pem", "/x/ca.pem", "/x/ca.pem"},
    {"settingsAutoUseDelayTextCtrl", "/General/AutoUseDelaySec", "5", "5", "abc", "abc"},
    {"settingsAutoUseRetryDelayTextCtrl", "/General/RetryAutoUseDelaySec", "7", "7", "01", "01"},
    {"serverPingPeriodTextCtrl", "/Transport/PingInterval", "4", "4", "0", "2"},
    {"serverPingTimeoutTextCtrl", "/Transport/PingTimeout", "12", "12", "0", "1"},
    {"compressionThresholdTextCtrl", "/Transport/CompressionLimit", "500", "500", "-5", "-5"},
    {"settingsLookupPeriodTextCtrl", "/General/AutoRefreshLookupPeriod", "60", "60", "5", "10"},
    {"settingsLookupWaitTextCtrl", "/General/BonjourLookupTimeout", "6", "6", "1", "2"},
    {"settingsLookupResolutionTextCtrl", "/General/BonjourResolverTimeout", "3", "3", " 9x", "9"},
    {"sslPortTextCtrl", "/General/SSLPort", "17601,443", "17601,443", "1,2", "1,2"},
};

class SettingsDialogTest : public ControllerTest {
protected:
    // Runs the dialog; act runs inside it. Records what the exit requests were.
    void open(const std::function<void(wxDialog*)>& act, int messageAnswer = wxID_YES)
    {
        ThreadEventBindings recorder;
        // Bound before the dialog is shown, so that the exit request is caught when the event loop
        // is drained below.
        recorder.bind(EVT_APP_EXIT_REQUEST, &SettingsDialogTest::onExit, this);
        // The same answer is given to every message box during this call; wxID_YES lets Save and
        // reset go through.
        dialogs.messageAnswer = messageAnswer;
        dialogs.script = act;
        showSettings(*controller);
        // The exit request travels as an event. Without this drain the caller would check exits
        // before onExit had run.
        drainEventLoop();
    }
    // Stores whether the exit would ask for confirmation. An event without a readable payload adds
    // nothing, so exits counts well-formed requests.
    void onExit(wxThreadEvent& event)
    {
        AppExitRequestPayload payload;
        if (ThreadEventBus::takePayload(event, payload)) exits.push_back(payload.askConfirmation);
    }
    static void type(wxDialog* dialog, const char* control, const wxString& text)
    {
        // ChangeValue sends no text event, unlike SetValue. A dialog that noticed edits through
        // such events would miss these, so Save has to find the change by looking at the controls.
        find<wxTextCtrl>(dialog, control)->ChangeValue(text);
    }
    std::map<wxString, wxString> before;
    guitest::ScriptedDialogs dialogs;
    // Grows over all open() calls of one test and is not cleared between them: two restarts give
    // two entries.
    std::vector<bool> exits;
};

TEST_F(SettingsDialogTest, IsBuiltFromTheLayoutWithSevenTranslatedPagesAndEnglishLanguageNames)
{
    // The script copies what it sees into locals, because the controls cannot be relied on once
    // open() has returned.
    std::vector<wxString> pages, languages;
    wxString save, cancel;
    open([&](wxDialog* dialog) {
        auto* notebook = find<wxNotebook>(dialog, "ID_NOTEBOOK");
        for (size_t i = 0; i < notebook->GetPageCount(); ++i) pages.push_back(notebook->GetPageText(i));
        auto* choice = find<wxChoice>(dialog, "languageChoice");
        for (unsigned i = 0; i < choice->GetCount(); ++i) languages.push_back(choice->GetString(i));
        // GetLabelText leaves out the mnemonic ampersand, so the plain words can be compared.
        save = find<wxButton>(dialog, "settingsSaveButton")->GetLabelText();
        cancel = find<wxButton>(dialog, "settingsCancelButton")->GetLabelText();
    });
    // A single entry also shows that no second dialog was opened.
    EXPECT_EQ(dialogs.dialogs, std::vector<wxString>{"Advanced Settings"});
    EXPECT_EQ(pages, (std::vector<wxString>{"Language", "SSL", "Auto-Use", "Ping", "Transport", "Lookup", "Defaults"}));
    EXPECT_EQ(languages, (std::vector<wxString>{"English", "Chinese", "French", "Russian", "German", "Italian",
                                                "Spanish-S.America"}));
    EXPECT_EQ(save, "Save");
    EXPECT_EQ(cancel, "Cancel");
}

TEST_F(SettingsDialogTest, EachControlShowsItsSettingAndSaveWritesEveryOneClampedThenRestarts)
{
    for (const TextCase& c : kTextCases) settings.set(c.key, c.stored);
    settings.set("/General/Language", "FR-FR");
    // The stored key says "1" while the flag below says false. The two disagree on purpose, so the
    // check box reveals which of them it was filled from.
    settings.set("/General/QualifyByName", "1");  // the flags shown are those the program started with
    settings.qualifyByName = false;
    settings.qualifyByInterface = true;

    std::map<wxString, wxString> shown;
    wxString language;
    // Both start as the opposite of what is expected, so the test fails if the script never runs.
    bool byName = true, byInterface = false;
    open([&](wxDialog* dialog) {
        // All controls are read before the first one is typed into, so shown holds what the dialog
        // loaded and not the test's own input.
        for (const TextCase& c : kTextCases) shown[c.control] = find<wxTextCtrl>(dialog, c.control)->GetValue();
        language = find<wxChoice>(dialog, "languageChoice")->GetStringSelection();
        byName = find<wxCheckBox>(dialog, "autoUseQualifyNameCheckBox")->GetValue();
        byInterface = find<wxCheckBox>(dialog, "autoUseQualifyInterfaceCheckBox")->GetValue();
        for (const TextCase& c : kTextCases) type(dialog, c.control, c.typed);
        // Index 4 counts from zero in the language list: English, Chinese, French, Russian,
        // German. It is stored as the code "DE-DE", checked below.
        find<wxChoice>(dialog, "languageChoice")->SetSelection(4);
        find<wxCheckBox>(dialog, "autoUseQualifyNameCheckBox")->SetValue(true);
        find<wxCheckBox>(dialog, "autoUseQualifyInterfaceCheckBox")->SetValue(false);
        guitest::click(dialog, "settingsSaveButton");
    });
    for (const TextCase& c : kTextCases) EXPECT_EQ(shown[c.control], c.shown) << c.control;
    EXPECT_EQ(language, "French");
    EXPECT_FALSE(byName);
    EXPECT_TRUE(byInterface);

    // Exactly one message: the question. A second one would be the notice about settings that
    // could not be saved.
    EXPECT_EQ(dialogs.messages, std::vector<wxString>{"Save these settings and restart the client?"});
    EXPECT_EQ(dialogs.captions, std::vector<wxString>{"Velantra"});
    for (const TextCase& c : kTextCases) EXPECT_EQ(settings.get(c.key), c.saved) << c.key;
    EXPECT_EQ(settings.get("/General/Language"), "DE-DE");
    // Both boxes were flipped from what they showed, and a box is stored as the text "1" or "0".
    EXPECT_EQ(settings.get("/General/QualifyByName"), "1");
    EXPECT_EQ(settings.get("/General/QualifyByInterface"), "0");
    EXPECT_TRUE(settings.restartAfterExit);
    EXPECT_FALSE(settings.deleteConfigOnExit);
    EXPECT_EQ(exits, std::vector<bool>{false}) << "the exit does not ask again";
}

TEST_F(SettingsDialogTest, NothingIsWrittenWithoutAChangeOnCancelOrWhenTheQuestionIsDeclined)
{
    settings.set("/Transport/PingInterval", "3");
    // A copy of the whole map, so a write to any key shows up and not just one to the ping
    // interval.
    const auto stored = settings.values;
    struct Case {
        const char* what;
        std::function<void(wxDialog*)> act;
        // The answer the message box would get. It is wxID_YES in the rows that expect no
        // question, so a question asked by mistake would go on to save and fail the other checks
        // as well.
        int answer;
        // How many message boxes the action may raise. Zero for an unchanged save means the dialog
        // leaves without asking.
        size_t questions;
    } cases[] = {
        {"save unchanged", [](wxDialog* d) { guitest::click(d, "settingsSaveButton"); }, wxID_YES, 0},
        {"cancel after editing",
         [](wxDialog* d) {
             // "9" differs from the stored "3", so there really is an edit for Cancel to throw
             // away.
             type(d, "serverPingPeriodTextCtrl", "9");
             guitest::click(d, "settingsCancelButton");
         },
         wxID_YES, 0},
        {"close box", [](wxDialog* d) { d->EndModal(wxID_CANCEL); }, wxID_YES, 0},
        {"declined",
         [](wxDialog* d) {
             type(d, "serverPingPeriodTextCtrl", "9");
             guitest::click(d, "settingsSaveButton");
         },
         wxID_NO, 1},
    };
    for (const Case& c : cases) {
        // Messages pile up over the calls and must be cleared for the count. exits is left alone,
        // since it has to stay empty through all four cases.
        dialogs.messages.clear();
        open(c.act, c.answer);
        EXPECT_EQ(dialogs.messages.size(), c.questions) << c.what;
        EXPECT_EQ(settings.values, stored) << c.what;
        EXPECT_TRUE(exits.empty()) << c.what;
        EXPECT_FALSE(settings.restartAfterExit) << c.what;
    }
}

TEST_F(SettingsDialogTest, ALeadingZeroCountsAsAChangeAndIsStoredAsTheNumber)
{
    settings.set("/Transport/PingInterval", "3");
    open([](wxDialog* d) {
        // "03" and "3" are the same number but different texts. The question appears, so the
        // comparison is made on the text, while the value written has gone through a number and
        // lost its zero.
        type(d, "serverPingPeriodTextCtrl", "03");
        guitest::click(d, "settingsSaveButton");
    });
    // One question proves that the change was noticed; the stored value alone could not, as it is
    // "3" before and after.
    EXPECT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(settings.get("/Transport/PingInterval"), "3");
    EXPECT_TRUE(settings.restartAfterExit);
}

TEST_F(SettingsDialogTest, ResetAsksThenRestartsWithTheSettingsDeletedAndWritesNothing)
{
    const auto stored = settings.values;
    bool stillOpenAfterNo = false;
    open(
        [&](wxDialog* d) {
            guitest::click(d, "settingsDefaultsButton");
            // Read inside the script, while the dialog still exists. A reset answered with No must
            // leave it running.
            stillOpenAfterNo = d->IsModal();
        },
        wxID_NO);
    EXPECT_TRUE(stillOpenAfterNo);
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(settings.deleteConfigOnExit);

    // The declined reset above already left one message, and the comparison below expects exactly
    // one.
    dialogs.messages.clear();
    open([](wxDialog* d) {
        // An unsaved edit is pending when the reset is confirmed; it must not reach the settings.
        type(d, "serverPingPeriodTextCtrl", "9");
        guitest::click(d, "settingsDefaultsButton");
    });
    EXPECT_EQ(dialogs.messages,
              std::vector<wxString>{"Are you sure you want to clear all client settings back to the defaults?"});
    EXPECT_TRUE(settings.deleteConfigOnExit);
    EXPECT_TRUE(settings.restartAfterExit);
    // One entry for two open() calls: the declined reset asked for no exit.
    EXPECT_EQ(exits, std::vector<bool>{false});
    EXPECT_EQ(settings.values, stored) << "the reset ends the dialog without saving";
}

TEST_F(SettingsDialogTest, InTheServiceFrontEndSavingAndResettingRestartTheService)
{
    settings.attachedToService = true;
    std::vector<wxString> commands;
    // The real sender is kept and put back before the checks. The replacement refers to the local
    // commands vector and must not outlive this test.
    auto saved = coreComponents().sendIPCCommand;
    coreComponents().sendIPCCommand = [&](const wxString& command, wxString& reply, wxString&) {
        commands.push_back(command);
        reply = "OK";
        return true;
    };
    open([](wxDialog* d) {
        type(d, "serverPingPeriodTextCtrl", "9");
        guitest::click(d, "settingsSaveButton");
    });
    // Attached to a service, the dialog raises restartRequest instead of restartAfterExit, which
    // would restart the local program.
    EXPECT_TRUE(settings.restartRequest);
    EXPECT_FALSE(settings.restartAfterExit);
    EXPECT_EQ(settings.get("/Transport/PingInterval"), "9");

    // Cleared so that the second dialog has to raise it again by itself.
    settings.restartRequest = false;
    open([](wxDialog* d) { guitest::click(d, "settingsDefaultsButton"); });
    coreComponents().sendIPCCommand = saved;
    // One command for two dialogs: saving sent nothing through this hook, and the reset sent the
    // delete order.
    EXPECT_EQ(commands, std::vector<wxString>{"DELETE_CONFIG_ON_EXIT"});
    EXPECT_TRUE(settings.restartRequest);
    EXPECT_FALSE(settings.deleteConfigOnExit) << "the service deletes its own settings";
    // One exit request for the save and one for the reset, both without a further question.
    EXPECT_EQ(exits, (std::vector<bool>{false, false}));
}

// A changed setting the configuration does not take (a front end's user may not change the
// TLS files of the service; a local file may be read-only) is named to the user; the others
// are saved and the restart goes on, since they need it.
TEST_F(SettingsDialogTest, SettingsThatCouldNotBeSavedAreNamedAndTheOthersAreSaved)
{
    // Both keys refuse writes, but only the first is edited below. The second shows that a refused
    // key whose value did not change is not reported.
    settings.refused = {"/general/sslcafile", "/general/sslclientcert"};
    // The refusal does not stop this direct set(): the test expects the same value back after the
    // failed save.
    settings.set("/General/SSLCAFile", "/etc/ca.pem");
    open([](wxDialog* d) {
        type(d, "caAuthFileTextCtrl", "/x/ca.pem");
        type(d, "serverPingPeriodTextCtrl", "9");
        guitest::click(d, "settingsSaveButton");
    });
    // The first message is the restart question and the second the notice about what was not
    // saved. The assertion guards the index below.
    ASSERT_EQ(dialogs.messages.size(), 2u);
    const wxString& told = dialogs.messages[1];
    EXPECT_NE(told.Find("not saved"), wxNOT_FOUND) << told;
    EXPECT_NE(told.Find("Certificate Authority File"), wxNOT_FOUND) << told;
    EXPECT_EQ(told.Find("Client Certificate File"), wxNOT_FOUND) << "unchanged, so nothing is lost: " << told;
    EXPECT_EQ(told.Find("Ping"), wxNOT_FOUND) << told;
    EXPECT_EQ(told.Find(" :"), wxNOT_FOUND) << "labels without their colon: " << told;
    EXPECT_EQ(settings.get("/General/SSLCAFile"), "/etc/ca.pem");
    // The ping interval was changed in the same save and must be written although another key was
    // refused.
    EXPECT_EQ(settings.get("/Transport/PingInterval"), "9");
    EXPECT_TRUE(settings.restartAfterExit);
    EXPECT_EQ(exits, std::vector<bool>{false});

    // With every write taken, nothing more is said.
    settings.refused.clear();
    // Reset so that the second save has to set it again.
    settings.restartAfterExit = false;
    dialogs.messages.clear();
    open([](wxDialog* d) {
        // "7" differs from the "9" saved above; typing "9" again would be no change and raise no
        // question.
        type(d, "serverPingPeriodTextCtrl", "7");
        guitest::click(d, "settingsSaveButton");
    });
    EXPECT_EQ(dialogs.messages.size(), 1u);
    EXPECT_TRUE(settings.restartAfterExit);
}

// A front end whose user may not delete the service's settings, or that cannot reach the
// service, must say so and leave everything as it was: no restart, the dialog still open.
TEST_F(SettingsDialogTest, InTheServiceFrontEndARefusedResetIsToldAndChangesNothing)
{
    settings.attachedToService = true;
    struct Case {
        const char* what;
        // What the replaced sender returns: true when the service answered, even with a refusal,
        // and false when it could not be reached.
        bool delivered;
        const char* reply;
        const char* error;
        // The text that must appear in the notice. It is the reply when the command was delivered
        // and the error when it was not.
        const char* told;
    };
    // In the first case the transport works and the answer is something other than "OK"; in the
    // second there is no answer at all. Both must end the same way for the user.
    const Case cases[] = {
        {"refused", true, "ERROR: Access denied", "", "ERROR: Access denied"},
        {"unreachable", false, "", "the pipe is closed", "the pipe is closed"},
    };
    auto saved = coreComponents().sendIPCCommand;
    for (const Case& c : cases) {
        // Refers to the current case and is therefore replaced on each pass of the loop.
        coreComponents().sendIPCCommand = [&](const wxString&, wxString& reply, wxString& error) {
            reply = c.reply;
            error = c.error;
            return c.delivered;
        };
        dialogs.messages.clear();
        bool stillOpen = false;
        wxString pingShown;
        open([&](wxDialog* d) {
            type(d, "serverPingPeriodTextCtrl", "9");
            guitest::click(d, "settingsDefaultsButton");
            stillOpen = d->IsModal();
            // Read after the failed reset, to show that the dialog did not reload its controls.
            pingShown = find<wxTextCtrl>(d, "serverPingPeriodTextCtrl")->GetValue();
        });
        EXPECT_TRUE(stillOpen) << c.what;
        EXPECT_EQ(pingShown, "9") << c.what << ": what the user typed stays";
        // The question whether to reset, answered with Yes, and then the notice with the reason.
        // The assertion protects the two index accesses that follow.
        ASSERT_EQ(dialogs.messages.size(), 2u) << c.what;
        EXPECT_NE(dialogs.messages[1].Find("default"), wxNOT_FOUND) << c.what << ": " << dialogs.messages[1];
        EXPECT_NE(dialogs.messages[1].Find(c.told), wxNOT_FOUND) << c.what << ": " << dialogs.messages[1];
        // None of the three signs of a restart may be left behind, or the front end would go down
        // with the settings still in place.
        EXPECT_FALSE(settings.restartRequest) << c.what;
        EXPECT_FALSE(settings.deleteConfigOnExit) << c.what;
        EXPECT_TRUE(exits.empty()) << c.what;
    }
    coreComponents().sendIPCCommand = saved;
}

TEST_F(SettingsDialogTest, AnUnknownStoredLanguageSelectsNothingAndIsKept)
{
    settings.set("/General/Language", "XX-XX");
    // Starts at a valid index, so wxNOT_FOUND must have come from the control.
    int selection = 0;
    open([&](wxDialog* d) {
        selection = find<wxChoice>(d, "languageChoice")->GetSelection();
        // A save without a change writes nothing. This edit makes the save go through, so that
        // keeping "XX-XX" is a real result.
        type(d, "serverPingPeriodTextCtrl", "9");
        guitest::click(d, "settingsSaveButton");
    });
    EXPECT_EQ(selection, wxNOT_FOUND);
    // With nothing selected there is no code to write, so the stored one must survive instead of
    // being replaced by an empty or default language.
    EXPECT_EQ(settings.get("/General/Language"), "XX-XX");
}

}  // namespace
