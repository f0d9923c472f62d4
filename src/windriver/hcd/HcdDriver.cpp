// Driver entry and device add of the virtual host controller.
#include "windriver/hcd/HcdDriver.h"

#include <cstdio>
#include <memory>
#include <string>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/DriverModule.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KnownGuids.h"
#include "windriver/common/TarnwellLog.h"

using namespace kernel;

namespace {

// Inclusive upper bound: the link loop in AddHcdFdo tries 22 names, HCD0 to HCD21.
constexpr uint32_t kMaxLinkNumber = 21;
// Used for the hub's device text and again as its default locale. The two must agree, so that a
// query in a language without a text of its own falls back to this one.
constexpr uint32_t kLocaleEnglishUs = 0x409;

// Creates the root hub's physical device as the controller's static child. On failure the
// child's initialisation, or the child itself once created, is freed here.
NtStatus createRootHubChild(Device* fdo)
{
    // The pointer keeps ownership throughout, since Device::create is only lent it through get().
    // Every return below therefore frees the initialisation, the successful one included.
    std::unique_ptr<DeviceInit> hubPdoDeviceInit = DeviceInit::forPhysicalDevice(fdo);
    if (!hubPdoDeviceInit) {
        TW_LOG_ERROR("hubPdoDeviceInit is null");
        return kStatusInternalError;
    }
    // Each step runs only if the one before succeeded, so the single check after the chain reports
    // the first failure. The IDs and text have to be in place before Device::create, which builds
    // the device from them.
    NtStatus status = hubPdoDeviceInit->assignDeviceId(u"USB\\TWHUB");
    if (ntSuccess(status)) status = hubPdoDeviceInit->addHardwareId(u"USB\\TWHUB");
    if (ntSuccess(status)) {
        status = hubPdoDeviceInit->addDeviceText({u"Tarnwell USB Root Hub", u"Virtual Slot 0", kLocaleEnglishUs});
    }
    if (ntSuccess(status)) status = hubPdoDeviceInit->setDefaultLocale(kLocaleEnglishUs);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }

    Device* hubPdo = nullptr;
    status = Device::create(hubPdoDeviceInit.get(), {}, &hubPdo);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }

    // The queue and capabilities are set up before addStaticChild hands the device over, so the
    // hub is complete by the time the bus driver reports it.
    IoQueueConfig queueConfig;
    queueConfig.dispatch = QueueDispatch::Parallel;
    queueConfig.isDefault = true;
    queueConfig.onRequest = HubPdoDefaultQueueHandler;
    IoQueue* queue = nullptr;
    status = IoQueue::create(hubPdo, queueConfig, {}, &queue);
    if (ntSuccess(status)) {
        PnpCapabilities pnp;
        pnp.removable = TriState::False;
        pnp.address = 1;
        hubPdo->setPnpCapabilities(pnp);
        PowerCapabilities power;
        power.deviceWake = DevicePowerState::D0;
        power.systemWake = SystemPowerState::Working;
        hubPdo->setPowerCapabilities(power);
        status = addStaticChild(fdo, hubPdo);
    }
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        // Reached when the queue or addStaticChild failed. The hub device already exists here, and
        // a bare return would leave it behind.
        hubPdo->deleteObject();
        return status;
    }
    return kStatusSuccess;
}

}  // namespace

// Works in a fixed order: the device object first, then what hangs on it (link, queue, interfaces,
// bus information), and the root hub child last. A name collision and a missing link are
// tolerated, while any other failing step ends the add with its status.
NtStatus AddHcdFdo(Driver*, DeviceInit* init)
{
    init->setName(u"\\Device\\TWHCDFDO");
    init->setDeviceType(kFileDeviceBusExtender);
    init->setExclusive(false);
    init->setIoType(DeviceIoType::Buffered);
    Device* device = nullptr;
    NtStatus status = Device::create(init, {}, &device);
    if (status == kStatusObjectNameCollision) {
        // A second controller: the name is taken, so this one goes by its link and
        // interfaces alone.
        TW_LOG_WARN("0x%08x", status);
        init->setName(u"");
        status = Device::create(init, {}, &device);
    }
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }

    // The first free link number; a controller without a link still works through its
    // interfaces.
    for (uint32_t number = 0; number <= kMaxLinkNumber; ++number) {
        char link[32];
        // If HCD0 is taken, that failure is logged and HCD1 is tried next. The longest name, with
        // number 21, needs 10 characters with its terminator, well within the 32.
        std::snprintf(link, sizeof link, "\\??\\HCD%u", number);
        status = device->createSymbolicLink(toKString(link));
        if (ntSuccess(status)) break;
        TW_LOG_ERROR("0x%08x", status);
    }

    IoQueueConfig queueConfig;
    queueConfig.dispatch = QueueDispatch::Parallel;
    queueConfig.isDefault = true;
    queueConfig.onRequest = HcdFdoDefaultQueueHandler;
    IoQueue* queue = nullptr;
    // Overwrites the status left by the link loop, so running out of link numbers does not fail
    // the device add.
    status = IoQueue::create(device, queueConfig, {}, &queue);
    if (ntSuccess(status)) status = device->createDeviceInterface(kGuidDevInterfaceTwHcd);
    if (ntSuccess(status)) status = device->createDeviceInterface(kGuidDevInterfaceUsbHostController);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    // Set before the child is created, because this is the bus identity the controller's children
    // report.
    device->setBusInformationForChildren({kGuidBusTypeUsb, kLegacyBusTypePnpBus, 1});

    // The child's status becomes the result of the whole add: a controller without its root hub
    // does not start.
    return createRootHubChild(device);
}

// Has nothing to release, as the driver keeps no state of its own; it only logs the build's date
// and time.
void RemoveHcdFdo(Driver*)
{
    TW_LOG_INFO("Unloaded Tarnwell USB Host Controller (%s %s)", __DATE__, __TIME__);
}

// Registers the two callbacks and creates no device. The controller's device is made later, when
// the framework calls AddHcdFdo.
extern "C" NtStatus DriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = AddHcdFdo;
    config.onUnload = RemoveHcdFdo;
    NtStatus status = Driver::create(arguments.serviceName, config, {}, driver);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    TW_LOG_INFO("Tarnwell USB Host Controller (%s %s) successfully loaded", __DATE__, __TIME__);
    return status;
}
