/*
 * Carries I/O controls to the kernel host as frames on a socket and brings each completion back to
 * the operation that waits for it. ioControl enters the operation in pending_ under a fresh id and
 * then sends; a thread that waits or polls reads the completion frames, finds the operation by id,
 * takes it out of pending_ and fills in its State. Whoever removes an entry from pending_ has to
 * finish that operation. Where both locks are needed, a State's mutex is taken before the handle's
 * mutex_, so code holding mutex_ must release it before it touches a State.
 */
#include "platform/win32/DeviceIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/kernel/NtStatus.h"
#include "platform/win32/DeviceIoFaults.h"
#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/KernelHostProtocol.h"
#include "platform/win32/WinError.h"
#include "platform/win32/WorkCondition.h"

namespace platform {

using namespace kernelhost;

// Several statuses share one error, for example kStatusAccessDenied and kStatusDeletePending, so
// the mapping cannot be reversed. OverlappedIo::status gives the unmapped status.
uint32_t winErrorFromNtStatus(uint32_t status)
{
    switch (status) {
        case kernel::kStatusSuccess: return kErrorSuccess;
        case kernel::kStatusPending: return kErrorIoPending;
        case kernel::kStatusTimeout: return kErrorTimeout;
        case kernel::kStatusBufferOverflow: return kErrorMoreData;
        case kernel::kStatusUnsuccessful: return kErrorGenFailure;
        case kernel::kStatusNotImplemented: return kErrorInvalidFunction;
        case kernel::kStatusInvalidParameter: return kErrorInvalidParameter;
        case kernel::kStatusNoSuchDevice: return kErrorFileNotFound;
        case kernel::kStatusInvalidDeviceRequest: return kErrorInvalidFunction;
        case kernel::kStatusAccessDenied: return kErrorAccessDenied;
        case kernel::kStatusBufferTooSmall: return kErrorInsufficientBuffer;
        case kernel::kStatusObjectNameInvalid: return kErrorInvalidParameter;
        case kernel::kStatusObjectNameNotFound: return kErrorFileNotFound;
        case kernel::kStatusObjectNameCollision: return kErrorAlreadyExists;
        case kernel::kStatusDeletePending: return kErrorAccessDenied;
        case kernel::kStatusInsufficientResources: return kErrorNoSystemResources;
        case kernel::kStatusNotSupported: return kErrorNotSupported;
        case kernel::kStatusDeviceDoesNotExist: return kErrorDevNotExist;
        case kernel::kStatusInternalError: return kErrorInternalError;
        case kernel::kStatusCancelled: return kErrorOperationAborted;
        case kernel::kStatusFileClosed: return kErrorInvalidHandle;
        case kernel::kStatusInvalidDeviceState: return kErrorBadCommand;
        default: return kErrorMrMidNotFound;  // a status without a Windows twin
    }
}

// Shared between the OverlappedIo and the handle's pending_ map, so a completion that arrives
// after the OverlappedIo is destroyed still has a place to go.
struct OverlappedIo::State {
    std::mutex mutex;
    std::condition_variable done;
    bool pending = false;
    bool abandoned = false;  // the OverlappedIo is gone: drop the output
    // A leaving leader asks this waiter to read the connection. Set under `mutex`; atomic, as
    // is `settled` (the opposite of `pending`), for a waiter that spins before it sleeps.
    std::atomic<bool> takeOver{false};
    std::atomic<bool> settled{true};
    uint64_t id = 0;
    // Set only while the operation is pending on a handle. It is null for an injected completion,
    // which no handle will deliver.
    DeviceHandle* handle = nullptr;
    void* output = nullptr;
    size_t outputLength = 0;
    uint32_t status = kernel::kStatusSuccess;
    uint32_t error = kErrorSuccess;
    uint64_t information = 0;

    // Under `mutex`.
    void completeLocked(uint32_t completionStatus, uint64_t bytes)
    {
        status = completionStatus;
        error = winErrorFromNtStatus(completionStatus);
        information = bytes;
        pending = false;
        // From here on a caller asking for the result no longer reaches for the handle, which may
        // be destroyed once its operations are complete.
        handle = nullptr;
        settled = true;
        done.notify_all();
    }
    void complete(uint32_t completionStatus, uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        completeLocked(completionStatus, bytes);
    }
};

using Clock = std::chrono::steady_clock;

OverlappedIo::OverlappedIo() : state_(std::make_shared<State>()) {}

OverlappedIo::~OverlappedIo()
{
    // readOneCompletion holds this mutex while it writes into the caller's buffer. Taking it here
    // means that such a write has ended, and that later ones see `abandoned` and drop the output.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->abandoned = true;
}

std::unique_ptr<OverlappedIo> OverlappedIo::create(uint32_t* error)
{
    uint32_t injected;
    if (takeDeviceIoFault(DeviceIoFaultPoint::CreateOperation, &injected)) {
        *error = injected;
        return nullptr;
    }
    *error = kErrorSuccess;
    return std::unique_ptr<OverlappedIo>(new OverlappedIo());
}

uint32_t OverlappedIo::result(size_t* bytes, bool wait, std::chrono::milliseconds timeout)
{
    // A timeout of a year or more counts as no deadline. Adding the default, milliseconds::max(),
    // to the current time would overflow.
    const Clock::time_point deadline =
        timeout >= std::chrono::hours(24 * 365) ? Clock::time_point::max() : Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->pending && state_->handle) {
        DeviceHandle* handle = state_->handle;  // stays open while we are counted in
        {
            // The handle cannot go away between reading the pointer and counting in: its
            // destructor has to complete this operation, which needs the state's mutex held here,
            // and then waits for inside_ to reach 0.
            std::lock_guard<std::mutex> handleLock(handle->mutex_);
            ++handle->inside_;
        }
        // Must be released first, since awaitCompletion may itself read this operation's
        // completion and lock the same mutex to store it.
        lock.unlock();
        handle->awaitCompletion(state_, wait, deadline);
        handle->leave();
        lock.lock();
    }
    // Taken off the handle by another thread that is writing its completion just now.
    if (wait) state_->done.wait_until(lock, deadline, [this] { return !state_->pending; });
    // Reached on a timeout or a poll. The operation stays pending, its buffers stay in use, and
    // the result can be asked for again.
    if (state_->pending) {
        if (bytes) *bytes = 0;
        return kErrorIoIncomplete;
    }
    if (bytes) *bytes = static_cast<size_t>(state_->information);
    return state_->error;
}

void OverlappedIo::takeArrived() const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->pending || !state_->handle) return;
    DeviceHandle* handle = state_->handle;
    {
        std::lock_guard<std::mutex> handleLock(handle->mutex_);
        ++handle->inside_;
    }
    lock.unlock();
    handle->awaitCompletion(state_, false, Clock::now());
    handle->leave();
}

bool OverlappedIo::isComplete() const
{
    // No background thread reads the connection, so a caller that only polls would never see its
    // completion without this step.
    takeArrived();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->pending;
}

uint32_t OverlappedIo::status() const
{
    takeArrived();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pending ? kernel::kStatusPending : state_->status;
}

std::unique_ptr<DeviceHandle> DeviceHandle::open(const std::string& path, uint32_t* error)
{
    uint32_t injected;
    if (takeDeviceIoFault(DeviceIoFaultPoint::Open, &injected)) {
        *error = injected;
        return nullptr;
    }
    int fd = connectKernelHost(error);
    if (fd < 0) return nullptr;
    std::string frame;
    if (!writeFrame(fd, FrameWriter(FrameKind::Open).text(path).finish()) || !readFrame(fd, &frame)) {
        ::close(fd);
        *error = kErrorGenFailure;
        return nullptr;
    }
    FrameReader reader(frame);
    // Starts as a failure, so that a reply of another kind is reported as kErrorGenFailure.
    uint32_t status = kernel::kStatusUnsuccessful;
    if (reader.kind() != FrameKind::OpenResult || !reader.u32(&status) || status != kernel::kStatusSuccess) {
        ::close(fd);
        *error = winErrorFromNtStatus(status);
        return nullptr;
    }
    *error = kErrorSuccess;
    return std::unique_ptr<DeviceHandle>(new DeviceHandle(fd));
}

DeviceHandle::DeviceHandle(int fd) : fd_(fd), input_(fd) {}

DeviceHandle::~DeviceHandle()
{
    // The host runs the driver's cleanup when it sees the handle's end and ends its side once
    // that is done. The close returns only then, as a handle's last close does in a kernel: the
    // next opener finds the driver done with this handle (a login it held, an exclusive use).
    // A host that does not end its side in time is not waited for longer.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    ::shutdown(fd_, SHUT_WR);
    // Sets broken_, so new I/O controls are refused, and wakes the threads that sleep on their
    // operations. A thread reading the connection is not woken by this.
    abandonAll(kernel::kStatusCancelled);
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread reading the connection leaves at the host's end.
    bool hostEnded = allLeft_.wait_until(lock, deadline, [this] { return inside_ == 0; });
    lock.unlock();
    if (hostEnded) hostEnded = drainUntilHostEnd(deadline);
    if (!hostEnded) ::shutdown(fd_, SHUT_RDWR);  // a thread still reading sees the end now
    lock.lock();
    // This wait needs no deadline: the connection has ended in both directions, by the host or by
    // the shutdown above, so a reader runs into its end and leaves.
    allLeft_.wait(lock, [this] { return inside_ == 0; });
    lock.unlock();
    ::close(fd_);
}

bool DeviceHandle::drainUntilHostEnd(Clock::time_point deadline)
{
    // Runs only after inside_ has reached 0, so no other thread is reading and the socket can be
    // read directly, past input_.
    char discard[4096];
    for (;;) {
        // Rounded up, so that a remaining 0.3 ms polls for 1 ms and is not taken for an expired
        // deadline. Timeouts and interrupted polls come back here to be measured again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd readable{fd_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd_, discard, sizeof discard, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset: the host is gone
    }
}

void DeviceHandle::leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Notified under the lock: the destructor cannot return from its wait, and so cannot destroy
    // allLeft_, before this thread lets go of mutex_. The caller must not use the handle after
    // leave.
    if (--inside_ == 0) allLeft_.notify_all();
}

void DeviceHandle::abandonAll(uint32_t status)
{
    std::map<uint64_t, StatePtr> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        // The swap makes this thread the only one to finish these operations. They are completed
        // after mutex_ is released, because complete locks each state's own mutex.
        left.swap(pending_);
    }
    for (auto& [_, state] : left) state->complete(status, 0);
}

void DeviceHandle::awaitCompletion(const StatePtr& state, bool wait, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Being in pending_ means that no thread has taken the completion yet. state->id may be read
    // without the state's mutex because ioControl writes it while also holding mutex_.
    auto stillHere = [&] {
        auto it = pending_.find(state->id);
        return it != pending_.end() && it->second == state;
    };
    // Only waiting threads are listed, so the reading is not handed to one that merely polls and
    // is about to leave.
    if (wait) waiting_.push_back(state);
    while (stillHere()) {
        if (!leading_) {
            leading_ = true;
            lock.unlock();
            readCompletions(state, wait, deadline);
            lock.lock();
            leading_ = false;
            // One turn as leader is enough: readCompletions returns when this operation is done,
            // the deadline has passed, a poll found nothing more, or the connection has failed.
            break;
        }
        // Another thread is reading already and will deliver what has arrived, so a poll has
        // nothing to add.
        if (!wait) break;
        lock.unlock();
        // A completion that comes at once (a thread that keeps getting them so) is taken
        // without sleeping.
        const auto waitStarted = Clock::now();
        spinUntil([&] { return state->settled || state->takeOver; });
        bool woken;
        {
            std::unique_lock<std::mutex> stateLock(state->mutex);
            woken = state->done.wait_until(stateLock, deadline, [&] { return !state->pending || state->takeOver; });
            // The request is used up here. The loop then takes the lead if the operation is still
            // pending and nobody else reads.
            state->takeOver = false;
        }
        noteWait(Clock::now() - waitStarted);
        lock.lock();
        // The deadline has passed. A request to take over that arrives just now is not lost, since
        // this thread names a successor below on its way out.
        if (!woken) break;
    }
    // Two threads waiting for the same operation have an entry each, and each removes just one.
    if (wait) waiting_.erase(std::find(waiting_.begin(), waiting_.end(), state));
    // Nobody reads now: the longest waiting thread takes over.
    StatePtr next = !leading_ && !waiting_.empty() ? waiting_.front() : nullptr;
    lock.unlock();
    if (next) {
        std::lock_guard<std::mutex> nextLock(next->mutex);
        // Set under the mutex so that it cannot fall between the waiter's check and its sleep. If
        // that waiter has its completion by now, it passes the reading on when it leaves.
        next->takeOver = true;
        next->done.notify_all();
    }
}

void DeviceHandle::readCompletions(const StatePtr& state, bool wait, Clock::time_point deadline)
{
    for (;;) {
        // 0 polls once, -1 waits without limit, and a positive value is the time left.
        int timeoutMs = 0;
        if (wait && deadline == Clock::time_point::max()) {
            timeoutMs = -1;
        } else if (wait) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return;
            // Rounding up keeps the last fraction of a millisecond from becoming 0 and spinning.
            // Time beyond the range of int is waited for in several rounds.
            timeoutMs = static_cast<int>(std::min<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count(), std::numeric_limits<int>::max()));
        }
        if (!input_.waitReadable(timeoutMs)) {
            if (timeoutMs < 0) break;  // the wait itself failed
            if (!wait) return;
            continue;  // the deadline is looked at again
        }
        bool mine = false;
        if (!readOneCompletion(state, &mine)) break;
        if (mine) return;
    }
    // The connection is of no more use: whatever is pending, including this thread's own
    // operation, completes as cancelled, and later ioControl calls get kErrorInvalidHandle.
    abandonAll(kernel::kStatusCancelled);
}

bool DeviceHandle::readOneCompletion(const StatePtr& mine, bool* wasMine)
{
    uint32_t length = 0;
    CompletedHead completed;
    if (!input_.readFrameHead(kCompletedHeadBytes, &length, &completedHead_) ||
        !decodeCompletedHead(completedHead_, length, &completed))
        return false;
    const uint32_t outputBytes = completed.outputLength;
    StatePtr target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(completed.id);
        if (it != pending_.end()) {
            target = it->second;
            // From here this thread alone must complete the operation. It is still marked pending
            // until its output is in, which is why result waits on `done` once more after
            // awaitCompletion.
            pending_.erase(it);
        }
    }
    // An operation may have left pending_ already, for instance through abandonAll. Its output
    // must still be read off, or the next read would start in the middle of this frame.
    if (!target) return input_.readExact(nullptr, outputBytes);
    *wasMine = target == mine;
    // The output goes straight from the connection into the caller's buffer.
    std::lock_guard<std::mutex> lock(target->mutex);
    // With 64 bytes of output and a caller's buffer of 16, 16 bytes are stored and 48 dropped. The
    // byte count reported is the host's, not the number stored.
    const size_t taken = target->output && !target->abandoned ? std::min<size_t>(outputBytes, target->outputLength) : 0;
    if (!input_.readExact(target->output, taken) || !input_.readExact(nullptr, outputBytes - taken)) {
        // abandonAll would no longer find this operation in pending_, so it has to be completed
        // here or its waiter would sleep on.
        target->completeLocked(kernel::kStatusCancelled, 0);
        return false;
    }
    target->completeLocked(completed.status, completed.information);
    return true;
}

uint32_t DeviceHandle::ioControl(uint32_t code, const void* input, size_t inputLength, void* output,
                                 size_t outputLength, OverlappedIo* operation)
{
    if (!operation || (inputLength && !input) || (outputLength && !output)) return kErrorInvalidParameter;
    if (inputLength > kMaxFrameBytes / 2 || outputLength > kMaxFrameBytes / 2) return kErrorInvalidParameter;
    uint32_t injected;
    // An injected failure of the call returns before the operation is touched, so it can be used
    // again at once.
    if (takeDeviceIoFault(DeviceIoFaultPoint::IoControlCall, &injected, nullptr, code)) return injected;
    const StatePtr& state = operation->state_;
    uint64_t information = 0;
    bool failCompletion = takeDeviceIoFault(DeviceIoFaultPoint::IoControlCompletion, &injected, &information, code);
    uint64_t id;
    {
        // Both locks are held from the check to the registration, so two threads cannot start the
        // same operation at once.
        std::lock_guard<std::mutex> stateLock(state->mutex);
        if (state->pending) return kErrorInvalidParameter;
        std::lock_guard<std::mutex> lock(mutex_);
        // abandonAll sets broken_ and empties pending_ under this same lock. An operation is
        // therefore either refused here or completed there, and none is left behind.
        if (broken_) return kErrorInvalidHandle;
        id = nextId_++;
        state->pending = true;
        state->settled = false;
        state->takeOver = false;
        state->id = id;
        state->handle = failCompletion ? nullptr : this;
        state->output = output;
        state->outputLength = outputLength;
        state->status = kernel::kStatusPending;
        // Registered before the request is sent, because another thread may read the completion
        // before the write below has even returned.
        if (!failCompletion) pending_[id] = state;
    }
    // The caller sees an accepted request whose completion is already there: nothing is sent and
    // the output is not written. The injected error replaces the mapped one, while status()
    // reports kStatusUnsuccessful.
    if (failCompletion) {
        std::lock_guard<std::mutex> stateLock(state->mutex);
        state->completeLocked(kernel::kStatusUnsuccessful, information);
        state->error = injected;
        return kErrorIoPending;
    }
    const std::string head = FrameWriter(FrameKind::IoControl)
                                 .u64(id)
                                 .u32(code)
                                 .u32(static_cast<uint32_t>(outputLength))
                                 .blobLength(inputLength)
                                 .finish(inputLength);
    bool sent;
    {
        // Keeps the frames of concurrent senders whole. It is separate from mutex_, so a send that
        // blocks does not stop other threads from taking completions.
        std::lock_guard<std::mutex> lock(writeMutex_);
        sent = writeFrame(fd_, head, input, inputLength);
    }
    if (!sent) {
        bool mine;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // If the entry has gone, another thread took it and completes the operation. Otherwise
            // it is withdrawn here, so that it can be reused without waiting for a completion.
            mine = pending_.erase(id) > 0;
        }
        if (mine) {
            std::lock_guard<std::mutex> stateLock(state->mutex);
            state->pending = false;
            state->settled = true;
            state->handle = nullptr;
        }
        return kErrorInvalidHandle;
    }
    return kErrorIoPending;
}

bool DeviceHandle::cancel(OverlappedIo* operation, uint32_t* error)
{
    std::vector<uint64_t> ids;
    {
        // The ids are only collected here; the operations stay in pending_ until their completions
        // arrive. One may complete before its Cancel frame goes out, but ids count upwards and are
        // not reused, so a late cancel cannot hit a newer operation.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, state] : pending_) {
            if (!operation || state == operation->state_) ids.push_back(id);
        }
    }
    if (ids.empty()) {
        if (error) *error = kErrorNotFound;
        return false;
    }
    std::lock_guard<std::mutex> lock(writeMutex_);
    for (uint64_t id : ids) writeFrame(fd_, FrameWriter(FrameKind::Cancel).u64(id).finish());
    if (error) *error = kErrorSuccess;
    return true;
}

}  // namespace platform
