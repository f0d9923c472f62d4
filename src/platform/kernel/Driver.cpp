/*
 * Creates a driver object, lends its device-add callback a short-lived init for each device node,
 * and tears the object down at unload.
 */
#include "platform/kernel/Driver.h"

#include "platform/kernel/Device.h"

namespace kernel {

NtStatus Driver::create(KString serviceName, DriverConfig config, const ObjectAttributes& attributes,
                        Driver** driver)
{
    auto* created = new Driver();
    created->serviceName_ = std::move(serviceName);
    created->config_ = std::move(config);
    return attachNew(created, attributes, driver);
}

NtStatus Driver::addDevice(const KString& instancePath, Device** device)
{
    *device = nullptr;
    if (!config_.onDeviceAdd) return kStatusInvalidDeviceRequest;
    std::unique_ptr<DeviceInit> init = DeviceInit::forFunctionDevice(this, instancePath);
    NtStatus status = config_.onDeviceAdd(this, init.get());
    // The init is freed on return, so the device pointer has to be read from it here.
    if (ntSuccess(status)) *device = init->createdDevice();
    return status;
}

void Driver::unload()
{
    if (unloaded_.exchange(true)) return;
    // The extra reference keeps config_ usable after deleteObject(), so that onUnload can run
    // last.
    reference();
    deleteObject();
    if (config_.onUnload) config_.onUnload(this);
    dereference();
}

}  // namespace kernel
