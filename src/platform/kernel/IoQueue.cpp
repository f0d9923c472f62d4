/*
 * Delivers requests to a driver callback at once, or parks them until the driver takes them or
 * they are cancelled. Parked requests are in waiting_, and their queuedIn_ names the queue; both
 * change together under the queue's lock and then the request's lock, in that order. Cancelling,
 * purging and closing a file take requests out under those locks and run the callbacks after
 * letting go. The device's enterCallback and leaveCallback bracket that work, so the count covers
 * the gap between taking a request out and finishing its callback.
 */
#include "platform/kernel/IoQueue.h"

#include <algorithm>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/KernelDebug.h"
#include "platform/kernel/Request.h"

namespace kernel {

NtStatus IoQueue::create(Device* device, IoQueueConfig config, const ObjectAttributes& attributes, IoQueue** queue)
{
    if (!device) return kStatusInvalidParameter;
    if (config.isDefault && device->defaultQueue()) return kStatusInvalidDeviceState;
    // Read before config is moved into the new queue.
    bool isDefault = config.isDefault;
    auto* created = new IoQueue(device, std::move(config));
    ObjectAttributes linked = attributes;
    if (!linked.parent) linked.parent = device;
    NtStatus status = created->attach(linked);
    if (!ntSuccess(status)) return status;
    // Comes after a successful attach, so the device does not learn of a queue that failed to
    // attach.
    device->addQueue(created, isDefault);
    *queue = created;
    return kStatusSuccess;
}

// The caller holds the queue's lock and has already erased the request from waiting_; this takes
// the request's own lock to clear the back pointer.
void IoQueue::detachLocked(Request* request)
{
    std::lock_guard<std::mutex> lock(request->state_);
    request->queuedIn_ = nullptr;
}

NtStatus IoQueue::accept(Request* request)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!accepting_) return kStatusInvalidDeviceState;
    // Counted before the queue's lock is let go: the device's removal, which stops this queue
    // under that lock, then waits for what follows.
    device_->enterCallback();
    bool cancelNow;
    {
        // Held across both the test of the cancel flag and the parking, so no holder of this lock
        // can set the flag in between and leave a cancelled request waiting.
        std::lock_guard<std::mutex> requestLock(request->state_);
        if (request->completed_ || request->queuedIn_) {
            reportViolation("a completed or queued request was handed to a queue");
            lock.unlock();
            device_->leaveCallback();
            return kStatusInvalidDeviceRequest;
        }
        request->device_ = device_;
        cancelNow = request->cancelRequested_;
        if (!cancelNow && config_.dispatch == QueueDispatch::Manual) {
            request->queuedIn_ = this;
            waiting_.push_back(request);
        }
    }
    // Callbacks run with neither lock held. They may come back into this queue, for instance to
    // retrieve another request, and std::mutex cannot be locked twice by one thread.
    lock.unlock();
    // An already cancelled request skips waiting_, yet the result is still success: the cancel
    // path now owns its completion, and the caller must not complete it too.
    if (cancelNow) {
        runCancelCallback(request);
    } else if (config_.dispatch == QueueDispatch::Parallel) {
        if (config_.onRequest) {
            config_.onRequest(this, request);
        } else {
            request->complete(kStatusInvalidDeviceRequest);
        }
    }
    device_->leaveCallback();
    return kStatusSuccess;
}

NtStatus IoQueue::retrieveNextRequest(Request** request)
{
    return retrieveRequestIf([](Request*) { return true; }, request);
}

NtStatus IoQueue::retrieveRequestIf(const std::function<bool(Request*)>& match, Request** request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (match(*it)) {
            // Copied out first, because erase invalidates the iterator.
            Request* found = *it;
            waiting_.erase(it);
            detachLocked(found);
            *request = found;
            return kStatusSuccess;
        }
    }
    return kStatusNoMoreEntries;
}

void IoQueue::forEachRequest(const std::function<void(Request*)>& visit) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Request* r : waiting_) visit(r);
}

bool IoQueue::removeIfQueued(Request* request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> requestLock(request->state_);
    // This test under both locks decides the race with retrieval: whoever clears queuedIn_ first
    // owns the request, and the loser gets false here.
    if (request->queuedIn_ != this) return false;
    request->queuedIn_ = nullptr;
    request->cancelRequested_ = true;
    // Relies on queuedIn_ naming this queue only while the request is in waiting_; otherwise find
    // would return end(), which erase must not be given.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), request));
    device_->enterCallback();  // left by cancelTakenOut
    return true;
}

void IoQueue::runCancelCallback(Request* request)
{
    if (config_.onCanceledOnQueue) {
        config_.onCanceledOnQueue(this, request);
    } else {
        request->complete(kStatusCancelled);
    }
}

void IoQueue::cancelTakenOut(Request* request)
{
    runCancelCallback(request);
    device_->leaveCallback();
}

void IoQueue::purgeNoWait()
{
    std::deque<Request*> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        taken.swap(waiting_);
        for (Request* r : taken) {
            std::lock_guard<std::mutex> requestLock(r->state_);
            r->queuedIn_ = nullptr;
            r->cancelRequested_ = true;
            // Counted once per request while the lock is held; cancelTakenOut below gives back one
            // count for each.
            device_->enterCallback();
        }
    }
    for (Request* r : taken) cancelTakenOut(r);
}

void IoQueue::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!removed_) accepting_ = true;
}

void IoQueue::stopAccepting()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the purge, so a start() that slips in between the two steps cannot reopen the
        // queue once the purge has closed it.
        removed_ = true;
    }
    purgeNoWait();
}

bool IoQueue::isAccepting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepting_;
}

size_t IoQueue::waitingCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

size_t IoQueue::cancelRequestsOf(FileObject* file)
{
    std::vector<Request*> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if ((*it)->fileObject() == file) {
                std::lock_guard<std::mutex> requestLock((*it)->state_);
                (*it)->queuedIn_ = nullptr;
                (*it)->cancelRequested_ = true;
                device_->enterCallback();
                taken.push_back(*it);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The callbacks wait until the scan is over, since one of them could change waiting_ under the
    // iterator.
    for (Request* r : taken) cancelTakenOut(r);
    return taken.size();
}

void IoQueue::beforeDelete()
{
    // What still waits is cancelled while the device still lists this queue, and the queue is
    // taken off the list afterwards.
    stopAccepting();
    device_->removeQueue(this);
}

}  // namespace kernel
