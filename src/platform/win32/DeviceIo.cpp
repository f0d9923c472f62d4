#include "platform/win32/DeviceIo.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/kernel/NtStatus.h"
#include "platform/win32/DeviceIoFaults.h"
#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/KernelHostProtocol.h"
#include "platform/win32/WinError.h"

namespace platform {

using namespace kernelhost;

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

struct OverlappedIo::State {
    std::mutex mutex;
    std::condition_variable done;
    bool pending = false;
    bool abandoned = false;  // the OverlappedIo is gone: drop the output
    uint64_t id = 0;
    DeviceHandle* handle = nullptr;
    void* output = nullptr;
    size_t outputLength = 0;
    uint32_t status = kernel::kStatusSuccess;
    uint32_t error = kErrorSuccess;
    uint64_t information = 0;

    void complete(uint32_t completionStatus, uint32_t completionError, uint64_t bytes, const std::string* data)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (data && output && !abandoned) {
            std::memcpy(output, data->data(), std::min(data->size(), outputLength));
        }
        status = completionStatus;
        error = completionError;
        information = bytes;
        pending = false;
        handle = nullptr;
        done.notify_all();
    }
};

OverlappedIo::OverlappedIo() : state_(std::make_shared<State>()) {}

OverlappedIo::~OverlappedIo()
{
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
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (wait) {
        if (timeout == std::chrono::milliseconds::max()) {
            state_->done.wait(lock, [this] { return !state_->pending; });
        } else {
            state_->done.wait_for(lock, timeout, [this] { return !state_->pending; });
        }
    }
    if (state_->pending) {
        if (bytes) *bytes = 0;
        return kErrorIoIncomplete;
    }
    if (bytes) *bytes = static_cast<size_t>(state_->information);
    return state_->error;
}

bool OverlappedIo::isComplete() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->pending;
}

uint32_t OverlappedIo::status() const
{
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
    uint32_t status = kernel::kStatusUnsuccessful;
    if (reader.kind() != FrameKind::OpenResult || !reader.u32(&status) || status != kernel::kStatusSuccess) {
        ::close(fd);
        *error = winErrorFromNtStatus(status);
        return nullptr;
    }
    *error = kErrorSuccess;
    return std::unique_ptr<DeviceHandle>(new DeviceHandle(fd));
}

DeviceHandle::DeviceHandle(int fd) : fd_(fd)
{
    completions_ = std::thread([this] { completionThreadRoutine(); });
}

DeviceHandle::~DeviceHandle()
{
    ::shutdown(fd_, SHUT_RDWR);
    if (completions_.joinable()) completions_.join();
    abandonAll(kernel::kStatusCancelled);
    ::close(fd_);
}

void DeviceHandle::abandonAll(uint32_t status)
{
    std::map<uint64_t, std::shared_ptr<OverlappedIo::State>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        left.swap(pending_);
    }
    for (auto& [_, state] : left) state->complete(status, winErrorFromNtStatus(status), 0, nullptr);
}

void DeviceHandle::completionThreadRoutine()
{
    std::string frame;
    while (readFrame(fd_, &frame)) {
        FrameReader reader(frame);
        uint64_t id = 0, information = 0;
        uint32_t status = 0;
        std::string output;
        if (reader.kind() != FrameKind::Completed || !reader.u64(&id) || !reader.u32(&status) ||
            !reader.u64(&information) || !reader.blob(&output)) {
            break;
        }
        std::shared_ptr<OverlappedIo::State> state;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = pending_.find(id);
            if (it == pending_.end()) continue;
            state = it->second;
            pending_.erase(it);
        }
        state->complete(status, winErrorFromNtStatus(status), information, &output);
    }
    abandonAll(kernel::kStatusCancelled);
}

uint32_t DeviceHandle::ioControl(uint32_t code, const void* input, size_t inputLength, void* output,
                                 size_t outputLength, OverlappedIo* operation)
{
    if (!operation || (inputLength && !input) || (outputLength && !output)) return kErrorInvalidParameter;
    if (inputLength > kMaxFrameBytes / 2 || outputLength > kMaxFrameBytes / 2) return kErrorInvalidParameter;
    uint32_t injected;
    if (takeDeviceIoFault(DeviceIoFaultPoint::IoControlCall, &injected, nullptr, code)) return injected;
    const std::shared_ptr<OverlappedIo::State>& state = operation->state_;
    uint64_t information = 0;
    bool failCompletion = takeDeviceIoFault(DeviceIoFaultPoint::IoControlCompletion, &injected, &information, code);
    uint64_t id;
    {
        std::lock_guard<std::mutex> stateLock(state->mutex);
        if (state->pending) return kErrorInvalidParameter;
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_) return kErrorInvalidHandle;
        id = nextId_++;
        state->pending = true;
        state->id = id;
        state->handle = this;
        state->output = output;
        state->outputLength = outputLength;
        state->status = kernel::kStatusPending;
        if (!failCompletion) pending_[id] = state;
    }
    if (failCompletion) {
        state->complete(kernel::kStatusUnsuccessful, injected, information, nullptr);
        return kErrorIoPending;
    }
    std::string frame = FrameWriter(FrameKind::IoControl)
                            .u64(id)
                            .u32(code)
                            .u32(static_cast<uint32_t>(outputLength))
                            .blob(input, inputLength)
                            .finish();
    bool sent;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        sent = writeFrame(fd_, frame);
    }
    if (!sent) {
        bool mine;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mine = pending_.erase(id) > 0;
        }
        if (mine) {
            std::lock_guard<std::mutex> stateLock(state->mutex);
            state->pending = false;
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
