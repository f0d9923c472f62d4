/*
 * Tracks the children a bus driver reports and leaves the work on their devices to the PnP
 * manager. Reports and scans change flags on shared entries under mutex_, then notifyPnp signals
 * the change with the lock released. pendingChanges sorts entries into those to create and those
 * to remove; createChildDevice fills in an entry's device and releaseEntry takes the entry out.
 * The free functions at the end pass interface queries down a device stack.
 */
#include "platform/kernel/ChildList.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/PnpManager.h"

namespace kernel {

NtStatus ChildList::create(Device* device, ChildListConfig config, const ObjectAttributes& attributes,
                           ChildList** list)
{
    // With a size of zero the default byte comparison would find any two descriptions equal, so
    // the list could never hold a second child.
    if (!device || config.descriptionSize == 0) return kStatusInvalidParameter;
    auto* created = new ChildList();
    created->device_ = device;
    created->config_ = std::move(config);
    return attachNew(created, attributes, list);
}

// Reports call this under mutex_, so a compare callback must not call back into the list. The byte
// comparison includes padding, which must therefore hold the same values in equal descriptions.
bool ChildList::same(const void* a, const void* b) const
{
    if (config_.compare) return config_.compare(const_cast<ChildList*>(this), a, b);
    return std::memcmp(a, b, config_.descriptionSize) == 0;
}

void ChildList::notifyPnp()
{
    PnpManager::instance().invalidateBusRelations(device_);
}

NtStatus ChildList::addOrUpdatePresent(const void* description)
{
    if (!description) return kStatusInvalidParameter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : entries_) {
            if (same(entry->description.data(), description)) {
                entry->present = true;
                entry->reported = true;
                return kStatusSuccess;
            }
        }
    }
    // The copy is made without the lock, so the duplicate callback may use the list; this is why
    // the entries are searched again before the new one goes in.
    auto entry = std::make_shared<Entry>();
    entry->description.resize(config_.descriptionSize);
    if (config_.duplicate) {
        NtStatus status = config_.duplicate(this, description, entry->description.data());
        if (!ntSuccess(status)) return status;
    } else {
        std::memcpy(entry->description.data(), description, config_.descriptionSize);
    }
    bool reportedMeanwhile = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another thread may have reported the same child while the copy was made: keep one.
        for (auto& other : entries_) {
            if (same(other->description.data(), description)) {
                other->present = true;
                other->reported = true;
                reportedMeanwhile = true;
                break;
            }
        }
        if (!reportedMeanwhile) entries_.push_back(entry);
    }
    if (reportedMeanwhile) {
        // The copy is not needed: the driver releases what it holds.
        if (config_.cleanup) config_.cleanup(this, entry->description.data());
        return kStatusSuccess;
    }
    notifyPnp();
    return kStatusSuccess;
}

NtStatus ChildList::updateAsMissing(const void* description)
{
    if (!description) return kStatusInvalidParameter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<Entry> found;
        for (auto& entry : entries_) {
            // An entry already missing does not match, so a second report of the same loss gives
            // kStatusNoSuchDevice.
            if (entry->present && same(entry->description.data(), description)) found = entry;
        }
        if (!found) return kStatusNoSuchDevice;
        found->present = false;
    }
    notifyPnp();
    return kStatusSuccess;
}

void ChildList::beginScan()
{
    std::lock_guard<std::mutex> lock(mutex_);
    scanning_ = true;
    // With A and B held and only A reported during the scan, endScan finds B's flag still false
    // and marks B missing. A child first reported during the scan starts with the flag set and
    // stays.
    for (auto& entry : entries_) entry->reported = false;
}

void ChildList::forEachPresent(const std::function<void(const void*)>& visit) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry->present) visit(entry->description.data());
    }
}

void ChildList::endScan()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scanning_ = false;
        for (auto& entry : entries_) {
            if (!entry->reported) entry->present = false;
            entry->reported = true;
        }
    }
    notifyPnp();
}

NtStatus ChildList::retrieveIdentificationDescription(const Device* child, void* description) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
        // Entries still waiting for a device hold null, so a null child would otherwise match the
        // first of them.
        if (entry->device == child && child) {
            if (config_.copy) {
                config_.copy(const_cast<ChildList*>(this), entry->description.data(), description);
            } else {
                std::memcpy(description, entry->description.data(), config_.descriptionSize);
            }
            return kStatusSuccess;
        }
    }
    return kStatusNoSuchDevice;
}

// Appends to both vectors and changes no entry: the same entry comes back on the next call until
// its device is set, its creation fails or releaseEntry removes it.
void ChildList::pendingChanges(std::vector<std::shared_ptr<Entry>>* toCreate,
                               std::vector<std::shared_ptr<Entry>>* toRemove)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : entries_) {
        if (!entry->present) {
            toRemove->push_back(entry);
        } else if (!entry->device && !entry->failed) {
            toCreate->push_back(entry);
        }
    }
}

Device* ChildList::createChildDevice(const std::shared_ptr<Entry>& entry)
{
    if (!config_.createDevice) {
        entry->failed = true;
        return nullptr;
    }
    std::unique_ptr<DeviceInit> init = DeviceInit::forPhysicalDevice(device_);
    // The callback runs unlocked, and success without a device made from init counts as failure. A
    // failed entry is not tried again while it stays in the list, even when reported again.
    NtStatus status = config_.createDevice(this, entry->description.data(), init.get());
    Device* child = ntSuccess(status) ? init->createdDevice() : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (child) {
        entry->device = child;
    } else {
        entry->failed = true;
    }
    return child;
}

void ChildList::releaseEntry(const std::shared_ptr<Entry>& entry)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(entries_.begin(), entries_.end(), entry);
        // releaseAll may have taken the entry already; returning here keeps its cleanup from
        // running twice.
        if (it == entries_.end()) return;
        entries_.erase(it);
        entry->device = nullptr;
    }
    if (config_.cleanup) config_.cleanup(this, entry->description.data());
}

void ChildList::releaseAll()
{
    std::vector<std::shared_ptr<Entry>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(entries_);
    }
    for (auto& entry : all) {
        if (config_.cleanup) config_.cleanup(this, entry->description.data());
    }
}

NtStatus addStaticChild(Device* busDevice, Device* child)
{
    if (!busDevice || !child || child->parentDevice() != busDevice) return kStatusInvalidParameter;
    return PnpManager::instance().addStaticChild(busDevice, child);
}

NtStatus queryDeviceInterface(Device* device, InterfaceQuery* query)
{
    if (!device || !query) return kStatusInvalidParameter;
    const QueryInterfacePreprocessor& preprocessor = device->settings().queryInterfacePreprocessor();
    if (preprocessor) return preprocessor(device, query);
    return dispatchPreprocessedQuery(device, query);
}

// Recursing through queryDeviceInterface gives each device's preprocessor its turn: a functional
// device, its physical device, the parent bus device, then that one's physical device. It ends at
// the first success or when no device is left, with the status unchanged.
NtStatus dispatchPreprocessedQuery(Device* device, InterfaceQuery* query)
{
    if (!device || !query) return kStatusInvalidParameter;
    if (ntSuccess(query->status)) return query->status;
    Device* next = device->isPhysical() ? device->parentDevice() : PnpManager::instance().physicalDeviceOf(device);
    if (!next) return query->status;
    return queryDeviceInterface(next, query);
}

}  // namespace kernel
