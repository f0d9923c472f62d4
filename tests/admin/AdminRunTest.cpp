// Whole administration runs from the server's encrypted bundle: the prompt, the checks, the
// dialog's modal run, and what every ending leaves behind (nothing).

#include "AdminTestSupport.h"

#include "admin/AdminCipher.h"
#include "admin/RemoteExecBlock.h"
#include "core/ConnectionEvent.h"
#include "core/RemoteExecResponse.h"
#include "core/StartServerAdminPayload.h"

#include <wx/filesys.h>
#include <wx/sstream.h>
#include <wx/xml/xml.h>
#include <wx/fs_mem.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>

#include <fstream>
#include <sstream>

namespace {

using admintest::DialogDriver;
using admintest::LogLines;

const char* const kPassword = "Adm1n pass";

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

StartServerAdminPayload bundle(const std::string& plain, const wxString& password = kPassword)
{
    std::vector<uint8_t> encrypted;
    EXPECT_TRUE(AdminCipher::encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), password, encrypted));
    StartServerAdminPayload payload;
    payload.assign(encrypted.data(), uint32_t(encrypted.size()));
    payload.connectionId = 5;
    payload.serverName = "hub1";
    return payload;
}

std::string layoutWith(const char* dialog, const char* script)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource xmlns=\"http://www.wxwidgets.org/wxxrc\">\n";
    if (dialog != nullptr)
        text += std::string("<object class=\"wxDialog\" name=\"") + dialog +
                "\"><object class=\"wxBoxSizer\"><object class=\"sizeritem\"><object class=\"wxButton\" "
                "name=\"closeButton\"><label>Close</label></object></object></object></object>\n";
    if (script != nullptr) text += std::string("<object class=\"wxPanel\" name=\"script\"><![CDATA[") + script + "]]></object>\n";
    return text + "</resource>\n";
}

// Clicks the dialog's button of that name once the dialog runs its event loop.
void clickOnceShown(wxDialog* dialog, const char* name)
{
    dialog->CallAfter([dialog, name] {
        wxWindow* button = dialog->FindWindow(XRCID(name));
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
    });
}

class AdminRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static const bool ready = [] {
            wxXmlResource::Get()->InitAllHandlers();
            wxFileSystem::AddHandler(new wxMemoryFSHandler);
            return true;
        }();
        (void)ready;
    }

    // Runs the administration; the prompt is answered with typed (OK) or cancelled, and the
    // dialog, when it shows, is looked at by look and closed with its close button.
    void runAdministration(const StartServerAdminPayload& payload, const wxString& typed, bool cancel = false,
                           std::function<void(wxDialog*)> look = nullptr)
    {
        DialogDriver driver([&](wxDialog* dialog) {
            if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(dialog)) {
                prompts.push_back(prompt->GetTitle());
                prompt->SetValue(typed);
                return int(cancel ? wxID_CANCEL : wxID_OK);
            }
            shownTitles.push_back(dialog->GetTitle());
            dialog->CallAfter([this, dialog, look] {
                if (look) look(dialog);
                wxWindow* close = dialog->FindWindow(XRCID("closeButton"));
                wxCommandEvent click(wxEVT_BUTTON, close->GetId());
                click.SetEventObject(close);
                close->GetEventHandler()->ProcessEvent(click);
            });
            return int(wxID_NONE);
        });
        ServerAdminController run(nullptr, payload);
    }

    // What a run leaves: the memory file, a loaded layout, a reply handler.
    void expectNothingLeft()
    {
        wxFileSystem fs;
        EXPECT_EQ(fs.FindFirst("memory:ServerAdmin.xrc"), "");
        EXPECT_EQ(wxXmlResource::Get()->GetResourceNode("mainDialog"), nullptr);
        LogLines log;
        const std::vector<uint8_t> plain = RemoteExecBlock{"x", "missing", ""}.encode();
        std::vector<uint8_t> encrypted;
        ASSERT_TRUE(AdminCipher::encrypt(plain.data(), plain.size(), kPassword, encrypted));
        RemoteExecResponse response;
        response.assign(encrypted.data(), uint32_t(encrypted.size()));
        ThreadEventBus::postPayload(EVT_REMOTE_EXEC_RESPONSE, response);
        drainEventLoop();
        EXPECT_TRUE(log.errors().empty()) << "no reply handler is left";
    }

    std::vector<wxString> prompts, shownTitles;
    const std::string fixture = fileText(admintest::sourcePath("tests/admin/fixtures/AdminBundle.xrc"));
};

TEST_F(AdminRunTest, TheRightPasswordRunsTheBundlesDialogModallyAndASecondRunWorksToo)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        wxString ip, title;
        shownTitles.clear();
        runAdministration(bundle(fixture), kPassword, false, [&](wxDialog* dialog) {
            title = dialog->GetTitle();
            ip = XRCCTRL(*dialog, "ipText", wxTextCtrl)->GetValue();
        });
        EXPECT_EQ(shownTitles, std::vector<wxString>{"Skyhold Configuration for hub1"});
        EXPECT_EQ(ip, "192.168.1.5") << "the script filled the dialog before it showed";
        expectNothingLeft();
    }
    EXPECT_EQ(prompts, (std::vector<wxString>{"Enter Password", "Enter Password"}));
}

// The client's own layout is loaded long before a server's bundle, which may be written for
// another version of the resource format; the toolkit warns of the difference, and in the
// client every warning brings System Messages to the front, over the dialog about to open.
TEST_F(AdminRunTest, ABundleOfAnotherResourceFormatVersionRunsWithoutAWarning)
{
    auto* own = new wxXmlDocument;
    wxStringInputStream ownText("<?xml version=\"1.0\"?><resource xmlns=\"http://www.wxwidgets.org/wxxrc\" "
                                "version=\"2.3.0.1\"><object class=\"wxPanel\" name=\"clientsOwn\"/></resource>");
    ASSERT_TRUE(own->Load(ownText));
    {
        wxLogNull quiet;  // whatever this process loaded first may differ from it as well
        ASSERT_TRUE(wxXmlResource::Get()->LoadDocument(own, "clientsOwnLayout"));
    }
    // Whichever version the toolkit now holds, the bundle has the other one.
    const bool holdsNewer = wxXmlResource::Get()->GetVersion() == ((2 << 24) | (5 << 16) | (3 << 8));
    std::string layout = fixture;
    const std::string newer = "version=\"2.5.3.0\"";
    ASSERT_NE(layout.find(newer), std::string::npos);
    if (holdsNewer) layout.replace(layout.find(newer), newer.size(), "version=\"2.3.0.1\"");

    LogLines log;
    runAdministration(bundle(layout), kPassword);
    wxXmlResource::Get()->Unload("clientsOwnLayout");
    EXPECT_EQ(shownTitles, std::vector<wxString>{"Skyhold Configuration for hub1"});
    for (const LogLines::Line& line : log.lines) EXPECT_GT(line.level, wxLogLevel(wxLOG_Warning)) << line.text;
}

TEST_F(AdminRunTest, EveryEarlyEndShowsOrLogsItsReasonAndLeavesNothing)
{
    const std::string notUtf8 = "xml \xff\xfe not text";
    struct Row {
        const char* what;
        std::string plain;
        wxString typed;
        bool cancel;
        const char* box;     // the message box posted, empty: none
        const char* logged;  // the start of the last error line, empty: none
    } rows[] = {
        {"cancel", fixture, kPassword, true, "", ""},
        {"wrong password", fixture, "not it", false, "That password is not correct", ""},
        {"57 characters", fixture, wxString('p', 57), false, "That password is not correct", ""},
        {"empty bundle", "", kPassword, false, "That password is not correct", ""},
        {"xml after a zero byte", std::string("ab\0xml", 6), kPassword, false, "That password is not correct", ""},
        {"not UTF-8", notUtf8, kPassword, false, "", "serverAdmin failed to load, did you enter the correct password?"},
        {"XML that is no layout", "<?xml version=\"1.0\"?>\n<other/>\n", kPassword, false, "",
         "serverAdmin failed to load, did you enter the correct password?"},
        {"no mainDialog", layoutWith("otherDialog", ""), kPassword, false, "", "No serverAdminDialog found in admin script!"},
        {"no script", layoutWith("mainDialog", nullptr), kPassword, false, "",
         "There is no script associated with this admin gui!"},
        {"script error", layoutWith("mainDialog", "throw(runtime_error(\"bad\"))"), kPassword, false, "",
         "scriptDialogSetup caught script exception bad"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        shownTitles.clear();
        admintest::MessageBoxRecorder boxes;
        LogLines log;
        runAdministration(bundle(row.plain), row.typed, row.cancel);
        drainEventLoop();
        EXPECT_TRUE(shownTitles.empty()) << "no dialog";
        if (*row.box == '\0') {
            EXPECT_TRUE(boxes.boxes.empty());
        } else {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].message, row.box);
            EXPECT_EQ(boxes.boxes[0].style, 0x204);
        }
        const std::vector<wxString> errors = log.errors();
        if (*row.logged == '\0') {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back(), row.logged);
        }
        expectNothingLeft();
    }
}

// Posts connection events while a prompt or the dialog is shown modally: first a close of
// another connection and a change of the administered one (after which the shown window must
// still be open), then the administered connection's close. A window still open long after
// that is ended by the stepper itself (fellBack), so that a run that ignores the close ends.
class ConnectionCloser {
public:
    // outer: a window that shown is nested in, which the close must end too.
    explicit ConnectionCloser(wxDialog* shown, wxDialog* outer = nullptr) : shown_(shown), outer_(outer)
    {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { step(); });
        timer_.Start(50);
    }

    bool openAfterOthers = false;
    bool fellBack = false;

private:
    static void post(uint16_t connectionId, int32_t state)
    {
        ConnectionEvent event;
        event.connectionId = connectionId;
        event.state = state;
        ThreadEventBus::postPayload(EVT_CONNECTION_STATE, event);
    }
    void step()
    {
        ++ticks_;
        if (ticks_ == 1) {
            post(6, 8);  // another server went away
            post(5, 3);  // this one logged in again
        } else if (ticks_ == 10) {
            openAfterOthers = shown_->IsModal();
            post(5, 8);
        } else if (ticks_ == 10 + 400 && shown_->IsModal()) {
            fellBack = true;
            shown_->EndModal(wxID_CANCEL);
        } else if (ticks_ == 10 + 800 && outer_ != nullptr && outer_->IsModal()) {
            fellBack = true;
            outer_->EndModal(wxID_CANCEL);
        }
    }

    wxDialog* shown_;
    wxDialog* outer_;
    wxTimer timer_;
    int ticks_ = 0;
};

// The server going away ends its administration, in the password prompt (no password check,
// no dialog) as in the dialog (which closes by itself), with a log line; the close of another
// connection, or a change of this one, ends nothing. While the script waits in a box of its
// own, the box ends first (the script hears No), and then the dialog.
TEST_F(AdminRunTest, TheServerGoingAwayEndsItsAdministrationInThePromptAndInTheDialog)
{
    {
        SCOPED_TRACE("in the script's question");
        LogLines log;
        std::unique_ptr<ConnectionCloser> closer;
        wxDialog* administration = nullptr;
        {
            DialogDriver driver([&](wxDialog* dialog) {
                if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(dialog)) {
                    prompt->SetValue(kPassword);
                    return int(wxID_OK);
                }
                if (dynamic_cast<wxMessageDialogBase*>(dialog) != nullptr) {
                    closer = std::make_unique<ConnectionCloser>(dialog, administration);
                    return int(wxID_NONE);
                }
                administration = dialog;
                clickOnceShown(dialog, "closeButton");
                return int(wxID_NONE);
            });
            ServerAdminController run(nullptr, bundle(layoutWith("mainDialog", "def buttonClicked(name) { "
                                                                               "Log(\"answered \" + to_string(YesNoMsgBox(\"Sure?\"))) }")));
        }
        ASSERT_NE(closer, nullptr) << "the script asked nothing";
        EXPECT_TRUE(closer->openAfterOthers);
        EXPECT_FALSE(closer->fellBack) << "the close left the script's question or the dialog open";
        closer.reset();
        drainEventLoop();
        EXPECT_TRUE(log.has(wxLOG_Message, "The connection to hub1 closed, its administration ends"));
        EXPECT_TRUE(log.has(wxLOG_Message, "answered false"));
        EXPECT_TRUE(log.errors().empty()) << log.errors().front();
        expectNothingLeft();
    }

    for (const bool inPrompt : {true, false}) {
        SCOPED_TRACE(inPrompt ? "in the prompt" : "in the dialog");
        shownTitles.clear();
        admintest::MessageBoxRecorder boxes;
        LogLines log;
        std::unique_ptr<ConnectionCloser> closer;
        {
            DialogDriver driver([&](wxDialog* dialog) {
                auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(dialog);
                if (prompt != nullptr) prompt->SetValue(kPassword);
                if (prompt == nullptr) shownTitles.push_back(dialog->GetTitle());
                if (prompt != nullptr && !inPrompt) return int(wxID_OK);
                closer = std::make_unique<ConnectionCloser>(dialog);
                return int(wxID_NONE);  // shown modally until something ends it
            });
            ServerAdminController run(nullptr, bundle(fixture));
        }
        ASSERT_NE(closer, nullptr);
        EXPECT_TRUE(closer->openAfterOthers);
        EXPECT_FALSE(closer->fellBack) << "the close ended nothing";
        closer.reset();
        drainEventLoop();
        EXPECT_EQ(shownTitles.size(), inPrompt ? 0u : 1u);
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_TRUE(log.has(wxLOG_Message, "The connection to hub1 closed, its administration ends"));
        EXPECT_TRUE(log.errors().empty());
        expectNothingLeft();
    }
}

// The script closes its dialog while it waits in a box of its own (a reply that came meanwhile
// closes it): the dialog ends once the box is answered, instead of leaving its modal run going
// with the dialog gone and the main window disabled for good.
TEST_F(AdminRunTest, ACloseWhileTheScriptWaitsInItsOwnBoxEndsTheDialogOnceTheBoxIsAnswered)
{
    LogLines log;
    wxDialog* administration = nullptr;
    wxTimer stepper;
    int ticks = 0;
    bool openWhileAsking = false, fellBack = false;
    {
        DialogDriver driver([&](wxDialog* dialog) {
            if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(dialog)) {
                prompt->SetValue(kPassword);
                return int(wxID_OK);
            }
            if (dynamic_cast<wxMessageDialogBase*>(dialog) != nullptr) {
                // The question is up: the reply comes, then the user answers No.
                stepper.Bind(wxEVT_TIMER, [&, dialog](wxTimerEvent&) {
                    ++ticks;
                    if (ticks == 1) {
                        const std::vector<uint8_t> plain = RemoteExecBlock{"now", "onCloseNow", ""}.encode();
                        std::vector<uint8_t> encrypted;
                        AdminCipher::encrypt(plain.data(), plain.size(), kPassword, encrypted);
                        RemoteExecResponse response;
                        response.assign(encrypted.data(), uint32_t(encrypted.size()));
                        response.connectionId = 5;
                        ThreadEventBus::postPayload(EVT_REMOTE_EXEC_RESPONSE, response);
                    } else if (ticks == 10 && dialog->IsModal()) {
                        openWhileAsking = administration->IsShown();
                        dialog->EndModal(wxID_NO);
                    } else if (ticks == 400 && administration->IsModal()) {
                        fellBack = true;  // the close was lost: end the run so that the test ends
                        administration->EndModal(wxID_CANCEL);
                    }
                });
                stepper.Start(50);
                return int(wxID_NONE);
            }
            administration = dialog;
            clickOnceShown(dialog, "closeButton");
            return int(wxID_NONE);
        });
        ServerAdminController run(nullptr, bundle(layoutWith("mainDialog",
                                                             "def onCloseNow(a) { Log(\"closing\"); Close(GetControl(\"mainDialog\"), false) }\n"
                                                             "def buttonClicked(name) { Log(\"answered \" + to_string(YesNoMsgBox(\"Sure?\"))) }")));
    }
    stepper.Stop();
    EXPECT_TRUE(log.has(wxLOG_Message, "closing"));
    EXPECT_TRUE(log.has(wxLOG_Message, "answered false"));
    EXPECT_TRUE(openWhileAsking) << "the dialog went while its question was still open";
    EXPECT_FALSE(fellBack) << "the close the script asked for was lost";
    EXPECT_TRUE(log.errors().empty()) << log.errors().front();
    expectNothingLeft();
}

// A bundle's layout around a main dialog whose sizer holds items (XRC text), with the closing
// button and a script, and other top-level objects after it.
std::string bundleLayout(const std::string& items, const std::string& others = std::string())
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource xmlns=\"http://www.wxwidgets.org/wxxrc\">\n"
           "<object class=\"wxDialog\" name=\"mainDialog\"><object class=\"wxBoxSizer\">" +
           items +
           "<object class=\"sizeritem\"><object class=\"wxButton\" name=\"closeButton\"><label>Close</label>"
           "</object></object></object></object>\n" +
           others + "<object class=\"wxPanel\" name=\"script\"><![CDATA[def buttonClicked(name) { "
           "GetControl(\"mainDialog\").Close(true) }]]></object>\n</resource>\n";
}

std::string sizerItem(const std::string& object) { return "<object class=\"sizeritem\">" + object + "</object>"; }

std::string nestedPanels(int levels, const std::string& inner)
{
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<object class=\"wxPanel\">";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "</object>";
    return text;
}

// Panels p0 .. p<levels>, each holding two references to the one before: the whole names 2^levels panels.
std::string doublingPanels(int levels)
{
    std::string text = "<object class=\"wxPanel\" name=\"p0\"/>\n";
    for (int i = 1; i <= levels; ++i)
        text += "<object class=\"wxPanel\" name=\"p" + std::to_string(i) + "\"><object class=\"wxBoxSizer\">" +
                sizerItem("<object_ref ref=\"p" + std::to_string(i - 1) + "\"/>") +
                sizerItem("<object_ref ref=\"p" + std::to_string(i - 1) + "\"/>") + "</object></object>\n";
    return text;
}

TEST_F(AdminRunTest, ALayoutThatWouldMisleadOrRunOutTheToolkitIsRefusedBeforeAnythingIsMade)
{
    const std::string refused = "serverAdmin layout refused: ";
    struct Row {
        const char* what;
        std::string plain;
        std::string logged;  // the last error line
    } rows[] = {
        {"an object made as a class of the bundle's choosing",
         bundleLayout(sizerItem("<object class=\"wxButton\" name=\"other\" subclass=\"wxColour\"/>")),
         refused + "it names a class of its own (\"wxColour\") for an object"},
        {"a reference that names itself", bundleLayout(sizerItem("<object_ref name=\"loop\" ref=\"loop\"/>")),
         refused + "it nests elements more than 100 deep"},
        {"a panel that holds a reference to itself",
         bundleLayout(sizerItem("<object_ref ref=\"loopPanel\"/>"),
                      "<object class=\"wxPanel\" name=\"loopPanel\"><object class=\"wxBoxSizer\">" +
                          sizerItem("<object_ref ref=\"loopPanel\"/>") + "</object></object>\n"),
         refused + "it nests elements more than 100 deep"},
        {"panels nested 200000 deep", bundleLayout(sizerItem(nestedPanels(200000, ""))),
         refused + "it nests elements more than 100 deep"},
        {"references that double at every step", bundleLayout(sizerItem("<object_ref ref=\"p20\"/>"), doublingPanels(20)),
         refused + "it comes to more than 100000 elements"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        shownTitles.clear();
        LogLines log;
        runAdministration(bundle(row.plain), kPassword);
        drainEventLoop();
        EXPECT_TRUE(shownTitles.empty()) << "no dialog";
        const std::vector<wxString> errors = log.errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), wxString::FromUTF8(row.logged));
        expectNothingLeft();
    }

    // References that end, a few of them doubling, and nesting well within the bound still make their dialog.
    wxString found;
    runAdministration(bundle(bundleLayout(sizerItem("<object_ref ref=\"p4\"/>") + sizerItem(nestedPanels(40, "")),
                                          "<object class=\"wxPanel\" name=\"p0\"><object class=\"wxBoxSizer\">" +
                                              sizerItem("<object class=\"wxTextCtrl\" name=\"deepText\"/>") +
                                              "</object></object>\n" + doublingPanels(4).substr(doublingPanels(0).size()))),
                      kPassword, false, [&](wxDialog* dialog) {
                          if (auto* text = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(XRCID("deepText"))))
                              found = text->GetName();
                      });
    EXPECT_EQ(shownTitles, std::vector<wxString>{"Skyhold Configuration for hub1"});
    EXPECT_EQ(found, "deepText");
    expectNothingLeft();
}

TEST_F(AdminRunTest, LayoutCheckFindsXmlOnlyBeforeTheFirstZeroByteAndWithinTheCount)
{
    struct Row {
        std::string bytes;
        size_t count;
        bool passes;
    } rows[] = {
        {"<?xml", 5, true},     {"abcxml", 6, true},  {"abcxml", 5, false}, {std::string("x\0xml", 5), 5, false},
        {"", 0, false},         {"xm", 2, false},     {"XML", 3, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ServerAdminController::looksLikeLayout(reinterpret_cast<const uint8_t*>(row.bytes.data()), row.count),
                  row.passes)
            << row.bytes;
}

}  // namespace
