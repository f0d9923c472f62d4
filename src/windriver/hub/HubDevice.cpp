// Device set-up of the hub's functional device: name, files, context, interfaces, queues and
// bus information; and what the hub does when it powers down.
#include "platform/kernel/ChildList.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KnownGuids.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;

namespace {

// Leaving the working state for D3 (not for removal) takes every bound device away; the login
// stays.
NtStatus hubD0Exit(Device* device, DevicePowerState targetState)
{
    if (targetState == DevicePowerState::D3) reportAllChildrenMissing(device);
    return kStatusSuccess;
}

NtStatus createContextObjects(Device* device)
{
    HUB_CONTEXT* context = hubContext(device);
    ObjectAttributes owned;
    owned.parent = device;
    NtStatus status = Collection::create(owned, &context->portCollection);
    if (ntSuccess(status)) status = SpinLock::create(owned, &context->portLock);
    if (ntSuccess(status)) status = Collection::create(owned, &context->waiterCollection);
    if (ntSuccess(status)) status = SpinLock::create(owned, &context->waiterLock);
    if (ntSuccess(status)) {
        ChannelCallbacks channel;
        setMessageHandlers(&channel);
        channel.processReply = processReply;
        channel.maxReplyKind = static_cast<uint8_t>(ReplyKind::AcknowledgeOnly);
        channel.loginEnded = reportAllChildrenMissing;
        status = createChannel(device, channel);
    }
    return status;
}

NtStatus createQueues(Device* device)
{
    IoQueueConfig defaultQueue;
    defaultQueue.dispatch = QueueDispatch::Parallel;
    defaultQueue.isDefault = true;
    defaultQueue.onRequest = HubFdoDefaultQueueHandler;
    IoQueue* queue = nullptr;
    return IoQueue::create(device, defaultQueue, {}, &queue);
}

}  // namespace

NtStatus createHubDevice(DeviceInit* init, Device** created)
{
    init->setName(u"\\Device\\TWHUBFDO");
    init->setDeviceType(kFileDeviceBusExtender);
    init->setIoType(DeviceIoType::Direct);
    init->setExclusive(false);

    PnpPowerCallbacks power;
    power.d0Exit = hubD0Exit;
    init->setPnpPowerCallbacks(power);
    // Bound devices appear and go through the bus's default child list.
    init->setDefaultChildListConfig(hubChildListConfig());

    ObjectAttributes attributes;
    attributes.addContext<HUB_CONTEXT>();
    prepareChannelDevice(init, &attributes);
    Device* device = nullptr;
    NtStatus status = Device::create(init, attributes, &device);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }

    status = createContextObjects(device);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    // The order matters to callers that list the device's interfaces: the client's first.
    for (const Guid& interfaceClass : {kGuidDevInterfaceTwHub, kGuidDevInterfaceUsbHub, kGuidDevInterfaceUsbDevice}) {
        status = device->createDeviceInterface(interfaceClass);
        if (!ntSuccess(status)) {
            TW_LOG_ERROR("0x%08x", status);
            return status;
        }
    }
    status = createQueues(device);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    device->setBusInformationForChildren({kGuidBusTypeUsb, kLegacyBusTypePnpBus, 1});
    *created = device;
    return kStatusSuccess;
}

void reportAllChildrenMissing(Device* device)
{
    ChildList* children = device->defaultChildList();
    if (!children) return;
    HUB_CONTEXT* hub = hubContext(device);
    std::lock_guard<std::mutex> lock(hub->bindMutex);
    ++hub->loginGeneration;
    children->beginScan();
    children->endScan();
}
