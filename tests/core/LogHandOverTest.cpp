// Records that other threads log reach the core's log target in the order they were logged
// relative to the loop's own, however busy the loop is.

#include "core/LogItemEvent.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"
#include "core/ThreadEventIds.h"
#include "support/EventLoopRunner.h"
#include "support/Patience.h"

#include "CoreHarness.h"

#include <wx/log.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Ids of this test's own events, outside the bus's table.
constexpr int kHoldLoop = 9001;
constexpr int kAfterWorker = 9002;

// The loop's side: the first event keeps the loop inside one handler until the worker has
// logged and posted the second one, as a long handler or a run of events does; the second is
// handled with a record of the loop's own.
struct LoopSide {
    std::atomic<bool> holding{false};
    std::atomic<bool> workerDone{false};
    bool handledAfter = false;
    std::vector<wxString> items;  // the memory target's records, in the order posted
    ThreadEventBindings bindings;

    LoopSide()
    {
        bindings.bind(kHoldLoop, &LoopSide::onHold, this);
        bindings.bind(kAfterWorker, &LoopSide::onAfter, this);
        bindings.bind(EVT_LOG_ITEM, &LoopSide::onLogItem, this);
    }
    void onHold(wxThreadEvent&)
    {
        holding = true;
        const auto until = std::chrono::steady_clock::now() + qotest::patient(20s);
        while (!workerDone && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }
    void onAfter(wxThreadEvent&)
    {
        wxLogMessage("handled on the loop after the worker's record");
        handledAfter = true;
    }
    void onLogItem(wxThreadEvent& event)
    {
        LogItemEvent item;
        if (ThreadEventBus::takePayload(event, item)) items.push_back(item.message);
    }
};

class LogHandOverTest : public coretest::CoreHarness {
protected:
    // The worker logs while the loop is held, then posts the event the loop handles next.
    void runWorkerAndLoop(LoopSide& loop)
    {
        std::thread worker([&loop] {
            ThreadEventBus::post(kHoldLoop);
            const auto until = std::chrono::steady_clock::now() + qotest::patient(20s);
            while (!loop.holding && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
            wxLogMessage("logged on a worker thread");
            ThreadEventBus::post(kAfterWorker);
            loop.workerDone = true;
        });
        EXPECT_TRUE(runEventLoopUntil([&] { return loop.handledAfter; }, 30s));
        worker.join();
        drainEventLoop();
    }
};

TEST_F(LogHandOverTest, AWorkersRecordReachesTheFileBeforeTheEventsItPostedAfterIt)
{
    startCore();
    LoopSide loop;
    runWorkerAndLoop(loop);
    const std::string log = qotest::readFile(dir_ + "/q.log");
    const size_t worker = log.find("INFO  :logged on a worker thread\r\n");
    const size_t after = log.find("INFO  :handled on the loop after the worker's record\r\n");
    ASSERT_NE(worker, std::string::npos) << log;
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_LT(worker, after) << "the worker's record waited for the loop to be idle:\n" << log;
    // Written no later than the loop's record: its stamp is not the later one.
    const size_t workerLine = log.rfind("\r\n", worker) + 2;
    const size_t afterLine = log.rfind("\r\n", after) + 2;
    EXPECT_LE(log.substr(workerLine, 19), log.substr(afterLine, 19)) << log;
}

TEST_F(LogHandOverTest, TheGraphicalClientsMemoryLogGetsTheWorkersRecordFirst)
{
    app_->logTarget = "";  // the graphical client's target: records go to the log viewer
    startCore();
    LoopSide loop;
    runWorkerAndLoop(loop);
    const std::vector<wxString> expected{"logged on a worker thread", "handled on the loop after the worker's record"};
    std::vector<wxString> seen;
    for (const wxString& item : loop.items)
        if (item == expected[0] || item == expected[1]) seen.push_back(item);
    EXPECT_EQ(seen, expected);
}

}  // namespace
