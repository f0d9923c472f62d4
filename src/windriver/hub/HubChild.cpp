// The child devices of the hub: the child list's description callbacks, the creation of a
// child device with its identifiers, texts and capabilities, its start (a port record) and
// its end, and its default queue.
#include <cstdio>
#include <cstring>

#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KnownGuids.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr uint32_t kLocaleEnglishUs = 0x409;
// Byte offsets of idVendor, idProduct and bcdDevice in a USB device descriptor, which opens the
// blob. Each is a little-endian 16-bit field read with readU16.
constexpr size_t kIdVendor = 8, kIdProduct = 10, kBcdDevice = 12;

// The child's description: the list's own copy owns a blob memory object of its own, which
// only the copy's cleanup deletes. As a child of the hub it was deleted (the newest child
// first) when a bind still running during the hub's removal made it, and the cleanup of that
// copy deleted it a second time.
NtStatus HubChildDeviceIdDuplicate(ChildList*, const void* source, void* destination)
{
    const auto* from = static_cast<const CHILD_DESCRIPTION*>(source);
    auto* to = static_cast<CHILD_DESCRIPTION*>(destination);
    ObjectAttributes attributes;
    Memory* blob = nullptr;
    // The memory is created before the destination is written, so a failure leaves the destination
    // as it was, with nothing to release.
    NtStatus status = Memory::create(bindrecord::kBlobSize, attributes, &blob);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    *to = *from;
    std::memcpy(blob->buffer(), from->blob->buffer(), bindrecord::kBlobSize);
    // The structure assignment also copied the source's blob pointer. It must be replaced, or two
    // descriptions would own one memory object and both cleanups would delete it.
    to->blob = blob;
    return kStatusSuccess;
}

// Copies the pointer, not the blob's bytes. The result borrows the blob, so it is usable only
// while the source's owner lives and must not be passed to the cleanup.
void HubChildDeviceIdCopy(ChildList*, const void* source, void* destination)
{
    *static_cast<CHILD_DESCRIPTION*>(destination) = *static_cast<const CHILD_DESCRIPTION*>(source);
}

void HubChildDeviceIdCleanup(ChildList*, void* description)
{
    auto* child = static_cast<CHILD_DESCRIPTION*>(description);
    if (child->blob) child->blob->deleteObject();
    // With the pointer cleared, a second cleanup of the same description does nothing.
    child->blob = nullptr;
}

// A description with a known address but another serial or blob still counts as the same child.
bool HubChildDeviceIdCompare(ChildList*, const void* a, const void* b)
{
    return static_cast<const CHILD_DESCRIPTION*>(a)->driverAddress ==
           static_cast<const CHILD_DESCRIPTION*>(b)->driverAddress;
}

// Formats with fewer than three conversions ignore the surplus arguments. snprintf cuts at 95
// characters; the longest text made here, a hardware id with its revision, has 30.
KString formatted(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c);
    return toKString(text);
}

// Accepts printable ASCII from space to tilde, except the two parentheses (0x28, 0x29) and the
// backslash (0x5C), which separates the parts of a device instance path.
bool isInstanceIdByte(uint8_t byte)
{
    return (byte >= 0x20 && byte <= 0x27) || (byte >= 0x2A && byte <= 0x5B) || (byte >= 0x5D && byte <= 0x7E);
}

// The child's instance id; kStatusInvalidParameter for a serial without its NUL.
NtStatus instanceIdFor(Device* hub, const CHILD_DESCRIPTION& description, KString* instanceId)
{
    const void* serialEnd = std::memchr(description.serial, 0, sizeof description.serial);
    if (!serialEnd) return kStatusInvalidParameter;
    const size_t serialLength = static_cast<const uint8_t*>(serialEnd) - description.serial;

    // The prefix is read within its field whether or not it ends in a NUL.
    KString prefix;
    for (size_t i = 0; i < sizeof description.instancePrefix && description.instancePrefix[i]; ++i) {
        prefix.push_back(widenedByte(description.instancePrefix[i]));
    }
    // Prefix "7&1a", device address 5 and suffix "ns" give "7&1a.5.ns".
    auto addressForm = [&](const char* suffix) {
        return prefix + formatted(".%u.", description.deviceAddress) + toKString(suffix);
    };

    // The setting wins over any serial and gives "ms"; an empty serial gives "ns"; a serial with
    // one unacceptable byte, such as "AB(1", gives "is"; only a wholly acceptable one, such as
    // "AB12", becomes the id itself.
    if (hubContext(hub)->addressInstanceId) {
        *instanceId = addressForm("ms");
    } else if (serialLength == 0) {
        *instanceId = addressForm("ns");
    } else {
        bool plain = true;
        for (size_t i = 0; i < serialLength; ++i) plain = plain && isInstanceIdByte(description.serial[i]);
        if (plain) {
            instanceId->clear();
            for (size_t i = 0; i < serialLength; ++i) instanceId->push_back(widenedByte(description.serial[i]));
        } else {
            *instanceId = addressForm("is");
        }
    }
    // Two devices may report the same serial. The later one gets the address form, whose
    // distinctness rests on the prefix and device address, as it is not looked up again.
    if (instanceIdInUse(hub, *instanceId)) *instanceId = addressForm("ms");
    // Leaves at most 254 units, so that finishChild can copy the id with its NUL into the 255-unit
    // array without a check of its own.
    if (instanceId->size() >= kInstanceIdChars) instanceId->resize(kInstanceIdChars - 1);
    return kStatusSuccess;
}

// Steps up to the device's creation: identity, texts and callbacks.
NtStatus describeChild(Device* hub, const CHILD_DESCRIPTION& description, const uint8_t* blob, DeviceInit* init,
                       KString* instanceId, uint32_t* portNumber)
{
    const unsigned vendor = readU16(blob + kIdVendor), product = readU16(blob + kIdProduct);
    const unsigned release = readU16(blob + kBcdDevice);
    init->setDeviceType(kFileDeviceUsb);
    // ChildDeviceDefaultQueueHandler passes requests to the hub's queue, which the framework
    // permits only when it was asked for before the device's creation.
    NtStatus status = init->allowForwardingRequestToParent();
    if (ntSuccess(status)) status = init->assignDeviceId(formatted("USB\\VID_%04X&PID_%04X", vendor, product));
    if (ntSuccess(status)) {
        // Hardware ids go from most to least specific, because driver matching prefers the earlier
        // ones: the id with the revision comes before the one without.
        status = init->addHardwareId(formatted("USB\\VID_%04X&PID_%04X&REV_%04X", vendor, product, release));
    }
    if (ntSuccess(status)) status = init->addHardwareId(formatted("USB\\VID_%04X&PID_%04X", vendor, product));
    if (ntSuccess(status)) status = instanceIdFor(hub, description, instanceId);
    if (ntSuccess(status)) status = init->assignInstanceId(*instanceId);
    if (ntSuccess(status)) {
        // compatibleIdsFor relies on a blob that passed checkDescriptorBlob, so that check must
        // precede the child's description to the list. The first id refused ends the loop and
        // fails the creation.
        for (const KString& id : compatibleIdsFor(blob, bindrecord::kBlobSize, description)) {
            status = init->addCompatibleId(id);
            if (!ntSuccess(status)) break;
        }
    }
    if (!ntSuccess(status)) return status;

    *portNumber = nextPortNumber(hub);
    DeviceText text;
    text.description = KString(description.deviceText);
    // Port 3 gives "Port_#0003.Hub_#0001". nextPortNumber takes no record; bindDeviceToPort does
    // that when the child starts.
    text.location = formatted("Port_#%04u.Hub_#0001", *portNumber);
    text.localeId = kLocaleEnglishUs;
    status = init->addDeviceText(std::move(text));
    if (ntSuccess(status)) status = init->setDefaultLocale(kLocaleEnglishUs);
    if (!ntSuccess(status)) return status;

    PnpPowerCallbacks callbacks;
    // These two callbacks bracket the life of the port record: the first takes it and builds its
    // caches, the second frees it.
    callbacks.selfManagedIoInit = childDeviceSelfManagedIoInit;
    callbacks.selfManagedIoCleanup = childDeviceSelfManagedIoCleanup;
    init->setPnpPowerCallbacks(callbacks);
    init->setQueryInterfacePreprocessor(childDeviceQueryInterface);
    return kStatusSuccess;
}

// Steps after the device's creation: interface, context, capabilities and queue.
NtStatus finishChild(Device* child, const CHILD_DESCRIPTION& description, const uint8_t* blob,
                     const KString& instanceId, uint32_t portNumber)
{
    NtStatus status = child->createDeviceInterface(kGuidDevInterfaceUsbDevice);
    if (!ntSuccess(status)) return status;

    PDO_CONTEXT* pdo = child->context<PDO_CONTEXT>();
    // The context takes the bytes, not the pointer, since the blob belongs to the child list. The
    // default queue handler later reads the ids from this copy.
    std::memcpy(pdo->blob, blob, sizeof pdo->blob);
    std::memcpy(pdo->deviceText, description.deviceText, sizeof pdo->deviceText);
    std::memcpy(pdo->serial, description.serial, sizeof pdo->serial);
    std::memcpy(pdo->instancePrefix, description.instancePrefix, sizeof pdo->instancePrefix);
    pdo->driverAddress = description.driverAddress;
    pdo->speed = description.speed;
    std::memcpy(pdo->instanceId, instanceId.c_str(), (instanceId.size() + 1) * sizeof(char16_t));

    PnpCapabilities pnp;
    pnp.removable = TriState::True;
    // Declares the instance id unique in the whole system, so Plug and Play adds no
    // parent-specific part to it. This is why instanceIdFor looks for a collision.
    pnp.uniqueId = TriState::True;
    pnp.surpriseRemovalOk = TriState::True;
    // The same number as in the location text, so both name one port.
    pnp.address = portNumber;
    child->setPnpCapabilities(pnp);

    PowerCapabilities power;
    power.deviceD1 = TriState::True;
    power.deviceD2 = TriState::True;
    power.wakeFromD0 = TriState::True;
    power.wakeFromD1 = TriState::True;
    power.wakeFromD2 = TriState::True;
    // D2 is the deepest state from which the child may wake the system, in keeping with the wake
    // flags above, which stop at D2.
    power.deviceWake = DevicePowerState::D2;
    child->setPowerCapabilities(power);

    IoQueueConfig queue;
    // Requests are handed on without waiting for earlier ones to complete; a transfer that stays
    // pending at the hub would otherwise hold up the device's other requests.
    queue.dispatch = QueueDispatch::Parallel;
    queue.isDefault = true;
    queue.onRequest = ChildDeviceDefaultQueueHandler;
    IoQueue* created = nullptr;
    return IoQueue::create(child, queue, {}, &created);
}

NtStatus AddChildDevicePDO(Device* hub, const CHILD_DESCRIPTION& description, DeviceInit* init)
{
    const uint8_t* blob = static_cast<const uint8_t*>(description.blob->buffer());
    KString instanceId;
    uint32_t portNumber = 0;
    NtStatus status = describeChild(hub, description, blob, init, &instanceId, &portNumber);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    ObjectAttributes attributes;
    // The context has to be declared before the creation, because finishChild fills it in.
    attributes.addContext<PDO_CONTEXT>();
    Device* child = nullptr;
    status = Device::create(init, attributes, &child);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    status = finishChild(child, description, blob, instanceId, portNumber);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        // From here on a device exists, so a failure must delete it; the earlier failures had none
        // to delete.
        child->deleteObject();
        return status;
    }
    return kStatusSuccess;
}

}  // namespace

ChildListConfig hubChildListConfig()
{
    ChildListConfig config;
    config.descriptionSize = sizeof(CHILD_DESCRIPTION);
    config.duplicate = HubChildDeviceIdDuplicate;
    config.copy = HubChildDeviceIdCopy;
    config.cleanup = HubChildDeviceIdCleanup;
    config.compare = HubChildDeviceIdCompare;
    config.createDevice = HubAddChildDevice;
    return config;
}

NtStatus HubAddChildDevice(ChildList* list, const void* description, DeviceInit* init)
{
    NtStatus status = AddChildDevicePDO(list->device(), *static_cast<const CHILD_DESCRIPTION*>(description), init);
    if (!ntSuccess(status)) TW_LOG_ERROR("0x%08x", status);
    return status;
}

NtStatus childDeviceSelfManagedIoInit(Device* child)
{
    Device* hub = child->parentDevice();
    CHILD_DESCRIPTION description{};
    // The description retrieved shares the list's blob, so it is not cleaned up here.
    NtStatus status = hub->defaultChildList()->retrieveIdentificationDescription(child, &description);
    // The record must be taken first, because the caches are added to the record that holds this
    // address.
    if (ntSuccess(status)) status = bindDeviceToPort(hub, child, description);
    if (ntSuccess(status)) {
        // Returns no status, so a cache that could not be built does not fail the child's start.
        buildConfigurationCaches(hub, description.driverAddress, static_cast<const uint8_t*>(description.blob->buffer()),
                                 description.blob->size());
    }
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    return kStatusSuccess;
}

void childDeviceSelfManagedIoCleanup(Device* child)
{
    // The address comes from the child's own context, so the release does not depend on the list
    // still holding the description.
    releasePort(child->parentDevice(), child->context<PDO_CONTEXT>()->driverAddress);
}

void ChildDeviceDefaultQueueHandler(IoQueue* queue, Request* request)
{
    Device* child = queue->device();
    const PDO_CONTEXT* pdo = child->context<PDO_CONTEXT>();
    // Travels with the request, so that the hub, which serves all its children from one queue, can
    // tell which device sent it.
    CHILD_CONTEXT* context = request->attachContext<CHILD_CONTEXT>();
    context->vendorId = readU16(pdo->blob + kIdVendor);
    context->productId = readU16(pdo->blob + kIdProduct);
    context->bcdDevice = readU16(pdo->blob + kBcdDevice);
    context->driverAddress = pdo->driverAddress;
    context->speed = pdo->speed;
    context->child = child;
    // Every request of the device is the hub's to serve.
    NtStatus status = request->forwardToParentDeviceQueue(child->parentDevice()->defaultQueue());
    // After a successful forward the request is the hub's to complete and must not be touched
    // here; only a failed one is still this handler's to end.
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        request->complete(status);
    }
}
