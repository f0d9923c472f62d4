#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/kernel/Object.h"
#include "platform/kernel/Urb.h"

namespace kernel {

class Device;
class Request;
class UsbController;
class UsbEndpoint;

// The speeds of a USB device, as a bind record gives them.
enum class UsbDeviceSpeed : uint8_t { Low = 0, Full = 1, High = 2, Super = 3 };

struct UsbDeviceConfig {
    UsbDeviceSpeed speed = UsbDeviceSpeed::High;
    // The device descriptor (18 bytes); it gives the default control endpoint its packet size.
    uint8_t deviceDescriptor[18] = {};
};

// A USB device of the host-controller extension (UsbController.h). The controller driver
// creates it from the remote device's descriptors, with contexts of its own, and plugs it into
// a root port; the extension's root hub then enumerates it through its default control
// endpoint and makes its device node. Its endpoints beyond the default one are those of the
// configuration the device's driver selects. Thread-safe.
//
// Lifetime: the controller driver hands the device to the extension with plugIn and stops
// using it after plugOut; the extension deletes it once nothing below the controller uses it
// any more (its device node is gone).
class UsbDevice : public Object {
public:
    static NtStatus create(UsbController* controller, const UsbDeviceConfig& config,
                           const ObjectAttributes& attributes, UsbDevice** device);

    UsbController* controller() const { return controller_; }
    UsbDeviceSpeed speed() const { return speed_; }
    const uint8_t* deviceDescriptor() const { return deviceDescriptor_; }
    UsbEndpoint* controlEndpoint() const { return control_; }
    // The root port it is plugged into; 0 when it is not (yet, or any more).
    uint32_t port() const;

    // The endpoint a pipe handle names (0: the default control endpoint), with a reference
    // the caller drops (dereference); null when the handle names none of this device. With
    // `streamId`, the handle of an open stream names the stream's endpoint too, and *streamId
    // is the stream's id (0 for the endpoint's own handle).
    UsbEndpoint* referenceEndpoint(UsbdHandle handle, uint32_t* streamId = nullptr);
    // Takes the oldest parked transfer of any endpoint that `match` is true for.
    NtStatus retrieveParked(const std::function<bool(UsbEndpoint*, Request*)>& match, Request** request,
                            UsbEndpoint** endpoint = nullptr);
    // Cancels the parked transfers of every endpoint; without `keepAccepting`, for good.
    void purgeAll(bool keepAccepting);

    // For the extension's root hub: the endpoints of a newly selected configuration or
    // alternate setting replace those of `interfaceNumber` (every interface with -1).
    struct EndpointLayout {
        uint8_t address;
        UsbdPipeType type;
        uint16_t maximumPacketSize;
        uint8_t interval;
        int interfaceNumber;
        uint32_t maxStreams = 0;  // bulk endpoints of SuperSpeed devices: from the companion
    };
    NtStatus replaceEndpoints(int interfaceNumber, const std::vector<EndpointLayout>& endpoints,
                              std::vector<UsbdHandle>* handles);

private:
    friend class UsbController;

    UsbDevice(UsbController* controller, const UsbDeviceConfig& config);
    void beforeDelete() override;
    NtStatus addEndpoint(const EndpointLayout& layout, UsbEndpoint** endpoint);
    void setPort(uint32_t port);

    UsbController* const controller_;
    const UsbDeviceSpeed speed_;
    uint8_t deviceDescriptor_[18];
    UsbEndpoint* control_ = nullptr;

    mutable std::mutex mutex_;
    uint32_t port_ = 0;
    struct Entry {
        UsbEndpoint* endpoint;
        int interfaceNumber;
    };
    std::vector<Entry> endpoints_;  // the configuration's, each with a reference held here
};

}  // namespace kernel
