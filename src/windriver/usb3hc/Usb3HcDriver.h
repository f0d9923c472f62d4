#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/InterlockedCounter.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/UsbController.h"
#include "windriver/common/MessageChannel.h"

// twusb3hc: the USB 3 virtual host controller on the root node "ROOT\TWUSB3HC", which the
// client uses on Windows 10 and later in place of twhcd and twhub. Its functional device
// serves the client's message channel (MessageChannel.h) on its own interface, with the
// hub's login, logout and delivery rules; it takes MSG_HUB_LOGIN, MSG_HUB_LOGOUT,
// MSG_DEVICE_UNBIND, MSG_DEVICE_BIND and MSG_SET_DEBUG_LEVEL and refuses every other type,
// MSG_DRIVER_COMMAND included.
//
// It is written against the framework's host-controller extension (UsbController.h): a bind
// makes a USB device from the bind's descriptors and plugs it into a root port, whose number
// the bind's transmit completes with; the extension's root hub enumerates it and makes its
// device node. Every transfer on the device's endpoints becomes one message for the client,
// parked on its endpoint (or on its stream) until the reply comes; the reply completes it.
// Static streams of SuperSpeed bulk endpoints are opened and closed on the device with
// MSG_STREAMS_ENABLE and MSG_STREAMS_DISABLE, and their transfers are
// MSG_BULK_STREAM_TRANSFER (StreamMessages.h).

// The token kinds of the replies the controller waits for.
enum class Usb3ReplyKind : uint8_t {
    ControlAck = 1,
    BulkInterruptAck,
    IsoAck,
    PipeRequestAck,
    ResetDeviceAck,
    CancelAbortAck,
    StreamsAck,  // MSG_STREAMS_ENABLE_ACK and MSG_STREAMS_DISABLE_ACK
};
inline constexpr uint8_t kUsb3MaxReplyKind = 7;

// Root ports for low, full and high speed devices (1 to 32) and as many for SuperSpeed ones
// (33 to 64); a port's number is its device node's address and location.
inline constexpr uint32_t kRootPortsPerSpeed = 32;

// On the controller's functional device.
struct USB3HC_CONTEXT {
    kernel::UsbController* controller;
    kernel::InterlockedCounter requestCounter;  // every request id is the counter after an increment
    // The bound devices by the client's address of them, each referenced here.
    std::mutex mutex;
    std::map<uint32_t, kernel::UsbDevice*> devices;
};

// On each USB device the controller made.
struct USB3_DEVICE_CONTEXT {
    uint32_t address;  // the client's address of the device
};

// On each request the controller parks.
struct USB3_REQUEST_CONTEXT {
    uint32_t requestId;
    uint8_t replyKind;
    uint8_t endpoint;  // the endpoint's address
    bool hasUrb;       // argument 1 is a URB whose status the controller writes
    uint32_t streamId;  // a stream transfer's stream; 0 for the others
    // An isochronous transfer's endpoint packet size, which gave its packets their room on the
    // wire.
    uint16_t maximumPacketSize;
};

inline USB3HC_CONTEXT* usb3Context(kernel::Device* device)
{
    return device->context<USB3HC_CONTEXT>();
}

// Device add of the controller: device object, channel, extension, interface and queue. A
// failing step returns its status to the framework.
kernel::NtStatus Usb3HcAddDevice(kernel::Driver* driver, kernel::DeviceInit* init);
void Usb3HcRemoveDevice(kernel::Driver* driver);

// Default queue of the controller: the channel's two I/O controls; anything else completes
// STATUS_INVALID_PARAMETER.
void Usb3HcDefaultQueueHandler(kernel::IoQueue* queue, kernel::Request* request);

// Usb3HcDispatch.cpp: the controller's handlers of the client's messages, by type (the login
// and the logout are the channel's).
void usb3hcSetMessageHandlers(ChannelCallbacks* channel);
// The login ended: every bound device is plugged out.
void usb3hcUnbindAll(kernel::Device* device);
// The device the client knows by `address`, referenced (dereference it); null when none.
kernel::UsbDevice* usb3hcReferenceDevice(kernel::Device* device, uint32_t address);

// Usb3HcTransfers.cpp: the extension's callbacks, each turning a request into a message.
kernel::UsbControllerCallbacks usb3hcControllerCallbacks();

// Usb3HcReplies.cpp: one reply whose token the controller issued.
void usb3hcProcessReply(kernel::Device* device, kernel::Request* request, const uint8_t* message, uint8_t kind);
