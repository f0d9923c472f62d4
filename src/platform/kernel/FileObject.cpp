/*
 * Turns an asynchronous create request into a blocking open, and runs the close of a handle in two
 * stages. open() claims an exclusive device, sends the request through the driver's callback and
 * waits for its completion. closeHandle() and requestEnded() then share a count and flags under
 * mutex_, and whichever finds the file both cleaned up and idle runs finishClose().
 */
#include "platform/kernel/FileObject.h"

#include <memory>

#include "platform/kernel/Device.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/Request.h"

namespace kernel {

namespace {

thread_local const ProcessIdentity* tlsCurrentProcess = nullptr;

// Makes `process` the current process of this thread for a scope.
class CurrentProcessScope {
public:
    // Saving the previous value lets scopes nest: an open made from inside another file's callback
    // restores the outer process when it ends.
    explicit CurrentProcessScope(const ProcessIdentity* process) : previous_(tlsCurrentProcess)
    {
        tlsCurrentProcess = process;
    }
    ~CurrentProcessScope() { tlsCurrentProcess = previous_; }

private:
    const ProcessIdentity* previous_;
};

}  // namespace

const ProcessIdentity* currentProcess()
{
    return tlsCurrentProcess;
}

NtStatus FileObject::open(Device* device, const ProcessIdentity& opener, FileObject** file)
{
    *file = nullptr;
    if (!device || device->isDeleted()) return kStatusDeletePending;
    if (!device->isAcceptingRequests()) return kStatusNoSuchDevice;
    // A second program on a COM port is refused, as the system refuses it: two readers would
    // each take part of what the device sends.
    const bool exclusive = device->settings().exclusive();
    if (exclusive && !device->claimExclusiveOpen()) return kStatusAccessDenied;
    // From here on a failed open must return through this helper, or the claim would stay and
    // later opens would get kStatusAccessDenied.
    auto refused = [&](NtStatus status) {
        if (exclusive) device->releaseExclusiveOpen();
        return status;
    };
    const FileObjectConfig& config = device->settings().fileObjectConfig();
    auto* created = new FileObject(device, opener);
    ObjectAttributes attributes = config.fileAttributes;
    attributes.parent = device;
    NtStatus status = created->attach(attributes);
    if (!ntSuccess(status)) return refused(status);

    struct CreateResult {
        Event done{EventType::Notification};
        NtStatus status = kStatusPending;
    };
    // Shared with the completion callback, which may still be inside set() on another thread when
    // the wait below returns and this function leaves.
    auto result = std::make_shared<CreateResult>();
    RequestSetup setup;
    setup.parameters.type = RequestType::Create;
    setup.file = created;
    setup.onCompleted = [result](Request* request) {
        // The status is stored before the event is set, so the waiter never reads kStatusPending.
        result->status = request->completionStatus();
        result->done.set();
    };
    Request* request = nullptr;
    status = Request::create(std::move(setup), &request);
    if (!ntSuccess(status)) {
        created->deleteObject();
        return refused(status);
    }
    {
        std::lock_guard<std::mutex> lock(request->state_);
        request->device_ = device;
    }
    if (config.onCreate) {
        CurrentProcessScope scope(&created->opener_);
        config.onCreate(device, request, created);
    } else {
        request->complete(kStatusSuccess);
    }
    // If the request was completed inside onCreate, the event is already signalled and this
    // returns at once.
    result->done.wait();
    if (!ntSuccess(result->status)) {
        created->deleteObject();
        return refused(result->status);
    }
    // The claim now belongs to the file, and closeHandle() gives it back.
    created->holdsExclusiveOpen_ = exclusive;
    *file = created;
    return kStatusSuccess;
}

void FileObject::closeHandle(const ProcessIdentity* closer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        closing_ = true;
    }
    if (isDeleted()) return;  // ended with its device
    // finishClose() below may delete the object, so this reference keeps it valid until the last
    // line.
    reference();
    device_->cancelQueuedRequestsOf(this);
    const FileObjectConfig& config = device_->settings().fileObjectConfig();
    if (config.onCleanup) {
        CurrentProcessScope scope(closer ? closer : &opener_);
        config.onCleanup(this);
    }
    if (holdsExclusiveOpen_) device_->releaseExclusiveOpen();
    bool closeNow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cleanedUp_ = true;
        // Requests still outstanding postpone the close: with two left, requestEnded() counts 2 to
        // 1 and does nothing, then 1 to 0 and closes. Setting closed_ under the lock lets one
        // thread win.
        closeNow = outstanding_ == 0 && !closed_;
        if (closeNow) closed_ = true;
    }
    if (closeNow) finishClose();
    dereference();
}

bool FileObject::isCleanedUp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cleanedUp_;
}

void FileObject::requestStarted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++outstanding_;
}

void FileObject::requestEnded()
{
    bool closeNow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --outstanding_;
        closeNow = cleanedUp_ && outstanding_ == 0 && !closed_;
        if (closeNow) closed_ = true;
    }
    if (closeNow) finishClose();
}

void FileObject::finishClose()
{
    const FileObjectConfig& config = device_->settings().fileObjectConfig();
    // Called with mutex_ released, since the callback may use isCleanedUp(), which takes it.
    if (config.onClose) config.onClose(this);
    deleteObject();
}

}  // namespace kernel
