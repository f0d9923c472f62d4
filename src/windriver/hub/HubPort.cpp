// The port records of the bound devices: taken when a child starts, freed when it stops for
// good, never deleted while the hub exists. Every read and write of a record holds the hub's
// port lock; the cache has its own lock, and no two locks are held at once.
#include <algorithm>
#include <cstring>

#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;

namespace {

// Keeps the hub's table of port records in the port collection and answers lookups on it. An
// address of 0 marks a free record, and a record's position plus one is its port number, so
// records are reused in place and the numbers of the others do not shift. bindDeviceToPort fills a
// free record or appends a new one, and releasePort empties it again for the next device. The
// lookups by device address turn 0 away first, because 0 would match a free record. HubUrb.cpp and
// HubReplies.cpp reach a device's parked requests through the queue stored in its record.
PORT_CONTEXT* portAt(HUB_CONTEXT* context, size_t index)
{
    Object* item = context->portCollection->item(index);
    return item ? item->context<PORT_CONTEXT>() : nullptr;
}

// REQUIRES: portLock held.
PORT_CONTEXT* findPortLocked(HUB_CONTEXT* context, uint32_t address)
{
    // The first match in collection order wins. Searching for address 0 therefore yields the free
    // record with the lowest port number, which is how bindDeviceToPort uses it.
    for (size_t i = 0; i < context->portCollection->count(); ++i) {
        PORT_CONTEXT* port = portAt(context, i);
        if (port->address == address) return port;
    }
    return nullptr;
}

// A zeroed record with its cache and its queue; null (and nothing left over) on failure.
NtStatus createPort(Device* device, Object** created)
{
    ObjectAttributes attributes;
    attributes.parent = device;
    attributes.addContext<PORT_CONTEXT>();
    Object* record = nullptr;
    NtStatus status = Object::create(attributes, &record);
    if (!ntSuccess(status)) return status;
    PORT_CONTEXT* port = record->context<PORT_CONTEXT>();
    ObjectAttributes owned;
    // The cache, its lock and the queue are children of the record, so deleting the record on the
    // failure path also disposes of whichever of them had been made.
    owned.parent = record;
    status = Collection::create(owned, &port->configurationCache);
    if (ntSuccess(status)) status = SpinLock::create(owned, &port->cacheLock);
    if (ntSuccess(status)) {
        IoQueueConfig config;
        // With manual dispatch a parked request stays in the queue until getRequestInQueue or
        // endTransfersAbortedBefore picks it out, or until it is cancelled.
        config.dispatch = QueueDispatch::Manual;
        config.onCanceledOnQueue = EvtIoCanceledOnQueue;
        status = IoQueue::create(device, config, owned, &port->queue);
    }
    if (!ntSuccess(status)) {
        record->deleteObject();
        return status;
    }
    *created = record;
    return kStatusSuccess;
}

// REQUIRES: portLock held; `port` free.
void fillPort(PORT_CONTEXT* port, const CHILD_DESCRIPTION& description, const PDO_CONTEXT& pdo,
              const uint8_t* driverKey, uint32_t driverKeyLength, UsbdHandle defaultPipeHandle)
{
    // A nonzero address is what makes the record taken. The current configuration is not set here:
    // a new record is zeroed and releasePort clears the field, so a newly bound device starts at
    // 0.
    port->address = description.driverAddress;
    port->defaultPipeHandle = defaultPipeHandle;
    port->speed = description.speed;
    // Copies as many bytes as the port's blob holds, so the description's buffer must be at least
    // that large.
    std::memcpy(port->blob, description.blob->buffer(), sizeof port->blob);
    std::memcpy(port->driverKeyName, driverKey, driverKeyLength);
    port->driverKeyNameLength = driverKeyLength;
    std::memcpy(port->instanceId, pdo.instanceId, sizeof port->instanceId);
}

}  // namespace

// Predicts the number bindDeviceToPort would use, by the same search order. With three records of
// which the second is free it gives 2; with all three taken it gives 4. Nothing is reserved: the
// lock is dropped on return, and another bind may take that place first.
uint32_t nextPortNumber(Device* device)
{
    HUB_CONTEXT* context = hubContext(device);
    SpinLockGuard guard(context->portLock);
    const size_t count = context->portCollection->count();
    for (size_t i = 0; i < count; ++i) {
        if (portAt(context, i)->address == 0) return static_cast<uint32_t>(i + 1);
    }
    return static_cast<uint32_t>(count + 1);
}

// Tells whether a bound device already has this instance id, ignoring case. Free records are
// skipped, so their cleared ids cannot match.
bool instanceIdInUse(Device* device, const KString& instanceId)
{
    HUB_CONTEXT* context = hubContext(device);
    SpinLockGuard guard(context->portLock);
    for (size_t i = 0; i < context->portCollection->count(); ++i) {
        const PORT_CONTEXT* port = portAt(context, i);
        if (port->address != 0 && equalsIgnoringCase(KString(port->instanceId), instanceId)) return true;
    }
    return false;
}

NtStatus bindDeviceToPort(Device* device, Device* child, const CHILD_DESCRIPTION& description)
{
    // The driver key and the handle are obtained before the port lock is taken, so that the locked
    // section only searches, adds and copies.
    HUB_CONTEXT* context = hubContext(device);
    uint8_t driverKey[kDriverKeyNameSize] = {};
    size_t driverKeyLength = 0;
    NtStatus status = child->queryProperty(DeviceProperty::DriverKeyName, sizeof driverKey, driverKey, &driverKeyLength);
    if (status == kStatusObjectNameNotFound) {
        // No driver is installed for the device (it runs raw): it has no driver key yet.
        driverKeyLength = 0;
        status = kStatusSuccess;
    } else if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    const PDO_CONTEXT& pdo = *child->context<PDO_CONTEXT>();
    // Offset 0 of a cache is never a pipe record: this handle cannot name a cached pipe.
    const UsbdHandle defaultPipeHandle = newHandleSerial(device) << configcache::kSerialShift;

    // Holds a record made outside the lock until the collection accepts it. The loop runs at most
    // twice: the first pass may find nothing and create a spare, and with a spare in hand the
    // second pass ends whatever it finds.
    Object* spare = nullptr;
    for (;;) {
        {
            SpinLockGuard guard(context->portLock);
            PORT_CONTEXT* free = findPortLocked(context, 0);
            if (free || spare) {
                if (!free) {
                    // If the add fails, free stays null and spare is still owned here, so the code
                    // after the loop deletes it and reports the failure held in status.
                    status = context->portCollection->add(spare);
                    if (ntSuccess(status)) {
                        free = spare->context<PORT_CONTEXT>();
                        spare = nullptr;  // the collection's now
                    }
                }
                if (free) fillPort(free, description, pdo, driverKey, static_cast<uint32_t>(driverKeyLength),
                                  defaultPipeHandle);
                break;
            }
        }
        // No free record: make one outside the lock, then look again.
        status = createPort(device, &spare);
        if (!ntSuccess(status)) {
            TW_LOG_ERROR("0x%08x", status);
            return kStatusInternalError;
        }
    }
    if (spare) spare->deleteObject();  // a record came free meanwhile
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return kStatusInternalError;
    }
    return kStatusSuccess;
}

// Frees the record of a device that is going. Clearing the address comes first, so lookups by
// address stop finding the record before its cache and queue are emptied. The pointer stays valid
// after the port lock is dropped because records are not deleted. An address without a record is
// ignored.
void releasePort(Device* device, uint32_t address)
{
    HUB_CONTEXT* context = hubContext(device);
    // Without this check an address of 0 would match a free record and empty it a second time.
    if (address == 0) return;
    PORT_CONTEXT* port = nullptr;
    {
        SpinLockGuard guard(context->portLock);
        port = findPortLocked(context, address);
        if (!port) return;
        port->address = 0;
        std::memset(port->driverKeyName, 0, sizeof port->driverKeyName);
        port->driverKeyNameLength = 0;
        std::memset(port->blob, 0, sizeof port->blob);
        port->currentConfiguration = 0;
        std::memset(port->instanceId, 0, sizeof port->instanceId);
    }
    {
        SpinLockGuard guard(port->cacheLock);
        // Each cache is taken out of the collection before it is deleted, so the collection does
        // not keep a pointer to a deleted object. An empty collection ends the loop at once.
        while (Object* cache = port->configurationCache->firstItem()) {
            port->configurationCache->removeAt(0);
            cache->deleteObject();
        }
    }
    // The purge cancels the requests still parked and makes the queue refuse new ones, which
    // sendParked reports as a missing device.
    port->queue->purgeNoWait();
    // The record will serve another device, and its queue must accept requests again by then.
    port->queue->start();
}

// The pointer remains valid after the lock is released, but the record may be freed or given to
// another device in the meantime. Fields that change must be read under the port lock, as the
// functions below do.
PORT_CONTEXT* portRecordFor(Device* device, uint32_t address)
{
    if (address == 0) return nullptr;
    HUB_CONTEXT* context = hubContext(device);
    SpinLockGuard guard(context->portLock);
    return findPortLocked(context, address);
}

// The queue pointer can be read without the lock because it is set when the record is created and
// is not changed when the record is freed or reused.
IoQueue* portQueueFor(Device* device, uint32_t address)
{
    PORT_CONTEXT* port = portRecordFor(device, address);
    return port ? port->queue : nullptr;
}

// Finds the record and reads the handle under a single hold of the lock, so the value belongs to
// the device at that address. The result is 0 when no device is bound there.
UsbdHandle defaultPipeHandleOf(Device* device, uint32_t address)
{
    if (address == 0) return 0;
    HUB_CONTEXT* context = hubContext(device);
    SpinLockGuard guard(context->portLock);
    PORT_CONTEXT* port = findPortLocked(context, address);
    return port ? port->defaultPipeHandle : 0;
}

// An address that is no longer bound is ignored, as when a reply arrives after its device has
// gone. A value of 0 means that the device is not configured.
void setCurrentConfiguration(Device* device, uint32_t address, uint8_t value)
{
    if (address == 0) return;
    HUB_CONTEXT* context = hubContext(device);
    SpinLockGuard guard(context->portLock);
    if (PORT_CONTEXT* port = findPortLocked(context, address)) port->currentConfiguration = value;
}

uint8_t currentConfigurationOf(Device* device, uint32_t address)
{
    if (address == 0) return 0;
    HUB_CONTEXT* context = hubContext(device);
    SpinLockGuard guard(context->portLock);
    PORT_CONTEXT* port = findPortLocked(context, address);
    return port ? port->currentConfiguration : 0;
}

// Counts free records too, so this is the highest port number in use so far, not the number of
// bound devices.
uint32_t portCount(Device* device)
{
    HUB_CONTEXT* context = hubContext(device);
    SpinLockGuard guard(context->portLock);
    return static_cast<uint32_t>(context->portCollection->count());
}

// Copies the record's fields out so that the caller can work without the lock. A free port also
// gives true, with address 0 and a zeroed descriptor; false means that no such port exists.
bool snapshotOfPort(Device* device, uint32_t number, PortSnapshot* snapshot)
{
    HUB_CONTEXT* context = hubContext(device);
    SpinLockGuard guard(context->portLock);
    // Port numbers are 1-based; 0 and numbers past the last record name no port.
    if (number == 0 || number > context->portCollection->count()) return false;
    const PORT_CONTEXT* port = portAt(context, number - 1);
    snapshot->address = port->address;
    // Takes the leading bytes of the blob, as many as the snapshot's descriptor holds.
    std::memcpy(snapshot->deviceDescriptor, port->blob, sizeof snapshot->deviceDescriptor);
    snapshot->currentConfiguration = port->currentConfiguration;
    snapshot->speed = port->speed;
    snapshot->driverKeyNameLength = std::min<uint32_t>(port->driverKeyNameLength, kDriverKeyNameSize);
    std::memcpy(snapshot->driverKeyName, port->driverKeyName, snapshot->driverKeyNameLength);
    return true;
}

// The inverse of the position rule: the record at index 2 is port 3. A result of 0 means not bound
// and cannot be mistaken for a port, since numbers start at 1.
uint32_t portNumberOf(Device* device, uint32_t address)
{
    if (address == 0) return 0;
    HUB_CONTEXT* context = hubContext(device);
    SpinLockGuard guard(context->portLock);
    for (size_t i = 0; i < context->portCollection->count(); ++i) {
        if (portAt(context, i)->address == address) return static_cast<uint32_t>(i + 1);
    }
    return 0;
}
