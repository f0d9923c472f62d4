/*
 * Carries one I/O request from creation through a driver's hands to completion, owning its input
 * and output bytes on the way. Creation fills the input and leaves the output unzeroed; a running
 * mark, outputCleared_, records how far the output is fit to be read, and both retrieval and
 * completion push it forward. Flags, status and the current queue are guarded by state_, while
 * calls into queues and the completion callback are made with that lock released. Completion
 * succeeds once, and only while the request is in no queue; it ends by deleting the object.
 */
#include "platform/kernel/Request.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/KernelDebug.h"
#include "platform/kernel/Memory.h"

namespace kernel {

// A size of zero succeeds and leaves the storage empty, so a null buffer alone is no sign of
// failure. The malloc'd bytes are indeterminate until something fills them.
bool Request::allocate(size_t size, Storage* storage)
{
    if (size == 0) return true;
    storage->reset(static_cast<uint8_t*>(std::malloc(size)));
    return storage->get() != nullptr;
}

// Bytes below outputCleared_ are already zeroed, hold shared input or were written since, so they
// are never wiped again. With the mark at 8 and end 32, the 24 bytes from offset 8 are zeroed; a
// later call with end 16 does nothing.
void Request::clearOutputUpTo(size_t end)
{
    if (outputCleared_ >= end) return;
    std::memset(outputData() + outputCleared_, 0, end - outputCleared_);
    outputCleared_ = end;
}

NtStatus Request::create(RequestSetup setup, Request** request)
{
    auto* created = new Request();
    created->parameters_ = setup.parameters;
    // Without a fill callback the length comes from the bytes supplied, whatever the parameters
    // said. With one, the parameters' inputLength says how much it must produce.
    if (!setup.fillInput) created->parameters_.inputLength = setup.input.size();
    const size_t inputLength = created->parameters_.inputLength;
    const size_t outputLength = created->parameters_.outputLength;
    const RequestType type = setup.parameters.type;
    const bool isDeviceControl = type == RequestType::DeviceControl || type == RequestType::InternalDeviceControl;
    created->sharedBuffer_ =
        isDeviceControl && transferMethodOf(setup.parameters.ioControlCode) == TransferMethod::Buffered;
    // The shared buffer must hold the larger side. With 8 bytes in and 32 out, 32 are allocated
    // and the cleared mark starts at 8, so later zeroing begins after the input instead of
    // destroying it.
    const bool allocated = created->sharedBuffer_ ? allocate(std::max(inputLength, outputLength), &created->input_)
                                                  : allocate(inputLength, &created->input_) &&
                                                        allocate(outputLength, &created->output_);
    if (!allocated) {
        delete created;
        return kStatusInsufficientResources;
    }
    // A shared buffer's output starts with the input.
    created->outputCleared_ = created->sharedBuffer_ ? std::min(inputLength, outputLength) : 0;
    if (setup.fillInput) {
        // A callback that returns false ends creation with a cancelled status, and *request is
        // left untouched. It isn't called for zero-length input.
        if (inputLength && !setup.fillInput(created->input_.get(), inputLength)) {
            delete created;
            return kStatusCancelled;
        }
    } else if (inputLength) {
        std::memcpy(created->input_.get(), setup.input.data(), inputLength);
    }
    created->file_ = setup.file;
    created->onCompleted_ = std::move(setup.onCompleted);
    NtStatus status = created->attach(ObjectAttributes());
    if (!ntSuccess(status)) return status;
    if (created->file_) {
        created->file_->reference();
        created->file_->requestStarted();
    }
    *request = created;
    return kStatusSuccess;
}

Request::~Request()
{
    // Balances the reference taken in create, which keeps the file object alive as long as the
    // request.
    if (file_) file_->dereference();
}

uint8_t* Request::inputData()
{
    return input_.get();
}

uint8_t* Request::outputData()
{
    return sharedBuffer_ ? input_.get() : output_.get();
}

NtStatus Request::retrieveInputBuffer(size_t minimumLength, void** buffer, size_t* length)
{
    size_t available = parameters_.inputLength;
    // An empty input is refused even when minimumLength is 0, so success always comes with at
    // least one byte.
    if (available == 0 || available < minimumLength) return kStatusBufferTooSmall;
    *buffer = inputData();
    if (length) *length = available;
    return kStatusSuccess;
}

NtStatus Request::retrieveOutputBuffer(size_t minimumLength, void** buffer, size_t* length)
{
    size_t available = parameters_.outputLength;
    if (available == 0 || available < minimumLength) return kStatusBufferTooSmall;
    // Clears the whole output, not just minimumLength, because the caller is told the full length.
    // Repeating the call keeps what the driver wrote, as the mark has already reached the end.
    clearOutputUpTo(available);
    *buffer = outputData();
    if (length) *length = available;
    return kStatusSuccess;
}

NtStatus Request::retrieveOutputMemory(Memory** memory)
{
    if (parameters_.outputLength == 0) return kStatusBufferTooSmall;
    std::lock_guard<std::mutex> lock(state_);
    // The memory object is created once and then handed out again. It gets the address of
    // outputCleared_, so the view and the request share one mark; it must not be used after the
    // request has gone.
    if (!outputMemory_) {
        ObjectAttributes attributes;
        attributes.parent = this;
        NtStatus status =
            Memory::createLazyView(outputData(), parameters_.outputLength, &outputCleared_, attributes, &outputMemory_);
        if (!ntSuccess(status)) return status;
    }
    *memory = outputMemory_;
    return kStatusSuccess;
}

Device* Request::device() const
{
    std::lock_guard<std::mutex> lock(state_);
    return device_;
}

bool Request::isCanceled() const
{
    std::lock_guard<std::mutex> lock(state_);
    return cancelRequested_;
}

void Request::cancel()
{
    // Each pass reads the queue under state_, then asks that queue to give the request up. Another
    // thread can retrieve or move the request between the two steps, hence the loop.
    for (;;) {
        IoQueue* queue;
        {
            std::lock_guard<std::mutex> lock(state_);
            if (completed_) return;
            queue = queuedIn_;
            if (!queue) {
                // In a driver's hands: marked only; a queue it enters next cancels it.
                cancelRequested_ = true;
                return;
            }
            // While the request waits in it, the queue cannot have finished its own deletion.
            queue->reference();
        }
        bool taken = queue->removeIfQueued(this);
        // Only the caller that really took the request out cancels it. After that call only the
        // queue is touched here, and the extra reference keeps it valid until the dereference.
        if (taken) queue->cancelTakenOut(this);
        queue->dereference();
        if (taken) return;
        // Retrieved or moved meanwhile: look again.
    }
}

void Request::setInformation(uint64_t information)
{
    std::lock_guard<std::mutex> lock(state_);
    information_ = information;
}

void Request::complete(NtStatus status)
{
    uint64_t information;
    {
        std::lock_guard<std::mutex> lock(state_);
        if (completed_) {
            reportViolation("request completed twice");
            return;
        }
        if (queuedIn_) {
            reportViolation("request completed while it waits in a queue");
            return;
        }
        // Set under the lock before anything is reported, so a second or concurrent complete()
        // stops at the check above.
        completed_ = true;
        status_ = status;
        information = information_;
    }
    // What goes back reads as zero wherever the driver did not write it.
    if (!ntError(status)) clearOutputUpTo(static_cast<size_t>(std::min<uint64_t>(information, parameters_.outputLength)));
    // The callback runs before deletion and can still read the status and output. state_ must be
    // free here, since those getters lock it and a std::mutex cannot be locked twice by one
    // thread.
    if (onCompleted_) onCompleted_(this);
    // Must come before deleteObject(), because the request's own reference to the file is dropped
    // in the destructor.
    if (file_) file_->requestEnded();
    deleteObject();
}

void Request::completeWithInformation(NtStatus status, uint64_t information)
{
    setInformation(information);
    complete(status);
}

NtStatus Request::forwardToQueue(IoQueue* queue)
{
    // A request moves this way only between queues of its current device.
    if (!queue || queue->device() != device()) return kStatusInvalidDeviceRequest;
    return queue->accept(this);
}

NtStatus Request::forwardToParentDeviceQueue(IoQueue* parentQueue)
{
    Device* current = device();
    // Going up to the parent needs a physical device whose settings allow it, and a queue that
    // belongs to exactly that device's parent.
    if (!parentQueue || !current || !current->isPhysical() || !current->settings().forwardingToParentAllowed() ||
        parentQueue->device() != current->parentDevice()) {
        return kStatusInvalidDeviceRequest;
    }
    return parentQueue->accept(this);
}

bool Request::isCompleted() const
{
    std::lock_guard<std::mutex> lock(state_);
    return completed_;
}

NtStatus Request::completionStatus() const
{
    std::lock_guard<std::mutex> lock(state_);
    return status_;
}

uint64_t Request::information() const
{
    std::lock_guard<std::mutex> lock(state_);
    return information_;
}

std::pair<const uint8_t*, size_t> Request::returnedOutputBytes() const
{
    std::lock_guard<std::mutex> lock(state_);
    if (!completed_ || ntError(status_)) return {nullptr, 0};
    // The driver's count is capped at the buffer size: information 40 with a 16-byte output
    // returns 16 bytes. Before completion, or with an error status, nothing is returned.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(information_, parameters_.outputLength));
    return {length ? (sharedBuffer_ ? input_.get() : output_.get()) : nullptr, length};
}

std::vector<uint8_t> Request::returnedOutput() const
{
    // Copies the bytes, so the result outlives the request, unlike the pointer from
    // returnedOutputBytes(). A null pointer with length 0 gives an empty vector.
    const auto [bytes, length] = returnedOutputBytes();
    return std::vector<uint8_t>(bytes, bytes + length);
}

}  // namespace kernel
