/*
 * Checks the spin lock, event and counter primitives, partly on one thread and partly with several
 * racing. Tests of misuse create a ViolationRecorder first, which turns each reported violation
 * into a stored string that can be counted, and restores the earlier handler when it goes out of
 * scope. Waits that depend on another thread's progress take their limit from qotest::patient,
 * while waits meant to time out use short fixed limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/Event.h"
#include "platform/kernel/InterlockedCounter.h"
#include "platform/kernel/KernelDebug.h"
#include "platform/kernel/SpinLock.h"
#include "support/Patience.h"

using namespace kernel;
using namespace std::chrono_literals;

namespace {

// Collects rule violations instead of aborting, for the length of a test.
class ViolationRecorder {
public:
    ViolationRecorder()
    {
        // The handler captures this, so the recorder must stay alive and in place until its
        // destructor has put the previous handler back.
        previous_ = setViolationHandler([this](const std::string& what) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(what);
        });
    }
    ~ViolationRecorder() { setViolationHandler(previous_); }
    // Returns a copy made under the lock, so the caller can inspect it while further violations
    // are being added.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    ViolationHandler previous_;
    // Guards seen_, because a violation can come from a thread other than the test's own, as with
    // the foreign release below.
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

}  // namespace

TEST(SpinLockRules, WaitWithATimeOutWhileHeldIsReported)
{
    if (!kDebugChecks) GTEST_SKIP() << "checks are compiled out of release builds";
    ViolationRecorder recorder;
    SpinLock* lock = nullptr;
    ASSERT_EQ(SpinLock::create({}, &lock), kStatusSuccess);
    // Starts signalled, so no wait below can block and only the rule about waiting under a lock is
    // put to the test.
    Event event(EventType::Notification, true);

    lock->acquire();
    EXPECT_EQ(SpinLock::heldByThisThread(), 1);
    EXPECT_EQ(event.waitFor(0ms), kStatusSuccess);  // a poll is allowed
    EXPECT_TRUE(recorder.seen().empty());
    // The event is already signalled, yet a nonzero limit counts as a violation. The wait is
    // reported but still carried out.
    EXPECT_EQ(event.waitFor(1ms), kStatusSuccess);
    EXPECT_EQ(event.wait(), kStatusSuccess);
    lock->release();
    EXPECT_EQ(SpinLock::heldByThisThread(), 0);
    // One report for the 1 ms wait and one for the unlimited wait; the poll added none.
    EXPECT_EQ(recorder.seen().size(), 2u);

    EXPECT_EQ(event.waitFor(1ms), kStatusSuccess);  // after release: fine
    EXPECT_EQ(recorder.seen().size(), 2u);
    lock->deleteObject();
}

TEST(SpinLockRules, RecursiveAcquireAndForeignReleaseAreReported)
{
    ViolationRecorder recorder;
    SpinLock* lock = nullptr;
    ASSERT_EQ(SpinLock::create({}, &lock), kStatusSuccess);
    lock->acquire();
    lock->acquire();  // would deadlock: reported and ignored
    // Joined at once, so the foreign release is over before the owner releases.
    std::thread([&] { lock->release(); }).join();
    // One release is enough, since the second acquire was ignored and did not raise a count.
    lock->release();
    EXPECT_EQ(recorder.seen().size(), 2u);
    lock->deleteObject();
}

TEST(SpinLockRules, ExcludesOtherThreads)
{
    SpinLock* lock = nullptr;
    ASSERT_EQ(SpinLock::create({}, &lock), kStatusSuccess);
    // Deliberately not atomic: without mutual exclusion, increments could be lost and the sum
    // would fall short of 4 * 10000 = 40000.
    uint64_t plain = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                SpinLockGuard guard(lock);
                ++plain;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(plain, 40000u);
    lock->deleteObject();
}

TEST(EventSemantics, SynchronizationEventReleasesOneWaiterPerSet)
{
    Event event(EventType::Synchronization);
    EXPECT_EQ(event.waitFor(1ms), kStatusTimeout);
    event.set();
    event.set();  // no count: still one release
    // This successful poll consumes the signal, so the next one times out.
    EXPECT_EQ(event.waitFor(0ms), kStatusSuccess);
    EXPECT_EQ(event.waitFor(0ms), kStatusTimeout);

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (event.waitFor(qotest::patient(5s)) == kStatusSuccess) ++released;
        });
    }
    for (int i = 0; i < 3; ++i) {
        // Each set waits for its one release before the next. Two sets in quick succession could
        // merge into one signal and leave a waiter behind.
        event.set();
        auto deadline = std::chrono::steady_clock::now() + qotest::patient(5s);
        while (released.load() < i + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(released.load(), i + 1);
    }
    for (auto& t : waiters) t.join();
}

TEST(EventSemantics, NotificationEventStaysSignalledUntilCleared)
{
    Event event(EventType::Notification);
    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (event.waitFor(qotest::patient(5s)) == kStatusSuccess) ++released;
        });
    }
    // A thread that begins to wait only after this call still gets through, because the signal
    // stays up.
    event.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_TRUE(event.isSignalled());
    event.clear();
    EXPECT_EQ(event.waitFor(1ms), kStatusTimeout);
}

TEST(EventSemantics, TimedWaitTimesOutAfterItsLimit)
{
    Event event;  // as a zeroed context holds it: synchronization, not signalled
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.waitFor(50ms), kStatusTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    event.initialize(EventType::Notification, true);
    EXPECT_EQ(event.waitFor(0ms), kStatusSuccess);
    // A second success shows that the event is now of the notification type; a synchronization
    // event would have been used up by the first poll.
    EXPECT_EQ(event.waitFor(0ms), kStatusSuccess);
}

TEST(Interlocked, CountsFromOneWithoutLosses)
{
    InterlockedCounter counter;
    std::vector<std::thread> threads;
    std::vector<uint32_t> seen(4 * 5000);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread fills its own slice, for example indexes 10000 to 14999 for thread 2, so
            // the vector needs no lock.
            for (int i = 0; i < 5000; ++i) seen[t * 5000 + i] = counter.increment();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.value(), 20000u);
    // Once sorted, index i must hold i + 1; a duplicate or a skipped value breaks that at the
    // first place it occurs.
    std::sort(seen.begin(), seen.end());
    for (uint32_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1);  // every id once, the first is 1
    EXPECT_EQ(counter.decrement(), 19999u);
}
