// Binding and unbinding of remote devices: the bind message is checked and copied into a
// deferred task, which describes the device on the hub's default child list at passive level;
// the framework then creates the child (HubChild.cpp). The client learns of a bound device
// only through the device appearing, never through a message.
#include <cstring>

#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr size_t kBcdUsb = 2;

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

// Describes the device on the child list: present, or updated when its driver address is
// there already. `message` is a whole bind record of bindrecord::kMessageSize bytes.
void actuallyPerformBindDevice(Device* device, const uint8_t* message, const CHILD_DESCRIPTION& osDescriptorIds)
{
    MessageHeader header;
    std::memcpy(&header, message, kHeaderSize);
    const uint8_t* blob = message + bindrecord::kBlob;
    if (const char* fault = checkDescriptorBlob(blob, bindrecord::kBlobSize)) {
        TW_LOG_ERROR("Device at address %u not bound: %s", header.address, fault);
        return;
    }

    ObjectAttributes attributes;
    attributes.parent = device;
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
    status = device->defaultChildList()->addOrUpdatePresent(&description);
    if (!ntSuccess(status)) TW_LOG_ERROR("0x%08x", status);
    blobMemory->deleteObject();
}

// The deferred bind task, at passive level.
void performDeviceBind(Device* device, const uint8_t* message, size_t length)
{
    if (length < bindrecord::kMessageSize) {
        TW_LOG_ERROR("bind task of %zu bytes", length);
        return;
    }
    CHILD_DESCRIPTION osDescriptorIds{};
    if (readU16(message + bindrecord::kBlob + kBcdUsb) >= 0x0200) {
        // TODO(os descriptors): a USB 2 device is asked for its Microsoft OS descriptors here
        // (the "osvc" value under its UsbFlags key, string descriptor 0xEE, the extended
        // compatible-id descriptor) through synchronous control transfers, which need the
        // hub's synchronous waiters. Until those exist the device binds with its class ids.
    }
    actuallyPerformBindDevice(device, message, osDescriptorIds);
}

}  // namespace

void handleDeviceBind(Device* device, Request* request, const uint8_t* message)
{
    MessageHeader header;
    std::memcpy(&header, message, kHeaderSize);
    if (header.payloadLength < bindrecord::kPayloadLength || header.address == 0) {
        // Address 0 marks a free port record; it never names a device.
        TW_LOG_ERROR("Device at address %u: bind of %u payload bytes refused", header.address, header.payloadLength);
        request->complete(kStatusInvalidParameter);
        return;
    }
    // The task carries its own copy of the record: the transmit's buffer goes with the request.
    NtStatus status = postMsg(device, buildTaskMessage(performDeviceBind, message, bindrecord::kMessageSize));
    if (!ntSuccess(status)) TW_LOG_ERROR("0x%08x", status);
    request->complete(kStatusSuccess);
}

void handleDeviceUnbind(Device* device, Request* request, const MessageHeader& header)
{
    if (IoQueue* queue = portQueueFor(device, header.address)) {
        // Every request the device has parked is cancelled now, before the device goes.
        queue->purgeNoWait();
    }
    CHILD_DESCRIPTION description{};
    description.driverAddress = header.address;
    NtStatus status = device->defaultChildList()->updateAsMissing(&description);
    if (!ntSuccess(status)) TW_LOG_ERROR("Device at address %u: 0x%08x", header.address, status);
    request->complete(kStatusSuccess);
}
