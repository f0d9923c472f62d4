// How an administration run's script starts, and how the dialog's events find the script's
// handlers: every failure ends in the log with the formats of the run.

#include "AdminTestSupport.h"

namespace {

using admintest::AdminRun;
using admintest::LogLines;

// Each row gets a layout and a run of its own, so a script that fails cannot influence the next
// row. A failing row must make start() return false and leave exactly one error line.
TEST(ScriptDialogSetupTest, AScriptThatDoesNotRunToItsEndIsLoggedAndFailsTheRun)
{
    // 300 nested brackets exceed the limit of 256 that the last row's message names. The string
    // has to outlive the table, whose last row keeps only its c_str() pointer.
    const std::string deep = std::string(300, '(') + "1" + std::string(300, ')');
    struct Row {
        const char* script;  // null: the layout has no script object
        bool runs;
        std::string logged;
    } rows[] = {
        {nullptr, false, "There is no script associated with this admin gui!"},
        {"", true, ""},
        {"// only a comment", true, ""},
        {"var x = ", false, "scriptDialogSetup caught script exception Error: \"Incomplete equation\""},
        {"throw(runtime_error(\"no configuration\"))", false, "scriptDialogSetup caught script exception no configuration"},
        {"throw(1)", false,
         "scriptDialogSetup caught script exception the script threw a value that is not an exception"},
        {"load_module(\"stdlib\")", false,
         "scriptDialogSetup caught script exception Error: \"Can not find object: load_module\""},
        {deep.c_str(), false, "scriptDialogSetup caught script exception the script nests brackets more than 256 deep"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script != nullptr ? row.script : "(no script)");
        AdminRun run(admintest::writeLayout("setup" + std::to_string(n++) + ".xrc", row.script));
        // Created after the run, whose constructor loads the layout, so only what start() logs is
        // collected.
        LogLines log;
        ASSERT_TRUE(run.loaded);
        EXPECT_EQ(run.start(), row.runs);
        const std::vector<wxString> errors = log.errors();
        if (row.logged.empty()) {
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // Only the start is compared, so the row's text may be followed by further detail.
            EXPECT_TRUE(errors[0].StartsWith(wxString::FromUTF8(row.logged))) << errors[0];
        }
        // A script that fails still leaves its engine in place; only the row with the null script
        // has none.
        EXPECT_EQ(run.controller.engine() == nullptr, row.script == nullptr) << "no engine without a script";
    }
}

TEST(ScriptDialogSetupTest, ALayoutWithoutMainDialogIsLogged)
{
    const std::string path = admintest::scratchPath("nodialog.xrc");
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<resource xmlns=\"http://www.wxwidgets.org/wxxrc\">\n"
                           "<object class=\"wxPanel\" name=\"otherDialog\"/>\n</resource>\n";
    AdminRun run(path);
    LogLines log;
    // Calls loadDialog() directly, because start() would return the same false for a failure of
    // any of its steps.
    EXPECT_FALSE(run.controller.loadDialog());
    EXPECT_EQ(log.errors().back(), "No serverAdminDialog found in admin script!");
}

// The handler is looked up for every event: missing, of another arity, or replaced meanwhile.
TEST(ControlEventTest, HandlersAreFoundAnewForEveryEvent)
{
    // The script defines no buttonClicked, and its checkClicked takes one parameter where the
    // event passes two, the name and the value.
    AdminRun run(admintest::writeLayout("handlers.xrc",
                                        "def checkClicked(name) { RemoteExec(\"one parameter\") }\n"
                                        "global radioButtonClicked = 0\n"));
    ASSERT_TRUE(run.start());
    LogLines log;
    run.send(wxEVT_BUTTON, "okButton");
    run.send(wxEVT_CHECKBOX, "optionCheck", wxString(), 1);
    const std::vector<wxString> errors = log.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].StartsWith("buttonClicked (okButton) script failed, ")) << errors[0];
    EXPECT_TRUE(errors[0].Contains("Can not find object: buttonClicked")) << errors[0];
    EXPECT_TRUE(errors[1].StartsWith("checkClicked(optionCheck, 1) script failed, ")) << errors[1];
    // Had the one-parameter checkClicked run despite the wrong arity, its RemoteExec would be
    // recorded here.
    EXPECT_TRUE(run.requests.requests.empty());

    // Defined later, then replaced: each event calls what the name denotes at that moment.
    ASSERT_EQ(run.eval("global buttonClicked = fun(name) { RemoteExec(\"first\", name) }; 1"), "1");
    run.send(wxEVT_BUTTON, "okButton");
    // The trailing 2 is what eval returns, which shows that the assignment ran without an error.
    ASSERT_EQ(run.eval("buttonClicked = fun(name) { RemoteExec(\"second\", name) }; 2"), "2");
    run.send(wxEVT_BUTTON, "okButton");
    using Texts = std::array<std::string, 3>;
    // RemoteExec got two arguments each time, so the third text arrives empty.
    EXPECT_EQ(run.requests.requests, (std::vector<Texts>{{"first", "okButton", ""}, {"second", "okButton", ""}}));
}

}  // namespace
