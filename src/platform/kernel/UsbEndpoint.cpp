#include "platform/kernel/UsbEndpoint.h"

#include <atomic>

#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/UsbController.h"
#include "platform/kernel/UsbDevice.h"

namespace kernel {

UsbdHandle UsbEndpoint::newHandle()
{
    // Unique across every device of every controller: a handle of a device that is gone, of a
    // configuration replaced since or of streams closed since names nothing.
    static std::atomic<UsbdHandle> next{0x100};
    UsbdHandle handle;
    do {
        handle = next.fetch_add(1);
    } while (handle == 0);
    return handle;
}

NtStatus UsbEndpoint::createQueue(IoQueue** queue)
{
    IoQueueConfig config;
    config.dispatch = QueueDispatch::Manual;
    const UsbControllerCallbacks& callbacks = device_->controller()->callbacks();
    if (callbacks.onCanceled) {
        config.onCanceledOnQueue = [this, onCanceled = callbacks.onCanceled](IoQueue*, Request* r) { onCanceled(this, r); };
    }
    ObjectAttributes attributes;
    attributes.parent = this;
    return IoQueue::create(device_->controller()->device(), config, attributes, queue);
}

IoQueue* UsbEndpoint::referenceStreamQueue(uint32_t streamId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Stream& stream : streams_) {
        if (stream.id == streamId) {
            stream.queue->reference();
            return stream.queue;
        }
    }
    return nullptr;
}

NtStatus UsbEndpoint::park(Request* request, uint32_t streamId)
{
    if (streamId == 0) {
        if (!queue_) return kStatusInvalidDeviceState;
        // The queue is the controller's, whichever device's request this is.
        return queue_->accept(request);
    }
    IoQueue* queue = referenceStreamQueue(streamId);
    if (!queue) return kStatusInvalidDeviceState;
    const NtStatus status = queue->accept(request);
    queue->dereference();
    return status;
}

NtStatus UsbEndpoint::retrieve(const std::function<bool(Request*)>& match, Request** request)
{
    if (queue_ && ntSuccess(queue_->retrieveRequestIf(match, request))) return kStatusSuccess;
    std::vector<IoQueue*> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Stream& stream : streams_) {
            stream.queue->reference();
            queues.push_back(stream.queue);
        }
    }
    NtStatus status = kStatusNoMoreEntries;
    for (IoQueue* queue : queues) {
        if (status == kStatusNoMoreEntries && ntSuccess(queue->retrieveRequestIf(match, request))) status = kStatusSuccess;
        queue->dereference();
    }
    return status;
}

void UsbEndpoint::purge(bool keepAccepting)
{
    if (queue_) {
        queue_->purgeNoWait();
        if (keepAccepting) queue_->start();
    }
    std::vector<IoQueue*> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Stream& stream : streams_) {
            stream.queue->reference();
            queues.push_back(stream.queue);
        }
    }
    for (IoQueue* queue : queues) {
        queue->purgeNoWait();
        if (keepAccepting) queue->start();
        queue->dereference();
    }
}

NtStatus UsbEndpoint::openStreams(uint32_t count, std::vector<UsbdHandle>* handles)
{
    std::lock_guard<std::mutex> opening(opening_);
    std::vector<Stream> made;
    auto undo = [&made] {
        for (const Stream& stream : made) {
            stream.queue->deleteObject();
            stream.queue->dereference();
        }
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!streams_.empty()) return kStatusInvalidDeviceState;
    }
    for (uint32_t id = 1; id <= count; ++id) {
        IoQueue* queue = nullptr;
        const NtStatus status = createQueue(&queue);
        if (!ntSuccess(status)) {
            undo();
            return status;
        }
        queue->reference();
        made.push_back({id, newHandle(), queue});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streams_.empty() || isDeleted()) {
        // Another opening came first, or the endpoint went while the queues were made: its
        // deletion closed the streams it had before these could be seen, and streams kept now
        // would hold their queues, and those the endpoint, for ever.
        undo();
        return kStatusInvalidDeviceState;
    }
    streams_ = made;
    handles->clear();
    for (const Stream& stream : streams_) handles->push_back(stream.handle);
    return kStatusSuccess;
}

void UsbEndpoint::closeStreams()
{
    std::vector<Stream> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(streams_);
    }
    // What waits on a closed stream ends with it (the queue's deletion cancels it).
    for (const Stream& stream : closing) {
        stream.queue->deleteObject();
        stream.queue->dereference();
    }
}

uint32_t UsbEndpoint::openStreamCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(streams_.size());
}

uint32_t UsbEndpoint::streamOf(UsbdHandle handle) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Stream& stream : streams_) {
        if (stream.handle == handle) return stream.id;
    }
    return 0;
}

void UsbEndpoint::beforeDelete()
{
    // The endpoint counts as deleted already: an opening that starts after this makes no
    // queue (a child of a deleted parent is refused), and one under way ends first.
    std::lock_guard<std::mutex> opening(opening_);
    closeStreams();
}

bool UsbEndpoint::purgeStream(uint32_t streamId)
{
    IoQueue* queue = referenceStreamQueue(streamId);
    if (!queue) return false;
    queue->purgeNoWait();
    queue->start();
    queue->dereference();
    return true;
}

}  // namespace kernel
