#pragma once

#include <array>
#include <cstdint>

// Value types that the payload classes share.

// Sixteen raw bytes that name a connection, a client or a relay identity.
using Identifier = std::array<uint8_t, 16>;
// An IPv4 address as four bytes, most significant first.
using IPv4Bytes = std::array<uint8_t, 4>;
// An IPv6 address as sixteen bytes.
using IPv6Bytes = std::array<uint8_t, 16>;
// Seconds since 1 January 1970.
using TimeValue = int64_t;
