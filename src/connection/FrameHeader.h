#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// The 8 bytes in front of every message on a server connection. compressedSize is the length
// of the LZ4 block that follows, or 0 when the message follows as it is; uncompressedSize is
// the message's length (33 + payloadLength).
#pragma pack(push, 1)
struct FrameHeader {
    uint32_t compressedSize;
    uint32_t uncompressedSize;
};
#pragma pack(pop)

inline constexpr uint32_t kFrameHeaderSize = 8;

// The largest message that is sent, and the largest value of either size that is received.
inline constexpr uint32_t kFrameSizeLimit = 52428800;

static_assert(std::endian::native == std::endian::little, "FrameHeader is the little-endian wire form");
static_assert(sizeof(FrameHeader) == kFrameHeaderSize);
static_assert(offsetof(FrameHeader, compressedSize) == 0);
static_assert(offsetof(FrameHeader, uncompressedSize) == 4);
static_assert(kFrameSizeLimit == 0x3200000);
