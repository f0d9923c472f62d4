/*
 * Backs each lock with a mutex and the holder's thread id, and counts the locks each thread holds,
 * so that misuse by a thread is reported rather than left to the mutex. One thread must both
 * acquire and release a lock, as the id and the count belong to it.
 */
#include "platform/kernel/SpinLock.h"

#include <string>

#include "platform/kernel/KernelDebug.h"

namespace kernel {

namespace {
thread_local int tlsSpinLocksHeld = 0;
}

NtStatus SpinLock::create(const ObjectAttributes& attributes, SpinLock** lock)
{
    auto* created = new SpinLock();
    return attachNew(created, attributes, lock);
}

void SpinLock::acquire()
{
    // Relaxed order is enough: a thread stores only its own id, so a match cannot be stale.
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        reportViolation("spin lock acquired again by the thread that holds it");
        return;
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++tlsSpinLocksHeld;
}

void SpinLock::release()
{
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        reportViolation("spin lock released by a thread that does not hold it");
        return;
    }
    // Cleared before the unlock, or it could wipe the id the next holder stores.
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    --tlsSpinLocksHeld;
    mutex_.unlock();
}

int SpinLock::heldByThisThread()
{
    return tlsSpinLocksHeld;
}

void SpinLock::checkMayBlock(const char* operation)
{
    if (kDebugChecks && tlsSpinLocksHeld > 0) {
        reportViolation(std::string(operation) + " while a spin lock is held");
    }
}

}  // namespace kernel
