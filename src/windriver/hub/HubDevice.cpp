// Device set-up of the hub's functional device: name, files, context, interfaces, queues and
// bus information; and what the hub does when it powers down.
#include "platform/kernel/ChildList.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KnownGuids.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;

namespace {

// Every child is reported missing (a scan that reports none); the caller holds bindMutex.
void reportAllChildrenMissingLocked(HUB_CONTEXT* hub, ChildList* children)
{
    ++hub->loginGeneration;
    children->beginScan();
    children->endScan();
}

void releasePoweredDownLocked(HUB_CONTEXT* hub, ChildList* children)
{
    for (PoweredDownChild& kept : hub->poweredDown) {
        if (children->config().cleanup) children->config().cleanup(children, &kept.description);
    }
    hub->poweredDown.clear();
}

// Leaving the working state for D3 (not for removal) takes every bound device away; the login
// stays, and so do the devices' binds at their servers: the hub keeps their descriptions, so
// that they come back when it returns to D0.
NtStatus hubD0Exit(Device* device, DevicePowerState targetState)
{
    ChildList* children = device->defaultChildList();
    if (!children) return kStatusSuccess;
    HUB_CONTEXT* hub = hubContext(device);
    std::lock_guard<std::mutex> lock(hub->bindMutex);
    releasePoweredDownLocked(hub, children);
    if (targetState != DevicePowerState::D3) return kStatusSuccess;
    children->forEachPresent([&](const void* description) {
        PoweredDownChild kept{};
        if (!children->config().duplicate || !ntSuccess(children->config().duplicate(children, description, &kept.description)))
            return;
        kept.unbindGeneration = hub->unbindGeneration[kept.description.driverAddress];
        hub->poweredDown.push_back(kept);
    });
    reportAllChildrenMissingLocked(hub, children);
    hub->poweredDownLogin = hub->loginGeneration;
    return kStatusSuccess;
}

// Back from D3: the devices the power-down took away appear again.
NtStatus hubD0Entry(Device* device, DevicePowerState)
{
    ChildList* children = device->defaultChildList();
    if (!children) return kStatusSuccess;
    HUB_CONTEXT* hub = hubContext(device);
    std::lock_guard<std::mutex> lock(hub->bindMutex);
    for (PoweredDownChild& kept : hub->poweredDown) {
        const uint32_t address = kept.description.driverAddress;
        if (hub->loginGeneration != hub->poweredDownLogin || hub->unbindGeneration[address] != kept.unbindGeneration)
            continue;
        const NtStatus status = children->addOrUpdatePresent(&kept.description);
        if (!ntSuccess(status)) TW_LOG_ERROR("Device at address %u not back after power-up: 0x%08x", address, status);
    }
    releasePoweredDownLocked(hub, children);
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
    power.d0Entry = hubD0Entry;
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
    reportAllChildrenMissingLocked(hub, children);
}
