/*
 * Makes and replaces byte blocks allocated with new[], which their holder must free with delete[].
 */
#include "core/PayloadBytes.h"

#include <cstring>

namespace PayloadBytes {

uint8_t* duplicate(const void* source, uint32_t length)
{
    if (length == 0 || source == nullptr) return nullptr;
    uint8_t* block = new uint8_t[length];
    std::memcpy(block, source, length);
    return block;
}

void replace(uint8_t*& block, const void* source, uint32_t length)
{
    // Copying before the delete also keeps block intact if the allocation throws.
    uint8_t* copy = duplicate(source, length);
    delete[] block;
    block = copy;
}

}  // namespace PayloadBytes
