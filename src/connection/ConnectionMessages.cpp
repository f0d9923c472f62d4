/*
 * Reads the login answer and builds the small messages a connection sends itself. Offsets count
 * from the start of the message, header included, so the payload begins at 33. The parser takes a
 * field only when payloadLength reaches that field's end, and flags every field but version as
 * present or absent. The builders allocate the whole payload, then set the type and fill in the
 * fields; a failed allocation comes back as a null pointer, which the caller must test.
 */
#include "connection/ConnectionMessages.h"

#include <algorithm>
#include <cstring>

#include "connection/MessageLayout.h"
#include "connection/MessageType.h"

namespace {

// Adds no terminator; a caller that needs one passes a room one byte short of the field.
void putText(MessageHeader* msg, uint32_t offset, uint32_t room, const std::string& text)
{
    std::memcpy(messageBytes(msg) + offset, text.data(), std::min<size_t>(text.size(), room));
}

void copyBytes(const MessageHeader& msg, uint32_t offset, uint8_t* out, uint32_t width)
{
    for (uint32_t i = 0; i < width; ++i) out[i] = messageU8(msg, offset + i);
}

}  // namespace

LoginAck parseLoginAck(const MessageHeader& msg)
{
    using namespace layout::LoginAck;
    // A short answer leaves the later fields at their defaults: a payloadLength of 185 fills
    // everything up to major, while minor needs 186.
    const uint32_t n = msg.payloadLength;
    LoginAck ack;
    if (n >= kVersionFrom) ack.version = messageU8(msg, kVersion);
    if ((ack.hasServerName = n >= kServerNameFrom)) ack.serverName = messageText(msg, kServerName, kServerNameWidth);
    if ((ack.hasSerial = n >= kSerialFrom)) ack.serial = messageText(msg, kSerial, kSerialWidth);
    if ((ack.hasUuid = n >= kUuidFrom)) copyBytes(msg, kUuid, ack.uuid.data(), 16);
    if ((ack.hasMajor = n >= kMajorFrom)) ack.major = messageU8(msg, kMajor);
    if ((ack.hasMinor = n >= kMinorFrom)) ack.minor = messageU8(msg, kMinor);
    if ((ack.hasRevision = n >= kRevisionFrom)) ack.revision = messageU8(msg, kRevision);
    // Only the value 1 counts as true here, unlike relayAvailable, relayEnabled and uasp, which
    // accept any nonzero byte.
    if ((ack.hasRemoteAdmin = n >= kRemoteAdminFrom)) ack.remoteAdmin = messageU8(msg, kRemoteAdmin) == 1;
    if ((ack.hasHostname = n >= kHostnameFrom)) ack.hostname = messageText(msg, kHostname, kHostnameWidth);
    if ((ack.hasInterface = n >= kInterfaceFrom)) ack.interfaceName = messageText(msg, kInterface, kInterfaceWidth);
    if ((ack.hasRelay = n >= kRelayFrom)) {
        ack.relayAvailable = messageU8(msg, kRelayAvailable) != 0;
        ack.relayEnabled = messageU8(msg, kRelayEnabled) != 0;
        copyBytes(msg, kRelayId, ack.relayId.data(), 16);
    }
    // One threshold serves both fields because it is measured to the end of the second: 755 + 1 -
    // 33 = 723.
    if ((ack.hasRelayPin = n >= kRelayPinFrom)) {
        ack.relayPin = messageU32(msg, kRelayPin);
        ack.relayAuthorized = messageU8(msg, kRelayAuthorized);
    }
    if ((ack.hasUasp = n >= kUaspFrom)) ack.uasp = messageU8(msg, kUasp) != 0;
    return ack;
}

MessagePtr buildLogin(const std::string& userName, const std::string& computerName)
{
    using namespace layout::Login;
    MessagePtr msg(newMessage(kPayload));
    if (!msg) return msg;
    msg->type = MSG_LOGIN;
    putText(msg.get(), kUserName, kNameWidth - 1, userName);
    putText(msg.get(), kComputerName, kNameWidth - 1, computerName);
    return msg;
}

MessagePtr buildEmpty(uint8_t type)
{
    MessagePtr msg(newMessage(0));
    if (msg) msg->type = type;
    return msg;
}

MessagePtr buildServerPingAck(int64_t secondsSince1970)
{
    MessagePtr msg(newMessage(layout::ServerPingAck::kPayload));
    if (!msg) return msg;
    msg->type = MSG_SERVER_PING_ACK;
    // The conversion is modulo 2^32, so 4294967297 goes out as 1.
    const uint32_t low = static_cast<uint32_t>(secondsSince1970);
    std::memcpy(messageBytes(msg.get()) + layout::ServerPingAck::kValue, &low, sizeof low);
    return msg;
}

MessagePtr buildSetDebugLevel(uint8_t level, const std::string& text)
{
    constexpr uint32_t kLevel = 33, kText = 34, kTextWidth = 32;
    MessagePtr msg(newMessage(1 + kTextWidth));
    if (!msg) return msg;
    msg->type = MSG_SET_DEBUG_LEVEL;
    messageBytes(msg.get())[kLevel] = level;
    putText(msg.get(), kText, kTextWidth, text);
    return msg;
}
