// Driver entry, device add and unload of the USB 3 virtual host controller, and its queue.
#include "windriver/usb3hc/Usb3HcDriver.h"

#include "platform/kernel/DriverModule.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KnownGuids.h"
#include "windriver/common/MessageChannel.h"
#include "windriver/common/TarnwellLog.h"

using namespace kernel;

namespace {

// Every device of the login goes with it.
void loginEnded(Device* device)
{
    // May run with nothing bound, as unbinding an empty table has no effect.
    usb3hcUnbindAll(device);
}

}  // namespace

// Once the device exists, each step runs only if the one before succeeded; the first failure skips
// the rest and reaches the single log and return at the end.
NtStatus Usb3HcAddDevice(Driver*, DeviceInit* init)
{
    init->setName(u"\\Device\\TWUSB3HCFDO");
    init->setDeviceType(kFileDeviceBusExtender);
    init->setIoType(DeviceIoType::Direct);
    init->setExclusive(false);

    ObjectAttributes attributes;
    // The channel, the controller's context and the host-controller extension all add to `init` or
    // `attributes`, so they must come before Device::create uses them.
    prepareChannelDevice(init, &attributes);
    attributes.addContext<USB3HC_CONTEXT>();
    UsbController::prepareDeviceInit(init);
    Device* device = nullptr;
    NtStatus status = Device::create(init, attributes, &device);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }

    ChannelCallbacks channel;
    usb3hcSetMessageHandlers(&channel);
    channel.processReply = usb3hcProcessReply;
    // Equals the highest Usb3ReplyKind, StreamsAck = 7; a new kind needs this limit raised and a
    // case in usb3hcProcessReply.
    channel.maxReplyKind = kUsb3MaxReplyKind;
    channel.loginEnded = loginEnded;
    // Comes before the controller, whose callbacks turn transfers into messages for the client.
    status = createChannel(device, channel);
    if (ntSuccess(status)) {
        UsbControllerConfig controller;
        // Every used remote device takes a root port, and users hold many at once (the USB 2
        // road's hub has no such bound): room for as many as a large server offers.
        controller.usb2Ports = kRootPortsPerSpeed;
        controller.usb3Ports = kRootPortsPerSpeed;
        controller.callbacks = usb3hcControllerCallbacks();
        // Binding and unplugging use this pointer without a null check, so it is set before the
        // interface and the queue are created.
        status = UsbController::create(device, std::move(controller), &usb3Context(device)->controller);
    }
    if (ntSuccess(status)) status = device->createDeviceInterface(kGuidDevInterfaceTwUsb3Hcd);
    if (ntSuccess(status)) {
        IoQueueConfig queueConfig;
        // Requests can be handled at the same time, which is why the device table is used under
        // its mutex.
        queueConfig.dispatch = QueueDispatch::Parallel;
        queueConfig.isDefault = true;
        queueConfig.onRequest = Usb3HcDefaultQueueHandler;
        IoQueue* queue = nullptr;
        status = IoQueue::create(device, queueConfig, {}, &queue);
    }
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    return kStatusSuccess;
}

// Only logs; the date and time are those of compiling this source file, not of loading the driver.
void Usb3HcRemoveDevice(Driver*)
{
    TW_LOG_INFO("Unloaded Velantra USB 3 Extensible Host Controller (%s %s)", __DATE__, __TIME__);
}

void Usb3HcDefaultQueueHandler(IoQueue* queue, Request* request)
{
    const RequestParameters& parameters = request->parameters();
    // The control code has a meaning only for device-control requests, so the type is tested
    // before the switch.
    if (parameters.type != RequestType::DeviceControl) {
        TW_LOG_ERROR("unhandled IOCTL 0x%08x", parameters.ioControlCode);
        request->complete(kStatusInvalidParameter);
        return;
    }
    switch (parameters.ioControlCode) {
        case kIoctlHubTransmit:
            // The request is handed over: a handler such as the bind completes it, so it must not
            // be touched here afterwards.
            handleHubTxMsg(queue->device(), request);
            return;
        case kIoctlHubReceive:
            handleSetRxTxBuffer(queue->device(), request);
            return;
        default:
            TW_LOG_ERROR("Unknown ioctl 0x%08x", parameters.ioControlCode);
            request->complete(kStatusInvalidParameter);
            return;
    }
}

// Registers the callbacks and makes no device; that happens in Usb3HcAddDevice. C linkage keeps
// the entry's name unmangled, so it can be looked up by name.
extern "C" NtStatus DriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = Usb3HcAddDevice;
    config.onUnload = Usb3HcRemoveDevice;
    NtStatus status = Driver::create(arguments.serviceName, config, {}, driver);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    TW_LOG_INFO("Velantra USB 3 Extensible Host Controller (%s %s) successfully loaded", __DATE__, __TIME__);
    return status;
}
