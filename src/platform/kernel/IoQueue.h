#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "platform/kernel/Object.h"

namespace kernel {

class Device;
class FileObject;
class IoQueue;
class Request;

enum class QueueDispatch {
    // Every request goes to onRequest at once, on the thread that delivers or forwards it;
    // any number may be in the driver's hands at the same time.
    Parallel,
    // Requests wait in the queue until the driver takes them (retrieveNextRequest,
    // retrieveRequestIf). A waiting request can be cancelled.
    Manual,
};

struct IoQueueConfig {
    QueueDispatch dispatch = QueueDispatch::Parallel;
    // The device's default queue receives what the I/O manager delivers; one per device.
    bool isDefault = false;
    // Parallel queues: receives every request, whatever its type. The driver owns the request
    // from then on and must complete it or forward it. Without it, requests complete with
    // kStatusInvalidDeviceRequest.
    std::function<void(IoQueue*, Request*)> onRequest;
    // A request was taken out of the queue because it was cancelled, purged or its handle
    // closed; the callback must complete it. Without it, it completes with kStatusCancelled.
    std::function<void(IoQueue*, Request*)> onCanceledOnQueue;
};

// A framework I/O queue of one device.
//
// Cancellation and retrieval exclude each other: a queued request is taken out exactly once,
// either by the driver (retrieve) or by cancellation, so exactly one of them completes it.
// A purged queue refuses new requests (kStatusInvalidDeviceState) until start(); a queue of a
// device that is being removed refuses for good. Thread-safe.
class IoQueue : public Object {
public:
    // The queue's parent is the device unless attributes.parent names another object of it.
    static NtStatus create(Device* device, IoQueueConfig config, const ObjectAttributes& attributes, IoQueue** queue);

    Device* device() const { return device_; }
    QueueDispatch dispatch() const { return config_.dispatch; }

    // Takes the oldest waiting request. kStatusNoMoreEntries when none waits.
    NtStatus retrieveNextRequest(Request** request);

    // Takes the oldest waiting request for which `match` is true, in one step against
    // cancellation. kStatusNoMoreEntries when none matches. `match` runs under the queue's lock:
    // it may read the request (parameters, contexts), not call into any queue.
    NtStatus retrieveRequestIf(const std::function<bool(Request*)>& match, Request** request);

    // Visits the waiting requests in order, under the queue's lock (the same limits as for
    // `match`). The requests stay in the queue.
    void forEachRequest(const std::function<void(Request*)>& visit) const;

    // Refuses new requests from now on and cancels every waiting one (onCanceledOnQueue),
    // without waiting for requests the driver holds. (The device's removal waits for the
    // callbacks its queues run: see Device.)
    void purgeNoWait();

    // Accepts requests again after a purge (not after the device's removal began).
    void start();

    bool isAccepting() const;
    size_t waitingCount() const;

private:
    friend class Device;
    friend class Request;
    friend class UsbEndpoint;  // parks any device's transfer in the controller's queue

    IoQueue(Device* device, IoQueueConfig config) : device_(device), config_(std::move(config)) {}
    void beforeDelete() override;

    // Takes a request in (delivery or forwarding). Refused: kStatusInvalidDeviceState, and
    // the caller still owns the request.
    NtStatus accept(Request* request);
    // Permanently refuses and cancels what waits.
    void stopAccepting();
    size_t cancelRequestsOf(FileObject* file);
    // Takes `request` out when it waits here; true when it did.
    bool removeIfQueued(Request* request);
    // Runs the cancellation of a request already taken out of the queue (and counted as a
    // callback of the device when it was taken out; cancelTakenOut ends that count).
    void cancelTakenOut(Request* request);
    void runCancelCallback(Request* request);
    void detachLocked(Request* request);

    Device* const device_;
    const IoQueueConfig config_;
    mutable std::mutex mutex_;
    std::deque<Request*> waiting_;
    bool accepting_ = true;
    bool removed_ = false;
};

}  // namespace kernel
