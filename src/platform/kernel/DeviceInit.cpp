/*
 * Builds the settings object a device is later created from, and guards the settings meant for
 * physical devices. The factories choose the kind: a non-null parent marks a physical init, while
 * a functional one carries a driver and an instance path instead. The setters here go through
 * checkPhysical first and change nothing when it fails.
 */
#include "platform/kernel/DeviceInit.h"

namespace kernel {

std::unique_ptr<DeviceInit> DeviceInit::forFunctionDevice(Driver* driver, KString instancePath)
{
    std::unique_ptr<DeviceInit> init(new DeviceInit());
    init->driver_ = driver;
    init->instancePath_ = std::move(instancePath);
    return init;
}

std::unique_ptr<DeviceInit> DeviceInit::forPhysicalDevice(Device* parent)
{
    // isPhysical() tests only the parent, so an init without one would pass for a functional
    // device.
    if (!parent) return nullptr;
    std::unique_ptr<DeviceInit> init(new DeviceInit());
    init->parent_ = parent;
    return init;
}

NtStatus DeviceInit::checkPhysical(const KString* text) const
{
    // The kind is tested before the text, so an empty id on a functional init yields
    // kStatusInvalidDeviceRequest. A null `text` means there is no string to check.
    if (!isPhysical()) return kStatusInvalidDeviceRequest;
    if (text && text->empty()) return kStatusInvalidParameter;
    return kStatusSuccess;
}

NtStatus DeviceInit::assignDeviceId(KString id)
{
    return setIdentity(std::move(id), [this](KString v) { deviceId_ = std::move(v); });
}

NtStatus DeviceInit::addHardwareId(KString id)
{
    return setIdentity(std::move(id), [this](KString v) { hardwareIds_.push_back(std::move(v)); });
}

NtStatus DeviceInit::assignInstanceId(KString id)
{
    return setIdentity(std::move(id), [this](KString v) { instanceId_ = std::move(v); });
}

NtStatus DeviceInit::addCompatibleId(KString id)
{
    return setIdentity(std::move(id), [this](KString v) { compatibleIds_.push_back(std::move(v)); });
}

NtStatus DeviceInit::setIdentity(KString id, const std::function<void(KString)>& store)
{
    NtStatus status = checkPhysical(&id);
    if (ntSuccess(status)) store(std::move(id));
    return status;
}

NtStatus DeviceInit::addDeviceText(DeviceText text)
{
    NtStatus status = checkPhysical(nullptr);
    if (!ntSuccess(status)) return status;
    // Keeps one text per locale: adding locales 1, 2 and then 1 again leaves two entries, the
    // first overwritten in place.
    for (DeviceText& existing : deviceTexts_) {
        if (existing.localeId == text.localeId) {
            existing = std::move(text);
            return kStatusSuccess;
        }
    }
    deviceTexts_.push_back(std::move(text));
    return kStatusSuccess;
}

NtStatus DeviceInit::setDefaultLocale(uint32_t localeId)
{
    NtStatus status = checkPhysical(nullptr);
    if (ntSuccess(status)) defaultLocale_ = localeId;
    return status;
}

NtStatus DeviceInit::allowForwardingRequestToParent()
{
    NtStatus status = checkPhysical(nullptr);
    if (ntSuccess(status)) forwardToParent_ = true;
    return status;
}

}  // namespace kernel
