/*
 * Keeps a controller's table of root ports and moves devices through it. Plugging in claims a slot
 * and a reference under the mutex, then has the root hub enumerate the device with the mutex
 * released. Plugging out runs the other way: the slot is freed, parked transfers end, the root hub
 * is told, and the slot's reference goes last. Creation ties the controller to its functional
 * device through a device context, which later lookups read.
 */
#include "platform/kernel/UsbController.h"

#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/UsbRootHub.h"

namespace kernel {

namespace {

struct USB_CONTROLLER_CONTEXT {
    UsbController* controller;
};

}  // namespace

UsbController::UsbController(Device* device, UsbControllerConfig config) : device_(device), config_(std::move(config))
{
    ports_.assign(config_.usb2Ports + config_.usb3Ports, nullptr);
}

void UsbController::prepareDeviceInit(DeviceInit* init)
{
    init->setDefaultChildListConfig(usbRootHubChildListConfig());
}

NtStatus UsbController::create(Device* device, UsbControllerConfig config, UsbController** controller)
{
    if (!device || !controller || !config.callbacks.onTransfer) return kStatusInvalidParameter;
    // One controller per functional device: a second create on the same device stops here, before
    // anything is allocated.
    if (of(device)) return kStatusInvalidDeviceState;
    auto* created = new UsbController(device, std::move(config));
    ObjectAttributes attributes;
    attributes.parent = device;
    UsbController* made = nullptr;
    NtStatus status = attachNew(created, attributes, &made);
    if (!ntSuccess(status)) return status;
    device->attachContext<USB_CONTROLLER_CONTEXT>()->controller = made;
    *controller = made;
    // Function drivers learn the controller's name from its host controller interface.
    return device->createDeviceInterface(kGuidDevInterfaceUsbHostController);
}

UsbController* UsbController::of(Device* device)
{
    const auto* context = device ? device->context<USB_CONTROLLER_CONTEXT>() : nullptr;
    return context ? context->controller : nullptr;
}

NtStatus UsbController::plugIn(UsbDevice* device, uint32_t* port)
{
    if (!device || device->controller() != this || !port) return kStatusInvalidParameter;
    const bool super = device->speed() == UsbDeviceSpeed::Super;
    // With 4 ports of each kind, a super speed device searches indexes 4 to 7 and gets a port from
    // 5 to 8; the others search 0 to 3 and get 1 to 4.
    const size_t first = super ? config_.usb2Ports : 0;
    const size_t last = super ? ports_.size() : config_.usb2Ports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the same lock that claims the slot, so two calls for one device cannot
        // both find it unplugged. The device's own mutex is taken inside this one; keep that
        // order.
        if (device->port() != 0) return kStatusInvalidDeviceState;
        size_t at = first;
        while (at < last && ports_[at]) ++at;
        if (at == last) return kStatusInsufficientResources;
        device->reference();
        ports_[at] = device;
        *port = static_cast<uint32_t>(at + 1);
        device->setPort(*port);
    }
    usbRootHubEnumerate(this, device);
    return kStatusSuccess;
}

void UsbController::plugOut(UsbDevice* device)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint32_t port = device ? device->port() : 0;
        // A null device, one that is not plugged in, or a second plugOut ends here, so the slot's
        // reference is dropped once.
        if (port == 0 || port > ports_.size() || ports_[port - 1] != device) return;
        ports_[port - 1] = nullptr;
        device->setPort(0);
    }
    // Transfers of a device that is gone end now, before its drivers hear of it.
    device->purgeAll(false);
    usbRootHubPlugOut(this, device);
    device->dereference();
}

void UsbController::plugOutAll()
{
    // plugOut takes the mutex itself, so the ports are copied first. The extra reference keeps a
    // device valid if another thread plugs it out meanwhile.
    std::vector<UsbDevice*> plugged;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (UsbDevice* d : ports_) {
            if (!d) continue;
            d->reference();
            plugged.push_back(d);
        }
    }
    for (UsbDevice* d : plugged) {
        plugOut(d);
        d->dereference();
    }
}

void UsbController::beforeDelete()
{
    plugOutAll();
}

}  // namespace kernel
