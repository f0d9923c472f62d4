#include "platform/usbstack/SerialPort.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/Request.h"
#include "platform/usbstack/ComNameArbiter.h"

using namespace kernel;

namespace usbstack {

// A write between its start and its completion. Its transfer's end (writeDone) and its
// cancellation out of the queue (writeCanceled) may come in either order, on any threads: the
// later of the two completes the request, so that neither reads a request the other completed.
struct SerialPort::PendingWrite {
    std::mutex mutex;
    std::function<void()> cancel;  // until the transfer ends
    bool canceled = false;         // the cancellation took the request out of the queue
    bool finished = false;         // the transfer ended
    NtStatus status = kStatusPending;
    size_t written = 0;

    // The driver's way to give the transfer up, once it runs: used at once when the write
    // was cancelled meanwhile.
    void arm(std::function<void()> giveUp)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (finished || !giveUp) return;
            if (!canceled) {
                cancel = std::move(giveUp);
                return;
            }
        }
        giveUp();
    }
};

struct SerialPort::WriteContext {
    std::shared_ptr<PendingWrite> pending;
};

SerialPort::SerialPort(Transmit transmit, std::function<void()> resume)
    : transmit_(std::move(transmit)), resume_(std::move(resume))
{
}

NtStatus SerialPort::attach(Device* fdo)
{
    fdo_ = fdo;
    IoQueueConfig reads;
    reads.dispatch = QueueDispatch::Manual;
    NtStatus status = IoQueue::create(fdo, reads, {}, &reads_);
    if (!ntSuccess(status)) return status;
    IoQueueConfig writes;
    writes.dispatch = QueueDispatch::Manual;
    writes.onCanceledOnQueue = [](IoQueue*, Request* request) { writeCanceled(request); };
    status = IoQueue::create(fdo, writes, {}, &writes_);
    if (!ntSuccess(status)) return status;
    IoQueueConfig all;
    all.dispatch = QueueDispatch::Parallel;
    all.isDefault = true;
    all.onRequest = [this](IoQueue*, Request* request) { onRequest(request); };
    IoQueue* queue = nullptr;
    return IoQueue::create(fdo, all, {}, &queue);
}

NtStatus SerialPort::publish(const KString& instancePath, bool started)
{
    const KString name = ComNameArbiter::portNameFor(instancePath);
    if (name.empty()) return kStatusInsufficientResources;
    std::lock_guard<std::mutex> lock(mutex_);
    // A device that began to stop meanwhile gets no port: its interface would stay on.
    if (withdrawn_) return kStatusInvalidDeviceState;
    NtStatus status = fdo_->createSymbolicLink(u"\\??\\" + name);
    if (ntSuccess(status)) status = fdo_->createDeviceInterface(kGuidDevInterfaceComPort);
    if (ntSuccess(status) && started) fdo_->setInterfaceState(kGuidDevInterfaceComPort, nullptr, true);
    if (!ntSuccess(status)) {
        kernelPrint("serial: cannot publish %s for %s, status 0x%08x", toUtf8(name).c_str(),
                    toUtf8(instancePath).c_str(), status);
        return status;
    }
    name_ = name;
    kernelPrint("serial: %s is %s", toUtf8(instancePath).c_str(), toUtf8(name).c_str());
    return kStatusSuccess;
}

void SerialPort::withdraw()
{
    std::lock_guard<std::mutex> lock(mutex_);
    withdrawn_ = true;
    if (!name_.empty()) fdo_->setInterfaceState(kGuidDevInterfaceComPort, nullptr, false);
}

size_t SerialPort::room() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size() < kReceiveLimit ? kReceiveLimit - received_.size() : 0;
}

KString SerialPort::portName() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

std::string SerialPort::describe() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (name_.empty()) return "Serial port: none\n";
    // Once withdrawn, the device (with its queues) may go at any time; until then withdraw()
    // waits for this lock.
    const std::string reads = withdrawn_ ? "0" : std::to_string(reads_->waitingCount());
    return "Serial port: " + toUtf8(name_) + "\nSerial received: " + std::to_string(received_.size()) +
           " bytes waiting\nSerial reads waiting: " + reads + "\n";
}

std::vector<uint8_t> SerialPort::takeLocked(size_t length)
{
    const size_t count = std::min(length, received_.size());
    std::vector<uint8_t> data(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(count));
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(count));
    return data;
}

void SerialPort::complete(Request* request, const std::vector<uint8_t>& data)
{
    void* buffer = nullptr;
    size_t length = 0;
    if (!data.empty() && ntSuccess(request->retrieveOutputBuffer(data.size(), &buffer, &length))) {
        std::memcpy(buffer, data.data(), data.size());
    }
    request->completeWithInformation(kStatusSuccess, data.size());
}

void SerialPort::maybeResume()
{
    bool resume;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resume = paused_ && received_.size() < kReceiveLimit;
        if (resume) paused_ = false;
    }
    if (resume && resume_) resume_();
}

bool SerialPort::received(const uint8_t* data, size_t length)
{
    // Reads that waited take the bytes in the order they came; they complete after the lock.
    std::vector<std::pair<Request*, std::vector<uint8_t>>> answered;
    bool more;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.insert(received_.end(), data, data + length);
        while (!received_.empty()) {
            Request* read = nullptr;
            if (!ntSuccess(reads_->retrieveNextRequest(&read))) break;
            answered.emplace_back(read, takeLocked(read->parameters().outputLength));
        }
        more = received_.size() < kReceiveLimit;
        if (!more) paused_ = true;
    }
    for (auto& [read, bytes] : answered) complete(read, bytes);
    return more;
}

void SerialPort::failWaitingReads(NtStatus status)
{
    std::vector<Request*> failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Request* read = nullptr; ntSuccess(reads_->retrieveNextRequest(&read)); read = nullptr) {
            failed.push_back(read);
        }
    }
    for (Request* read : failed) read->completeWithInformation(status, 0);
}

void SerialPort::write(Request* request)
{
    void* buffer = nullptr;
    size_t length = 0;
    if (request->parameters().inputLength == 0 || !ntSuccess(request->retrieveInputBuffer(1, &buffer, &length))) {
        return request->completeWithInformation(kStatusSuccess, 0);
    }
    WriteContext* context = request->attachContext<WriteContext>();
    if (!context) return request->complete(kStatusInsufficientResources);
    auto pending = std::make_shared<PendingWrite>();
    context->pending = pending;
    // Waits there while its bytes are out, where a cancellation finds it.
    if (!ntSuccess(request->forwardToQueue(writes_))) return request->complete(kStatusInvalidDeviceState);
    std::function<void()> cancel;
    const bool started = transmit_(
        static_cast<const uint8_t*>(buffer), length,
        [this, request, pending](NtStatus status, size_t written) { writeDone(request, pending, status, written); },
        &cancel);
    if (!started) return writeDone(request, pending, kStatusInvalidDeviceState, 0);
    pending->arm(std::move(cancel));
}

void SerialPort::writeDone(Request* request, const std::shared_ptr<PendingWrite>& pending, NtStatus status,
                           size_t written)
{
    Request* taken = nullptr;
    const bool queued =
        ntSuccess(writes_->retrieveRequestIf([request](Request* waiting) { return waiting == request; }, &taken));
    {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->finished = true;
        pending->cancel = nullptr;
        pending->status = status;
        pending->written = ntSuccess(status) ? written : 0;
        // Taken out by a cancellation whose callback has not run yet: that completes it.
        if (!queued && !pending->canceled) return;
    }
    request->completeWithInformation(status, ntSuccess(status) ? written : 0);
}

void SerialPort::writeCanceled(Request* request)
{
    // Not completed before this has marked it: writeDone leaves that to us then.
    const std::shared_ptr<PendingWrite> pending = request->context<WriteContext>()->pending;
    std::function<void()> cancel;
    bool finished;
    NtStatus status;
    size_t written;
    {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->canceled = true;
        finished = pending->finished;
        status = pending->status;
        written = pending->written;
        cancel = std::move(pending->cancel);
        pending->cancel = nullptr;
    }
    if (finished) return request->completeWithInformation(status, written);
    // The transfer's end completes the request, which may be gone from here on. A transfer
    // not started yet is given up as soon as it is (arm).
    if (cancel) cancel();
}

void SerialPort::onRequest(Request* request)
{
    const RequestParameters& parameters = request->parameters();
    if (parameters.type == RequestType::Write) return write(request);
    if (parameters.type == RequestType::Read) {
        std::vector<uint8_t> data;
        bool waits = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (parameters.outputLength > 0 && received_.empty()) {
                // Waits for the next bytes (received() looks at the queue under this lock).
                if (!ntSuccess(request->forwardToQueue(reads_))) {
                    request->complete(kStatusInvalidDeviceState);
                    return;
                }
                waits = true;
            } else {
                data = takeLocked(parameters.outputLength);
            }
        }
        if (waits) {
            // A driver that stopped reading after its device failed reads again for it.
            if (resume_) resume_();
            return;
        }
        complete(request, data);
        maybeResume();
        return;
    }
    request->complete(kStatusInvalidDeviceRequest);
}

}  // namespace usbstack
