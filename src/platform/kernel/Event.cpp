/*
 * Implements a waitable flag with a mutex and a condition variable: set() raises it and the waits
 * sleep until it is up, a successful wait on a synchronization event lowering it again.
 */
#include "platform/kernel/Event.h"

#include "platform/kernel/SpinLock.h"

namespace kernel {

void Event::initialize(EventType type, bool signalled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    type_ = type;
    signalled_ = signalled;
}

void Event::set()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    if (type_ == EventType::Synchronization) {
        changed_.notify_one();
    } else {
        changed_.notify_all();
    }
}

void Event::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool Event::isSignalled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

void Event::checkMayWait(bool blocking) const
{
    if (blocking) SpinLock::checkMayBlock("wait with a time-out");
}

NtStatus Event::wait()
{
    checkMayWait(true);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return signalled_; });
    // Reset under the same lock as the test, so one waiter consumes the signal. Two set() calls
    // before a wait still release just one.
    if (type_ == EventType::Synchronization) signalled_ = false;
    return kStatusSuccess;
}

NtStatus Event::waitFor(std::chrono::milliseconds timeout)
{
    checkMayWait(timeout.count() != 0);
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate ignores spurious wake-ups; with a time-out of 0 it is a plain poll of the
    // flag.
    if (!changed_.wait_for(lock, timeout, [this] { return signalled_; })) return kStatusTimeout;
    if (type_ == EventType::Synchronization) signalled_ = false;
    return kStatusSuccess;
}

}  // namespace kernel
