#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/KernelHostProtocol.h"

// Device I/O from user mode: a handle on a device interface, overlapped I/O controls with
// their completions, cancellation. A handle is a connection to the machine's kernelhost;
// closing it (or the process ending) reaches the driver as the handle's cleanup.
namespace platform {

// The Windows error that a kernel completion status becomes for the caller (0 for success;
// kErrorIoPending for a pending status; kErrorInsufficientBuffer for a too-small buffer,
// kErrorNoSystemResources for exhausted resources, ...).
uint32_t winErrorFromNtStatus(uint32_t status);

class DeviceHandle;

// One overlapped operation: where its completion arrives. One operation carries one I/O
// control at a time; it may be reused once that one has completed. Thread-safe.
class OverlappedIo {
public:
    // Null with *error set when it cannot be created (an injected fault).
    static std::unique_ptr<OverlappedIo> create(uint32_t* error);
    ~OverlappedIo();
    OverlappedIo(const OverlappedIo&) = delete;
    OverlappedIo& operator=(const OverlappedIo&) = delete;

    // The result of the operation: 0 when it completed with success, the Windows error of its
    // status otherwise. *bytes is the completion's byte count (Information), also when the
    // status is an error, so a too-small buffer tells the size it needed. With `wait`, blocks
    // until completion (or the timeout: kErrorIoIncomplete); without, kErrorIoIncomplete while
    // it is still pending.
    uint32_t result(size_t* bytes, bool wait,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
    bool isComplete() const;
    // The kernel status of the last completion (kStatusPending while pending).
    uint32_t status() const;

private:
    friend class DeviceHandle;
    struct State;
    // Takes the completions already there when nobody reads them (a poll without waiting).
    void takeArrived() const;
    OverlappedIo();
    std::shared_ptr<State> state_;
};

// Completions are not read by a thread of the handle's own: a thread waiting for one of its
// operations reads them off the connection itself, as a completed request wakes its waiter
// directly in a kernel. When several wait on one handle, one of them (the leader) reads and
// hands the others theirs; when it has its own, it passes the reading on to one still
// waiting. Asking for a result without waiting takes whatever completions are there already.
class DeviceHandle {
public:
    // Opens a device by its path: a device interface path ("\\?\ROOT#USB#0000#{guid}") or a
    // device link ("\\.\HCD0"). Null with *error set: kErrorFileNotFound when no enabled device
    // has that path, the driver's refusal mapped otherwise.
    static std::unique_ptr<DeviceHandle> open(const std::string& path, uint32_t* error);
    // Closes the handle: the driver's cleanup runs; operations still pending complete as
    // aborted (kErrorOperationAborted).
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // Sends an I/O control. Returns kErrorIoPending: the request went to the driver and its
    // completion will arrive in `operation` (output copied to `output`, which, like `input`,
    // must stay valid until then). Any other result is a failure of the call itself and
    // nothing was sent (kErrorInvalidParameter: no operation, or one still pending;
    // kErrorInvalidHandle: the host is gone).
    uint32_t ioControl(uint32_t code, const void* input, size_t inputLength, void* output, size_t outputLength,
                       OverlappedIo* operation);

    // Cancels the pending I/O control of `operation` (every pending one of this handle when
    // null); the completion follows, usually as kErrorOperationAborted. False with
    // kErrorNotFound when nothing of that was pending.
    bool cancel(OverlappedIo* operation, uint32_t* error);

private:
    friend class OverlappedIo;
    using StatePtr = std::shared_ptr<OverlappedIo::State>;
    explicit DeviceHandle(int fd);
    // Until `state` has completed (or `deadline`; without `wait`, only what is there already).
    // The caller has counted itself in (inside_).
    void awaitCompletion(const StatePtr& state, bool wait, std::chrono::steady_clock::time_point deadline);
    // As the leader: reads completions until `state`'s own, the deadline, or (without `wait`)
    // an empty connection.
    void readCompletions(const StatePtr& state, bool wait, std::chrono::steady_clock::time_point deadline);
    // Reads one completion frame and completes its operation. False when the connection ended
    // or carried a malformed frame.
    bool readOneCompletion(const StatePtr& mine, bool* wasMine);
    void abandonAll(uint32_t status);
    // Reads and drops what still arrives until the host ends the connection; false when it
    // did not by the deadline.
    bool drainUntilHostEnd(std::chrono::steady_clock::time_point deadline);
    void leave();

    int fd_;
    kernelhost::FrameInput input_;  // the leader's
    std::string completedHead_;     // the leader's: the head of the completion it reads
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable allLeft_;
    std::map<uint64_t, StatePtr> pending_;
    std::vector<StatePtr> waiting_;  // threads waiting for their completion, oldest first
    uint64_t nextId_ = 1;
    bool broken_ = false;
    bool leading_ = false;  // a thread reads the connection
    int inside_ = 0;        // threads in awaitCompletion
};

}  // namespace platform
