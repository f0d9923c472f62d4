// Binding and unbinding of remote devices: the bind message is checked and copied into a
// deferred task, which describes the device on the hub's default child list at passive level;
// the framework then creates the child (HubChild.cpp). The client learns of a bound device
// only through the device appearing, never through a message.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/kernel/KernelRegistry.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr size_t kBcdUsb = 2, kIdVendor = 8, kIdProduct = 10, kBcdDevice = 12;
const KString kOsvcValue = u"osvc";
constexpr size_t kControlData = kHeaderSize + 16;  // IN data of a control reply
constexpr uint32_t kExtendedCompatIdIndex = 4;
constexpr size_t kCompatHeaderSize = 16, kFirstCompatibleId = 18, kFirstSubCompatibleId = 26, kCompatMinimum = 34;

// A synchronous control transfer (IN) to the device; on success *data holds what came back.
// False when no reply came; *result then is 0.
bool controlSynchronously(Device* device, uint32_t address, uint8_t requestType, uint8_t request, uint16_t value,
                          uint16_t index, uint16_t length, int32_t* result, std::vector<uint8_t>* data)
{
    HubMessageBuffer message = newRequestMessage(device, kMsgControlTransfer, 0, address, ReplyKind::SyncMessage, 16);
    const uint32_t timeoutMs = 3000;
    std::memcpy(message.data() + 1, &timeoutMs, 4);
    message[41] = requestType;
    message[42] = request;
    std::memcpy(message.data() + 43, &value, 2);
    std::memcpy(message.data() + 45, &index, 2);
    std::memcpy(message.data() + 47, &length, 2);
    HubMessageBuffer reply;
    *result = 0;
    NtStatus status = sendSynchronously(device, std::move(message), &reply);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return false;
    }
    if (reply.size() < kControlData) {
        *result = -1;  // a reply without its result: a failure
        return true;
    }
    std::memcpy(result, reply.data() + kHeaderSize + 8, 4);
    uint32_t actual = 0;
    std::memcpy(&actual, reply.data() + kHeaderSize + 12, 4);
    // Bounded by what was asked for and by what the reply carries.
    const size_t copied = std::min<size_t>({actual, length, reply.size() - kControlData});
    data->assign(reply.begin() + kControlData, reply.begin() + kControlData + copied);
    return true;
}

KString usbFlagsKeyOf(uint16_t vendor, uint16_t product, uint16_t release)
{
    char name[16];
    std::snprintf(name, sizeof name, "%04x%04x%04x", vendor, product, release);
    return kUsbFlagsKeyPath + u"\\" + toKString(name);
}

// The "osvc" value of the key: kStatusObjectNameNotFound for no key, kStatusUnsuccessful for a
// value that is missing or not two bytes.
NtStatus readOsvc(const KString& path, uint16_t* value)
{
    std::unique_ptr<RegistryKey> key;
    NtStatus status = KernelRegistry::instance().openKey(path, &key);
    if (!ntSuccess(status)) return status;
    RegistryValue osvc;
    status = key->queryValue(kOsvcValue, &osvc);
    if (!ntSuccess(status)) return kStatusUnsuccessful;
    if (osvc.data.size() < 2) return kStatusUnsuccessful;
    *value = readU16(osvc.data.data());
    return kStatusSuccess;
}

void synchronouslyRetrieveAndWriteMsOsvcDescriptor(Device* device, uint32_t address, const KString& path)
{
    int32_t result = 0;
    std::vector<uint8_t> descriptor;
    if (!controlSynchronously(device, address, 0x80, 6, 0x03EE, 0, 18, &result, &descriptor)) return;
    uint16_t value = 0;
    if (result < 0) {
        MessageHeader header{};
        header.type = kMsgResetDevice;
        header.address = address;
        header.replyToken = replyTokenFor(device, ReplyKind::AcknowledgeOnly);
        HubMessageBuffer reset(kHeaderSize);
        std::memcpy(reset.data(), &header, kHeaderSize);
        NtStatus status = postMsg(device, std::move(reset));
        if (!ntSuccess(status)) TW_LOG_ERROR("0x%08x", status);
    } else {
        static const uint8_t kSignature[14] = {'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0};
        if (descriptor.size() >= 18 && descriptor[0] == 18 && std::memcmp(descriptor.data() + 2, kSignature, 14) == 0) {
            value = static_cast<uint16_t>(0x0100 + descriptor[16]);
        }
    }
    std::unique_ptr<RegistryKey> key;
    NtStatus status = KernelRegistry::instance().createKey(path, &key);
    if (ntSuccess(status)) {
        status = key->setValue(kOsvcValue, {RegistryValueType::Binary,
                                            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}});
    }
    if (!ntSuccess(status)) TW_LOG_ERROR("0x%08x", status);
}

// The extended compatible-id descriptor of the device's vendor code: its first function's ids.
void processCompatId(Device* device, uint32_t address, uint8_t vendorCode, CHILD_DESCRIPTION* ids)
{
    int32_t result = 0;
    std::vector<uint8_t> head;
    if (!controlSynchronously(device, address, 0xC0, vendorCode, 0, kExtendedCompatIdIndex, kCompatHeaderSize,
                              &result, &head)) {
        return;
    }
    if (result < 0) {
        TW_LOG_INFO("No osvc descriptor 0x%04x found", kExtendedCompatIdIndex);
        return;
    }
    if (head.size() < 4) {
        TW_LOG_ERROR("%s", "");
        return;
    }
    uint32_t length = 0;
    std::memcpy(&length, head.data(), 4);
    if (length == 0) {
        TW_LOG_ERROR("Empty CompatID which should not be");
        return;
    }
    std::vector<uint8_t> whole;
    if (!controlSynchronously(device, address, 0xC0, vendorCode, 0, kExtendedCompatIdIndex,
                              static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF)), &result, &whole) ||
        result < 0 || whole.size() < kCompatMinimum) {
        TW_LOG_ERROR("%s", "");
        return;
    }
    std::memcpy(ids->msCompatibleId, whole.data() + kFirstCompatibleId, kMsCompatibleIdSize);
    std::memcpy(ids->msSubCompatibleId, whole.data() + kFirstSubCompatibleId, kMsCompatibleIdSize);
}

uint32_t readU32(const uint8_t* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Each byte of the device text up to its NUL as one sign-extended unit, at most 63 of them.
void widenDeviceText(const uint8_t* text, char16_t* out)
{
    for (size_t i = 0; i < bindrecord::kDeviceTextSize && i < kDeviceTextChars - 1 && text[i]; ++i) {
        out[i] = widenedByte(text[i]);
    }
}

// What a bind saw when it was taken (HUB_CONTEXT::bindMutex); its task carries it behind the
// record.
struct BindGenerations {
    uint32_t unbindGeneration;
    uint32_t loginGeneration;
};

// Describes the device on the child list: present, or updated when its driver address is
// there already, unless it was unbound (or the login ended) since the bind was taken. `message` is a whole bind record of bindrecord::kMessageSize bytes.
void actuallyPerformBindDevice(Device* device, const uint8_t* message, const CHILD_DESCRIPTION& osDescriptorIds,
                               const BindGenerations& taken)
{
    MessageHeader header;
    std::memcpy(&header, message, kHeaderSize);
    const uint8_t* blob = message + bindrecord::kBlob;
    if (const char* fault = checkDescriptorBlob(blob, bindrecord::kBlobSize)) {
        TW_LOG_ERROR("Device at address %u not bound: %s", header.address, fault);
        return;
    }

    // A temporary of this task alone, deleted below: with the device as its parent, a removal
    // of the hub running meanwhile would delete it (the newest child first) under our feet.
    ObjectAttributes attributes;
    Memory* blobMemory = nullptr;
    NtStatus status = Memory::create(bindrecord::kBlobSize, attributes, &blobMemory);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return;
    }
    std::memcpy(blobMemory->buffer(), blob, bindrecord::kBlobSize);

    CHILD_DESCRIPTION description = osDescriptorIds;
    description.blob = blobMemory;
    std::memcpy(description.serial, message + bindrecord::kSerial, sizeof description.serial);
    std::memcpy(description.instancePrefix, message + bindrecord::kInstancePrefix, sizeof description.instancePrefix);
    widenDeviceText(message + bindrecord::kDeviceText, description.deviceText);
    description.driverAddress = header.address;
    description.speed = message[bindrecord::kSpeed];
    description.connectionId = readU16(message + bindrecord::kConnectionId);
    description.deviceAddress = readU32(message + bindrecord::kDeviceAddress);

    // The list keeps a duplicate of its own (with its own blob); this one is done with.
    {
        HUB_CONTEXT* hub = hubContext(device);
        std::lock_guard<std::mutex> lock(hub->bindMutex);
        if (hub->unbindGeneration[description.driverAddress] != taken.unbindGeneration ||
            hub->loginGeneration != taken.loginGeneration) {
            TW_LOG_INFO("Device at address %u was unbound while it was being bound: no child", header.address);
        } else {
            status = device->defaultChildList()->addOrUpdatePresent(&description);
            if (!ntSuccess(status)) TW_LOG_ERROR("0x%08x", status);
        }
    }
    blobMemory->deleteObject();
}

// The deferred bind task, at passive level.
void performDeviceBind(Device* device, const uint8_t* message, size_t length)
{
    if (length < bindrecord::kMessageSize + sizeof(BindGenerations)) {
        TW_LOG_ERROR("bind task of %zu bytes", length);
        return;
    }
    BindGenerations taken;
    std::memcpy(&taken, message + bindrecord::kMessageSize, sizeof taken);
    CHILD_DESCRIPTION osDescriptorIds{};
    const uint8_t* device18 = message + bindrecord::kBlob;
    if (readU16(device18 + kBcdUsb) >= 0x0200) {
        MessageHeader header;
        std::memcpy(&header, message, kHeaderSize);
        const uint16_t vendor = readU16(device18 + kIdVendor), product = readU16(device18 + kIdProduct);
        const uint16_t release = readU16(device18 + kBcdDevice);
        processOsvcFlag(device, header.address, vendor, product, release);
        uint16_t value = 0;
        if (ntSuccess(readOsvc(usbFlagsKeyOf(vendor, product, release), &value)) && (value >> 8) == 1) {
            processCompatId(device, header.address, static_cast<uint8_t>(value), &osDescriptorIds);
        }
    }
    actuallyPerformBindDevice(device, message, osDescriptorIds, taken);
}

}  // namespace

void processOsvcFlag(Device* device, uint32_t address, uint16_t vendor, uint16_t product, uint16_t release)
{
    const KString path = usbFlagsKeyOf(vendor, product, release);
    uint16_t value = 0;
    NtStatus status = readOsvc(path, &value);
    if (ntSuccess(status)) {
        if (value < 0x0100 || (value >> 8) == 1) return;
        TW_LOG_INFO("Detected invalid osvc, fixing...");
    } else if (status == kStatusUnsuccessful) {
        TW_LOG_ERROR("0x%08x", status);
    } else if (status != kStatusObjectNameNotFound) {
        TW_LOG_ERROR("0x%08x", status);
        return;
    }
    synchronouslyRetrieveAndWriteMsOsvcDescriptor(device, address, path);
}

NtStatus msVendorCodeOf(Device* device, uint32_t address, uint16_t vendor, uint16_t product, uint16_t release,
                        uint8_t* vendorCode)
{
    const KString path = usbFlagsKeyOf(vendor, product, release);
    uint16_t value = 0;
    NtStatus status = readOsvc(path, &value);
    if (status == kStatusObjectNameNotFound) {
        processOsvcFlag(device, address, vendor, product, release);
        status = readOsvc(path, &value);
    }
    if (!ntSuccess(status)) return status;
    *vendorCode = static_cast<uint8_t>(value);
    return *vendorCode ? kStatusSuccess : kStatusNotSupported;
}

void handleDeviceBind(Device* device, Request* request, const uint8_t* message, const MessageHeader& header)
{
    if (header.payloadLength < bindrecord::kPayloadLength || header.address == 0) {
        // Address 0 marks a free port record; it never names a device.
        TW_LOG_ERROR("Device at address %u: bind of %u payload bytes refused", header.address, header.payloadLength);
        request->complete(kStatusInvalidParameter);
        return;
    }
    // The task carries its own copy of the record: the transmit's buffer goes with the request.
    std::vector<uint8_t> task(message, message + bindrecord::kMessageSize);
    BindGenerations taken;
    {
        HUB_CONTEXT* hub = hubContext(device);
        std::lock_guard<std::mutex> lock(hub->bindMutex);
        const uint32_t address = header.address;  // a copy: the packed header's field is not aligned
        taken = {hub->unbindGeneration[address], hub->loginGeneration};
    }
    const auto* generations = reinterpret_cast<const uint8_t*>(&taken);
    task.insert(task.end(), generations, generations + sizeof taken);
    NtStatus status = postMsg(device, buildTaskMessage(performDeviceBind, task.data(), task.size()));
    if (!ntSuccess(status)) TW_LOG_ERROR("0x%08x", status);
    request->complete(kStatusSuccess);
}

void handleDeviceUnbind(Device* device, Request* request, const uint8_t*, const MessageHeader& header)
{
    if (IoQueue* queue = portQueueFor(device, header.address)) {
        // Every request the device has parked is cancelled now, before the device goes.
        queue->purgeNoWait();
    }
    CHILD_DESCRIPTION description{};
    description.driverAddress = header.address;
    NtStatus status;
    {
        HUB_CONTEXT* hub = hubContext(device);
        std::lock_guard<std::mutex> lock(hub->bindMutex);
        ++hub->unbindGeneration[description.driverAddress];
        status = device->defaultChildList()->updateAsMissing(&description);
    }
    if (!ntSuccess(status)) TW_LOG_ERROR("Device at address %u: 0x%08x", header.address, status);
    request->complete(kStatusSuccess);
}
