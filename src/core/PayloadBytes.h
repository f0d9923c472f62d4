#pragma once

#include <cstdint>

// The owned byte blocks of the payloads that carry raw data. Every copy owns a block of its
// own; a block of length 0 is no block at all (null).
namespace PayloadBytes {

// A new block holding length bytes of source; null when length is 0.
uint8_t* duplicate(const void* source, uint32_t length);

// Frees block and replaces it by a copy of length bytes of source. source may point into
// block itself.
void replace(uint8_t*& block, const void* source, uint32_t length);

}  // namespace PayloadBytes
