/*
 * Stores a message as one flat byte buffer and reads or writes its fields by offset, least
 * significant byte first. The wider accessors are built from the narrower ones down to u8 and
 * setU8, where the bounds check sits, so a field that crosses the end is handled byte by byte. The
 * factories differ in how they treat the buffer's length, and the free functions serve raw
 * pointers and hexadecimal text.
 */
#include "HubMessage.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace testhub {

void putU16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void putU32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t* p)
{
    // The bytes are widened before shifting because a plain uint8_t becomes a signed int, whose
    // sign bit a shift by 24 could reach.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

HubMessage::HubMessage(uint8_t type, uint32_t payloadLength) : bytes_(header::kSize + payloadLength, 0)
{
    setType(type);
    setPayloadLengthField(payloadLength);
}

HubMessage HubMessage::fromBytes(std::vector<uint8_t> bytes)
{
    HubMessage message;
    message.bytes_ = std::move(bytes);
    // Pads a short buffer to a full header, since type() and setType index without a bounds check.
    // A longer buffer is not cut to payloadLength.
    if (message.bytes_.size() < header::kSize)
        message.bytes_.resize(header::kSize, 0);
    return message;
}

HubMessage HubMessage::fromRawBytes(std::vector<uint8_t> bytes)
{
    HubMessage message;
    // No padding here, so the buffer may be shorter than a header; type() and setType still need
    // at least one byte.
    message.bytes_ = std::move(bytes);
    return message;
}

HubMessage HubMessage::replyTo(const HubMessage& request, uint8_t type, uint32_t payloadLength)
{
    HubMessage reply(type, payloadLength);
    // The type, timeout and payload length lie outside the copied range, so the reply keeps its
    // own. A request under 29 bytes is not copied at all, and those reply fields stay zero.
    if (request.size() >= header::kEchoEnd)
        std::copy(request.bytes_.begin() + header::kEchoBegin, request.bytes_.begin() + header::kEchoEnd,
                  reply.bytes_.begin() + header::kEchoBegin);
    return reply;
}

void HubMessage::resizePayload(uint32_t length)
{
    bytes_.resize(header::kSize + static_cast<size_t>(length), 0);
    setPayloadLengthField(length);
}

uint8_t HubMessage::u8(size_t offset) const
{
    return offset < bytes_.size() ? bytes_[offset] : 0;
}

uint16_t HubMessage::u16(size_t offset) const
{
    // At the end of the buffer the missing high byte reads as 0: a last byte of 0xAB gives 0x00AB.
    return static_cast<uint16_t>(u8(offset) | u8(offset + 1) << 8);
}

uint32_t HubMessage::u32(size_t offset) const
{
    return static_cast<uint32_t>(u16(offset)) | static_cast<uint32_t>(u16(offset + 2)) << 16;
}

uint64_t HubMessage::u64(size_t offset) const
{
    return static_cast<uint64_t>(u32(offset)) | static_cast<uint64_t>(u32(offset + 4)) << 32;
}

std::string HubMessage::text(size_t offset, size_t width) const
{
    std::string out;
    for (size_t i = offset; i < offset + width && i < bytes_.size() && bytes_[i] != 0; ++i)
        out += static_cast<char>(bytes_[i]);
    return out;
}

std::vector<uint8_t> HubMessage::slice(size_t offset, size_t count) const
{
    if (offset >= bytes_.size())
        return {};
    // The subtraction cannot wrap, because an offset at or past the end has already returned.
    count = std::min(count, bytes_.size() - offset);
    return {bytes_.begin() + offset, bytes_.begin() + offset + count};
}

void HubMessage::setU8(size_t offset, uint8_t value)
{
    if (offset < bytes_.size())
        bytes_[offset] = value;
}

void HubMessage::setU16(size_t offset, uint16_t value)
{
    setU8(offset, static_cast<uint8_t>(value));
    setU8(offset + 1, static_cast<uint8_t>(value >> 8));
}

void HubMessage::setU32(size_t offset, uint32_t value)
{
    setU16(offset, static_cast<uint16_t>(value));
    setU16(offset + 2, static_cast<uint16_t>(value >> 16));
}

void HubMessage::setU64(size_t offset, uint64_t value)
{
    setU32(offset, static_cast<uint32_t>(value));
    setU32(offset + 4, static_cast<uint32_t>(value >> 32));
}

void HubMessage::setText(size_t offset, size_t width, const std::string& text)
{
    // Text that fills the whole width gets no NUL, and longer text is cut; text() reads both back
    // by stopping at the width.
    for (size_t i = 0; i < width; ++i)
        setU8(offset + i, i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

void HubMessage::setBytes(size_t offset, const uint8_t* data, size_t count)
{
    // What lies past the end is dropped, as setU8 drops it.
    if (count == 0 || offset >= bytes_.size())
        return;
    std::memcpy(bytes_.data() + offset, data, std::min(count, bytes_.size() - offset));
}

std::string toHex(const uint8_t* data, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string toHex(const std::vector<uint8_t>& data)
{
    return toHex(data.data(), data.size());
}

// high holds the first digit of a pair, or -1 between bytes. So "0a 1b" gives two bytes, while "0
// a" fails at the blank and "0a1" fails at the end. Empty text succeeds with no bytes. On failure
// out keeps the bytes decoded so far.
bool fromHex(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (high >= 0)
                return false;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return high < 0;
}

}  // namespace testhub
