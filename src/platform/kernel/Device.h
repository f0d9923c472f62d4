#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/DeviceTypes.h"
#include "platform/kernel/KString.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/Object.h"

namespace kernel {

class ChildList;
class Driver;
class FileObject;
class IoQueue;
class Request;

// A device object: the functional device a driver puts on a device node, or a physical
// device a bus driver creates for a child. It owns its queues, file objects and work items
// (they are its children in the object tree), its names, links and interfaces.
//
// Removal (deleteObject, by the PnP manager or with the parent) first makes every queue
// refuse new requests and cancels what they hold, cancels the requests the device sent down,
// and waits until none of its callbacks runs any more (a queue's request or cancellation
// callback, a sent request's completion) and every sent request has completed: after that no
// driver code of the device runs on a request, so the driver may free what its callbacks use.
// Then it deletes the children, waiting for running work items, then forgets the names.
class Device : public Object {
public:
    // Creates the device from `init` (which must not have made a device before). A functional
    // device becomes a child of its driver, a physical one of its parent device, unless
    // attributes.parent says otherwise. kStatusObjectNameCollision when the name is taken.
    static NtStatus create(DeviceInit* init, const ObjectAttributes& attributes, Device** device);

    bool isPhysical() const { return settings_.isPhysical(); }
    Driver* driver() const { return settings_.driver(); }
    // The bus device a physical device is the child of (null for a functional device).
    Device* parentDevice() const { return settings_.parent(); }
    // What the device was created with: name, type, I/O type, identity, callbacks.
    const DeviceInit& settings() const { return settings_; }

    // The device node's instance path. A physical device: "<device id>\<instance id>", where a
    // device without an instance id of its own gets "<parent prefix>&<address>" with a prefix
    // derived from the parent's node (stable for the same parent).
    KString instancePath() const;

    // Adds a symbolic link ("\??\HCD0") to the device. kStatusObjectNameCollision when taken.
    NtStatus createSymbolicLink(const KString& link);

    // Registers a device interface, disabled until the device starts (the PnP manager enables
    // the interfaces with setInterfacesEnabled).
    NtStatus createDeviceInterface(const Guid& interfaceClass, const KString* referenceString = nullptr);
    // Enables or disables one interface (every reference string when `referenceString` is
    // null). Returns false when the device has no such interface.
    bool setInterfaceState(const Guid& interfaceClass, const KString* referenceString, bool enabled);
    void setInterfacesEnabled(bool enabled);
    std::vector<DeviceInterfaceEntry> interfaces() const;

    // What a bus device tells its children about the bus.
    void setBusInformationForChildren(const BusInformation& information);
    // A physical device's bus information (from its parent); false when the parent gave none.
    bool busInformation(BusInformation* information) const;
    std::optional<BusInformation> busInformationForChildren() const;

    // Merges the fields that are not left at their default.
    void setPnpCapabilities(const PnpCapabilities& capabilities);
    void setPowerCapabilities(const PowerCapabilities& capabilities);
    PnpCapabilities pnpCapabilities() const;
    PowerCapabilities powerCapabilities() const;

    // Copies a property into `buffer`. Strings are UTF-16 with a terminating NUL, lists end in
    // an empty string. *resultLength is always the size the value needs: when `bufferLength`
    // is smaller the result is kStatusBufferTooSmall and nothing is copied. A property the
    // device does not have gives kStatusObjectNameNotFound (*resultLength 0).
    NtStatus queryProperty(DeviceProperty property, size_t bufferLength, void* buffer, size_t* resultLength) const;

    // For the PnP manager: sets a property (for example the driver key name once a driver is
    // installed), overriding what the device's identity would give.
    void setProperty(DeviceProperty property, const KString& value);

    // The default child list of a bus device (null unless its init configured one).
    ChildList* defaultChildList() const { return defaultChildList_; }

    // The queue that receives every request the I/O manager delivers (null until one is made).
    IoQueue* defaultQueue() const;

    // For the I/O manager: delivers a new request (device control, internal device control,
    // read, write) to the default queue. Without a default queue, the request completes with
    // kStatusInvalidDeviceRequest; while the device is being removed, with
    // kStatusInvalidDeviceState.
    void dispatchRequest(Request* request);

    // For a driver above a physical device (a function driver on a bus driver's child): sends
    // an internal device control carrying `argument1` to the physical device under this
    // functional device's node, as an in-kernel sender. `onCompleted` runs exactly once, on the
    // completing thread, whenever the call returned kStatusSuccess (also when the device below
    // refuses the request). With `sent`, the request is also handed back with a reference taken
    // for the caller (to cancel it); the caller drops it with dereference(). Refused without a
    // request made: kStatusInvalidDeviceState when no physical device is below, or when this
    // device is being removed.
    NtStatus sendInternalDeviceControlDown(uint32_t ioControlCode, void* argument1,
                                           std::function<void(Request*)> onCompleted, Request** sent = nullptr);

    // For the PnP manager: every queue of the device refuses new requests from now on (the
    // device is going away), and so does sendInternalDeviceControlDown; what the queues hold
    // and what the device sent down is cancelled. Returns once no callback of the device runs
    // (other than those of the calling thread) and every request it sent has completed.
    void stopAcceptingRequests();
    bool isAcceptingRequests() const;

    // Cancels the requests of `file` that wait in a queue of this device; returns how many.
    size_t cancelQueuedRequestsOf(FileObject* file);

    // For file objects of an exclusive device: takes its one open handle (false when another
    // holds it), and gives it back once that handle is closed.
    bool claimExclusiveOpen();
    void releaseExclusiveOpen();

private:
    friend class IoQueue;

    Device() = default;
    void beforeDelete() override;
    // The rundown: every callback the framework runs for the device counts while it runs.
    void enterCallback();
    void leaveCallback();
    bool trackSent(Request* request);
    void completedSent(Request* request);
    void runDown();
    void addQueue(IoQueue* queue, bool isDefault);
    void removeQueue(IoQueue* queue);
    std::vector<IoQueue*> referenceQueues() const;

    DeviceInit settings_;

    mutable std::mutex mutex_;
    std::vector<IoQueue*> queues_;
    IoQueue* defaultQueue_ = nullptr;
    ChildList* defaultChildList_ = nullptr;
    bool refusing_ = false;
    bool exclusivelyOpen_ = false;
    std::optional<BusInformation> childBusInformation_;
    PnpCapabilities pnpCapabilities_;
    PowerCapabilities powerCapabilities_;
    std::map<DeviceProperty, KString> properties_;

    std::mutex rundownMutex_;
    std::condition_variable rundownChanged_;
    bool runningDown_ = false;
    size_t callbacksRunning_ = 0;
    std::vector<Request*> sent_;  // each referenced until it has completed
};

}  // namespace kernel
