#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connection/MessageHeader.h"
#include "platform/kernel/NtStatus.h"

// The driver channel of twhub and twusb3hc: one message per transmit or receive buffer, a
// MessageHeader (33 bytes, packed, little-endian) followed by payloadLength bytes. The header
// is the same one the client and the servers use; MessageHeader.h has no link dependency.
namespace hubchannel {

static_assert(sizeof(MessageHeader) == 33, "the channel's header is 33 bytes");
inline constexpr size_t kHeaderSize = sizeof(MessageHeader);

// The message types the drivers read or write.
enum HubMessageType : uint8_t {
    kMsgHubLogin = 3,
    kMsgHubLoginAck = 4,
    kMsgHubLogout = 5,
    kMsgHubLogoutAck = 6,
    kMsgDeviceUnbind = 7,
    kMsgControlTransfer = 13,
    kMsgBulkInterruptTransfer = 18,
    kMsgGetPortStatus = 20,
    kMsgResetDevice = 22,
    kMsgClearStall = 26,
    kMsgResetPipe = 28,
    kMsgAbortPipe = 30,
    kMsgIsoTransfer = 36,
    kMsgInternalTask = 38,  // never on the channel: a deferred task inside the hub
    kMsgDeviceBind = 39,
    kMsgSetDebugLevel = 46,
    kMsgResetPipeAndClearStall = 50,
    kMsgResetPort = 51,
    kMsgDriverCommand = 52,
};

// MSG_HUB_LOGIN_ACK: payload of two bytes, the login status and the channel's version.
inline constexpr uint32_t kLoginAckPayloadLength = 2;
inline constexpr uint8_t kLoginStatusLoggedIn = 0;
inline constexpr uint8_t kLoginStatusFailed = 0xFF;
inline constexpr uint8_t kInterfaceVersion = 2;

// MSG_DEVICE_BIND: the record behind the header that makes a remote device appear here.
// Offsets are from the start of the message.
namespace bindrecord {
inline constexpr size_t kSpeed = 37;  // 0 low, 1 full, 2 high, 3 super
inline constexpr size_t kBlob = 38;   // device descriptor, then each configuration set
inline constexpr size_t kBlobSize = 65553;
inline constexpr size_t kDeviceText = 65591;  // ASCII, NUL-terminated
inline constexpr size_t kDeviceTextSize = 122;
inline constexpr size_t kConnectionId = 65713;  // u16, written by the client
inline constexpr size_t kDeviceAddress = 65715;  // u32: the server's device address
inline constexpr size_t kSerial = 65719;  // ASCII, NUL-terminated within the field
inline constexpr size_t kSerialSize = 128;
inline constexpr size_t kInstancePrefix = 65847;  // ASCII
inline constexpr size_t kInstancePrefixSize = 64;
inline constexpr uint32_t kPayloadLength = 65878;
inline constexpr size_t kMessageSize = kHeaderSize + kPayloadLength;
static_assert(kInstancePrefix + kInstancePrefixSize == kMessageSize);
}  // namespace bindrecord

// Size of the whole message that `header` describes, in 64 bits so that no payloadLength
// wraps it.
inline uint64_t messageSize(const MessageHeader& header)
{
    return kHeaderSize + static_cast<uint64_t>(header.payloadLength);
}

// Checks one transmitted buffer before anything of it is used: it must hold a whole header
// and the whole payload the header announces. On success *header is a copy of the header.
// A buffer that fails either test is refused with STATUS_INVALID_PARAMETER.
inline kernel::NtStatus validateTransmit(const void* buffer, size_t length, MessageHeader* header)
{
    if (!buffer || length < kHeaderSize) return kernel::kStatusInvalidParameter;
    std::memcpy(header, buffer, kHeaderSize);
    if (messageSize(*header) > length) return kernel::kStatusInvalidParameter;
    return kernel::kStatusSuccess;
}

}  // namespace hubchannel
