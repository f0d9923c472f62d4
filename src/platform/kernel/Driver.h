#pragma once

#include <functional>
#include <memory>

#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/KString.h"
#include "platform/kernel/Object.h"

namespace kernel {

class Driver;

struct DriverConfig {
    // The PnP manager found a device node for this driver: create its functional device from
    // `init` (Device::create). A failure status keeps the device from starting.
    std::function<NtStatus(Driver*, DeviceInit* init)> onDeviceAdd;
    // The driver is being unloaded; its devices are gone.
    std::function<void(Driver*)> onUnload;
};

// The framework object of one loaded driver; the parent of its functional devices.
class Driver : public Object {
public:
    static NtStatus create(KString serviceName, DriverConfig config, const ObjectAttributes& attributes,
                           Driver** driver);

    const KString& serviceName() const { return serviceName_; }

    // For the PnP manager: runs the device-add callback for the node at `instancePath` and
    // returns its status; on success *device is the functional device it created (null when
    // the callback created none).
    NtStatus addDevice(const KString& instancePath, Device** device);

    // For the PnP manager: runs the unload callback once and deletes the driver object (with
    // every device still under it).
    void unload();

private:
    Driver() = default;

    KString serviceName_;
    DriverConfig config_;
    std::atomic<bool> unloaded_{false};
};

}  // namespace kernel
