#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// How the road's threads wait for their next piece of work. Waking a sleeping thread costs
// 50-100 us on a virtual machine whose processor is idle, and a transfer crosses several such
// waits one after the other, each thread waiting about one round trip for its next piece of
// work. So a thread whose waits keep ending soon (a backlog: work keeps arriving) looks for
// the next piece for a few wake-ups' time (300 us) before it sleeps, letting any other thread
// that waits for its processor run every 20 us; one whose last wait was long, or timed out,
// sleeps at once, so an idle thread spins at most once after its last work.
// The state is each thread's own: it needs no set-up, and every kind of wait of one thread
// (a socket, a queue, a completion) feeds the same rule.
namespace platform {

// On a busy thread, calls `done` until it holds, for at most the spin bound; true when it does.
// On an idle thread it returns false at once, without calling `done`.
bool spinUntil(const std::function<bool()>& done);

// Records how long a wait of this thread lasted: one that ended within twice the spin bound
// makes the thread busy, a longer one idle. A wait that timed out counts as long
// (Clock::duration::max()).
void noteWait(std::chrono::steady_clock::duration waited);

// A condition variable for a thread that takes its work from a queue guarded by a mutex,
// waiting by the rule above: on a busy thread it spins on the notifications before it sleeps.
// The producer changes the queue under the mutex and calls notifyOne or notifyAll (with the
// mutex held or after releasing it) as with std::condition_variable; a waiter that is spinning
// sees it without a system call on either side. Anything that ends the wait (an item, a stop
// flag) must be followed by a notification, as with std::condition_variable.
class WorkCondition {
public:
    WorkCondition() = default;
    WorkCondition(const WorkCondition&) = delete;
    WorkCondition& operator=(const WorkCondition&) = delete;

    void notifyOne();
    void notifyAll();

    // Returns when `ready` holds, with `lock` (on the queue's mutex) held; `ready` is looked
    // at only with the lock held.
    void wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);

    // How many waits went to sleep (for the tests and the benches).
    uint64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }

private:
    std::condition_variable condition_;
    std::atomic<uint64_t> notifications_{0};
    std::atomic<uint64_t> sleeps_{0};
};

}  // namespace platform
