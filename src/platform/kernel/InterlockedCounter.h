#pragma once

#include <atomic>
#include <cstdint>

namespace kernel {

// A 32-bit counter changed atomically from any thread; embed it in a context. Starts at 0.
class InterlockedCounter {
public:
    // Adds 1 and returns the new value (so the first call returns 1). Wraps at 2^32.
    uint32_t increment() { return value_.fetch_add(1) + 1; }
    // Subtracts 1 and returns the new value.
    uint32_t decrement() { return value_.fetch_sub(1) - 1; }
    uint32_t value() const { return value_.load(); }

private:
    std::atomic<uint32_t> value_{0};
};

}  // namespace kernel
