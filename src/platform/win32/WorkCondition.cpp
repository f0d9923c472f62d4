#include "platform/win32/WorkCondition.h"

#include <sched.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A few wake-ups' time (see the header).
constexpr auto kSpin = std::chrono::microseconds(300);

// A wait that ends within this keeps its thread busy: twice the spin bound, so that one wait
// a little longer than the spin (the thread was not on a processor when its work came) does
// not end the spinning of a thread whose work keeps coming.
constexpr auto kBusyWait = 2 * kSpin;

// How often a spinning thread lets others on its processor run.
constexpr auto kYieldEvery = std::chrono::microseconds(20);

// Whether this thread's last wait ended within kBusyWait.
thread_local bool busy = false;

}  // namespace

bool spinUntil(const std::function<bool()>& done)
{
    if (!busy) return false;
    const auto started = Clock::now();
    auto yieldAt = started;
    for (auto now = started; now < started + kSpin; now = Clock::now()) {
        if (done()) return true;
        // A thread that this one has just woken is often put on this processor, and so may be
        // another thread that spins: each gets the processor within kYieldEvery rather than
        // after the whole spin. Where none waits for it, the yield returns at once.
        if (now >= yieldAt) {
            sched_yield();
            yieldAt = now + kYieldEvery;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return done();
}

void noteWait(Clock::duration waited)
{
    busy = waited < kBusyWait;
}

void WorkCondition::notifyOne()
{
    notifications_.fetch_add(1, std::memory_order_release);
    condition_.notify_one();
}

void WorkCondition::notifyAll()
{
    notifications_.fetch_add(1, std::memory_order_release);
    condition_.notify_all();
}

void WorkCondition::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready)
{
    if (ready()) {
        noteWait(Clock::duration::zero());
        return;
    }
    const auto started = Clock::now();
    // Read under the lock: a producer changes the queue only after this, so its notification
    // changes the count the spin looks at.
    const uint64_t seen = notifications_.load(std::memory_order_acquire);
    lock.unlock();
    spinUntil([&] { return notifications_.load(std::memory_order_acquire) != seen; });
    lock.lock();
    if (!ready()) {
        sleeps_.fetch_add(1, std::memory_order_relaxed);
        do {
            condition_.wait(lock);
        } while (!ready());
    }
    noteWait(Clock::now() - started);
}

}  // namespace platform
