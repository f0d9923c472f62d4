#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testhub {

// Byte positions of the 33-byte message header (little-endian, packed).
namespace header {
constexpr size_t kType = 0;
constexpr size_t kTimeoutMs = 1;
constexpr size_t kRequestId = 5;
constexpr size_t kWaitId = 9;
constexpr size_t kReserved = 13;
constexpr size_t kReplyToken = 17;
constexpr size_t kAddress = 25;
constexpr size_t kPayloadLength = 29;
constexpr size_t kSize = 33;
// A reply carries bytes 5 to 28 of its request unchanged (request and wait ids, the reserved
// word, the reply token and the device address).
constexpr size_t kEchoBegin = 5;
constexpr size_t kEchoEnd = 29;
}  // namespace header

// One message as it travels on a session: the header followed by payloadLength bytes.
// The buffer always holds exactly 33 + payloadLength bytes unless it was made with
// fromRawBytes (fault injection), which keeps whatever it is given.
class HubMessage {
public:
    HubMessage() : bytes_(header::kSize, 0) {}
    // A zero-filled message of the given type and payload size.
    HubMessage(uint8_t type, uint32_t payloadLength);

    // Takes a received message; the caller has checked that it holds a whole header and
    // 33 + payloadLength bytes.
    static HubMessage fromBytes(std::vector<uint8_t> bytes);
    // Keeps the bytes as they are, even when the header lies about their length.
    static HubMessage fromRawBytes(std::vector<uint8_t> bytes);

    // A reply to request: the given type and payload size, and header bytes 5 to 28 of the request.
    static HubMessage replyTo(const HubMessage& request, uint8_t type, uint32_t payloadLength);

    uint8_t type() const { return bytes_[header::kType]; }
    uint32_t timeoutMs() const { return u32(header::kTimeoutMs); }
    uint32_t requestId() const { return u32(header::kRequestId); }
    uint32_t waitId() const { return u32(header::kWaitId); }
    uint32_t reserved() const { return u32(header::kReserved); }
    uint64_t replyToken() const { return u64(header::kReplyToken); }
    uint32_t address() const { return u32(header::kAddress); }
    uint32_t payloadLength() const { return u32(header::kPayloadLength); }

    void setType(uint8_t type) { bytes_[header::kType] = type; }
    void setAddress(uint32_t address) { setU32(header::kAddress, address); }
    void setRequestId(uint32_t id) { setU32(header::kRequestId, id); }
    void setReplyToken(uint64_t token) { setU64(header::kReplyToken, token); }
    // Sets the header field only; the buffer keeps its size (see resizePayload).
    void setPayloadLengthField(uint32_t length) { setU32(header::kPayloadLength, length); }
    // Grows or shrinks the payload and keeps the header field in step.
    void resizePayload(uint32_t length);

    // Reads at message offsets (not payload offsets); a read past the end gives 0.
    uint8_t u8(size_t offset) const;
    uint16_t u16(size_t offset) const;
    uint32_t u32(size_t offset) const;
    int32_t i32(size_t offset) const { return static_cast<int32_t>(u32(offset)); }
    uint64_t u64(size_t offset) const;
    // The text of a field: up to its first NUL, the field's end or the message's end.
    std::string text(size_t offset, size_t width) const;
    // count bytes from offset, cut at the end of the message.
    std::vector<uint8_t> slice(size_t offset, size_t count) const;

    // Writes at message offsets; a write past the end is dropped.
    void setU8(size_t offset, uint8_t value);
    void setU16(size_t offset, uint16_t value);
    void setU32(size_t offset, uint32_t value);
    void setI32(size_t offset, int32_t value) { setU32(offset, static_cast<uint32_t>(value)); }
    void setU64(size_t offset, uint64_t value);
    // Writes at most width bytes of text, then zeros to the end of the field.
    void setText(size_t offset, size_t width, const std::string& text);
    void setBytes(size_t offset, const uint8_t* data, size_t count);
    void setBytes(size_t offset, const std::vector<uint8_t>& data) { setBytes(offset, data.data(), data.size()); }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// Little-endian helpers shared by the codec and the builders.
void putU16(uint8_t* p, uint16_t value);
void putU32(uint8_t* p, uint32_t value);
uint32_t getU32(const uint8_t* p);

// "0a1b..." in lower case.
std::string toHex(const uint8_t* data, size_t count);
std::string toHex(const std::vector<uint8_t>& data);
// Reads hexadecimal text (blanks allowed between bytes); false on anything else.
bool fromHex(const std::string& text, std::vector<uint8_t>& out);

}  // namespace testhub
