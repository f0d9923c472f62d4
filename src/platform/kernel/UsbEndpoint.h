#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/kernel/Object.h"
#include "platform/kernel/Urb.h"

namespace kernel {

class IoQueue;
class Request;
class UsbDevice;

// One endpoint of a USB device of the host-controller extension (UsbController.h): the default
// control endpoint, made with the device, or an endpoint of the selected configuration. Each
// has a queue of its own, in which the controller driver parks the transfers it has started
// until they end; a parked transfer that is cancelled, or purged, goes to the controller's
// cancel callback, which completes it.
//
// A bulk endpoint of a SuperSpeed device may have static streams (its companion descriptor
// says how many): while they are open each stream has an id (1 to n), a pipe handle of its own
// and a queue of its own, so that its transfers can be found, purged and aborted apart from
// the other streams'. Thread-safe.
class UsbEndpoint : public Object {
public:
    UsbDevice* device() const { return device_; }
    uint8_t address() const { return address_; }  // 0x80 set: IN; 0 for the default control endpoint
    UsbdPipeType type() const { return type_; }
    uint16_t maximumPacketSize() const { return maximumPacketSize_; }
    uint8_t interval() const { return interval_; }
    // The most static streams the endpoint supports; 0 for none.
    uint32_t maxStreams() const { return maxStreams_; }
    // The pipe handle the device's drivers name it by.
    UsbdHandle handle() const { return handle_; }
    // The endpoint's queue of parked transfers (manual dispatch).
    IoQueue* queue() const { return queue_; }

    // Parks a transfer the controller driver holds, on stream `streamId` (0: the endpoint's own
    // queue). kStatusInvalidDeviceState when the endpoint or the stream takes no more (purged,
    // closed or gone); the driver still owns the request then.
    NtStatus park(Request* request, uint32_t streamId = 0);
    // Takes the oldest parked transfer `match` is true for (runs under the queue's lock), the
    // endpoint's own queue first, then each open stream's. kStatusNoMoreEntries when none.
    NtStatus retrieve(const std::function<bool(Request*)>& match, Request** request);
    // Cancels every parked transfer, the streams' too (the controller's cancel callback
    // completes each); with `keepAccepting`, the endpoint takes transfers again afterwards.
    void purge(bool keepAccepting);

    // Opens `count` streams with ids 1 to count: their pipe handles, in id order, go to
    // *handles. kStatusInvalidDeviceState when streams are open already.
    NtStatus openStreams(uint32_t count, std::vector<UsbdHandle>* handles);
    // Cancels what is parked on the streams and closes them. Nothing when none are open.
    void closeStreams();
    uint32_t openStreamCount() const;
    // The id of the open stream that `handle` names; 0 when it names none.
    uint32_t streamOf(UsbdHandle handle) const;
    // Cancels what is parked on one stream; the stream stays open. False when it is not open.
    bool purgeStream(uint32_t streamId);

    // A pipe handle no other pipe or stream of any device has had.
    static UsbdHandle newHandle();

private:
    friend class UsbDevice;

    UsbEndpoint(UsbDevice* device, uint8_t address, UsbdPipeType type, uint16_t maximumPacketSize, uint8_t interval,
                uint32_t maxStreams, UsbdHandle handle)
        : device_(device), address_(address), type_(type), maximumPacketSize_(maximumPacketSize), interval_(interval),
          maxStreams_(maxStreams), handle_(handle)
    {
    }
    void beforeDelete() override;
    NtStatus createQueue(IoQueue** queue);
    // The queue of an open stream, referenced (dereference it); null when it is not open.
    IoQueue* referenceStreamQueue(uint32_t streamId);

    UsbDevice* const device_;
    const uint8_t address_;
    const UsbdPipeType type_;
    const uint16_t maximumPacketSize_;
    const uint8_t interval_;
    const uint32_t maxStreams_;
    const UsbdHandle handle_;
    IoQueue* queue_ = nullptr;  // a child of the endpoint

    struct Stream {
        uint32_t id;
        UsbdHandle handle;
        IoQueue* queue;  // a child of the endpoint, referenced here
    };
    mutable std::mutex mutex_;
    std::vector<Stream> streams_;  // in id order
    // Held by an opening of streams from before its first queue exists until the streams are
    // kept or undone, and by the endpoint's deletion before it deletes its children: a new
    // queue is otherwise a child that the deletion may free before the opening has taken its
    // own reference to it.
    std::mutex opening_;
};

}  // namespace kernel
