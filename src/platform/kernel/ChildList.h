#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/ChildListConfig.h"
#include "platform/kernel/Object.h"

namespace kernel {

class Device;

// The dynamic children of a bus device, described by the bus driver. Reports change what the
// list holds at once; the PnP manager then creates, starts and removes the children's devices
// on its thread, in the order of the reports. Thread-safe.
class ChildList : public Object {
public:
    static NtStatus create(Device* device, ChildListConfig config, const ObjectAttributes& attributes, ChildList** list);

    Device* device() const { return device_; }
    const ChildListConfig& config() const { return config_; }

    // Reports a child present. The list keeps a duplicate of `description` (duplicate
    // callback); a child that compares equal to one the list holds is updated in place, so no
    // second device appears. During a scan, marks the child as reported.
    NtStatus addOrUpdatePresent(const void* description);
    // Reports a child gone. kStatusNoSuchDevice when the list holds no such child.
    NtStatus updateAsMissing(const void* description);
    // A scan: every child not reported present between begin and end goes missing at the end.
    void beginScan();
    void endScan();
    // Calls `visit` with the description of every present child, under the list's lock (so
    // `visit` must not call back into the list).
    void forEachPresent(const std::function<void(const void*)>& visit) const;

    // Fills `description` (descriptionSize bytes) from the description of the child whose
    // physical device is `child` (copy callback). kStatusNoSuchDevice for any other device.
    NtStatus retrieveIdentificationDescription(const Device* child, void* description) const;

    // For the PnP manager.
    struct Entry {
        std::vector<uint8_t> description;
        bool present = true;
        bool reported = true;
        Device* device = nullptr;  // the child's physical device, once created
        bool failed = false;       // creating the device failed; not tried again
    };
    // Present children without a device, and missing children (with or without one).
    void pendingChanges(std::vector<std::shared_ptr<Entry>>* toCreate, std::vector<std::shared_ptr<Entry>>* toRemove);
    // Creates the device of a present child through the createDevice callback; null on failure.
    Device* createChildDevice(const std::shared_ptr<Entry>& entry);
    // The child's device is gone: runs the description's cleanup and forgets it.
    void releaseEntry(const std::shared_ptr<Entry>& entry);
    // Forgets every child (the bus device is going away), running the cleanups.
    void releaseAll();

protected:
    // A child reported after the bus's removal released the list (by a work item of the bus
    // that the deletion waits for) is released here, with the list.
    void beforeDelete() override { releaseAll(); }

private:
    ChildList() = default;
    bool same(const void* a, const void* b) const;
    void notifyPnp();

    Device* device_ = nullptr;
    ChildListConfig config_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    bool scanning_ = false;
};

// Adds `child`, a physical device created with DeviceInit::forPhysicalDevice(busDevice), as a
// static child of `busDevice`: it appears when the bus device has started and stays until the
// bus device is removed.
NtStatus addStaticChild(Device* busDevice, Device* child);

// Sends an interface query to `device`: its preprocessor, when it has one, else the
// framework's handling (dispatchPreprocessedQuery). Returns the query's final status.
NtStatus queryDeviceInterface(Device* device, InterfaceQuery* query);
// The framework's handling: an answered query (success) ends here; an unanswered one goes on
// down the device stack (a functional device to its node's physical device) and from a child
// to its parent bus device's stack.
NtStatus dispatchPreprocessedQuery(Device* device, InterfaceQuery* query);

}  // namespace kernel
