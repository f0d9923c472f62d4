/*
 * Provides a fixed-size byte buffer that owns zeroed storage or points at someone else's memory,
 * with bounds-checked copies in and out. The creators fill in the fields and leave the rest to
 * attachNew, which frees the object on failure. A lazy view shares the *clearedEnd counter with
 * its creator, and an access through buffer() or a copy first zeroes what it needs below its end.
 */
#include "platform/kernel/Memory.h"

#include <cstring>
#include <new>

namespace kernel {

NtStatus Memory::create(size_t size, const ObjectAttributes& attributes, Memory** memory)
{
    auto* created = new (std::nothrow) Memory();
    if (!created) return kStatusInsufficientResources;
    try {
        created->owned_.assign(size, 0);
    } catch (const std::bad_alloc&) {
        delete created;
        return kStatusInsufficientResources;
    }
    created->data_ = created->owned_.data();
    created->size_ = size;
    return attachNew(created, attributes, memory);
}

NtStatus Memory::createView(void* data, size_t size, const ObjectAttributes& attributes, Memory** memory)
{
    auto* created = new Memory();
    created->data_ = static_cast<uint8_t*>(data);
    created->size_ = size;
    return attachNew(created, attributes, memory);
}

NtStatus Memory::createLazyView(void* data, size_t size, size_t* clearedEnd, const ObjectAttributes& attributes,
                                Memory** memory)
{
    auto* created = new Memory();
    created->data_ = static_cast<uint8_t*>(data);
    created->size_ = size;
    created->clearedEnd_ = clearedEnd;
    return attachNew(created, attributes, memory);
}

void Memory::clearUpTo(size_t end) const
{
    if (!clearedEnd_ || *clearedEnd_ >= end) return;
    std::memset(data_ + *clearedEnd_, 0, end - *clearedEnd_);
    *clearedEnd_ = end;
}

void* Memory::buffer()
{
    clearUpTo(size_);
    return data_;
}

const void* Memory::buffer() const
{
    clearUpTo(size_);
    return data_;
}

NtStatus Memory::copyFromBuffer(size_t offset, const void* source, size_t length)
{
    // Subtracting from size_ instead of adding offset and length avoids wrap-around: with size_ 16
    // and offset 12, a length of 4 passes and 5 fails.
    if (offset > size_ || length > size_ - offset) return kStatusBufferTooSmall;
    clearUpTo(offset);
    if (length) std::memcpy(data_ + offset, source, length);
    // Moves the mark past the bytes just written, so that a later clearUpTo does not zero them:
    // with the mark at 4, copying 8 bytes to offset 10 zeroes 4 to 9 and leaves the mark at 18.
    if (clearedEnd_ && *clearedEnd_ < offset + length) *clearedEnd_ = offset + length;
    return kStatusSuccess;
}

NtStatus Memory::copyToBuffer(size_t offset, void* destination, size_t length) const
{
    if (offset > size_ || length > size_ - offset) return kStatusBufferTooSmall;
    clearUpTo(offset + length);
    if (length) std::memcpy(destination, data_ + offset, length);
    return kStatusSuccess;
}

}  // namespace kernel
