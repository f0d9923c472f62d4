#pragma once

#include <cstdint>
#include <functional>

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
class UsbEndpoint : public Object {
public:
    UsbDevice* device() const { return device_; }
    uint8_t address() const { return address_; }  // 0x80 set: IN; 0 for the default control endpoint
    UsbdPipeType type() const { return type_; }
    uint16_t maximumPacketSize() const { return maximumPacketSize_; }
    uint8_t interval() const { return interval_; }
    // The pipe handle the device's drivers name it by.
    UsbdHandle handle() const { return handle_; }
    // The endpoint's queue of parked transfers (manual dispatch).
    IoQueue* queue() const { return queue_; }

    // Parks a transfer the controller driver holds. kStatusInvalidDeviceState when the endpoint
    // takes no more (purged or gone); the driver still owns the request then.
    NtStatus park(Request* request);
    // Takes the oldest parked transfer `match` is true for (runs under the queue's lock).
    // kStatusNoMoreEntries when none.
    NtStatus retrieve(const std::function<bool(Request*)>& match, Request** request);
    // Cancels every parked transfer (the controller's cancel callback completes each); with
    // `keepAccepting`, the endpoint takes transfers again afterwards.
    void purge(bool keepAccepting);

private:
    friend class UsbDevice;

    UsbEndpoint(UsbDevice* device, uint8_t address, UsbdPipeType type, uint16_t maximumPacketSize, uint8_t interval,
                UsbdHandle handle)
        : device_(device), address_(address), type_(type), maximumPacketSize_(maximumPacketSize), interval_(interval),
          handle_(handle)
    {
    }

    UsbDevice* const device_;
    const uint8_t address_;
    const UsbdPipeType type_;
    const uint16_t maximumPacketSize_;
    const uint8_t interval_;
    const UsbdHandle handle_;
    IoQueue* queue_ = nullptr;  // a child of the endpoint
};

}  // namespace kernel
