#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/kernel/Object.h"

namespace kernel {

// A framework memory object: a buffer of fixed size, zeroed when the object owns it, or a view
// on memory someone else owns (the output memory of a request). Share it between owners with
// reference()/dereference().
class Memory : public Object {
public:
    // Creates a zeroed buffer of `size` bytes.
    static NtStatus create(size_t size, const ObjectAttributes& attributes, Memory** memory);

    // Creates a view on `size` bytes at `data`, which must outlive the object.
    static NtStatus createView(void* data, size_t size, const ObjectAttributes& attributes, Memory** memory);
    // The same on memory of which only the first *clearedEnd bytes are written or zeroed: the
    // rest is zeroed before anyone can see it (the whole of it when the buffer itself is asked
    // for, the gap in front of a copy into it, what a copy out of it reads), and *clearedEnd
    // moves on with it. `clearedEnd` must outlive the object too.
    static NtStatus createLazyView(void* data, size_t size, size_t* clearedEnd, const ObjectAttributes& attributes,
                                   Memory** memory);

    void* buffer();
    const void* buffer() const;
    size_t size() const { return size_; }

    // Copies `length` bytes from `source` to offset `offset` of the buffer. Returns
    // kStatusBufferTooSmall (and copies nothing) when they do not fit.
    NtStatus copyFromBuffer(size_t offset, const void* source, size_t length);

    // Copies `length` bytes from offset `offset` of the buffer to `destination`. Returns
    // kStatusBufferTooSmall (and copies nothing) when the range is not inside the buffer.
    NtStatus copyToBuffer(size_t offset, void* destination, size_t length) const;

private:
    Memory() = default;

    // Zeroes the bytes from *clearedEnd_ up to `end` (a lazy view only).
    void clearUpTo(size_t end) const;

    std::vector<uint8_t> owned_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t* clearedEnd_ = nullptr;
};

}  // namespace kernel
