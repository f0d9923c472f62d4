#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/kernel/Object.h"

namespace kernel {

// A framework spin lock. While a thread holds one it runs at the raised level: it must not
// wait (an event wait with a time-out other than 0 is reported as a rule violation), and it
// must not take the same lock again. Hold it briefly.
class SpinLock : public Object {
public:
    static NtStatus create(const ObjectAttributes& attributes, SpinLock** lock);

    void acquire();
    void release();

    // How many spin locks the calling thread holds now.
    static int heldByThisThread();

    // Reports a rule violation (debug builds) when the calling thread holds a spin lock:
    // called by every framework operation that may block.
    static void checkMayBlock(const char* operation);

private:
    SpinLock() = default;

    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

// Holds a spin lock for a scope.
class SpinLockGuard {
public:
    explicit SpinLockGuard(SpinLock* lock) : lock_(lock) { lock_->acquire(); }
    ~SpinLockGuard() { lock_->release(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock* lock_;
};

}  // namespace kernel
