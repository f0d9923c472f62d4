#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// The fixed head of every message, on server connections and on the driver channel alike.
// The struct is the wire form itself: packed, little-endian. The client interprets only
// type, address and payloadLength; it forwards the other fields of driver requests and server
// replies unchanged, and leaves them 0 in the messages it builds.
#pragma pack(push, 1)
struct MessageHeader {
    uint8_t type;
    uint32_t timeoutMs;   // set by the kernel driver in the requests it originates
    uint32_t requestId;   // set by the kernel driver; a reply echoes it
    uint32_t waitId;      // set by the kernel driver; echoed
    uint32_t reserved;    // 0 when built; echoed
    uint64_t replyToken;  // opaque, set by the kernel driver; echoed
    uint32_t address;     // the server's address of the device concerned; 0 for none
    uint32_t payloadLength;
};
#pragma pack(pop)

inline constexpr uint32_t kMessageHeaderSize = 33;

static_assert(std::endian::native == std::endian::little, "MessageHeader is the little-endian wire form");
static_assert(sizeof(MessageHeader) == kMessageHeaderSize);
static_assert(offsetof(MessageHeader, type) == 0);
static_assert(offsetof(MessageHeader, timeoutMs) == 1);
static_assert(offsetof(MessageHeader, requestId) == 5);
static_assert(offsetof(MessageHeader, waitId) == 9);
static_assert(offsetof(MessageHeader, reserved) == 13);
static_assert(offsetof(MessageHeader, replyToken) == 17);
static_assert(offsetof(MessageHeader, address) == 25);
static_assert(offsetof(MessageHeader, payloadLength) == 29);
