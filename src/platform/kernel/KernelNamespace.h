#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/Guid.h"
#include "platform/kernel/KString.h"
#include "platform/kernel/NtStatus.h"

namespace kernel {

class Device;

// One registered device interface.
struct DeviceInterfaceEntry {
    Device* device = nullptr;
    Guid interfaceClass;
    KString referenceString;
    bool enabled = false;
    // Which enabling this is, counted over the whole namespace: an interface that is disabled
    // and enabled again (its device removed and made anew) gets a new number under the same link.
    // A kernel started anew never repeats the numbers of the one before (they count on from the
    // time of its start), so that a watcher that knew the old kernel's link takes the new one
    // under the same link for the arrival it is.
    uint64_t appearance = 0;
};

// The kernel's names: device object names ("\Device\TWHUBFDO"), symbolic links ("\??\HCD0")
// and device interfaces, shared by every device of the machine. Names compare without regard
// to the case of ASCII letters, as object names do. Thread-safe.
class KernelNamespace {
public:
    static KernelNamespace& instance();

    // kStatusObjectNameCollision when the name (or link) is taken, kStatusObjectNameInvalid
    // when it does not start with "\".
    NtStatus addDeviceName(const KString& name, Device* device);
    NtStatus addSymbolicLink(const KString& link, Device* device);
    // Registering the same interface of a device twice is a success that changes nothing.
    NtStatus addInterface(Device* device, const Guid& interfaceClass, const KString& referenceString);
    // Returns false when the device has no such interface.
    bool setInterfaceState(Device* device, const Guid& interfaceClass, const KString* referenceString,
                           bool enabled);
    void setAllInterfacesState(Device* device, bool enabled);

    // Forgets every name, link and interface of the device.
    void removeDevice(Device* device);

    // The link names of the interfaces of `interfaceClass`, in registration order: the enabled
    // ones, or all of them. The form is "\??\<instance path, '\' as '#'>#{guid}[\reference]".
    // With `appearances`, each link's appearance number goes there, in the same order.
    std::vector<KString> interfaceLinks(const Guid& interfaceClass, bool includeDisabled = false,
                                        std::vector<uint64_t>* appearances = nullptr) const;

    // The interfaces one device registered.
    std::vector<DeviceInterfaceEntry> interfacesOf(const Device* device) const;

    // The device that a device name, a symbolic link or an enabled interface link names,
    // with a reference the caller releases; null when none does.
    Device* referenceDevice(const KString& path) const;

    static KString interfaceLinkName(const Device* device, const Guid& interfaceClass,
                                     const KString& referenceString);

private:
    KernelNamespace();

    mutable std::mutex mutex_;
    uint64_t appearances_ = 0;  // the last appearance number given
    std::map<KString, Device*> names_;  // device names and symbolic links, lower-cased
    std::vector<DeviceInterfaceEntry> interfaces_;
};

}  // namespace kernel
