/*
 * Keeps a USB device's endpoint table, which starts with the default control endpoint and changes
 * as configurations or alternate settings are selected. Each entry holds a reference besides the
 * parent link that makes the endpoint a child of the device. Operations that call into endpoints'
 * queues first copy the table and take references under the mutex, then work with it released, so
 * callbacks can come back to the device. Handle lookups stay under the mutex and return a
 * referenced endpoint.
 */
#include "platform/kernel/UsbDevice.h"

#include <cstring>

#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/UsbController.h"
#include "platform/kernel/UsbEndpoint.h"

namespace kernel {

namespace {

// Super speed gives the size as a power of two: 9 becomes 1 << 9 = 512. An exponent of 16 or more
// would not fit in 16 bits and falls back to 512. At other speeds the byte is the size itself, and
// zero becomes 8.
uint16_t controlPacketSize(UsbDeviceSpeed speed, uint8_t bMaxPacketSize0)
{
    if (speed == UsbDeviceSpeed::Super) return bMaxPacketSize0 < 16 ? static_cast<uint16_t>(1u << bMaxPacketSize0) : 512;
    return bMaxPacketSize0 ? bMaxPacketSize0 : 8;
}

}  // namespace

UsbDevice::UsbDevice(UsbController* controller, const UsbDeviceConfig& config)
    : controller_(controller), speed_(config.speed)
{
    std::memcpy(deviceDescriptor_, config.deviceDescriptor, sizeof deviceDescriptor_);
}

NtStatus UsbDevice::create(UsbController* controller, const UsbDeviceConfig& config, const ObjectAttributes& attributes,
                           UsbDevice** device)
{
    if (!controller || !device) return kStatusInvalidParameter;
    auto* created = new UsbDevice(controller, config);
    // Copied so that the parent can be set to the controller whatever the caller put there; the
    // other attributes stay the caller's.
    ObjectAttributes linked = attributes;
    linked.parent = controller;
    UsbDevice* made = nullptr;
    NtStatus status = attachNew(created, linked, &made);
    if (!ntSuccess(status)) return status;
    // The default control endpoint: handle 0 names it as well as its own handle does.
    status = made->addEndpoint({0, kPipeControl, controlPacketSize(config.speed, config.deviceDescriptor[7]), 0, -2},
                               &made->control_);
    // On failure the half-made device is deleted and *device is left unwritten.
    if (!ntSuccess(status)) {
        made->deleteObject();
        return status;
    }
    *device = made;
    return kStatusSuccess;
}

NtStatus UsbDevice::addEndpoint(const EndpointLayout& layout, UsbEndpoint** endpoint)
{
    // Streams are kept for bulk endpoints; a stream count given with any other type is dropped to
    // 0.
    auto* created = new UsbEndpoint(this, layout.address, layout.type, layout.maximumPacketSize, layout.interval,
                                    layout.type == kPipeBulk ? layout.maxStreams : 0, UsbEndpoint::newHandle());
    ObjectAttributes attributes;
    attributes.parent = this;
    UsbEndpoint* made = nullptr;
    NtStatus status = attachNew(created, attributes, &made);
    if (!ntSuccess(status)) return status;
    status = made->createQueue(&made->queue_);
    if (!ntSuccess(status)) {
        made->deleteObject();
        return status;
    }
    // This reference belongs to the table entry; replaceEndpoints or beforeDelete drops it. The
    // queue already exists by now, so a lookup never finds an endpoint without one.
    made->reference();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        endpoints_.push_back({made, layout.interfaceNumber});
    }
    *endpoint = made;
    return kStatusSuccess;
}

uint32_t UsbDevice::port() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

void UsbDevice::setPort(uint32_t port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
}

UsbEndpoint* UsbDevice::referenceEndpoint(UsbdHandle handle, uint32_t* streamId)
{
    if (streamId) *streamId = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& entry : endpoints_) {
        if (entry.endpoint->handle() == handle || (handle == 0 && entry.endpoint == control_)) {
            entry.endpoint->reference();
            return entry.endpoint;
        }
    }
    // A stream's handle names its endpoint, for a caller that asks which stream it is.
    if (!streamId || handle == 0) return nullptr;
    // streamOf locks the endpoint's mutex while the device's is held, so code holding an
    // endpoint's mutex must not call back into the device's table.
    for (const Entry& entry : endpoints_) {
        if (const uint32_t id = entry.endpoint->streamOf(handle)) {
            *streamId = id;
            entry.endpoint->reference();
            return entry.endpoint;
        }
    }
    return nullptr;
}

NtStatus UsbDevice::retrieveParked(const std::function<bool(UsbEndpoint*, Request*)>& match, Request** request,
                                   UsbEndpoint** endpoint)
{
    // Every answer of the USB 3 controller's devices looks here for its request.
    std::vector<UsbEndpoint*> endpoints;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        endpoints.reserve(endpoints_.size());
        for (const Entry& entry : endpoints_) {
            entry.endpoint->reference();
            endpoints.push_back(entry.endpoint);
        }
    }
    NtStatus status = kStatusNoMoreEntries;
    // Endpoints are asked in table order, the control endpoint first, and the first match wins.
    // Later ones are just dereferenced. *endpoint comes without a reference for the caller, since
    // the one taken above is dropped below.
    for (UsbEndpoint* e : endpoints) {
        if (status == kStatusNoMoreEntries && ntSuccess(e->retrieve([&](Request* r) { return match(e, r); }, request))) {
            status = kStatusSuccess;
            if (endpoint) *endpoint = e;
        }
    }
    for (UsbEndpoint* e : endpoints) e->dereference();
    return status;
}

void UsbDevice::purgeAll(bool keepAccepting)
{
    std::vector<UsbEndpoint*> endpoints;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& entry : endpoints_) {
            entry.endpoint->reference();
            endpoints.push_back(entry.endpoint);
        }
    }
    for (UsbEndpoint* e : endpoints) {
        e->purge(keepAccepting);
        e->dereference();
    }
}

NtStatus UsbDevice::replaceEndpoints(int interfaceNumber, const std::vector<EndpointLayout>& endpoints,
                                     std::vector<UsbdHandle>* handles)
{
    std::vector<UsbEndpoint*> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = endpoints_.begin(); it != endpoints_.end();) {
            // The control endpoint survives every replacement, even with -1, because the device's
            // requests still need it. With interfaceNumber 1, entries of interfaces 0 and 2 stay
            // as well.
            if (it->endpoint != control_ && (interfaceNumber < 0 || it->interfaceNumber == interfaceNumber)) {
                gone.push_back(it->endpoint);
                it = endpoints_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // What waits on a replaced endpoint ends with it.
    for (UsbEndpoint* e : gone) {
        // Done with the mutex released, since ending a parked request can run the controller
        // driver's cancel callback. The table's reference keeps the endpoint valid through its
        // deletion and is dropped after it.
        e->deleteObject();
        e->dereference();
    }
    handles->clear();
    for (const EndpointLayout& layout : endpoints) {
        UsbEndpoint* made = nullptr;
        NtStatus status = addEndpoint(layout, &made);
        // A failure part way leaves the endpoints added so far in the table and their handles in
        // the list; the replaced ones do not come back.
        if (!ntSuccess(status)) return status;
        // Handles follow the order of the layouts, so the caller can match them by index.
        handles->push_back(made->handle());
    }
    return kStatusSuccess;
}

void UsbDevice::beforeDelete()
{
    // Purging finds the endpoints through the table, so it has to come before the table is
    // emptied.
    purgeAll(false);
    std::vector<Entry> endpoints;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        endpoints.swap(endpoints_);
    }
    // The endpoints themselves go with the device (its children); only the references held
    // here are dropped.
    for (const Entry& entry : endpoints) entry.endpoint->dereference();
}

}  // namespace kernel
