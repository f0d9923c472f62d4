// Post-to-handle cost of the thread-event bus, against the plainest hand-off between two
// threads: a deque under a mutex with a condition variable. Both run in the same process and
// the same iteration, so the ratio counters compare like with like.
//
//   throughput: one thread posts a burst of events, the event-loop thread handles them all.
//   latency:    one event at a time; the time from posting to the start of its handler.

#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A small payload, as most events carry one.
struct Stamp {
    int64_t postedNs = 0;
};

// The bare baseline: producer pushes, consumer waits on the condition and pops.
class HandOffQueue {
public:
    void push(int64_t value)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(value);
        }
        condition_.notify_one();
    }
    int64_t pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return !items_.empty(); });
        const int64_t value = items_.front();
        items_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<int64_t> items_;
};

// The event-loop side of the bus: handles events until it has seen `expected` of them.
struct BusConsumer {
    wxEventLoopBase* loop = nullptr;
    int expected = 0;
    int handled = 0;
    int64_t latencyNs = 0;
    std::atomic<int>* acknowledged = nullptr;

    void onSample(wxThreadEvent& event)
    {
        Stamp stamp;
        if (ThreadEventBus::takePayload(event, stamp)) latencyNs += nowNs() - stamp.postedNs;
        ++handled;
        if (acknowledged) acknowledged->store(handled, std::memory_order_release);
        if (handled == expected) loop->Exit();
    }
};

void waitForAck(const std::atomic<int>& acknowledged, int value)
{
    while (acknowledged.load(std::memory_order_acquire) < value) std::this_thread::yield();
}

// Runs the bus once: `count` events from a producer thread; paced: one at a time.
// Returns the wall time in ns; the summed post-to-handler latency goes to latencyNs.
int64_t runBus(int count, bool paced, int64_t& latencyNs)
{
    std::unique_ptr<wxEventLoopBase> loop(wxApp::GetInstance()->GetTraits()->CreateEventLoop());
    std::atomic<int> acknowledged{0};
    BusConsumer consumer{loop.get(), count, 0, 0, paced ? &acknowledged : nullptr};
    ThreadEventBindings bindings;
    bindings.bind(EVT_LATENCY_SAMPLE, &BusConsumer::onSample, &consumer);
    const int64_t start = nowNs();
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            ThreadEventBus::postPayload(EVT_LATENCY_SAMPLE, Stamp{nowNs()});
            if (paced) waitForAck(acknowledged, i + 1);
        }
    });
    loop->Run();
    const int64_t elapsed = nowNs() - start;
    producer.join();
    latencyNs = consumer.latencyNs;
    return elapsed;
}

int64_t runQueue(int count, bool paced, int64_t& latencyNs)
{
    HandOffQueue queue;
    std::atomic<int> acknowledged{0};
    const int64_t start = nowNs();
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            queue.push(nowNs());
            if (paced) waitForAck(acknowledged, i + 1);
        }
    });
    latencyNs = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t posted = queue.pop();
        latencyNs += nowNs() - posted;
        acknowledged.store(i + 1, std::memory_order_release);
    }
    const int64_t elapsed = nowNs() - start;
    producer.join();
    return elapsed;
}

void BM_PostToHandleThroughput(benchmark::State& state)
{
    const int count = int(state.range(0));
    int64_t busNs = 0, queueNs = 0, ignored = 0;
    for (auto _ : state) {
        const int64_t bus = runBus(count, false, ignored);
        busNs += bus;
        queueNs += runQueue(count, false, ignored);
        state.SetIterationTime(double(bus) / 1e9);
    }
    const double events = double(count) * double(state.iterations());
    state.counters["bus_events_per_s"] = events / (double(busNs) / 1e9);
    state.counters["queue_events_per_s"] = events / (double(queueNs) / 1e9);
    state.counters["bus_over_queue_time"] = double(busNs) / double(queueNs);
    state.SetItemsProcessed(int64_t(events));
}
BENCHMARK(BM_PostToHandleThroughput)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PostToHandleLatency(benchmark::State& state)
{
    const int count = int(state.range(0));
    int64_t busLatency = 0, queueLatency = 0;
    for (auto _ : state) {
        int64_t latency = 0;
        const int64_t wall = runBus(count, true, latency);
        busLatency += latency;
        runQueue(count, true, latency);
        queueLatency += latency;
        state.SetIterationTime(double(wall) / 1e9);
    }
    const double samples = double(count) * double(state.iterations());
    state.counters["bus_latency_us"] = double(busLatency) / samples / 1e3;
    state.counters["queue_latency_us"] = double(queueLatency) / samples / 1e3;
    state.counters["bus_over_queue_latency"] = double(busLatency) / double(queueLatency);
}
BENCHMARK(BM_PostToHandleLatency)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    if (!initializer.IsOk()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
