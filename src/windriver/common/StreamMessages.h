#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "connection/MessageHeader.h"

// The bulk-stream messages of the driver channel, as twusb3hc writes them, the client checks
// the answers it carries back and a server reads them. Header-only and without link
// dependencies, so that the client and the driver share this one definition. Offsets count
// from the start of the message; all fields are little-endian.
//
//   MSG_STREAMS_ENABLE (70), driver to server, one bulk endpoint:
//     33 endpoint address (u32), 37 stream count n (u32), 41 n stream ids (u32 each, 1 to n)
//   MSG_STREAMS_ENABLE_ACK (71), server to driver: 33 result (i32: 0 or a negative error)
//   MSG_STREAMS_DISABLE (72), driver to server: 33 endpoint address (u32); every stream of
//     the endpoint ends
//   MSG_STREAMS_DISABLE_ACK (73), server to driver: 33 result (i32)
//   MSG_BULK_STREAM_TRANSFER (74), driver to server: the fields of MSG_BULK_INTERRUPT_TRANSFER
//     (33 endpoint u32, 37 flags u8, 38 kind u32 = 3 bulk, 42 length u32), then 46 stream id
//     (u32), OUT data from 50
//   The answer to MSG_BULK_STREAM_TRANSFER is MSG_BULK_INTERRUPT_TRANSFER_ACK (19), with the
//   layout it has for a bulk transfer: 33 result (i32: bytes moved or a negative error), IN
//   data from 37. As every answer it echoes header bytes 5 to 28 of its request.
//
// Answers carry longer payloads than these as well (a newer server may add fields); a shorter
// one is malformed.
namespace streammsg {

inline constexpr uint8_t kMsgStreamsEnable = 70;
inline constexpr uint8_t kMsgStreamsEnableAck = 71;
inline constexpr uint8_t kMsgStreamsDisable = 72;
inline constexpr uint8_t kMsgStreamsDisableAck = 73;
inline constexpr uint8_t kMsgBulkStreamTransfer = 74;
inline constexpr uint8_t kMsgBulkStreamTransferAck = 19;  // MSG_BULK_INTERRUPT_TRANSFER_ACK

inline constexpr size_t kEndpoint = kMessageHeaderSize;  // every request
// MSG_STREAMS_ENABLE.
inline constexpr size_t kStreamCount = 37;
inline constexpr size_t kStreamIds = 41;
// MSG_BULK_STREAM_TRANSFER.
inline constexpr size_t kFlags = 37;
inline constexpr size_t kKind = 38;
inline constexpr size_t kLength = 42;
inline constexpr size_t kStreamId = 46;
inline constexpr size_t kData = 50;
inline constexpr uint32_t kKindBulk = 3;
inline constexpr uint8_t kFlagShortNotOk = 0x02;  // as in MSG_BULK_INTERRUPT_TRANSFER
// The answers.
inline constexpr size_t kResult = kMessageHeaderSize;
inline constexpr size_t kAckData = 37;
inline constexpr uint32_t kAckMinPayload = 4;

// Stream ids run from 1; a USB 3 endpoint has at most 2^16 of them, of which 65533 usable.
inline constexpr uint32_t kMaxStreams = 65533;

inline constexpr uint32_t streamsEnablePayload(uint32_t count)
{
    return 8 + 4 * count;
}
inline constexpr uint32_t streamsDisablePayload()
{
    return 4;
}
// Counted in 64 bits: a length near 2^32 must not wrap round to a small message.
inline constexpr uint64_t bulkStreamPayload(uint32_t outLength)
{
    return 17 + uint64_t{outLength};
}

namespace detail {
inline void put32(uint8_t* message, size_t at, uint32_t value)
{
    std::memcpy(message + at, &value, 4);
}
inline uint32_t get32(const uint8_t* message, size_t at)
{
    uint32_t value;
    std::memcpy(&value, message + at, 4);
    return value;
}
}  // namespace detail

// The payloads, written into a message whose header the caller has made with the payload
// length above (the message holds at least that many bytes behind the header).
inline void writeStreamsEnable(uint8_t* message, uint8_t endpoint, uint32_t count)
{
    detail::put32(message, kEndpoint, endpoint);
    detail::put32(message, kStreamCount, count);
    for (uint32_t i = 0; i < count; ++i) detail::put32(message, kStreamIds + 4 * size_t{i}, i + 1);
}
inline void writeStreamsDisable(uint8_t* message, uint8_t endpoint)
{
    detail::put32(message, kEndpoint, endpoint);
}
inline void writeBulkStreamTransfer(uint8_t* message, uint8_t endpoint, bool shortOk, uint32_t streamId,
                                    uint32_t length, const uint8_t* outData)
{
    detail::put32(message, kEndpoint, endpoint);
    message[kFlags] = shortOk ? 0 : kFlagShortNotOk;
    detail::put32(message, kKind, kKindBulk);
    detail::put32(message, kLength, length);
    detail::put32(message, kStreamId, streamId);
    if (outData && length) std::memcpy(message + kData, outData, length);
}

// The result of a MSG_STREAMS_ENABLE_ACK or MSG_STREAMS_DISABLE_ACK of `size` bytes; nothing
// when the bytes do not hold the whole message its header announces or its payload is too
// short for the result.
inline std::optional<int32_t> streamsAckResult(const uint8_t* message, size_t size)
{
    if (!message || size < kMessageHeaderSize) return std::nullopt;
    MessageHeader header;
    std::memcpy(&header, message, kMessageHeaderSize);
    if (header.payloadLength < kAckMinPayload || kMessageHeaderSize + uint64_t{header.payloadLength} > size)
        return std::nullopt;
    return static_cast<int32_t>(detail::get32(message, kResult));
}

inline bool isStreamsAck(uint8_t type)
{
    return type == kMsgStreamsEnableAck || type == kMsgStreamsDisableAck;
}

}  // namespace streammsg
