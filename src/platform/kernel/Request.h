#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/kernel/NtStatus.h"
#include "platform/kernel/Object.h"

namespace kernel {

class Device;
class FileObject;
class IoQueue;
class Memory;
class Request;

enum class RequestType { Create, Read, Write, DeviceControl, InternalDeviceControl, Other };

struct RequestParameters {
    RequestType type = RequestType::Other;
    uint32_t ioControlCode = 0;  // device controls
    size_t inputLength = 0;
    size_t outputLength = 0;
    void* arguments[4] = {};  // internal device controls: the sender's arguments 1 to 4
};

// What the I/O manager (or an in-kernel sender) makes a request from.
struct RequestSetup {
    RequestParameters parameters;  // inputLength is taken from `input`
    std::vector<uint8_t> input;
    // The handle the request came through (null for in-kernel senders).
    FileObject* file = nullptr;
    // For the I/O manager: when set, the request's input is `parameters.inputLength` bytes that
    // this writes straight into the request's buffer (instead of `input`, which stays empty)
    // before the request goes anywhere; false fails the creation (kStatusCancelled).
    std::function<bool(void* buffer, size_t length)> fillInput;
    // Runs once, on the completing thread, when the request is completed. The request is still
    // readable (completionStatus, information, returnedOutput) during the call; afterwards only
    // while the sender holds a reference.
    std::function<void(Request*)> onCompleted;
};

// An I/O request on its way through a driver.
//
// Buffers follow the transfer method of the device control code: METHOD_BUFFERED gives one
// buffer of max(input, output) bytes, filled with the input, which both retrieval calls return
// (a driver must read its input before writing output); the direct methods give the input and
// the output memory separate storage. Only the first Information bytes of output go back, and
// only when the status is not an error; Information itself always goes back.
//
// A request is completed exactly once, from any thread; completing it again is a rule
// violation. Completion deletes it (drop any reference taken with reference()).
class Request : public Object {
public:
    // For the I/O manager. The request has no parent; it lives until completed (and released).
    static NtStatus create(RequestSetup setup, Request** request);

    // For the I/O manager: cancels the request. One waiting in a manual queue is taken out
    // and completed through the queue's cancel callback; one in a driver's hands is only
    // marked (isCanceled), and one that enters a queue later is cancelled there. The caller
    // must hold a reference or otherwise know the request is not freed.
    void cancel();

    const RequestParameters& parameters() const { return parameters_; }

    // The input buffer, when it holds at least `minimumLength` bytes (and at least one);
    // otherwise kStatusBufferTooSmall.
    NtStatus retrieveInputBuffer(size_t minimumLength, void** buffer, size_t* length);
    // The output buffer, under the same rule.
    NtStatus retrieveOutputBuffer(size_t minimumLength, void** buffer, size_t* length);
    // The output as a memory object (owned by the request). kStatusBufferTooSmall when there
    // is no output.
    NtStatus retrieveOutputMemory(Memory** memory);

    FileObject* fileObject() const { return file_; }
    // The device whose queue presented or holds the request.
    Device* device() const;
    bool isCanceled() const;

    void setInformation(uint64_t information);
    void complete(NtStatus status);
    void completeWithInformation(NtStatus status, uint64_t information);

    // Moves a request the driver holds into another queue of the same device. Refused:
    // kStatusInvalidDeviceState (the queue does not accept) or kStatusInvalidDeviceRequest (the
    // queue is another device's); the driver still owns the request then.
    NtStatus forwardToQueue(IoQueue* queue);
    // Moves a request of a physical device into a queue of its parent bus device, if the
    // device's init allowed it; the parent's driver owns it from then on.
    NtStatus forwardToParentDeviceQueue(IoQueue* parentQueue);

    // After completion: what the sender gets back.
    bool isCompleted() const;
    NtStatus completionStatus() const;
    uint64_t information() const;
    std::vector<uint8_t> returnedOutput() const;
    // The same bytes in place, without a copy: valid during onCompleted (and while a reference
    // is held). Empty when nothing goes back.
    std::pair<const uint8_t*, size_t> returnedOutputBytes() const;

private:
    friend class IoQueue;
    friend class Device;
    friend class FileObject;

    Request() = default;
    ~Request() override;
    uint8_t* inputData();
    uint8_t* outputData();

    // Storage is not cleared when it is allocated: the output is zeroed only where the driver
    // has not written it by the time anyone can see it (see outputCleared_), so a driver that
    // writes 64 bytes into a 4 MiB output buffer does not pay for clearing it, and the storage
    // comes from the allocator's heap, not from fresh pages of the operating system (each of
    // which costs a fault when touched and a flush of every processor's mappings when given
    // back).
    struct FreeStorage {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using Storage = std::unique_ptr<uint8_t, FreeStorage>;
    static bool allocate(size_t size, Storage* storage);
    // Zeroes the output from outputCleared_ up to `end`.
    void clearOutputUpTo(size_t end);

    RequestParameters parameters_;
    bool sharedBuffer_ = false;
    Storage input_;  // the shared buffer with METHOD_BUFFERED
    Storage output_;
    FileObject* file_ = nullptr;
    std::function<void(Request*)> onCompleted_;
    Memory* outputMemory_ = nullptr;
    // The first bytes of the output that are written or zeroed; the rest is zeroed when the
    // driver is given the output buffer itself, in front of what it copies into the output
    // memory, and up to Information at completion. Changed only by the request's owner.
    size_t outputCleared_ = 0;

    // Guarded by state_; writes of queuedIn_ also hold that queue's lock (taken first).
    mutable std::mutex state_;
    Device* device_ = nullptr;
    IoQueue* queuedIn_ = nullptr;
    bool cancelRequested_ = false;
    bool completed_ = false;
    NtStatus status_ = kStatusPending;
    uint64_t information_ = 0;
};

}  // namespace kernel
