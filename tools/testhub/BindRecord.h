#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HubMessage.h"

namespace testhub {

class SimDevice;

// The record that a successful bind answer carries behind its result: what the client's
// driver needs to make the device appear locally. Offsets are from the start of the message.
namespace bindrecord {
constexpr size_t kResult = 33;
constexpr size_t kSpeed = 37;
constexpr size_t kBlob = 38;
constexpr size_t kBlobSize = 65553;
constexpr size_t kDeviceText = 65591;
constexpr size_t kDeviceTextSize = 122;
constexpr size_t kConnectionId = 65713;  // written by the client
constexpr size_t kDeviceAddress = 65715; // written by the client
constexpr size_t kSerial = 65719;
constexpr size_t kSerialSize = 128;
constexpr size_t kInstancePrefix = 65847;
constexpr size_t kInstancePrefixSize = 64;
constexpr uint32_t kPayloadLength = 65878;
constexpr size_t kMessageSize = 65911;
}  // namespace bindrecord

// The bind answer for a device: result 1 and the full record. The descriptor blob is the
// device descriptor followed by its configuration set; the texts are cut to leave a NUL in
// their fields. The two fields the client fills stay 0.
HubMessage buildBindAnswer(const SimDevice& device, const std::string& instancePrefix);

// A refused bind: only the result (payloadLength 4).
HubMessage buildBindRefusal(uint32_t address, int32_t result);

}  // namespace testhub
