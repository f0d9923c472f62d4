// The administration bundle of tests/admin/fixtures run as a server's would be: its dialog made
// from the layout, its script run before the dialog shows, every script function called from
// the script, and the dialog's controls answered by the script's handlers.

#include "AdminTestSupport.h"
#include "support/PrivateDisplay.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/msgdlg.h>
#include <wx/menu.h>

#include <dlfcn.h>

namespace {

using admintest::AdminRun;
using admintest::DialogDriver;
using admintest::LogLines;

class AdminBundleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(run.start()) << "the bundle's script runs to its end"; }

    template <class T>
    T* control(const char* name)
    {
        return dynamic_cast<T*>(run.dialog().FindWindow(XRCID(name)));
    }

    std::array<std::string, 3> lastRequest() const
    {
        return run.requests.requests.empty() ? std::array<std::string, 3>{} : run.requests.requests.back();
    }

    AdminRun run{admintest::sourcePath("tests/admin/fixtures/AdminBundle.xrc")};
};

TEST_F(AdminBundleTest, TheScriptFillsTheDialogAndAsksTheServerBeforeTheDialogShows)
{
    auto* choice = control<wxChoice>("modeChoice");
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->GetCount(), 3u);
    EXPECT_EQ(choice->GetString(2), "Off");
    EXPECT_EQ(choice->GetSelection(), 1);
    EXPECT_EQ(control<wxTextCtrl>("ipText")->GetValue(), "192.168.1.5");
    EXPECT_EQ(control<wxComboBox>("nameCombo")->GetValue(), "beta");
    EXPECT_EQ(control<wxComboBox>("nameCombo")->GetString(0), "alpha");
    EXPECT_TRUE(control<wxCheckBox>("enableCheck")->GetValue());
    EXPECT_TRUE(control<wxRadioButton>("radioB")->GetValue());
    EXPECT_EQ(control<wxBookCtrlBase>("pages")->GetSelection(), 1);
    ASSERT_EQ(run.requests.requests.size(), 1u);
    EXPECT_EQ(run.requests.requests[0], (std::array<std::string, 3>{"getconfig", "onConfig", ""}));
    EXPECT_FALSE(run.dialog().IsShown());
}

// Every registration, called from the script by its name with its argument types, and what it
// gives back. Rows run in order on the one dialog; a row may change what later rows see.
TEST_F(AdminBundleTest, EveryFunctionAnswersByNameAndArgumentTypes)
{
    struct Row {
        const char* script;
        const char* result;
    } rows[] = {
        // 1 GetControl: by window name, then by label, null when neither; the dialog itself.
        {"is_var_null(GetControl(\"ipText\"))", "false"},
        {"is_var_null(GetControl(\"noSuchControl\"))", "true"},
        {"IsChecked(CheckBox(\"Enabled\"))", "true"},
        {"is_var_null(GetControl(\"mainDialog\"))", "false"},
        // 2 SizeT, 3 wxString, 11 StdString, 12 wxStringLen (UTF-16 units).
        {"SizeT(3) + SizeT(4)", "7"},
        {"StdString(wxString(\"h\xc3\xa9llo\"))", "h\xc3\xa9llo"},
        {"wxStringLen(wxString(\"\xf0\x9f\x98\x80" "a\"))", "3"},
        {"wxStringLen(wxString(\"\"))", "0"},
        // 4-10 the typed finders: null for a name of another class.
        {"is_var_null(CheckBox(\"enableCheck\")) || is_var_null(ComboBox(\"nameCombo\")) || "
         "is_var_null(RadioButton(\"radioA\")) || is_var_null(Button(\"applyButton\")) || "
         "is_var_null(Choice(\"modeChoice\")) || is_var_null(TextCtrl(\"ipText\")) || is_var_null(Book(\"pages\"))",
         "false"},
        {"is_var_null(Choice(\"applyButton\"))", "true"},
        {"is_var_null(TextCtrl(\"statusLabel\"))", "true"},
        {"is_var_null(Book(\"settingsPanel\"))", "true"},
        // 13 SubStr.
        {"SubStr(\"abc\", 1, -1)", "bc"},
        {"SubStr(\"abc\", 3, 1)", ""},
        {"SubStr(\"abc\", 0, 2)", "ab"},
        {"SubStr(\"abc\", 1, 99)", "bc"},
        // 19-22 the tokenizer, in the framework's default mode.
        {"var t = StringTokenizer(\",a,,b,\", \",\"); var s = \"\"; while (HasMoreTokens(t)) { s += \"[\" + "
         "StdString(GetNextToken(t)) + \"]\" }; DeleteStringTokenizer(t); s",
         "[][a][][b]"},
        {"var t2 = StringTokenizer(\"  a  b \", \" \"); var s2 = \"\"; while (HasMoreTokens(t2)) { s2 += \"[\" + "
         "StdString(GetNextToken(t2)) + \"]\" }; DeleteStringTokenizer(t2); s2",
         "[a][b]"},
        // A deleted tokenizer acts as null instead of reaching freed memory.
        {"var t3 = StringTokenizer(\"a,b\", \",\"); DeleteStringTokenizer(t3); DeleteStringTokenizer(t3); "
         "to_string(HasMoreTokens(t3)) + \"/\" + StdString(GetNextToken(t3))",
         "false/"},
        // 27 RemoveCRLFAndTrim.
        {"RemoveCRLFAndTrim(\"  a\\r\\nb  \")", "ab"},
        {"RemoveCRLFAndTrim(\"\\r\\n\")", ""},
        // 35 GetAdminPassword, 47 GetClientVersion, 55 isMR3040.
        {"GetAdminPassword()", "s3cret!"},
        {"GetClientVersion()", "5.4.9"},
        {"isMR3040()", "false"},
        // 37 SetSelection and 38 GetSelection of a choice; 45 Append, 46 SetStringSelection.
        {"SetSelection(Choice(\"modeChoice\"), 2); GetSelection(Choice(\"modeChoice\"))", "2"},
        {"Append(Choice(\"modeChoice\"), wxString(\"Extra\")); SetStringSelection(Choice(\"modeChoice\"), "
         "wxString(\"Extra\")); GetSelection(Choice(\"modeChoice\"))",
         "3"},
        {"SetStringSelection(Choice(\"modeChoice\"), wxString(\"none such\")); GetSelection(Choice(\"modeChoice\"))", "3"},
        {"Append(Choice(\"applyButton\"), wxString(\"x\")); SetStringSelection(Choice(\"applyButton\"), wxString(\"x\")); "
         "\"nothing happened\"",
         "nothing happened"},
        // 39 SetSelection of a book: the previous page; a plain integer is taken for the size.
        {"SetSelection(Book(\"pages\"), SizeT(0))", "1"},
        {"SetSelection(Book(\"pages\"), 1)", "0"},
        // 40 IsChecked, 41 SetValue of a check box.
        {"SetValue(CheckBox(\"enableCheck\"), false); IsChecked(CheckBox(\"enableCheck\"))", "false"},
        // 42 Enable: true when the state changed.
        {"Enable(GetControl(\"ipText\"), false)", "true"},
        {"Enable(GetControl(\"ipText\"), false)", "false"},
        {"Enable(GetControl(\"ipText\"), true)", "true"},
        // 44 Clear, 48 SetValue and 49 GetValue of a combo box.
        {"SetValue(ComboBox(\"nameCombo\"), wxString(\"gamma\")); StdString(GetValue(ComboBox(\"nameCombo\")))", "gamma"},
        {"Clear(ComboBox(\"nameCombo\")); StdString(GetValue(ComboBox(\"nameCombo\")))", ""},
        // 50 SetValue and 51 GetValue of a radio button.
        {"SetValue(RadioButton(\"radioA\"), true); to_string(GetValue(RadioButton(\"radioA\"))) + "
         "to_string(GetValue(RadioButton(\"radioB\")))",
         "truefalse"},
        // 52 GetValue and 53 SetValue of a text control, also in the method-call form.
        {"SetValue(TextCtrl(\"ipText\"), wxString(\"10.0.0.1\")); TextCtrl(\"ipText\").GetValue().StdString()", "10.0.0.1"},
        // 54 SetLabel, null button allowed.
        {"SetLabel(Button(\"applyButton\"), \"Save\"); SetLabel(Button(\"ipText\"), \"x\"); \"set\"", "set"},
    };
    for (const Row& row : rows) EXPECT_EQ(run.eval(row.script), row.result) << row.script;

    EXPECT_EQ(control<wxChoice>("modeChoice")->GetCount(), 4u);
    EXPECT_TRUE(control<wxTextCtrl>("ipText")->IsEnabled());
    EXPECT_EQ(control<wxComboBox>("nameCombo")->GetCount(), 0u);
    EXPECT_EQ(control<wxButton>("applyButton")->GetLabel(), "Save");
}

TEST_F(AdminBundleTest, RequestsPasswordsAndLogLinesLeaveAsTheScriptGaveThem)
{
    LogLines log;
    run.requests.requests.clear();
    EXPECT_EQ(run.eval("RemoteExec(\"a\", \"b\", \"c\"); RemoteExec(\"d\", \"e\"); RemoteExec(\"f\"); "
                       "SetAdminPassword(\"n3w\"); Log(\"all sent \xe2\x9c\x93\"); LogError(\"but one\"); \"done\""),
              "done");
    using Texts = std::array<std::string, 3>;
    EXPECT_EQ(run.requests.requests, (std::vector<Texts>{{"a", "b", "c"}, {"d", "e", ""}, {"f", "", ""}}));
    EXPECT_EQ(run.requests.passwords, std::vector<std::string>{"n3w"});
    EXPECT_TRUE(log.has(wxLOG_Message, wxString::FromUTF8("all sent \xe2\x9c\x93")));
    EXPECT_TRUE(log.has(wxLOG_Error, "but one"));
}

// A control the script passes as null, a call with types no registration takes, a position
// past the end: script errors, each a text for the log, and the dialog goes on.
TEST_F(AdminBundleTest, WrongCallsAreScriptErrors)
{
    struct Row {
        const char* script;
        const char* inError;
    } rows[] = {
        {"SetSelection(Choice(\"applyButton\"), 1)", "dereference null"},
        {"GetValue(TextCtrl(\"noSuchControl\"))", "dereference null"},
        {"IsChecked(CheckBox(\"ipText\"))", "IsChecked"},
        {"Append(Button(\"applyButton\"), wxString(\"x\"))", "Append"},
        {"SubStr(\"abc\", 4, 1)", "SubStr: position 4 is beyond the end"},
        {"SubStr(\"abc\", -1, 1)", "SubStr: position -1 is beyond the end"},
        {"GetControl(1)", "GetControl"},
        {"RemoteExec(\"a\", \"b\", \"c\", \"d\")", "RemoteExec"},
    };
    for (const Row& row : rows) {
        const std::string result = run.eval(row.script);
        EXPECT_EQ(result.rfind("error: ", 0), 0u) << row.script << " gave " << result;
        EXPECT_NE(result.find(row.inError), std::string::npos) << row.script << " gave " << result;
    }
    EXPECT_EQ(run.eval("GetClientVersion()"), "5.4.9");
}

TEST_F(AdminBundleTest, EachControlKindCallsItsHandlerAndAFailingHandlerIsLogged)
{
    struct Row {
        wxEventType type;
        const char* control;
        const char* text;
        int value;
        std::array<std::string, 3> request;
        const char* logged;
    } rows[] = {
        {wxEVT_CHOICE, "modeChoice", "Off", 2, {"choice", "modeChoice", "Off"},
         "choiceSelected(modeChoice, Off) script failed, modeChoice is refused by the server"},
        {wxEVT_BUTTON, "applyButton", "", 0, {"button", "applyButton", "192.168.1.5"},
         "buttonClicked (applyButton) script failed, applyButton is refused by the server"},
        {wxEVT_CHECKBOX, "enableCheck", "", 1, {"check", "enableCheck", "true"},
         "checkClicked(enableCheck, 1) script failed, enableCheck is refused by the server"},
        {wxEVT_CHECKBOX, "enableCheck", "", 0, {"check", "enableCheck", "false"},
         "checkClicked(enableCheck, 0) script failed, enableCheck is refused by the server"},
        {wxEVT_RADIOBUTTON, "radioB", "", 1, {"radio", "radioB", "true"},
         "radioButtonClicked(radioB) script failed, radioB is refused by the server"},
    };
    for (const Row& row : rows) {
        run.send(row.type, row.control, row.text, row.value);
        EXPECT_EQ(lastRequest(), row.request) << row.control;
    }

    ASSERT_EQ(run.eval("failing = true"), "true");
    const size_t sent = run.requests.requests.size();
    LogLines log;
    for (const Row& row : rows) run.send(row.type, row.control, row.text, row.value);
    std::vector<wxString> expected;
    for (const Row& row : rows) expected.push_back(row.logged);
    EXPECT_EQ(log.errors(), expected);
    EXPECT_EQ(run.requests.requests.size(), sent);

    // The dialog goes on: the next events are handled as before.
    ASSERT_EQ(run.eval("failing = false"), "false");
    run.send(wxEVT_BUTTON, "applyButton");
    EXPECT_EQ(lastRequest()[0], "button");
}

TEST_F(AdminBundleTest, OnlyChoicesButtonsCheckBoxesAndRadioButtonsAreBoundAtAnyDepth)
{
    wxDialog& dialog = run.dialog();
    ServerAdminController* c = &run.controller;
    auto unbind = [&](const char* name) {
        const int id = XRCID(name);
        return std::string(dialog.Unbind(wxEVT_CHOICE, &ServerAdminController::handleChoiceSelected, c, id) ? "C" : "") +
               (dialog.Unbind(wxEVT_BUTTON, &ServerAdminController::handleButtonClicked, c, id) ? "B" : "") +
               (dialog.Unbind(wxEVT_CHECKBOX, &ServerAdminController::handleCheckBoxClicked, c, id) ? "X" : "") +
               (dialog.Unbind(wxEVT_RADIOBUTTON, &ServerAdminController::handleRadioButtonClicked, c, id) ? "R" : "");
    };
    struct Row {
        const char* control;
        const char* bindings;
    } rows[] = {
        {"modeChoice", "C"}, {"applyButton", "B"}, {"closeButton", "B"}, {"enableCheck", "X"}, {"radioA", "R"},
        {"radioB", "R"},     {"ipText", ""},       {"statusLabel", ""},  {"nameCombo", ""},   {"pages", ""},
        {"mainDialog", ""},  {"settingsPanel", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(unbind(row.control), row.bindings) << row.control;
}

// Run modally as the administration does: the script's Close of "mainDialog" ends the run.
TEST_F(AdminBundleTest, TheScriptsCloseOfTheMainDialogEndsItsModalRun)
{
    bool clicked = false;
    run.dialog().CallAfter([&] {
        clicked = true;
        run.send(wxEVT_BUTTON, "closeButton");
    });
    run.dialog().ShowModal();
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(run.dialog().IsShown());
}

TEST_F(AdminBundleTest, MessageBoxesArePostedOrAskedWithTheirStyles)
{
    admintest::MessageBoxRecorder posted;
    std::vector<std::pair<wxString, long>> asked;
    std::vector<int> escapes;
    int answer = wxID_YES;
    DialogDriver driver([&](wxDialog* dialog) {
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (box == nullptr) return int(wxID_CANCEL);
        asked.emplace_back(box->GetCaption() + "|" + box->GetMessage(), box->GetMessageDialogStyle());
        escapes.push_back(dialog->GetEscapeId());
        return answer;
    });
    EXPECT_EQ(run.eval("ErrorMsgBox(\"It broke\"); InfoMsgBox(\"Saved\"); \"posted\""), "posted");
    EXPECT_TRUE(asked.empty()) << "posted boxes do not wait";
    drainEventLoop();
    ASSERT_EQ(posted.boxes.size(), 2u);
    EXPECT_EQ(posted.boxes[0].message, "It broke");
    EXPECT_EQ(posted.boxes[0].style, 0x204);
    EXPECT_EQ(posted.boxes[1].message, "Saved");
    EXPECT_EQ(posted.boxes[1].style, 0x804);

    EXPECT_EQ(run.eval("YesNoMsgBox(\"Reboot now?\")"), "true");
    answer = wxID_NO;
    EXPECT_EQ(run.eval("YesNoMsgBox(\"Reboot now?\")"), "false");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].first, "Velantra|Reboot now?");
    EXPECT_EQ(asked[0].second & (wxYES_NO | wxICON_MASK), wxYES_NO | wxICON_QUESTION);
    EXPECT_EQ(escapes, (std::vector<int>{wxID_NO, wxID_NO})) << "Escape answers No";
}

TEST_F(AdminBundleTest, TheTextPromptGivesItsFieldHoweverItWasClosed)
{
    struct Shown {
        wxString caption, initial;
        wxWindow* parent;
    };
    std::vector<Shown> shown;
    int answer = wxID_OK;
    DialogDriver driver([&](wxDialog* dialog) {
        auto* prompt = dynamic_cast<wxTextEntryDialog*>(dialog);
        if (prompt == nullptr) return int(wxID_CANCEL);
        shown.push_back({prompt->GetTitle(), prompt->GetValue(), prompt->GetParent()});
        // The user types into the field; the prompt's own value changes only with OK.
        wxTextCtrl* field = nullptr;
        for (wxWindow* child : prompt->GetChildren())
            if (field == nullptr) field = dynamic_cast<wxTextCtrl*>(child);
        if (field == nullptr) return int(wxID_ABORT);
        field->ChangeValue("typed");
        // OK takes the field as the toolkit's own OK button would.
        if (answer == wxID_OK) prompt->TransferDataFromWindow();
        return answer;
    });
    run.dialog().Show();  // the prompt's parent while the dialog runs
    EXPECT_EQ(run.eval("GetTextInput(\"New name?\", \"old\")"), "typed");
    answer = wxID_CANCEL;
    EXPECT_EQ(run.eval("GetTextInput(\"New name?\", \"old\")"), "typed");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].caption, "Velantra");
    EXPECT_EQ(shown[0].initial, "old");
    EXPECT_EQ(shown[0].parent, &run.dialog());
    run.dialog().Hide();
}

TEST_F(AdminBundleTest, APopupMenuThatNoLayoutDefinesGivesTheEmptyTextAtOnce)
{
    EXPECT_EQ(run.eval("ShowPopupMenu(\"noSuchMenu\")"), "");
}

}  // namespace

namespace {

// The user picks the second item of the pop-up menu. The pick is the command that activating
// the item sends to the dialog, and the menu then closes; no keys travel through the display.
// An open menu grabs the pointer and the keyboard, and so does another test's menu: on the
// display the suites share, a grab held elsewhere can keep this menu from opening, so the test
// runs alone on a display of its own.
TEST_F(AdminBundleTest, APopupMenuGivesTheChosenItemsResourceName)
{
    if (!qotest::PrivateDisplay::runningAlone()) return;
    using Popdown = void (*)(void*);
    const auto popdown = reinterpret_cast<Popdown>(dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
    ASSERT_NE(popdown, nullptr);
    run.dialog().Show();
    ASSERT_TRUE(runEventLoopUntil([&] { return run.dialog().IsShownOnScreen(); }, std::chrono::seconds(20)));
    wxMenu* opened = nullptr;
    int pickId = wxID_NONE;  // none: the user closes the menu without a choice
    run.dialog().Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        event.Skip();
        if (opened != nullptr || event.GetMenu() == nullptr) return;
        opened = event.GetMenu();
        run.dialog().CallAfter([&] {
            if (pickId != wxID_NONE) {
                wxCommandEvent pick(wxEVT_MENU, pickId);
                pick.SetEventObject(opened);
                run.dialog().ProcessWindowEvent(pick);
            }
            popdown(opened->m_menu);
        });
    });
    pickId = XRCID("restoreItem");
    EXPECT_EQ(run.eval("ShowPopupMenu(\"toolsMenu\")"), "restoreItem");
    EXPECT_NE(opened, nullptr);
    opened = nullptr;
    pickId = wxID_NONE;
    EXPECT_EQ(run.eval("ShowPopupMenu(\"toolsMenu\")"), "");
    EXPECT_NE(opened, nullptr);
    run.dialog().Hide();
}

}  // namespace
