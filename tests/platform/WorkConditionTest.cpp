#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/WorkCondition.h"

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

// A queue as the road's threads keep theirs: items and a stop, behind one mutex.
struct WorkQueue {
    std::mutex mutex;
    WorkCondition condition;
    std::deque<int> items;
    bool stopped = false;
    // Whether the waiter has looked at the queue (and found nothing) in its current wait.
    std::atomic<bool> looked{false};

    // A producer that takes the mutex by trying (`trying`) does not sleep on it while the
    // waiter still holds it, and so gives within the waiter's spin.
    std::unique_lock<std::mutex> lockFor(bool trying)
    {
        if (!trying) return std::unique_lock<std::mutex>(mutex);
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        while (!lock.try_lock()) {
        }
        return lock;
    }
    void push(int item, bool trying = false)
    {
        {
            auto lock = lockFor(trying);
            items.push_back(item);
        }
        condition.notifyOne();
    }
    void stop(bool trying = false)
    {
        {
            auto lock = lockFor(trying);
            stopped = true;
        }
        condition.notifyAll();
    }
    // The next item, or -1 for the stop.
    int take()
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] {
            const bool ready = stopped || !items.empty();
            if (!ready) looked = true;
            return ready;
        });
        looked = false;
        if (items.empty()) return -1;
        const int item = items.front();
        items.pop_front();
        return item;
    }
};

template <class F>
bool spinFor(F condition)
{
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (Clock::now() > until) return false;
    }
    return true;
}

enum class Wake { Item, Stop };
enum class Waiter { Busy, Idle };

struct Case {
    const char* name;
    Wake wake;
    Waiter waiter;
};

class WorkConditionTest : public ::testing::TestWithParam<Case> {};

// A busy waiter (its last wait was short) spins, and takes what comes while it does without
// sleeping; an idle one sleeps at once and is woken. Whether one attempt of a busy waiter
// catches its item while spinning depends on the scheduler, so it tries until one does; every
// attempt must end with what was given.
TEST_P(WorkConditionTest, AWaiterWakesForWhatItIsGiven)
{
    const Case c = GetParam();
    constexpr int kAttempts = 200;
    int caughtSpinning = 0;
    for (int attempt = 0; attempt < kAttempts && caughtSpinning == 0; ++attempt) {
        WorkQueue queue;
        int taken = 0;
        std::thread waiter([&] {
            noteWait(c.waiter == Waiter::Busy ? Clock::duration::zero() : Clock::duration::max());
            taken = queue.take();
        });
        // An idle waiter is given its work when it sleeps; a busy one at once, while it spins.
        const bool looked = spinFor([&] { return queue.looked.load(); });
        const bool asleep = c.waiter == Waiter::Busy || spinFor([&] { return queue.condition.sleeps() == 1; });
        const bool trying = c.waiter == Waiter::Busy;
        if (c.wake == Wake::Item)
            queue.push(7, trying);
        else
            queue.stop(trying);
        waiter.join();
        ASSERT_TRUE(looked && asleep) << "the waiter did not come to its wait";
        EXPECT_EQ(taken, c.wake == Wake::Item ? 7 : -1);
        if (c.waiter == Waiter::Idle) {
            EXPECT_EQ(queue.condition.sleeps(), 1u);
            break;
        }
        if (queue.condition.sleeps() == 0) ++caughtSpinning;
    }
    if (c.waiter == Waiter::Busy) {
        EXPECT_EQ(caughtSpinning, 1) << "no attempt was woken while spinning";
    }
}

INSTANTIATE_TEST_SUITE_P(ItemOrStop, WorkConditionTest,
                         ::testing::Values(Case{"ItemWhileSpinning", Wake::Item, Waiter::Busy},
                                           Case{"StopWhileSpinning", Wake::Stop, Waiter::Busy},
                                           Case{"ItemWhileSleeping", Wake::Item, Waiter::Idle},
                                           Case{"StopWhileSleeping", Wake::Stop, Waiter::Idle}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Items queued before the wait are taken without waiting, in order, and the stop after them.
TEST(WorkConditionQueueTest, ItemsQueuedBeforeTheWaitAreTakenInOrderWithoutSleeping)
{
    WorkQueue queue;
    for (int i = 1; i <= 3; ++i) queue.push(i);
    queue.stop();
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.take(), i);
    EXPECT_EQ(queue.take(), -1);
    EXPECT_EQ(queue.condition.sleeps(), 0u);
}

// Many items from several producers to one consumer that keeps busy: none lost, none twice.
TEST(WorkConditionQueueTest, NothingIsLostBetweenSeveralProducersAndABusyConsumer)
{
    WorkQueue queue;
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    std::vector<int> seen(kProducers * kEach, 0);
    std::thread consumer([&] {
        for (int item; (item = queue.take()) >= 0;) ++seen[item];
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                queue.push(p * kEach + i);
                // Now and then a pause, so that the consumer waits both ways.
                if (i % 512 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    for (auto& producer : producers) producer.join();
    queue.stop();
    consumer.join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
}

}  // namespace
