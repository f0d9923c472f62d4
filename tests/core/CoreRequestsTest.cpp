/*
 * Drives a started core through the thread event bus and checks what comes back: the events it
 * posts, the questions it puts to the user and the flags it sets. The fixture swaps in factories
 * for a scripted controller and a connection manager with a settable count before the core starts.
 * These doubles hold references to variables of the test, so answers and counts can change while
 * the core runs. A test calls ready() before it looks at seen_ or exitSeen_, because the two
 * recorders do not exist earlier.
 */
#include "CoreHarness.h"
#include "SeenEvents.h"

#include "core/Controller.h"
#include "core/GetPasswordPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/MessageBoxEvent.h"
#include "core/ReplySlot.h"
#include "core/SetDebugLevelPayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/AppExitRequestPayload.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <deque>
#include <thread>

namespace {

using coretest::CoreHarness;
using coretest::Posted;
using coretest::SeenEvents;

// What the user answers, in turn; every question and password prompt is noted.
struct FrontEnd {
    std::deque<int> answers;  // wxYES / wxNO
    // The flag says whether the user accepted, the text is what was typed. An empty queue counts
    // as a cancelled prompt.
    std::deque<std::pair<bool, wxString>> passwords;
    std::vector<wxString> asked;
    // Emptied before it is called, so it runs once and has to be set again for another round.
    std::function<void()> whileFirstPromptIsOpen;  // what happens while the first prompt is on the screen
    int openPrompts = 0;
    // The high-water mark of openPrompts: 1 means that no prompt was opened inside another.
    int mostOpenPrompts = 0;
};

// Plays the user from the queues in FrontEnd. It keeps a reference, so a test can script answers
// long after the core has made the controller.
class ScriptedController : public Controller {
public:
    ScriptedController(Application* app, FrontEnd& user) : Controller({}, app, false), user_(user) {}
    void run() override {}
    void shutdown() override {}
    int askQuestion(const wxString& caption, const wxString& question, long style) override
    {
        // Noted before the answer is looked up, so a question without a scripted answer still
        // shows in asked. The entry has three parts, caption, text and style; a password prompt
        // has two.
        user_.asked.push_back(caption + "|" + question + "|" + wxString::Format("%ld", style));
        // With no answer left the reply is No, so an unexpected question shows up as something
        // that did not happen.
        const int answer = user_.answers.empty() ? wxNO : user_.answers.front();
        if (!user_.answers.empty()) user_.answers.pop_front();
        return answer;
    }
    bool askPassword(const wxString& caption, const wxString& prompt, wxString& password) override
    {
        user_.asked.push_back(caption + "|" + prompt);
        // Counted before the callback below runs: a prompt opened from inside it would raise
        // openPrompts to 2, and mostOpenPrompts would keep that 2 after both have closed.
        user_.mostOpenPrompts = std::max(user_.mostOpenPrompts, ++user_.openPrompts);
        // The exchange clears the member first and then calls the old function, so a prompt that
        // opens during the call finds nothing to run and cannot start the callback again.
        if (user_.whileFirstPromptIsOpen) std::exchange(user_.whileFirstPromptIsOpen, nullptr)();
        // Lowered ahead of the returns below, so the count is balanced for accepted, cancelled and
        // unscripted prompts alike.
        --user_.openPrompts;
        if (user_.passwords.empty()) return false;
        auto [ok, text] = user_.passwords.front();
        user_.passwords.pop_front();
        // A cancelled prompt leaves the caller's string untouched, whatever text the script holds.
        if (ok) password = text;
        return ok;
    }

private:
    FrontEnd& user_;
};

// Stands in for the connection manager: only its number of connections is asked.
class CountedConnections : public ServerConnections {
public:
    explicit CountedConnections(size_t& count) : count_(count) {}
    void addLookupService(LookupService*) override {}
    void startAutoRefresh() override {}
    wxString getConnectionPeerAddress(uint16_t) override { return {}; }
    wxString getConnectionCertificateDetails(uint16_t) override { return {}; }
    bool getServerVersion(uint16_t, uint8_t&, uint8_t&, uint8_t&) override { return false; }
    size_t connectionCount() const override { return count_; }
    bool sendMsgToConnection(uint16_t, MessageHeader*) override { return false; }

private:
    size_t& count_;
};

// A driver whose number of bound devices the test can change after the core has taken it, so one
// and the same driver is first busy and then idle.
class BusyDriver : public ClientDriver {
public:
    explicit BusyDriver(size_t& bound) : bound_(bound) {}
    bool start(LocalApplication&) override { return true; }
    void stop() override {}
    size_t boundDeviceCount() const override { return bound_; }
    void queueDriverMsg(MessageHeader*, uint16_t) override {}

private:
    size_t& bound_;
};

// Runs the harness with its front end and connection manager replaced as well. Setting up does not
// start the core, so a test can still exchange a factory before it calls ready().
class CoreRequests : public CoreHarness {
protected:
    void SetUp() override
    {
        // The copy is taken before the base class puts in its own driver factory, so it holds the
        // program's factories and not the harness's.
        saved_ = coreComponents();
        CoreHarness::SetUp();
        coreComponents().createController = [this](const wxString&, Application* app, bool, bool) -> Controller* {
            return new ScriptedController(app, user_);
        };
        coreComponents().createConnectionManager = [this](Application*, ClientDriverSlot&) -> ServerConnections* {
            return new CountedConnections(connections_);
        };
    }
    void TearDown() override
    {
        // The recorders go before the core is destroyed and the base class drains the loop for the
        // last time.
        seen_.reset();
        exitSeen_.reset();
        CoreHarness::TearDown();
        // The base class restores just the driver factory. The other two lambdas capture this
        // fixture and must not stay in the shared table once it is gone.
        coreComponents() = saved_;
    }
    // Starts the core and notes the events it posts for the driver, the front end and the
    // lookups. The exit request is kept from the core, so no test shuts it down.
    void ready()
    {
        startCore();
        seen_ = std::make_unique<SeenEvents>(std::vector<int>{EVT_MESSAGE_BOX, EVT_DRIVER_DEBUG_LEVEL,
                                                              EVT_DEBUG_MODE_STOPPED, EVT_LOOKUP_CONTROL,
                                                              EVT_SET_DEVICE_NICKNAME, EVT_DRIVER_COMMAND,
                                                              EVT_IGNORE_DEVICE});
        // Made after startCore(), so it gets the exit request ahead of the core's own handler;
        // false makes it keep the event instead of passing it on.
        exitSeen_ = std::make_unique<SeenEvents>(std::vector<int>{EVT_APP_EXIT_REQUEST}, false);
    }
    void customCommand(const wxString& text)
    {
        StringPayload p;
        p.string = text;
        ThreadEventBus::postPayload(EVT_CUSTOM_COMMAND, p);
        drainEventLoop();
    }

    CoreComponents saved_;
    FrontEnd user_;
    // Starts at the one count with which Debug Mode can be switched on.
    size_t connections_ = 1;
    std::unique_ptr<SeenEvents> seen_, exitSeen_;
};

// Walks one core through refusal, No, Yes and off. The steps build on each other: the last request
// switches off because the one before it switched on.
TEST_F(CoreRequests, DebugModeNeedsExactlyOneConnectionAndAsksOnlyToSwitchOn)
{
    ready();
    // The two neighbours of the accepted count 1, each with its own message.
    for (size_t count : {size_t(0), size_t(2)}) {
        connections_ = count;
        ThreadEventBus::post(EVT_DEBUG_MODE_REQUEST);
        drainEventLoop();
    }
    ASSERT_EQ(seen_->ids(), (std::vector<int>{EVT_MESSAGE_BOX, EVT_MESSAGE_BOX}));
    EXPECT_EQ(seen_->payload<MessageBoxEvent>(EVT_MESSAGE_BOX, 0).message,
              "Please connect to a server before using Debug Mode");
    EXPECT_EQ(seen_->payload<MessageBoxEvent>(EVT_MESSAGE_BOX, 1).message,
              "Please connect to only *one* server before using Debug Mode");
    EXPECT_EQ(seen_->payload<MessageBoxEvent>(EVT_MESSAGE_BOX, 1).style, 516);
    // The number of connections is checked first, so a refused request never reaches the question.
    EXPECT_TRUE(user_.asked.empty());

    connections_ = 1;
    seen_->clear();
    // The first request takes the No and the second the Yes. The third finds the queue empty.
    user_.answers = {wxNO, wxYES};
    ThreadEventBus::post(EVT_DEBUG_MODE_REQUEST);  // No: nothing changes
    drainEventLoop();
    EXPECT_FALSE(app_->debugMode);
    EXPECT_EQ(seen_->size(), 0u);
    // The driver is made on demand, so a declined question must not have created one.
    EXPECT_EQ(driver_.created, 0);

    ThreadEventBus::post(EVT_DEBUG_MODE_REQUEST);  // Yes: the driver is made and gets level 1
    drainEventLoop();
    ASSERT_EQ(user_.asked.size(), 2u);
    EXPECT_EQ(user_.asked[1], "Velantra|Debug mode will log USB messages to disk for later analysis.\n\nWould you "
                              "like to use Debug Mode?|" +
                                  wxString::Format("%ld", long(wxICON_QUESTION)));
    EXPECT_EQ(driver_.created, 1);
    ASSERT_EQ(seen_->ids(), std::vector<int>{EVT_DRIVER_DEBUG_LEVEL});
    const auto on = seen_->payload<SetDebugLevelPayload>(EVT_DRIVER_DEBUG_LEVEL);
    EXPECT_EQ(on.level, 1);
    // A count of microseconds since 1970 has had 16 digits since 2001, when it passed 10^15.
    // Seconds (10 digits) or milliseconds (13) would fail here.
    ASSERT_GE(on.text.length(), 16u) << "microseconds since 1970";
    EXPECT_TRUE(on.text.IsNumber());

    seen_->clear();
    ThreadEventBus::post(EVT_DEBUG_MODE_REQUEST);  // off: no question, the same text
    drainEventLoop();
    EXPECT_EQ(user_.asked.size(), 2u);
    ASSERT_EQ(seen_->ids(), (std::vector<int>{EVT_DRIVER_DEBUG_LEVEL, EVT_DEBUG_MODE_STOPPED}));
    const auto off = seen_->payload<SetDebugLevelPayload>(EVT_DRIVER_DEBUG_LEVEL);
    EXPECT_EQ(off.level, 0);
    // The text from switching on is kept and sent again. A newly taken time would differ, as the
    // clock has moved on by then.
    EXPECT_EQ(off.text, on.text);
    EXPECT_FALSE(app_->debugMode);
}

// The word before the first comma is matched without regard to case, while the rest reaches the
// driver exactly as typed.
TEST_F(CoreRequests, CustomCommandsGoToTheDriverOrTheMessageTrace)
{
    ready();
    struct Case {
        const char* text;
        const char* driverCommand;  // nullptr: none
        // The state after the row, not a change made by it. The core is shared by the rows, so the
        // flag carries over: "maybe" follows the ON row and expects true, which shows that an
        // unknown value does not switch the trace off.
        bool traceAfter;
    };
    // The edge cases are a command with nothing after the comma, one with no comma, and
    // "Driver,x,Y", which is split at the first comma alone and so sends "x,Y".
    const Case cases[] = {
        {"driver,Abc", "Abc", false},     {"DRIVER,", nullptr, false},
        {"USER,TRACEMSGS=ON", nullptr, true}, {"USER,traceMsgs=maybe", nullptr, true},
        {"user,traceMsgs=OFF", nullptr, false}, {"DRIVER", nullptr, false},
        {"something else", nullptr, false},  {"Driver,x,Y", "x,Y", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        seen_->clear();
        customCommand(c.text);
        if (c.driverCommand) {
            ASSERT_EQ(seen_->ids(), std::vector<int>{EVT_DRIVER_COMMAND});
            EXPECT_EQ(seen_->text(EVT_DRIVER_COMMAND), c.driverCommand);
        } else {
            EXPECT_EQ(seen_->size(), 0u);
        }
        EXPECT_EQ(app_->messageTrace.load(), c.traceAfter);
    }
    // Two rows send a driver command, "Abc" and "x,Y", yet the factory ran a single time.
    EXPECT_EQ(driver_.created, 1) << "made once, by the first driver command";
}

// A rename is completed from the stored device record, an ignore request is passed on as it came,
// and applying auto-find turns into one control for each Bonjour lookup.
TEST_F(CoreRequests, RenameIgnoreAndAutoFindBecomeTheirConnectionRequests)
{
    ready();
    connection(1, "TestHub");
    device(1, 3, 1);
    {
        // The serial that device() takes is the server's, so the device's own is added by
        // announcing a changed copy of the stored record.
        DeviceEvent d = app_->connectionStates.at(1)->devices.at(0);
        d.deviceSerial = "DEV-7";
        ThreadEventBus::postPayload(EVT_DEVICE_STATE, d);
        drainEventLoop();
    }
    // The setting is changed while the core runs and counts for the next rename: the first round
    // expects an empty serial, the second "DEV-7".
    for (bool bySerial : {false, true}) {
        app_->configWriteBool("/General/QualifyNicknameBySerial", bySerial);
        seen_->clear();
        ThreadEventBus::postPayload(EVT_RENAME_DEVICE_REQUEST, AddressConnIdStringPayload(3, 1, "Printer"));
        // Connection 1 has no device at address 4, so this request is dropped and the two posts
        // yield one event.
        ThreadEventBus::postPayload(EVT_RENAME_DEVICE_REQUEST, AddressConnIdStringPayload(4, 1, "Nobody"));
        drainEventLoop();
        ASSERT_EQ(seen_->ids(), std::vector<int>{EVT_SET_DEVICE_NICKNAME});
        const auto n = seen_->payload<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME);
        EXPECT_EQ(n.address, 3u);
        EXPECT_EQ(n.connectionId, 1);
        EXPECT_EQ(n.idVendor, 0x0403);
        EXPECT_EQ(n.idProduct, 0x6001);
        EXPECT_EQ(n.nickname, "Printer");
        EXPECT_EQ(n.deviceSerial, bySerial ? "DEV-7" : "");
    }

    seen_->clear();
    IgnoreDevicePayload ignore;
    ignore.idVendor = 0x1234;
    ignore.idProduct = 0x5678;
    ignore.connectionId = 1;
    ignore.deviceSerial = "S";
    ignore.qualifyBySerial = true;
    ThreadEventBus::postPayload(EVT_IGNORE_DEVICE_REQUEST, ignore);
    drainEventLoop();
    ASSERT_EQ(seen_->ids(), std::vector<int>{EVT_IGNORE_DEVICE});
    const auto passed = seen_->payload<IgnoreDevicePayload>(EVT_IGNORE_DEVICE);
    // Comparing the XML covers the fields that toXml() writes in a single check.
    EXPECT_EQ(passed.toXml(EVT_IGNORE_DEVICE), ignore.toXml(EVT_IGNORE_DEVICE));

    seen_->clear();
    ThreadEventBus::post(EVT_APPLY_AUTOFIND);
    drainEventLoop();
    // Stored 0 goes together with action 1 for both lookups, the same pairing as when the toggle
    // in CoreStart switches auto-find off.
    EXPECT_EQ(setting("/General/AutoFind"), "0");
    ASSERT_EQ(seen_->ids(), (std::vector<int>{EVT_LOOKUP_CONTROL, EVT_LOOKUP_CONTROL}));
    for (size_t i = 0; i < 2; ++i) {
        const auto control = seen_->payload<LookupStateControlEvent>(EVT_LOOKUP_CONTROL, i);
        EXPECT_EQ(control.serviceName, i == 0 ? "Bonjour" : "Bonjour SSL");
        EXPECT_EQ(control.action, 1);
    }
}

// A TLS set-up blocks in its slot until the core answers, so the slot has to be answered when the
// user accepts, when the user cancels, and when a service has nobody to ask.
TEST_F(CoreRequests, TheKeyPasswordReleasesTheWaitingThreadOnEveryPath)
{
    ready();
    struct Case {
        const char* what;
        bool service;
        std::pair<bool, wxString> answer;
        // "unchanged" is the text put into the slot beforehand, so expecting it means that the
        // core answered without writing a password.
        wxString reply;
        bool asked;
    };
    const Case cases[] = {
        {"accepted", false, {true, "k3y"}, "k3y", true},
        {"cancelled", false, {false, ""}, "unchanged", true},
        {"service", true, {true, "never"}, "unchanged", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app_->serviceFlag = c.service;
        user_.asked.clear();
        // Assigned anew for each row, because the service row leaves its password "never" unused.
        // Had the service prompted, that word would be the reply.
        user_.passwords = {c.answer};
        ReplySlot slot;
        GetPasswordPayload ask;
        ask.prompt = "Password for client.key";
        // Attaching comes first, because the next line already writes through ask.reply.
        slot.attach(ask);
        *ask.reply = "unchanged";
        wxString reply;
        // The TLS set-up waits on its own thread.
        std::thread waiter([&] {
            slot.wait();
            reply = slot.reply();
        });
        ThreadEventBus::postPayload(EVT_ASK_KEY_PASSWORD, ask);
        drainEventLoop();
        // After the join the waiter has finished writing reply, so this thread can read it without
        // a lock.
        waiter.join();
        EXPECT_TRUE(slot.answered());
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(user_.asked, c.asked ? std::vector<wxString>{"Velantra|Password for client.key"}
                                       : std::vector<wxString>{});
    }
}

// Every peer that connects to the TLS reverse port makes a set-up that may ask for the key's
// password: the prompts open one at a time in the order asked (a prompt inside the modal loop
// of another, thousands deep, ran the main thread out of stack), and past a bound a set-up is
// answered at once with no password.
TEST_F(CoreRequests, KeyPasswordPromptsOpenOneAtATimeUpToABound)
{
    ready();
    const size_t bound = LocalApplication::kMaxWaitingKeyPasswordPrompts;
    for (size_t arriving : {size_t(3), bound + 4}) {
        SCOPED_TRACE(arriving);
        user_.asked.clear();
        user_.mostOpenPrompts = 0;
        // Held by pointer, so that a slot keeps its address when the vector grows while earlier
        // requests are still open.
        std::vector<std::unique_ptr<ReplySlot>> slots;
        auto ask = [&](size_t n) {
            slots.push_back(std::make_unique<ReplySlot>());
            GetPasswordPayload payload;
            payload.prompt = wxString::Format("key %zu", n);
            slots.back()->attach(payload);
            ThreadEventBus::postPayload(EVT_ASK_KEY_PASSWORD, payload);
        };
        // Draining the loop here imitates the modal loop of a real prompt: the later requests are
        // handled while the first one is still on the screen.
        user_.whileFirstPromptIsOpen = [&] {
            for (size_t n = 1; n <= arriving; ++n) ask(n);
            drainEventLoop();
        };
        ask(0);
        drainEventLoop();
        EXPECT_EQ(user_.mostOpenPrompts, 1) << "one prompt at a time";
        std::vector<wxString> expected;
        // The open prompt does not count as waiting, so bound + 1 prompts appear in all. With
        // bound + 4 arriving, keys 0 to bound are shown and the last four get no prompt.
        for (size_t n = 0; n <= std::min(arriving, bound); ++n) expected.push_back(wxString::Format("Velantra|key %zu", n));
        EXPECT_EQ(user_.asked, expected) << "in the order asked";
        // No passwords are scripted, so the prompts shown count as cancelled. Their slots must be
        // answered just like those past the bound.
        for (const auto& slot : slots) EXPECT_TRUE(slot->answered()) << "no set-up is left waiting";
    }
}

TEST_F(CoreRequests, APowerCycleSwitchesThePortOffAndASecondLaterOn)
{
    ready();
    const auto start = std::chrono::steady_clock::now();
    request(EVT_POWER_CYCLE_PORT, 3, 1);
    // Draining once is not enough, since the switch back on comes from a delay. The recorder also
    // notes the request itself, which makes three events.
    ASSERT_TRUE(runEventLoopUntil([&] { return posted_.size() >= 3; }, std::chrono::seconds(30)));
    // The limit is a little under the full second, to leave room for timer tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // The last field of Posted is not part of its comparison, so it can stay empty here.
    EXPECT_EQ(takePosted(), (std::vector<Posted>{{EVT_POWER_CYCLE_PORT, 3, 1, "", {}},
                                                 {EVT_PORT_POWER, 3, 1, "off", {}},
                                                 {EVT_PORT_POWER, 3, 1, "on", {}}}));
}

TEST_F(CoreRequests, InstallAsServiceRefusesWhileDevicesAreInUseAndOtherwiseExitsToRelaunch)
{
    size_t bound = 1;
    // Replaced before ready(), so that the first use of a device makes a BusyDriver and not the
    // harness's double.
    coreComponents().createClientDriver = [&](LocalApplication&, bool) -> ClientDriver* {
        return new BusyDriver(bound);
    };
    ready();
    connection(1, "TestHub");
    device(1, 3, 1);
    request(EVT_USE_DEVICE_REQUEST, 3, 1);  // the driver exists from the first use
    ASSERT_NE(app_->clientDriver(), nullptr);

    ThreadEventBus::post(EVT_INSTALL_SERVICE_REQUEST);
    drainEventLoop();
    ASSERT_EQ(seen_->ids(), std::vector<int>{EVT_MESSAGE_BOX});
    EXPECT_EQ(seen_->payload<MessageBoxEvent>(EVT_MESSAGE_BOX).message,
              "You must stop using all USB devices before installing the client as a service");
    EXPECT_FALSE(app_->relaunchAsService);
    EXPECT_EQ(exitSeen_->size(), 0u);

    // The same driver now reports no devices, so the repeated request goes through without a
    // restart.
    bound = 0;
    ThreadEventBus::post(EVT_INSTALL_SERVICE_REQUEST);
    drainEventLoop();
    EXPECT_TRUE(app_->relaunchAsService);
    // The recorder keeps this request from the core, which therefore goes on running and can be
    // examined.
    ASSERT_EQ(exitSeen_->size(), 1u);
    EXPECT_FALSE(exitSeen_->payload<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST).askConfirmation);
    // Cleared so that the core is not torn down with a relaunch still pending.
    app_->relaunchAsService = false;
}

TEST_F(CoreRequests, AServiceAnswersEveryQuestionYesAndSaysSo)
{
    ready();
    // Set after the start, because a service refuses to start without its pipe server.
    app_->serviceFlag = true;
    EXPECT_EQ(app_->askQuestion("Quit now?", wxICON_WARNING), wxYES);
    EXPECT_TRUE(user_.asked.empty());
    EXPECT_TRUE(logHas("Quit now? -> defaulting to YES because client is running as a service")) << log();
    app_->serviceFlag = false;
    user_.answers = {wxNO};
    EXPECT_EQ(app_->askQuestion("Quit now?", wxICON_WARNING), wxNO);
    // Just the second question reached the controller. The one put to the service was answered
    // without it.
    EXPECT_EQ(user_.asked.size(), 1u);
}

}  // namespace
