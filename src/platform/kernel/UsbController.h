#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/kernel/Object.h"
#include "platform/kernel/UsbDevice.h"
#include "platform/kernel/UsbEndpoint.h"

namespace kernel {

class Device;
class DeviceInit;
class Request;

// What the controller driver does with its devices' requests. Each callback owns the request it
// is handed: it completes it, or parks it on the endpoint (UsbEndpoint::park) until it ends.
// The request's argument 1 is its URB.
struct UsbControllerCallbacks {
    // A transfer on an endpoint: on the default control endpoint a control transfer
    // (kUrbControlTransferEx, its setup packet filled in whatever the device's driver sent);
    // bulk, interrupt or isochronous transfers on the others.
    std::function<void(UsbEndpoint*, Request*)> onTransfer;
    // A pipe reset (kUrbSyncResetPipe, kUrbSyncClearStall, kUrbSyncResetPipeAndClearStall) or
    // a pipe abort (kUrbAbortPipe) of the endpoint.
    std::function<void(UsbEndpoint*, Request*)> onEndpointReset;
    std::function<void(UsbEndpoint*, Request*)> onEndpointAbort;
    // The device's driver resets the device (no URB).
    std::function<void(UsbDevice*, Request*)> onDeviceReset;
    // A parked request was cancelled or purged; the callback completes it.
    std::function<void(UsbEndpoint*, Request*)> onCanceled;
    // Static streams of a bulk endpoint of a SuperSpeed device. The extension has checked the
    // function driver's request; the controller driver opens (ids 1 to count) or closes the
    // device's streams and completes the request it is handed (no URB: argument 1 is null)
    // with success or a failure. Only then does the extension make or drop the streams'
    // handles; a closing drops them whatever the device answered. Without these callbacks the
    // controller has no streams.
    std::function<void(UsbEndpoint*, uint32_t count, Request*)> onStreamsOpen;
    std::function<void(UsbEndpoint*, Request*)> onStreamsClose;
    // A bulk transfer on open stream `streamId` of the endpoint; parked with
    // UsbEndpoint::park(request, streamId).
    std::function<void(UsbEndpoint*, uint32_t streamId, Request*)> onStreamTransfer;
};

struct UsbControllerConfig {
    // Root ports 1 to usb2Ports take low, full and high speed devices; the next usb3Ports
    // take super speed devices.
    uint32_t usb2Ports = 4;
    uint32_t usb3Ports = 4;
    UsbControllerCallbacks callbacks;
};

// The USB host-controller extension of the driver framework: a controller driver creates one
// on its functional device, creates USB devices from descriptors (UsbDevice.h) and plugs them
// into and out of its root ports. Above the controller the extension's root hub enumerates each
// plugged-in device as the platform's USB hub would: it reads the device's descriptors through
// its default control endpoint and makes a child device node of the controller with the ids,
// texts, location and address its descriptors and port give. The requests of that node's
// drivers come to the controller as endpoint transfers. Thread-safe.
class UsbController : public Object {
public:
    // Before Device::create of the controller's functional device: its child list is the root
    // hub's.
    static void prepareDeviceInit(DeviceInit* init);
    static NtStatus create(Device* device, UsbControllerConfig config, UsbController** controller);
    // The controller of a functional device; null when it has none.
    static UsbController* of(Device* device);

    Device* device() const { return device_; }
    const UsbControllerCallbacks& callbacks() const { return config_.callbacks; }

    // Plugs the device into the first free root port of its speed; *port is that port's number.
    // kStatusInsufficientResources when every such port is taken; kStatusInvalidDeviceState
    // when the device was plugged in before.
    NtStatus plugIn(UsbDevice* device, uint32_t* port);
    // Plugs the device out: its parked transfers are cancelled, its device node is reported
    // gone. The controller driver must not use the device afterwards.
    void plugOut(UsbDevice* device);
    // Plugs every device out (the controller is going away).
    void plugOutAll();

private:
    UsbController(Device* device, UsbControllerConfig config);
    void beforeDelete() override;

    Device* const device_;
    const UsbControllerConfig config_;
    std::mutex mutex_;
    std::vector<UsbDevice*> ports_;  // index = port - 1; null: free; each holds a reference
};

}  // namespace kernel
