#include "connection/RequestMessages.h"

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>
#include <algorithm>
#include <cstring>

#include "connection/MessageType.h"

namespace {

MessagePtr newRequest(uint8_t type, uint32_t payloadLength)
{
    MessagePtr msg(newMessage(payloadLength));
    if (msg) msg->type = type;
    return msg;
}

void putBytes(MessageHeader* msg, uint32_t offset, const void* data, size_t length)
{
    if (length != 0) std::memcpy(messageBytes(msg) + offset, data, length);
}

void putU16(MessageHeader* msg, uint32_t offset, uint16_t value)
{
    putBytes(msg, offset, &value, sizeof value);
}
void putU32(MessageHeader* msg, uint32_t offset, uint32_t value)
{
    putBytes(msg, offset, &value, sizeof value);
}

// At most room bytes of UTF-8 text; the rest of the zero-filled field stays zero. A character
// that does not fit whole is left out whole: cut inside, the text the server keeps and
// announces back is no UTF-8, and the whole nickname then reads as Latin-1 ("GerÃ¤t").
void putCut(MessageHeader* msg, uint32_t offset, uint32_t room, const std::string& text)
{
    size_t length = std::min<size_t>(text.size(), room);
    if (length < text.size())
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    putBytes(msg, offset, text.data(), length);
}

// The payload length of a text that fills the payload; false when it does not fit.
bool payloadFor(size_t bytes, uint32_t& length)
{
    if (bytes > UINT32_MAX - kMessageHeaderSize) return false;
    length = static_cast<uint32_t>(bytes);
    return true;
}

}  // namespace

MessagePtr buildDeviceRequest(uint8_t type, uint32_t address)
{
    MessagePtr msg = newRequest(type, 0);
    if (msg) msg->address = address;
    return msg;
}

MessagePtr buildTerminatedText(uint8_t type, const std::string& text)
{
    uint32_t length = 0;
    if (!payloadFor(text.size() + 1, length)) return nullptr;
    MessagePtr msg = newRequest(type, length);
    if (msg) putBytes(msg.get(), kMessageHeaderSize, text.data(), text.size());
    return msg;
}

MessagePtr buildOpaque(uint8_t type, const uint8_t* data, uint32_t length)
{
    if (length > UINT32_MAX - kMessageHeaderSize) return nullptr;
    MessagePtr msg = newRequest(type, length);
    if (msg && data != nullptr) putBytes(msg.get(), kMessageHeaderSize, data, length);
    return msg;
}

MessagePtr buildRenameServer(const std::string& name)
{
    uint32_t length = 0;
    if (!payloadFor(name.size(), length)) return nullptr;
    MessagePtr msg = newRequest(MSG_RENAME_SERVER, length);
    if (msg) putBytes(msg.get(), kMessageHeaderSize, name.data(), name.size());
    return msg;
}

MessagePtr buildPortPower(uint32_t address, bool on)
{
    MessagePtr msg = newRequest(MSG_PORT_POWER, 4);
    if (!msg) return msg;
    msg->address = address;
    putU32(msg.get(), kMessageHeaderSize, on ? 1 : 0);
    return msg;
}

MessagePtr buildSetDeviceNickname(uint16_t idVendor, uint16_t idProduct, uint32_t address, const std::string& nickname,
                                  const std::string& deviceSerial)
{
    using namespace layout::SetDeviceNickname;
    MessagePtr msg = newRequest(MSG_SET_DEVICE_NICKNAME, kPayload);
    if (!msg) return msg;
    putU16(msg.get(), kIdVendor, idVendor);
    putU16(msg.get(), kIdProduct, idProduct);
    putU32(msg.get(), kAddress, address);
    putCut(msg.get(), kNickname, kNicknameWidth - 1, nickname);
    putCut(msg.get(), kSerial, kSerialWidth - 1, deviceSerial);
    return msg;
}

MessagePtr buildIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                             const std::string& deviceSerial)
{
    using namespace layout::IgnoreDevice;
    MessagePtr msg = newRequest(MSG_IGNORE_DEVICE, kPayload);
    if (!msg) return msg;
    putU16(msg.get(), kIdVendor, idVendor);
    putU16(msg.get(), kIdProduct, idProduct);
    messageBytes(msg.get())[kQualifyBySerial] = qualifyBySerial ? 1 : 0;
    if (qualifyBySerial) putCut(msg.get(), kSerial, kSerialWidth - 1, deviceSerial);
    return msg;
}

MessagePtr buildToggleLumacast(bool on)
{
    MessagePtr msg = newRequest(MSG_TOGGLE_LUMACAST, 1);
    if (msg) messageBytes(msg.get())[kMessageHeaderSize] = on ? 1 : 0;
    return msg;
}

MessagePtr buildDevicePassword(uint32_t address, const std::string& credentials)
{
    using namespace layout::DevicePassword;
    // A backslash byte never occurs inside a multi-byte UTF-8 sequence, so splitting the
    // bytes is splitting the text.
    const size_t backslash = credentials.find('\\');
    const size_t userLength = backslash == std::string::npos ? 0 : backslash;
    const size_t passwordStart = backslash == std::string::npos ? 0 : backslash + 1;
    uint32_t length = 0;
    if (!payloadFor(kDigestLength + userLength, length)) return nullptr;

    unsigned char digest[16];
    if (mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(credentials.data()) + passwordStart,
                        credentials.size() - passwordStart, digest) != 0)
        return nullptr;
    MessagePtr msg = newRequest(MSG_DEVICE_PASSWORD, length);
    if (msg) {
        msg->address = address;
        static constexpr char kHex[] = "0123456789abcdef";
        uint8_t* out = messageBytes(msg.get()) + kDigest;
        for (size_t i = 0; i < sizeof digest; ++i) {
            out[2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
            out[2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 0x0f]);
        }
        putBytes(msg.get(), kUserName, credentials.data(), userLength);
    }
    mbedtls_platform_zeroize(digest, sizeof digest);
    return msg;
}
