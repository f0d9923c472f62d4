/*
 * Starts a LocalApplication on a scratch directory and checks its life from start to exit: the
 * first log lines, the settings it stores, the lookup switches and the chain of steps that ends
 * it. The fixture makes the application but leaves it unstarted, so a test can set command-line
 * values or write a configuration file before it calls start(). Results are read from the log and
 * configuration files and from a recorder bound to the events meant for the lookups and the
 * driver.
 */
#include <wx/event.h>

#include "bridge/ClientDriver.h"
#include "core/AppExitRequestPayload.h"
#include "core/CoreComponents.h"
#include "core/LocalApplication.h"
#include "core/LookupStateControlEvent.h"
#include "core/ProcessEntry.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "support/EventLoopRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <sstream>
#include <wx/app.h>
#include <wx/filefn.h>

namespace {

// Records the events that the core posts for other components.
struct Recorder {
    // Service name and action, in the order posted. Action 1 goes with a switch stored as 0,
    // action 0 with one stored as 1.
    std::vector<std::pair<wxString, int>> lookupControls;
    std::vector<int> ids;
    void onLookupControl(wxThreadEvent& e)
    {
        LookupStateControlEvent c;
        if (ThreadEventBus::takePayload(e, c)) lookupControls.emplace_back(c.serviceName, c.action);
    }
    void onEvent(wxThreadEvent& e) { ids.push_back(e.GetId()); }
};

// Reports a number of bound devices that is fixed when it is made, so a test adopts a new one for
// each number it needs.
class FakeDriver : public ClientDriver {
public:
    explicit FakeDriver(size_t bound) : bound_(bound) {}
    bool start(LocalApplication&) override { return true; }
    void stop() override {}
    size_t boundDeviceCount() const override { return bound_; }
    void queueDriverMsg(MessageHeader*, uint16_t) override {}

private:
    size_t bound_;
};

// Holds one application per test, with its log and configuration in a new scratch directory.
class CoreStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        core::resetProcessState(0, nullptr);
        dir_ = qotest::newScratchDir("core");
        app_ = std::make_unique<LocalApplication>(wxApp::GetInstance());
        app_->logTarget = dir_ + "/q.log";
        app_->configPath = dir_ + "/qocl.ini";
        bindings_.bind(EVT_LOOKUP_CONTROL, &Recorder::onLookupControl, &recorder_);
        // The recorder takes the driver's place but sends no answer, so the exit chain rests at
        // this step and the core can take another exit request.
        bindings_.bind(EVT_SHUTDOWN_DRIVER, &Recorder::onEvent, &recorder_);
    }
    void TearDown() override
    {
        // The order matters: the recorder is unbound first, then the application goes, then the
        // events it left behind are drained, and the log target is deleted last. SetActiveTarget()
        // hands the old target back to the caller, who has to delete it.
        bindings_.unbindAll();
        app_.reset();
        drainEventLoop();
        delete wxLog::SetActiveTarget(nullptr);
    }
    // Reads the file as it stands, so a test calls wxLog::FlushActive() first when it needs the
    // latest records.
    std::string log() const { return qotest::readFile(dir_ + "/q.log"); }
    std::string config() const { return qotest::readFile(dir_ + "/qocl.ini"); }

    std::string dir_;
    std::unique_ptr<LocalApplication> app_;
    Recorder recorder_;
    ThreadEventBindings bindings_;
};

TEST_F(CoreStart, StartsInItsOrderAndStoresWhatTheCommandLineSaid)
{
    qotest::writeFile(dir_ + "/qocl.ini", "[General]\nAdminMode=1\nLanguage=DE-DE\n");
    // Stands for a command-line value: the file below has no AutoFind key, and the start must add
    // it as 0.
    app_->autoFind = false;  // -e
    ASSERT_TRUE(app_->start());
    wxLog::FlushActive();

    std::istringstream lines(log());
    std::vector<std::string> texts;
    // Drops the 27 characters in front of each record's text. The min keeps substr() in range: a
    // line of 10 characters gives an empty text instead of an exception. Since getline() removes
    // just the line feed, the expected texts end in a carriage return.
    for (std::string line; std::getline(lines, line);) texts.push_back(line.substr(std::min<size_t>(line.size(), 27)));
    ASSERT_GE(texts.size(), 5u) << log();
    EXPECT_EQ(texts[0], "Log Started\r");
    // Finding the prefix at position 0 means "starts with"; the rest of the line depends on the
    // build.
    EXPECT_EQ(texts[1].rfind("Velantra 5.4.9 starting (Compiled: ", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2].rfind("Client OS is ", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3], "Using config at " + dir_ + "/qocl.ini\r");
    EXPECT_EQ(texts[4], "Administrator mode\r");
    EXPECT_TRUE(app_->adminFlag);
    EXPECT_EQ(CurrentLanguage, "DE-DE");
    EXPECT_NE(config().find("AutoFind=0"), std::string::npos) << config();
    // The configuration above sets neither of these, so they show the defaults.
    EXPECT_TRUE(app_->qualifyByName);
    EXPECT_FALSE(app_->qualifyByInterface);
}

TEST_F(CoreStart, TheLookupSwitchesStoreTheNewStateAndStartOrStopTheirLookups)
{
    ASSERT_TRUE(app_->start());
    struct Case {
        int id;
        const char* key;
        std::vector<std::pair<wxString, int>> first, second;  // the controls of two toggles in a row
    };
    const Case cases[] = {
        {EVT_TOGGLE_AUTOFIND, "AutoFind", {{"Bonjour", 1}, {"Bonjour SSL", 1}}, {{"Bonjour", 0}, {"Bonjour SSL", 0}}},
        {EVT_TOGGLE_REVERSE_LOOKUP, "ReverseLookup", {{"Reverse", 0}}, {{"Reverse", 1}}},
        {EVT_TOGGLE_SSL_REVERSE_LOOKUP, "SSLReverseLookup", {{"SSLReverse", 0}}, {{"SSLReverse", 1}}},
    };
    for (const Case& c : cases) {
        // The second round starts from what the first one stored. Auto-find goes from on to 0 and
        // then 1, a reverse lookup from off to 1 and then 0, which is what the comparison for "on"
        // works out.
        for (int round = 0; round < 2; ++round) {
            recorder_.lookupControls.clear();
            ThreadEventBus::post(c.id);
            drainEventLoop();
            EXPECT_EQ(recorder_.lookupControls, round == 0 ? c.first : c.second) << c.key;
            // Auto-find starts on (a missing key), the reverse lookups off.
            const bool on = (c.id == EVT_TOGGLE_AUTOFIND) == (round == 1);
            EXPECT_NE(config().find(std::string(c.key) + "=" + (on ? "1" : "0")), std::string::npos)
                << c.key << " round " << round << "\n" << config();
        }
    }
}

TEST_F(CoreStart, TheExitRequestRunsTheChainToItsLastStep)
{
    ASSERT_TRUE(app_->start());
    app_->deleteConfigOnExit = true;
    // Writing a setting makes sure that the file exists, so that its absence after the exit proves
    // the deletion.
    app_->configWriteString("/General/Something", "kept until the end");
    ASSERT_TRUE(qotest::fileExists(dir_ + "/qocl.ini"));

    AppExitRequestPayload exit;
    exit.askConfirmation = true;  // no driver: nothing to ask
    ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
    drainEventLoop();
    EXPECT_TRUE(recorder_.ids.empty()) << "without a driver the chain goes straight to the connections";
    EXPECT_FALSE(qotest::fileExists(dir_ + "/qocl.ini")) << "all settings deleted when asked";

    // Its handlers are gone with the last step.
    ThreadEventBus::post(EVT_TOGGLE_REVERSE_LOOKUP);
    drainEventLoop();
    // A running core would have answered this toggle with a control for "Reverse", as the test of
    // the switches shows.
    EXPECT_TRUE(recorder_.lookupControls.empty());
}

TEST_F(CoreStart, TheRestartAfterExitRelaunchesOnTheSameConfigurationFileAndNothingElse)
{
    std::vector<std::vector<wxString>> relaunches;
    CoreComponents& components = coreComponents();
    const auto saved = components.restartClientAsync;
    // Notes the arguments instead of starting a second client.
    components.restartClientAsync = [&](LocalApplication&, const std::vector<wxString>& arguments) {
        relaunches.push_back(arguments);
    };
    // Named relatively, with a language the user has since changed in the settings.
    const wxString cwd = wxGetCwd();
    ASSERT_TRUE(wxSetWorkingDirectory(wxString::FromUTF8(dir_)));
    app_->configPath = "./sub/../qocl.ini";
    app_->languageCode = "FR-FR";
    const bool started = app_->start();
    // Changed back before the start is asserted, so a failure does not leave later tests in the
    // scratch directory. The exit then runs in another directory than the start, so the relative
    // path must have been resolved by then.
    wxSetWorkingDirectory(cwd);
    ASSERT_TRUE(started);
    app_->restartAfterExit = true;
    AppExitRequestPayload exit;
    exit.askConfirmation = false;
    ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
    drainEventLoop();
    components.restartClientAsync = saved;
    // "./sub/../qocl.ini" has become the full path without its detour, and the language "FR-FR" is
    // not passed along.
    EXPECT_EQ(relaunches, (std::vector<std::vector<wxString>>{{"-c", wxString::FromUTF8(dir_ + "/qocl.ini")}}));
}

// Nothing here provides a pipe server, so the start must fail and say so in the log.
TEST_F(CoreStart, AServiceCannotRunWithoutItsPipeServer)
{
    app_->serviceFlag = true;
    EXPECT_FALSE(app_->start());
    wxLog::FlushActive();
    EXPECT_NE(log().find("Velantra cannot be started"), std::string::npos) << log();
}

TEST_F(CoreStart, WithADriverTheChainGoesThroughItAndAsksOnlyWhenDevicesAreInUse)
{
    ASSERT_TRUE(app_->start());
    // Set after the start, which would otherwise fail as in the test above.
    app_->serviceFlag = true;  // the service answers its own questions, with yes, in the log
    struct Case {
        size_t bound;
        bool askConfirmation;
        bool asked;
    };
    // The question needs both a bound device and a request that asks for confirmation, so it
    // appears in the last row alone.
    const Case cases[] = {{0, true, false}, {2, false, false}, {2, true, true}};
    // The question's line breaks are in the log file as escapes: a record is one line.
    wxString asked = translate("QUIT_WHILE_USING_MSG");
    asked.Replace("\n", "\\n");
    const std::string question = asked.utf8_string() + " -> defaulting to YES because client is running as a service";
    for (const Case& c : cases) {
        recorder_.ids.clear();
        // The log keeps growing over the rows, so the search below begins where this row's records
        // start.
        const size_t before = log().size();
        app_->adoptClientDriver(std::make_unique<FakeDriver>(c.bound));
        AppExitRequestPayload exit;
        exit.askConfirmation = c.askConfirmation;
        ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
        drainEventLoop();
        wxLog::FlushActive();
        EXPECT_EQ(recorder_.ids, std::vector<int>{EVT_SHUTDOWN_DRIVER}) << "the driver stops first";
        EXPECT_EQ(log().substr(before).find(question) != std::string::npos, c.asked) << c.bound << c.askConfirmation;
    }
}

}  // namespace
