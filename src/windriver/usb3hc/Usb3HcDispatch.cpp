// The client's messages to the USB 3 controller, by type.
#include <cstring>

#include "windriver/common/MessageChannel.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/usb3hc/Usb3HcDriver.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr uint8_t kDeviceDescriptorType = 1;
constexpr size_t kDeviceDescriptorSize = 18;

// Takes the device of `address` out of the table; null when none is bound there.
UsbDevice* takeDevice(Device* device, uint32_t address)
{
    USB3HC_CONTEXT* context = usb3Context(device);
    std::lock_guard<std::mutex> lock(context->mutex);
    auto it = context->devices.find(address);
    if (it == context->devices.end()) return nullptr;
    UsbDevice* taken = it->second;
    // The table's reference passes to the caller, who has to release it.
    context->devices.erase(it);
    return taken;
}

// Expects a device already taken out of the table and consumes the table's reference. The
// reference is dropped last so that the device outlives plugOut. Both callers have released the
// context's mutex by then.
void unplug(Device* device, UsbDevice* usb)
{
    usb3Context(device)->controller->plugOut(usb);
    usb->dereference();
}

// A bind makes the device and plugs it into a root port; the transmit completes with the
// port's number (0 when the device could not be attached).
void handleDeviceBind(Device* device, Request* request, const uint8_t* message, const MessageHeader& header)
{
    // The length is checked before any field is read, since the speed and the descriptor lie at
    // fixed offsets in the message.
    if (header.payloadLength < bindrecord::kPayloadLength || header.address == 0) {
        TW_LOG_ERROR("bind of %u payload bytes for address %u refused", header.payloadLength, header.address);
        request->complete(kStatusInvalidParameter);
        return;
    }
    const uint8_t* descriptor = message + bindrecord::kBlob;
    const uint8_t speed = message[bindrecord::kSpeed];
    // A descriptor starts with its own length and type, here at least 18 and exactly 1. The speed
    // limit keeps the cast to UsbDeviceSpeed below within 0 to 3. The refusal is a successful
    // transmit with port 0, unlike the malformed message above.
    if (descriptor[0] < kDeviceDescriptorSize || descriptor[1] != kDeviceDescriptorType || speed > 3) {
        TW_LOG_ERROR("Device at address %u not bound: no device descriptor (speed %u)", header.address, speed);
        request->completeWithInformation(kStatusSuccess, 0);
        return;
    }
    USB3HC_CONTEXT* context = usb3Context(device);
    // The lookup returns a referenced device, which keeps it valid while its port is read outside
    // the lock.
    if (UsbDevice* bound = usb3hcReferenceDevice(device, header.address)) {
        // The client records the first port of an address; a second bind changes nothing.
        const uint32_t port = bound->port();
        bound->dereference();
        TW_LOG_WARN("Device at address %u is bound already (port %u)", header.address, port);
        request->completeWithInformation(kStatusSuccess, port);
        return;
    }
    UsbDeviceConfig config;
    config.speed = static_cast<UsbDeviceSpeed>(speed);
    std::memcpy(config.deviceDescriptor, descriptor, kDeviceDescriptorSize);
    ObjectAttributes attributes;
    attributes.addContext<USB3_DEVICE_CONTEXT>();
    UsbDevice* usb = nullptr;
    NtStatus status = UsbDevice::create(context->controller, config, attributes, &usb);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("Device at address %u not bound: 0x%08x", header.address, status);
        request->completeWithInformation(kStatusSuccess, 0);
        return;
    }
    usb->context<USB3_DEVICE_CONTEXT>()->address = header.address;
    // This reference belongs to the table entry made next; whoever takes the entry out releases
    // it.
    usb->reference();
    {
        std::lock_guard<std::mutex> lock(context->mutex);
        // A copy: the header is packed, its fields are not aligned for a reference.
        const uint32_t address = header.address;
        // Entered before plugIn because replies find their device through this table: once plugged
        // in, the device is enumerated, and the answers to those transfers must be able to reach
        // it.
        context->devices[address] = usb;
    }
    uint32_t port = 0;
    status = context->controller->plugIn(usb, &port);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("Device at address %u not bound: no free root port (0x%08x)", header.address, status);
        // Undoes the entry and its reference. Null means an unbind or the end of the login took
        // the device meanwhile, and the reference went with it.
        if (UsbDevice* taken = takeDevice(device, header.address)) taken->dereference();
        usb->deleteObject();
        request->completeWithInformation(kStatusSuccess, 0);
        return;
    }
    TW_LOG_INFO("Device at address %u attached to root port %u", header.address, port);
    request->completeWithInformation(kStatusSuccess, port);
}

void handleDeviceUnbind(Device* device, Request* request, const uint8_t*, const MessageHeader& header)
{
    // Lookup and removal happen under one lock, so of two unbinds for the same address only one
    // gets the device. The other, like an unbind of an unknown address, still completes with
    // success.
    if (UsbDevice* usb = takeDevice(device, header.address)) {
        unplug(device, usb);
    } else {
        TW_LOG_INFO("Device at address %u is not bound here", header.address);
    }
    request->complete(kStatusSuccess);
}

// The pending-request dump: every parked request of every bound device.
void handleSetDebugLevel(Device* device, Request* request, const uint8_t*, const MessageHeader&)
{
    TW_LOG_INFO("PENDING REQUESTS");
    std::vector<std::pair<uint32_t, UsbDevice*>> devices;
    {
        USB3HC_CONTEXT* context = usb3Context(device);
        std::lock_guard<std::mutex> lock(context->mutex);
        // Copies the table with a reference on each device, so the walk below runs without the
        // mutex and a device unbound meanwhile stays valid until it is logged.
        for (const auto& [address, usb] : context->devices) {
            usb->reference();
            devices.emplace_back(address, usb);
        }
    }
    for (const auto& [address, usb] : devices) {
        Request* none = nullptr;
        usb->retrieveParked(
            [address = address](UsbEndpoint* endpoint, Request* r) {
                const auto* parked = r->context<USB3_REQUEST_CONTEXT>();
                if (parked) {
                    TW_LOG_INFO("  address %u endpoint 0x%02x request %u", address, endpoint->address(), parked->requestId);
                }
                // Matching nothing leaves every request parked; the retrieval serves only to visit
                // them.
                return false;
            },
            &none);
        usb->dereference();
    }
    request->complete(kStatusSuccess);
}

}  // namespace

// Fills in the message handlers only; Usb3HcAddDevice sets the reply and login callbacks on the
// same structure before the channel is created.
void usb3hcSetMessageHandlers(ChannelCallbacks* channel)
{
    channel->deviceBind = handleDeviceBind;
    channel->deviceUnbind = handleDeviceUnbind;
    channel->setDebugLevel = handleSetDebugLevel;
    // MSG_DRIVER_COMMAND and every other type are refused: this controller takes no commands.
}

UsbDevice* usb3hcReferenceDevice(Device* device, uint32_t address)
{
    USB3HC_CONTEXT* context = usb3Context(device);
    std::lock_guard<std::mutex> lock(context->mutex);
    auto it = context->devices.find(address);
    if (it == context->devices.end()) return nullptr;
    // Referenced while the mutex is held: after unlocking, another thread could take the device
    // out and drop the table's reference before the caller had its own.
    it->second->reference();
    return it->second;
}

void usb3hcUnbindAll(Device* device)
{
    std::map<uint32_t, UsbDevice*> devices;
    {
        USB3HC_CONTEXT* context = usb3Context(device);
        std::lock_guard<std::mutex> lock(context->mutex);
        // Swapping empties the table in one step, so no other thread can find these devices there
        // and each is unplugged once, outside the lock. A second call finds an empty table and
        // does nothing.
        devices.swap(context->devices);
    }
    for (const auto& entry : devices) unplug(device, entry.second);
}
