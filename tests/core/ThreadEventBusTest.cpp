/*
 * Puts the thread event bus through its rules: an event posted from the loop thread or a worker
 * waits in the application object's queue until the event loop delivers it to the handlers bound
 * for its id. Handlers note what they saw in a shared journal or in their own fields, and the test
 * body compares those notes afterwards. The usual order is bind, post, run or drain the loop, then
 * check. Where workers must post into a running loop, a gate holds them back until the loop polls
 * its condition. The last test needs no loop and pins down the table of event ids.
 */
#include <wx/event.h>  // before the ids: the framework's own EVT_ macros must not clash with them

#include "AssertCapture.h"
#include "support/EventLoopRunner.h"
#include "core/GetPasswordPayload.h"
#include "core/HostPortPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ReplySlot.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"
#include "support/Patience.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A handler object that records what it saw, in one shared journal.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The entries are moved out and an empty vector is left behind under one lock, so an entry
        // is returned by exactly one call and the next call starts from nothing.
        return std::exchange(entries, {});
    }
};

struct Receiver {
    std::string name;
    bool passOn;
    Journal& journal;
    void onEvent(wxThreadEvent& event)
    {
        journal.add(name);
        // Delivery ends at a handler that does not call Skip(); with it the framework goes on to
        // the handler bound before this one.
        if (passOn) event.Skip();
    }
};

// Worker threads start posting once the event loop runs, as in the program, where the loop
// exists before any worker: the framework finds the loop to wake without a lock.
class LoopGate {
public:
    // Called again at each poll of the loop, which does no harm: the gate is never closed, so a
    // thread that comes late to wait() passes at once.
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers both a spurious wake-up and a gate opened before the wait began.
        // The result is ignored: when the time runs out the thread goes on, so a loop that never
        // starts cannot hold it here for ever.
        condition_.wait_for(lock, qotest::patient(5s), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

// Every test leaves the queue empty for the next one.
class Bus : public ::testing::Test {
protected:
    // Runs after the locals of the test body are gone, bindings included, so leftover events meet
    // no handler of the finished test.
    void TearDown() override { drainEventLoop(); }
    Journal journal;
};

// Sender and sequence number travel in one integer. Order is checked for each poster by itself,
// since the way the posts of different threads interleave is not fixed.
TEST_F(Bus, EventsFromManyThreadsArriveOnTheLoopThreadInPostingOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    struct Collector {
        std::thread::id loopThread = std::this_thread::get_id();
        std::vector<std::vector<int>> seen = std::vector<std::vector<int>>(kThreads);
        int total = 0;
        int offThread = 0;
        void onClose(wxThreadEvent& event)
        {
            if (std::this_thread::get_id() != loopThread) ++offThread;
            // Undoes the packing of the poster: thread 2 posts its event 37 as 20037, which gives
            // 20037 / 10000 = 2 and 20037 % 10000 = 37. More than 10000 events per thread would
            // run into the thread part.
            seen[event.GetInt() / 10000].push_back(event.GetInt() % 10000);
            ++total;
        }
    } collector;
    ThreadEventBindings bindings;
    bindings.bind(EVT_CLOSE_CONNECTION, &Collector::onClose, &collector);

    std::atomic<int> postedWhileLoopRan{0};
    LoopGate loopRuns;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([t, &postedWhileLoopRan, &loopRuns] {
            loopRuns.wait();
            for (int i = 0; i < kPerThread; ++i)
                if (ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, t * 10000 + i)) ++postedWhileLoopRan;
        });
    // The loop keeps running until the posters are through (a post wakes the loop after it
    // queued the event, so the last one may still be waking it when its event was handled).
    const bool all = runEventLoopUntil([&] {
        loopRuns.open();
        return collector.total == kThreads * kPerThread && postedWhileLoopRan == kThreads * kPerThread;
    });
    // Joined before the checks, because the posters hold references to locals of this body and
    // destroying a joinable thread ends the program.
    for (std::thread& poster : posters) poster.join();

    EXPECT_TRUE(all);
    EXPECT_EQ(postedWhileLoopRan.load(), kThreads * kPerThread);
    EXPECT_EQ(collector.offThread, 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(collector.seen[t].size(), size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(collector.seen[t][i], i) << "thread " << t;
    }
}

TEST_F(Bus, PostingNeverRunsAHandlerOnThePostersThread)
{
    int handled = 0;
    struct Counter {
        int& handled;
        void on(wxThreadEvent&) { ++handled; }
    } counter{handled};
    ThreadEventBindings bindings;
    bindings.bind(EVT_SHOW_MAIN_WINDOW, &Counter::on, &counter);
    // From the loop thread itself: still queued, never called at once.
    ThreadEventBus::post(EVT_SHOW_MAIN_WINDOW);
    EXPECT_EQ(handled, 0);
    std::thread([] { ThreadEventBus::post(EVT_SHOW_MAIN_WINDOW); }).join();
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(runEventLoopUntil([&] { return handled == 2; }));
}

// Traced for the case where the middle one stops: c notes itself and skips, b notes itself and
// does not, so a is never asked and the journal holds c, b.
TEST_F(Bus, LastBoundRunsFirstAndAHandlerThatDoesNotPassOnEndsTheDelivery)
{
    struct Case {
        const char* what;
        bool aPasses, bPasses, cPasses;  // bound in the order a, b, c
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"all pass on", true, true, true, {"c", "b", "a"}},
        {"the one bound last stops", true, true, false, {"c"}},
        {"the middle one stops", true, false, true, {"c", "b"}},
        {"only the first bound stops", false, true, true, {"c", "b", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Receiver a{"a", c.aPasses, journal}, b{"b", c.bPasses, journal}, cc{"c", c.cPasses, journal};
        // New for each case. Its destructor takes the three handlers off again; left bound, they
        // would add entries to the next case.
        ThreadEventBindings bindings;
        bindings.bind(EVT_DEVICE_STATE, &Receiver::onEvent, &a);
        bindings.bind(EVT_DEVICE_STATE, &Receiver::onEvent, &b);
        bindings.bind(EVT_DEVICE_STATE, &Receiver::onEvent, &cc);
        ThreadEventBus::post(EVT_DEVICE_STATE);
        drainEventLoop();
        EXPECT_EQ(journal.take(), c.expected);
    }
}

TEST_F(Bus, OnlyTheBoundIdReachesAHandler)
{
    Receiver a{"a", true, journal};
    ThreadEventBindings bindings;
    bindings.bind(EVT_CONNECTION_STATE, &Receiver::onEvent, &a);
    ThreadEventBus::post(EVT_DEVICE_STATE);
    ThreadEventBus::post(EVT_CONNECTION_STATE);
    drainEventLoop();
    EXPECT_EQ(journal.take(), std::vector<std::string>{"a"});
}

TEST_F(Bus, UnbindingRemovesOnlyThatComponentsHandlers)
{
    Receiver a{"a", true, journal}, b{"b", true, journal};
    ThreadEventBindings first, second;
    first.bind(EVT_LATENCY_SAMPLE, &Receiver::onEvent, &a);
    first.bind(EVT_LOG_ITEM, &Receiver::onEvent, &a);
    second.bind(EVT_LATENCY_SAMPLE, &Receiver::onEvent, &b);

    // The bindings in first cover two ids for the same receiver, so this leaves one, and the
    // binding that second holds for the same id is untouched.
    first.unbind(EVT_LATENCY_SAMPLE);
    EXPECT_EQ(first.count(), 1u);
    ThreadEventBus::post(EVT_LATENCY_SAMPLE);
    ThreadEventBus::post(EVT_LOG_ITEM);
    drainEventLoop();
    // Two events make this order, not the order of binding: the latency sample now finds only b,
    // and the log item posted after it finds a.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"b", "a"}));

    {
        // The end of this block must take b off the log item by the destructor alone; otherwise b
        // would show up in the journal below.
        ThreadEventBindings scoped;
        scoped.bind(EVT_LOG_ITEM, &Receiver::onEvent, &b);
    }
    first.unbindAll();
    second.unbindAll();
    AssertCapture asserts;
    ThreadEventBus::post(EVT_LATENCY_SAMPLE);
    ThreadEventBus::post(EVT_LOG_ITEM);
    drainEventLoop();
    EXPECT_TRUE(journal.take().empty());
    EXPECT_TRUE(asserts.messages().empty()) << "an event nobody handles goes silently";
}

TEST_F(Bus, BindingsAreLookedUpWhenTheEventIsDelivered)
{
    Receiver a{"a", false, journal};
    ThreadEventBus::post(EVT_SHUTDOWN_FINISH);  // queued before anyone listens
    ThreadEventBindings bindings;
    bindings.bind(EVT_SHUTDOWN_FINISH, &Receiver::onEvent, &a);
    // The queue holds the event and not a list of receivers, so a handler bound after the post
    // still gets it.
    drainEventLoop();
    EXPECT_EQ(journal.take(), std::vector<std::string>{"a"});

    ThreadEventBus::post(EVT_SHUTDOWN_FINISH);  // queued, then its only handler goes
    bindings.unbindAll();
    drainEventLoop();
    EXPECT_TRUE(journal.take().empty());
}

// The handler bound last runs first and clears the address in its copy; the other must still read
// 0x10002 from the event.
TEST_F(Bus, EachHandlerGetsItsOwnCopyOfThePayload)
{
    struct Taker {
        std::vector<QualifiedAddressPayload> got;
        void on(wxThreadEvent& event)
        {
            QualifiedAddressPayload payload;
            if (ThreadEventBus::takePayload(event, payload)) {
                got.push_back(payload);
                payload.address = 0;  // changes nothing for the next handler
            }
            event.Skip();
        }
    } one, two;
    ThreadEventBindings bindings;
    bindings.bind(EVT_USE_DEVICE, &Taker::on, &one);
    bindings.bind(EVT_USE_DEVICE, &Taker::on, &two);
    {
        QualifiedAddressPayload use;
        use.address = 0x10002;
        use.connectionId = 7;
        ThreadEventBus::postPayload(EVT_USE_DEVICE, use);
    }  // the poster's object is gone before delivery
    drainEventLoop();
    for (const Taker* taker : {&one, &two}) {
        ASSERT_EQ(taker->got.size(), 1u);
        EXPECT_EQ(taker->got[0].address, 0x10002u);
        EXPECT_EQ(taker->got[0].connectionId, 7);
    }
}

TEST_F(Bus, APayloadOfAnotherClassIsReportedOnceAndNeverRead)
{
    struct Taker {
        HostPortPayload out;
        int taken = 0;
        int refused = 0;
        void on(wxThreadEvent& event)
        {
            if (ThreadEventBus::takePayload(event, out))
                ++taken;
            else
                ++refused;
        }
    } taker;
    // A mark that shows whether a refused call wrote to its output.
    taker.out.host = "untouched";
    ThreadEventBindings bindings;
    bindings.bind(EVT_MANUAL_HUB_ADD, &Taker::on, &taker);

    AssertCapture asserts;
    QualifiedAddressPayload wrong;
    wrong.address = 99;
    ThreadEventBus::postPayload(EVT_MANUAL_HUB_ADD, wrong);
    ThreadEventBus::post(EVT_MANUAL_HUB_ADD);  // no payload at all
    drainEventLoop();
    EXPECT_EQ(taker.refused, 2);
    EXPECT_EQ(taker.taken, 0);
    EXPECT_EQ(taker.out.host, "untouched");
    // Two refusals, two reports: one for the wrong class and one for the event without a payload.
    EXPECT_EQ(asserts.count("Incorrect or non-convertible data type"), 2u);

    HostPortPayload right;
    right.host = "hub.local";
    right.port = 17600;
    ThreadEventBus::postPayload(EVT_MANUAL_HUB_ADD, right);
    drainEventLoop();
    EXPECT_EQ(taker.taken, 1);
    EXPECT_EQ(taker.out.host, "hub.local");
    EXPECT_EQ(taker.out.port, 17600);
    // The total is compared this time, so the good payload may not add a report of any wording.
    EXPECT_EQ(asserts.messages().size(), 2u);
}

TEST_F(Bus, TextAndIntegerArguments)
{
    struct Reader {
        wxString text;
        int number = 0;
        void onText(wxThreadEvent& event) { text = event.GetString(); }
        void onInt(wxThreadEvent& event) { number = event.GetInt(); }
    } reader;
    ThreadEventBindings bindings;
    bindings.bind(EVT_STATUS_TEXT, &Reader::onText, &reader);
    bindings.bind(EVT_START_SERVER_ADMIN, &Reader::onInt, &reader);
    std::thread([] {
        ThreadEventBus::postString(EVT_STATUS_TEXT, wxString::FromUTF8("Suche läuft"));
        ThreadEventBus::postInt(EVT_START_SERVER_ADMIN, -1);
    }).join();
    drainEventLoop();
    EXPECT_EQ(reader.text, wxString::FromUTF8("Suche läuft"));
    EXPECT_EQ(reader.number, -1);
}

TEST_F(Bus, PostingWithoutAnApplicationObjectIsReportedAndTheEventDropped)
{
    wxAppConsole* const app = wxApp::GetInstance();
    AssertCapture asserts;
    // Takes away the object whose queue the posts use. It is put back before the checks, because
    // the last of them calls through GetInstance().
    wxApp::SetInstance(nullptr);
    const bool posted = ThreadEventBus::postPayload(EVT_USE_DEVICE, QualifiedAddressPayload());
    const bool postedText = ThreadEventBus::postString(EVT_STATUS_TEXT, "x");
    ThreadEventBindings bindings;
    Receiver a{"a", true, journal};
    const bool bound = bindings.bind(EVT_USE_DEVICE, &Receiver::onEvent, &a);
    wxApp::SetInstance(app);
    EXPECT_FALSE(posted);
    EXPECT_FALSE(postedText);
    EXPECT_FALSE(bound);
    EXPECT_EQ(asserts.count("need an object to queue event for"), 2u);
    EXPECT_FALSE(wxApp::GetInstance()->HasPendingEvents());
}

// Worker and loop depend on each other: the worker blocks on its slot while the handler runs in
// the loop, and the loop keeps running until the worker has set woken.
TEST_F(Bus, AReplySlotIsAnsweredFromTheEventLoop)
{
    struct PasswordDialog {
        bool accept;
        void onAsk(wxThreadEvent& event)
        {
            GetPasswordPayload ask;
            if (!ThreadEventBus::takePayload(event, ask)) return;
            const wxString entered = ask.prompt + "-secret";
            // A null pointer stands for a cancelled dialog. It still wakes the worker, whose reply
            // is then empty.
            ReplySlot::answer(ask, accept ? &entered : nullptr);
        }
    };
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        PasswordDialog dialog{accept};
        ThreadEventBindings bindings;
        bindings.bind(EVT_ASK_KEY_PASSWORD, &PasswordDialog::onAsk, &dialog);

        std::atomic<bool> woken{false};
        // Survives only when the wait fails, which sets a timeout apart from a cancelled dialog
        // with its empty reply.
        wxString reply = "not answered";
        LoopGate loopRuns;
        std::thread worker([&] {
            loopRuns.wait();
            ReplySlot slot;
            GetPasswordPayload ask;
            ask.prompt = "key";
            // Needed before posting: the event carries a copy of ask, and the handler can answer
            // only through a copy that already knows the slot.
            slot.attach(ask);
            ThreadEventBus::postPayload(EVT_ASK_KEY_PASSWORD, ask);
            if (slot.waitFor(qotest::patient(5s))) reply = slot.reply();
            // Set last, after reply is written, so the loop does not stop while the answer is
            // still on its way.
            woken = true;
        });
        EXPECT_TRUE(runEventLoopUntil([&] {
            loopRuns.open();
            return woken.load();
        }));
        worker.join();
        EXPECT_EQ(reply, accept ? "key-secret" : "");
    }
}

TEST(ThreadEventIds, EveryIdHasItsNameAndArgument)
{
    std::set<int> ids;
    std::set<std::string> names;
    for (const ThreadEventInfo& info : allThreadEvents()) {
        SCOPED_TRACE(info.id);
        EXPECT_TRUE(ids.insert(info.id).second);
        EXPECT_TRUE(names.insert(info.name).second);
        EXPECT_EQ(std::string(info.name).rfind("EVT_", 0), 0u);
        EXPECT_EQ(threadEventInfo(info.id), &info);
        EXPECT_EQ(info.payloadClass != nullptr, info.argument == ThreadEventArgument::Payload);
    }
    // Ids run from 1 to 113 with nine gaps, which are the values tried below other than 0, 114 and
    // -1: 113 - 9 = 104.
    EXPECT_EQ(ids.size(), 104u);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), 113);
    for (int unused : {0, 9, 11, 19, 30, 69, 70, 94, 97, 98, 114, -1}) {
        EXPECT_EQ(threadEventInfo(unused), nullptr) << unused;
        EXPECT_STREQ(threadEventName(unused), "") << unused;
    }

    // Ties the literal number to the constant, so renumbering an id fails here even if the table
    // follows along.
    struct Spot {
        int id;
        int constant;
        const char* name;
        ThreadEventArgument argument;
        const char* payloadClass;
    };
    using A = ThreadEventArgument;
    const Spot spots[] = {
        {1, EVT_PORT_POWER, "EVT_PORT_POWER", A::Payload, "PortPowerControlPayload"},
        {8, EVT_STATUS_TEXT, "EVT_STATUS_TEXT", A::Text, nullptr},
        {15, EVT_DEVICE_STATE, "EVT_DEVICE_STATE", A::Payload, "DeviceEvent"},
        {29, EVT_APP_EXIT_REQUEST, "EVT_APP_EXIT_REQUEST", A::Payload, "AppExitRequestPayload"},
        {31, EVT_CLOSE_CONNECTION, "EVT_CLOSE_CONNECTION", A::Int, nullptr},
        {34, EVT_SHUTDOWN_FINISH, "EVT_SHUTDOWN_FINISH", A::None, nullptr},
        {85, EVT_RENAME_SERVER_BY_ADDRESS, "EVT_RENAME_SERVER_BY_ADDRESS", A::Payload,
         "RenameServerByHostnamePortEvent"},
        {91, EVT_IPC_REQUEST, "EVT_IPC_REQUEST", A::Payload, "IPCRequestPayload"},
        {93, EVT_LATENCY_SAMPLE, "EVT_LATENCY_SAMPLE", A::Payload, "ConnectionLatencyStatisticPayload"},
        {112, EVT_RELEASE_PORT, "EVT_RELEASE_PORT", A::Payload, "QualifiedAddressPayload"},
    };
    for (const Spot& spot : spots) {
        SCOPED_TRACE(spot.name);
        EXPECT_EQ(spot.id, spot.constant);
        const ThreadEventInfo* info = threadEventInfo(spot.id);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->name, spot.name);
        EXPECT_EQ(info->argument, spot.argument);
        EXPECT_STREQ(info->payloadClass ? info->payloadClass : "", spot.payloadClass ? spot.payloadClass : "");
    }

    // Compared as whole sets, so an id that gains or loses one of these properties fails until its
    // list is changed too.
    std::set<int> ints, texts, forwarded;
    for (const ThreadEventInfo& info : allThreadEvents()) {
        if (info.argument == A::Int) ints.insert(info.id);
        if (info.argument == A::Text) texts.insert(info.id);
        if (info.forwarded) forwarded.insert(info.id);
    }
    EXPECT_EQ(ints, (std::set<int>{31, 65, 92, 96}));  // 96: the id of the service whose start it is
    EXPECT_EQ(texts, (std::set<int>{8, 56, 64, 79, 103}));
    EXPECT_EQ(forwarded, (std::set<int>{17, 18, 21, 22, 23, 24, 25, 48, 49, 50, 51, 52, 53,
                                        58, 59, 60, 61, 63, 73, 75, 76, 81, 82, 84, 90}));
}

}  // namespace
