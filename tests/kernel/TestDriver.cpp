/*
 * Implements the small driver that the kernel tests send requests to. Its default queue passes
 * each request to onRequest, which completes it at once or, for the park code, moves it to a
 * manual queue. A parked request stays there until a release request names its id, a test
 * retrieves it, or it is cancelled. File callbacks and cancellations add lines to a shared,
 * mutex-guarded event list, from which tests can read the order of events.
 */
#include "TestDriver.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/Memory.h"

using namespace kernel;

// Uses the machine's own byte order, which matches the memcpy that onRequest uses to read the id
// back.
std::vector<uint8_t> u32Bytes(uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

TestDriver::TestDriver()
{
    DriverConfig config;
    config.onDeviceAdd = [this](Driver*, DeviceInit* init) { return onDeviceAdd(init); };
    Driver::create(u"qotest", config, {}, &driver_);
}

TestDriver::~TestDriver()
{
    // The callbacks capture this, so the driver is unloaded while the members they use still
    // exist.
    driver_->unload();
}

NtStatus TestDriver::addDevice(const std::u16string& instancePath, const std::u16string& name, Device** device,
                               bool exclusive)
{
    // onDeviceAdd receives only the init object, so name and exclusivity travel through these
    // members. They must be set before the driver call, and calls must not overlap.
    pendingName_ = name;
    pendingExclusive_ = exclusive;
    return driver_->addDevice(instancePath, device);
}

void TestDriver::record(const std::string& line)
{
    // Tested before the lock is taken, so load tests that switch recording off do not contend for
    // the mutex.
    if (!recording_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(line);
}

std::vector<std::string> TestDriver::events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

NtStatus TestDriver::onDeviceAdd(DeviceInit* init)
{
    init->setName(pendingName_);
    init->setDeviceType(kFileDeviceBusExtender);
    init->setIoType(DeviceIoType::Direct);
    init->setExclusive(pendingExclusive_);
    FileObjectConfig files;
    files.onCreate = [this](Device*, Request* request, FileObject* file) {
        // Can be null when no process is current; the opener is then recorded as id 0.
        const ProcessIdentity* process = currentProcess();
        // Stored at open because cleanup and close may run under another process; cleanup logs
        // both ids so that a test can compare them.
        file->context<FILE_CONTEXT>()->openerId = process ? process->processId : 0;
        record("create " + std::to_string(file->context<FILE_CONTEXT>()->openerId) +
               (process ? " " + toUtf8(process->imageName) : ""));
        // An opener named "refuse" is turned away.
        request->complete(process && process->imageName == u"refuse" ? kStatusAccessDenied : kStatusSuccess);
    };
    files.onCleanup = [this](FileObject* file) {
        auto* device = file->device()->context<TEST_DEVICE_CONTEXT>();
        uint32_t queued = 0;
        // Counts the requests of this handle that are still parked when cleanup runs.
        device->parkQueue->forEachRequest([&](Request* r) { queued += r->fileObject() == file ? 1 : 0; });
        const ProcessIdentity* process = currentProcess();
        record("cleanup " + std::to_string(file->context<FILE_CONTEXT>()->openerId) +
               " queued=" + std::to_string(queued) + " current=" + std::to_string(process ? process->processId : 0));
    };
    files.onClose = [this](FileObject* file) {
        record("close " + std::to_string(file->context<FILE_CONTEXT>()->openerId));
    };
    files.fileAttributes.addContext<FILE_CONTEXT>();
    init->setFileObjectConfig(std::move(files));

    ObjectAttributes attributes;
    attributes.addContext<TEST_DEVICE_CONTEXT>();
    Device* device = nullptr;
    // Name, type, exclusivity and file callbacks are all set on init before this call, which
    // builds the device from them.
    NtStatus status = Device::create(init, attributes, &device);
    if (!ntSuccess(status)) return status;

    IoQueueConfig defaultQueue;
    defaultQueue.isDefault = true;
    defaultQueue.onRequest = [this](IoQueue* q, Request* r) { onRequest(q, r); };
    IoQueue* queue = nullptr;
    status = IoQueue::create(device, defaultQueue, {}, &queue);
    if (!ntSuccess(status)) return status;

    IoQueueConfig park;
    // Manual dispatch means the queue presents nothing by itself; parked requests wait until some
    // code retrieves them.
    park.dispatch = QueueDispatch::Manual;
    // A request cancelled while parked is handed to this callback, which has to complete it or its
    // sender would wait without end.
    park.onCanceledOnQueue = [this](IoQueue*, Request* r) {
        r->device()->context<TEST_DEVICE_CONTEXT>()->cancelled.increment();
        record("cancel " + std::to_string(r->context<REQUEST_CONTEXT>()->id));
        r->complete(kStatusCancelled);
    };
    // The queue pointer goes straight into the device context, where onRequest, the cleanup
    // callback and tests find it.
    return IoQueue::create(device, park, {}, &device->context<TEST_DEVICE_CONTEXT>()->parkQueue);
}

void TestDriver::onRequest(IoQueue* queue, Request* request)
{
    auto* device = queue->device()->context<TEST_DEVICE_CONTEXT>();
    const RequestParameters& p = request->parameters();
    if (p.type != RequestType::DeviceControl) {
        request->complete(kStatusInvalidParameter);
        return;
    }
    void* in = nullptr;
    size_t inLength = 0;
    switch (p.ioControlCode) {
        case kIoctlEcho: {
            void* out = nullptr;
            size_t outLength = 0;
            // A minimum of 1 refuses an empty input.
            NtStatus status = request->retrieveInputBuffer(1, &in, &inLength);
            // Demands output for the whole input: 4 bytes in and 2 out end in an error, 3 in and 8
            // out pass.
            if (ntSuccess(status)) status = request->retrieveOutputBuffer(inLength, &out, &outLength);
            if (!ntSuccess(status)) {
                request->complete(status);
                return;
            }
            // In place: correct only because input and output are one buffer.
            std::reverse(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + inLength);
            // Reports the input length, not the output length, so 3 bytes in and 8 out return 3.
            request->completeWithInformation(kStatusSuccess, inLength);
            return;
        }
        case kIoctlPark: {
            if (!ntSuccess(request->retrieveInputBuffer(4, &in, &inLength))) {
                request->complete(kStatusInvalidParameter);
                return;
            }
            // The id must be in place before forwarding, because from then on the release search
            // and the cancel callback may read it.
            std::memcpy(&request->attachContext<REQUEST_CONTEXT>()->id, in, 4);
            // After a successful forward another thread may already have completed the request, so
            // it is only touched again on failure.
            NtStatus status = request->forwardToQueue(device->parkQueue);
            // A purged queue refuses with this status; senders see it as a missing device, which
            // the stress test counts as a refusal.
            if (status == kStatusInvalidDeviceState) {
                request->complete(kStatusNoSuchDevice);
            } else if (!ntSuccess(status)) {
                request->complete(status);
            }
            return;
        }
        case kIoctlRelease: {
            if (!ntSuccess(request->retrieveInputBuffer(4, &in, &inLength))) {
                request->complete(kStatusInvalidParameter);
                return;
            }
            uint32_t id;
            std::memcpy(&id, in, 4);
            Request* parked = nullptr;
            NtStatus status = device->parkQueue->retrieveRequestIf(
                [id](Request* r) { return r->context<REQUEST_CONTEXT>()->id == id; }, &parked);
            // The parked request completes before the release request, so whoever waited for a
            // successful release knows that the parked one was completed too. Without a match, the
            // failure status goes to the releaser.
            if (ntSuccess(status)) parked->completeWithInformation(kStatusSuccess, id);
            request->complete(status);
            return;
        }
        case kIoctlFill: {
            Memory* memory = nullptr;
            NtStatus status = request->retrieveOutputMemory(&memory);
            if (!ntSuccess(status)) {
                request->complete(status);
                return;
            }
            std::memset(memory->buffer(), 0xAB, memory->size());
            request->completeWithInformation(kStatusSuccess, memory->size());
            return;
        }
        default:
            // Unknown codes are completed as well, so that no sender is left waiting.
            request->complete(kStatusInvalidDeviceRequest);
    }
}
