#pragma once

#include <cstddef>
#include <cstdlib>

// Untyped kernel memory that one driver allocates and another frees (a routine that hands a
// buffer to its caller). Always zeroed.
namespace kernel {

inline void* allocatePool(size_t bytes)
{
    return std::calloc(1, bytes ? bytes : 1);
}

inline void freePool(void* memory)
{
    std::free(memory);
}

}  // namespace kernel
