/*
 * Maps names to devices through two stores under one mutex: a map of lower-cased device names and
 * links, and a list of interface entries in registration order. An interface is registered
 * disabled, gets an appearance number when enabled, and has its link text built from the device's
 * instance path whenever it is needed. Lookup tries the map first, then the links of enabled
 * interfaces. Both stores hold plain device pointers, so removeDevice must run before a device's
 * memory goes.
 */
#include "platform/kernel/KernelNamespace.h"

#include <algorithm>
#include <chrono>

#include "platform/kernel/Device.h"

namespace kernel {

namespace {

// Used both when a name is stored and when it is looked up; the two must fold alike or stored
// names would not be found.
KString lowered(const KString& text)
{
    KString out = text;
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

}  // namespace

// Starting from the clock in microseconds puts new numbers above those of an earlier run, provided
// that run enabled fewer than one interface per microsecond on average and the clock was not set
// back.
KernelNamespace::KernelNamespace()
    : appearances_(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()))
{
}

KernelNamespace& KernelNamespace::instance()
{
    static KernelNamespace space;
    return space;
}

NtStatus KernelNamespace::addDeviceName(const KString& name, Device* device)
{
    if (name.empty() || name[0] != u'\\') return kStatusObjectNameInvalid;
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an existing entry untouched, so the first owner keeps the name. Adding the
    // same name again for the same device is a collision too.
    if (!names_.emplace(lowered(name), device).second) return kStatusObjectNameCollision;
    return kStatusSuccess;
}

NtStatus KernelNamespace::addSymbolicLink(const KString& link, Device* device)
{
    // Links share the map with device names, so a link cannot repeat a device name either.
    return addDeviceName(link, device);
}

NtStatus KernelNamespace::addInterface(Device* device, const Guid& interfaceClass, const KString& referenceString)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const DeviceInterfaceEntry& e : interfaces_) {
        // The reference string is compared exactly here, case included, although lookup by link
        // ignores ASCII case.
        if (e.device == device && e.interfaceClass == interfaceClass && e.referenceString == referenceString) {
            return kStatusSuccess;
        }
    }
    interfaces_.push_back({device, interfaceClass, referenceString, false, 0});
    return kStatusSuccess;
}

bool KernelNamespace::setInterfaceState(Device* device, const Guid& interfaceClass, const KString* referenceString,
                                        bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    for (DeviceInterfaceEntry& e : interfaces_) {
        // A null referenceString matches all the device's interfaces of this class.
        if (e.device == device && e.interfaceClass == interfaceClass &&
            (!referenceString || e.referenceString == *referenceString)) {
            // Only the change from disabled to enabled takes a number. With the counter at 500,
            // enabling gives 501, enabling again keeps 501, and disabling then enabling gives 502.
            if (enabled && !e.enabled) e.appearance = ++appearances_;
            e.enabled = enabled;
            found = true;
        }
    }
    return found;
}

void KernelNamespace::setAllInterfacesState(Device* device, bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (DeviceInterfaceEntry& e : interfaces_) {
        if (e.device != device) continue;
        if (enabled && !e.enabled) e.appearance = ++appearances_;
        e.enabled = enabled;
    }
}

void KernelNamespace::removeDevice(Device* device)
{
    // Both stores are emptied of the device under one hold of the lock, so no lookup can find it
    // in one after it has left the other.
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(names_, [device](const auto& entry) { return entry.second == device; });
    std::erase_if(interfaces_, [device](const DeviceInterfaceEntry& e) { return e.device == device; });
}

KString KernelNamespace::interfaceLinkName(const Device* device, const Guid& interfaceClass,
                                           const KString& referenceString)
{
    KString path = device->instancePath();
    std::replace(path.begin(), path.end(), u'\\', u'#');
    KString link = u"\\??\\" + path + u"#" + interfaceClass.toString();
    if (!referenceString.empty()) link += u"\\" + referenceString;
    return link;
}

std::vector<KString> KernelNamespace::interfaceLinks(const Guid& interfaceClass, bool includeDisabled,
                                                     std::vector<uint64_t>* appearances) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<KString> links;
    // Emptied first, so that its indexes line up with those of the returned links.
    if (appearances) appearances->clear();
    for (const DeviceInterfaceEntry& e : interfaces_) {
        if (e.interfaceClass == interfaceClass && (e.enabled || includeDisabled)) {
            // This asks the device for its instance path while the mutex is held, so instancePath
            // must not call back into the namespace.
            links.push_back(interfaceLinkName(e.device, e.interfaceClass, e.referenceString));
            if (appearances) appearances->push_back(e.appearance);
        }
    }
    return links;
}

std::vector<DeviceInterfaceEntry> KernelNamespace::interfacesOf(const Device* device) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceInterfaceEntry> found;
    for (const DeviceInterfaceEntry& e : interfaces_) {
        if (e.device == device) found.push_back(e);
    }
    return found;
}

Device* KernelNamespace::referenceDevice(const KString& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = nullptr;
    auto it = names_.find(lowered(path));
    if (it != names_.end()) {
        device = it->second;
    } else {
        KString wanted = lowered(path);
        for (const DeviceInterfaceEntry& e : interfaces_) {
            // Link names are not stored, so each enabled interface has its link built and folded
            // for the comparison; a disabled one cannot be opened by its link.
            if (e.enabled && lowered(interfaceLinkName(e.device, e.interfaceClass, e.referenceString)) == wanted) {
                device = e.device;
                break;
            }
        }
    }
    // Entries are removed (under this lock) before a device's memory can go, so the
    // reference is taken on a live object.
    if (device) device->reference();
    return device;
}

}  // namespace kernel
