#include "platform/kernel/WorkItem.h"

#include "platform/kernel/SpinLock.h"

namespace kernel {

NtStatus WorkItem::create(WorkItemCallback callback, const ObjectAttributes& attributes, WorkItem** item)
{
    if (!attributes.parent || !callback) return kStatusInvalidParameter;
    auto* created = new WorkItem(std::move(callback));
    return attachNew(created, attributes, item);
}

void WorkItem::enqueue()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ending_) return;
    if (state_ == State::Queued) return;
    if (state_ == State::Running) {
        runAgain_ = true;
        return;
    }
    state_ = State::Queued;
    // The worker thread keeps the item alive while it runs, also past a deletion from inside
    // the callback.
    reference();
    // Deliveries may wait without a time limit, so every run gets a thread of its own rather
    // than a slot in a pool that could fill up with waiters.
    std::thread(&WorkItem::workerThreadRoutine, this).detach();
}

void WorkItem::workerThreadRoutine()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
        state_ = State::Running;
        runAgain_ = false;
        callbackThread_ = std::this_thread::get_id();
        lock.unlock();
        callback_(this);
        lock.lock();
        callbackThread_ = std::thread::id();
        if (!runAgain_) break;
    }
    state_ = State::Idle;
    idle_.notify_all();
    lock.unlock();
    dereference();
}

void WorkItem::flush()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (callbackThread_ == std::this_thread::get_id()) return;
    if (state_ != State::Idle) SpinLock::checkMayBlock("waiting for a work item");
    idle_.wait(lock, [this] { return state_ == State::Idle; });
}

bool WorkItem::deletionWaitsForCaller() const
{
    // A deletion of the item or of an ancestor waits for the running callback, so the
    // callback's own deletion of the item must not wait for that one in turn.
    std::lock_guard<std::mutex> lock(mutex_);
    return callbackThread_ == std::this_thread::get_id();
}

void WorkItem::beforeDelete()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        runAgain_ = false;
    }
    flush();
}

}  // namespace kernel
