/*
 * Allocates, resizes and frees the one heap block that holds a message, and reads bounded fields
 * out of it. Blocks come from the C heap because resizing uses realloc, so they go back through
 * releaseMessage, not delete. The readers and resizeMessage take the length from the header, which
 * must therefore be filled in first.
 */
#include "connection/Message.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

MessageHeader* newMessage(uint32_t payloadLength)
{
    // Summed in 64 bits: in 32, a payload length of 4294967295 would wrap to a block of 32 bytes,
    // smaller than the header.
    const uint64_t length = kMessageHeaderSize + uint64_t{payloadLength};
    if (length > SIZE_MAX) return nullptr;
    auto* msg = static_cast<MessageHeader*>(std::calloc(1, static_cast<size_t>(length)));
    if (msg != nullptr) msg->payloadLength = payloadLength;
    return msg;
}

MessageHeader* newMessageBlock(uint32_t length)
{
    // malloc(0) may return null, which would look like a lack of memory.
    return static_cast<MessageHeader*>(std::malloc(std::max<size_t>(length, 1)));
}

void releaseMessage(MessageHeader* msg) { std::free(msg); }

bool resizeMessage(MessagePtr& msg, uint32_t payloadLength)
{
    const uint64_t oldLength = messageLength(*msg);
    const uint64_t length = kMessageHeaderSize + uint64_t{payloadLength};
    if (length > SIZE_MAX) return false;
    void* grown = std::realloc(msg.get(), static_cast<size_t>(length));
    if (grown == nullptr) return false;
    // After a successful realloc the old pointer is no longer valid, so the handle drops it
    // without freeing; reset alone would free it again.
    msg.release();
    msg.reset(static_cast<MessageHeader*>(grown));
    // Growing the payload from 10 to 20 bytes clears bytes 43 to 52.
    if (length > oldLength)
        std::memset(messageBytes(msg.get()) + oldLength, 0, static_cast<size_t>(length - oldLength));
    msg->payloadLength = payloadLength;
    return true;
}

namespace {

// Copies a field of width bytes into *out when it lies wholly within the message.
bool readField(const MessageHeader& msg, uint32_t offset, uint32_t width, void* out)
{
    // With a 4-byte payload the message has 37 bytes: a 4-byte field at 33 fits, one at 34 does
    // not.
    if (uint64_t{offset} + width > messageLength(msg)) return false;
    std::memcpy(out, messageBytes(&msg) + offset, width);
    return true;
}

template <typename T>
T fieldOrZero(const MessageHeader& msg, uint32_t offset)
{
    T value{};
    if (!readField(msg, offset, sizeof value, &value)) return T{};
    return value;
}

}  // namespace

uint8_t messageU8(const MessageHeader& msg, uint32_t offset) { return fieldOrZero<uint8_t>(msg, offset); }
uint16_t messageU16(const MessageHeader& msg, uint32_t offset) { return fieldOrZero<uint16_t>(msg, offset); }
uint32_t messageU32(const MessageHeader& msg, uint32_t offset) { return fieldOrZero<uint32_t>(msg, offset); }
int32_t messageI32(const MessageHeader& msg, uint32_t offset) { return fieldOrZero<int32_t>(msg, offset); }

std::string messageText(const MessageHeader& msg, uint32_t offset, uint32_t width)
{
    const uint64_t total = messageLength(msg);
    // Unlike the number readers, text is not read from within the header.
    if (offset < kMessageHeaderSize || offset >= total) return {};
    // With 43 bytes in all, a 16-byte field at 37 is cut to 6 bytes.
    uint64_t end = width == 0 ? total : uint64_t{offset} + width;
    if (end > total) end = total;
    const char* start = reinterpret_cast<const char*>(messageBytes(&msg)) + offset;
    const size_t room = static_cast<size_t>(end - offset);
    const void* nul = std::memchr(start, '\0', room);
    return std::string(start, nul != nullptr ? static_cast<const char*>(nul) - start : room);
}
