/*
 * Builds the two answers to a bind request, a full fixed-size record describing the device or a
 * bare result, with the result at the same offset in both.
 */
#include "BindRecord.h"

#include "MessageType.h"
#include "SimDevice.h"

namespace testhub {

namespace {

// A text field keeps at least one NUL: the reader ends each text there.
std::string cutForField(const std::string& text, size_t width)
{
    // Counts bytes: a width of 128 keeps at most 127. The width must be at least 1, as 0 would
    // wrap around and keep the whole text.
    return text.substr(0, width - 1);
}

}  // namespace

HubMessage buildBindAnswer(const SimDevice& device, const std::string& instancePrefix)
{
    using namespace bindrecord;
    HubMessage message(MSG_DEVICE_BIND, kPayloadLength);
    message.setAddress(device.address());
    message.setI32(kResult, 1);
    message.setU8(kSpeed, device.deviceSpec().speed);
    // Copied because the configuration set is appended to it, directly behind the device
    // descriptor with no gap.
    std::vector<uint8_t> blob = device.deviceDescriptor();
    const std::vector<uint8_t>& configuration = device.configurationDescriptor();
    blob.insert(blob.end(), configuration.begin(), configuration.end());
    message.setBytes(kBlob, blob);
    message.setText(kDeviceText, kDeviceTextSize, cutForField(device.deviceSpec().product, kDeviceTextSize));
    message.setText(kSerial, kSerialSize, cutForField(device.deviceSpec().serial, kSerialSize));
    message.setText(kInstancePrefix, kInstancePrefixSize, cutForField(instancePrefix, kInstancePrefixSize));
    return message;
}

HubMessage buildBindRefusal(uint32_t address, int32_t result)
{
    // The 4 payload bytes are the 32-bit result at offset 33, so the message ends at 37, where a
    // full record has its speed.
    HubMessage message(MSG_DEVICE_BIND, 4);
    message.setAddress(address);
    message.setI32(bindrecord::kResult, result);
    return message;
}

}  // namespace testhub
