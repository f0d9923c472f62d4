#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/kernel/ChildListConfig.h"
#include "platform/kernel/DeviceTypes.h"
#include "platform/kernel/KString.h"
#include "platform/kernel/Object.h"

namespace kernel {

class Device;
class Driver;
class FileObject;
class Request;

// What a device does with file objects (handles). Every callback is optional.
struct FileObjectConfig {
    // A handle is being opened. The callback must complete `request` (now or later, on any
    // thread); its status is the open's result. Without a callback every open succeeds.
    std::function<void(Device*, Request*, FileObject*)> onCreate;
    // The last handle of the file object was closed; its queued requests were cancelled first.
    std::function<void(FileObject*)> onCleanup;
    // Nothing refers to the file object any more; it is deleted after this returns.
    std::function<void(FileObject*)> onClose;
    // Contexts attached to every file object before onCreate sees it.
    ObjectAttributes fileAttributes;
};

// Callbacks the PnP manager calls as the device starts, changes power state and stops.
struct PnpPowerCallbacks {
    std::function<NtStatus(Device*)> selfManagedIoInit;
    std::function<void(Device*)> selfManagedIoCleanup;
    std::function<NtStatus(Device*, DevicePowerState previousState)> d0Entry;
    // Leaving the working state for `targetState` (D3Final: the device is being removed).
    std::function<NtStatus(Device*, DevicePowerState targetState)> d0Exit;
};

// A localised text of a physical device.
struct DeviceText {
    KString description;
    KString location;
    uint32_t localeId = 0;
};

// The settings a device is created with. A functional device's init comes from the PnP
// manager (into the driver's device-add callback); a physical device's from its bus driver
// (forPhysicalDevice). Whoever allocated it frees it; one init makes at most one device.
class DeviceInit {
public:
    // `instancePath` names the device node the functional device sits on ("ROOT\USB\0000").
    static std::unique_ptr<DeviceInit> forFunctionDevice(Driver* driver, KString instancePath);
    // A child of the bus device `parent`.
    static std::unique_ptr<DeviceInit> forPhysicalDevice(Device* parent);

    bool isPhysical() const { return parent_ != nullptr; }
    Driver* driver() const { return driver_; }
    Device* parent() const { return parent_; }
    const KString& instancePath() const { return instancePath_; }

    void setName(KString name) { name_ = std::move(name); }
    void setDeviceType(uint32_t type) { deviceType_ = type; }
    void setIoType(DeviceIoType type) { ioType_ = type; }
    // An exclusive device has one open handle at a time; a second open is refused with
    // kStatusAccessDenied until the first handle is closed.
    void setExclusive(bool exclusive) { exclusive_ = exclusive; }
    void setFileObjectConfig(FileObjectConfig config) { fileConfig_ = std::move(config); }
    void setPnpPowerCallbacks(PnpPowerCallbacks callbacks) { pnpPower_ = std::move(callbacks); }
    // A bus device: the device gets a default child list with this configuration.
    void setDefaultChildListConfig(ChildListConfig config)
    {
        childListConfig_ = std::move(config);
        hasChildList_ = true;
    }
    // The device answers interface queries with `preprocessor` before the framework does.
    void setQueryInterfacePreprocessor(QueryInterfacePreprocessor preprocessor)
    {
        queryInterface_ = std::move(preprocessor);
    }

    // Identity of a physical device. Each returns kStatusInvalidDeviceRequest on the init of a
    // functional device and kStatusInvalidParameter for an empty text.
    NtStatus assignDeviceId(KString id);
    NtStatus addHardwareId(KString id);  // in order of preference
    NtStatus assignInstanceId(KString id);
    NtStatus addCompatibleId(KString id);  // in order of preference
    NtStatus addDeviceText(DeviceText text);
    NtStatus setDefaultLocale(uint32_t localeId);
    // Lets the child forward its requests to a queue of its parent.
    NtStatus allowForwardingRequestToParent();

    const KString& name() const { return name_; }
    uint32_t deviceType() const { return deviceType_; }
    DeviceIoType ioType() const { return ioType_; }
    bool exclusive() const { return exclusive_; }
    const FileObjectConfig& fileObjectConfig() const { return fileConfig_; }
    const PnpPowerCallbacks& pnpPowerCallbacks() const { return pnpPower_; }
    const KString& deviceId() const { return deviceId_; }
    const std::vector<KString>& hardwareIds() const { return hardwareIds_; }
    const KString& instanceId() const { return instanceId_; }
    const std::vector<KString>& compatibleIds() const { return compatibleIds_; }
    const std::vector<DeviceText>& deviceTexts() const { return deviceTexts_; }
    uint32_t defaultLocale() const { return defaultLocale_; }
    bool forwardingToParentAllowed() const { return forwardToParent_; }
    bool hasDefaultChildList() const { return hasChildList_; }
    const ChildListConfig& defaultChildListConfig() const { return childListConfig_; }
    const QueryInterfacePreprocessor& queryInterfacePreprocessor() const { return queryInterface_; }

    // The device made from this init (null until Device::create succeeded with it).
    Device* createdDevice() const { return created_; }

private:
    DeviceInit() = default;
    NtStatus checkPhysical(const KString* text) const;
    NtStatus setIdentity(KString id, const std::function<void(KString)>& store);

    Driver* driver_ = nullptr;
    Device* parent_ = nullptr;
    KString instancePath_;
    KString name_;
    uint32_t deviceType_ = 0;
    DeviceIoType ioType_ = DeviceIoType::Buffered;
    bool exclusive_ = false;
    FileObjectConfig fileConfig_;
    PnpPowerCallbacks pnpPower_;
    KString deviceId_;
    std::vector<KString> hardwareIds_;
    KString instanceId_;
    std::vector<KString> compatibleIds_;
    std::vector<DeviceText> deviceTexts_;
    uint32_t defaultLocale_ = 0;
    bool forwardToParent_ = false;
    bool hasChildList_ = false;
    ChildListConfig childListConfig_;
    QueryInterfacePreprocessor queryInterface_;
    Device* created_ = nullptr;

    friend class Device;
};

}  // namespace kernel
