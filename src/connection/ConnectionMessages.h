#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "connection/Message.h"

// The messages that a connection speaks itself, beside its protocol handler: the login and
// its answer, the keep-alive pings, the ready announcement and the server's debug level.

// The only protocol version the client speaks.
inline constexpr uint8_t kProtocolVersion = 8;

namespace layout::Login {
constexpr uint32_t kUserName = 33;
constexpr uint32_t kComputerName = 97;
constexpr uint32_t kNameWidth = 64;  // at most 63 bytes and a zero byte
constexpr uint32_t kPayload = 128;
}  // namespace layout::Login

// The server's login answer. Each field is present when payloadLength is at least the value
// next to it; an absent field is never read.
namespace layout::LoginAck {
constexpr uint32_t kVersion = 33, kVersionFrom = 1;
constexpr uint32_t kServerName = 34, kServerNameWidth = 128, kServerNameFrom = 129;
constexpr uint32_t kSerial = 162, kSerialWidth = 37, kSerialFrom = 166;
constexpr uint32_t kUuid = 201, kUuidFrom = 184;
constexpr uint32_t kMajor = 217, kMajorFrom = 185;
constexpr uint32_t kMinor = 218, kMinorFrom = 186;
constexpr uint32_t kRevision = 219, kRevisionFrom = 187;
constexpr uint32_t kRemoteAdmin = 220, kRemoteAdminFrom = 188;
constexpr uint32_t kHostname = 221, kHostnameWidth = 256, kHostnameFrom = 444;
constexpr uint32_t kInterface = 477, kInterfaceWidth = 256, kInterfaceFrom = 700;
constexpr uint32_t kRelayAvailable = 733, kRelayEnabled = 734, kRelayId = 735, kRelayFrom = 718;
constexpr uint32_t kRelayPin = 751, kRelayAuthorized = 755, kRelayPinFrom = 723;
constexpr uint32_t kUasp = 756, kUaspFrom = 724;
static_assert(kVersion + 1 == kMessageHeaderSize + kVersionFrom);
static_assert(kServerName + kServerNameWidth == kMessageHeaderSize + kServerNameFrom);
static_assert(kSerial + kSerialWidth == kMessageHeaderSize + kSerialFrom);
static_assert(kUuid + 16 == kMessageHeaderSize + kUuidFrom);
static_assert(kRemoteAdmin + 1 == kMessageHeaderSize + kRemoteAdminFrom);
static_assert(kHostname + kHostnameWidth == kMessageHeaderSize + kHostnameFrom);
static_assert(kInterface + kInterfaceWidth == kMessageHeaderSize + kInterfaceFrom);
static_assert(kRelayId + 16 == kMessageHeaderSize + kRelayFrom);
static_assert(kRelayAuthorized + 1 == kMessageHeaderSize + kRelayPinFrom);
static_assert(kUasp + 1 == kMessageHeaderSize + kUaspFrom);
}  // namespace layout::LoginAck

// What a login answer says, field by field, with whether the answer reached each field.
struct LoginAck {
    uint8_t version = 0;  // 0 when absent: a wrong version
    bool hasServerName = false, hasSerial = false, hasUuid = false, hasMajor = false, hasMinor = false,
         hasRevision = false, hasRemoteAdmin = false, hasHostname = false, hasInterface = false, hasRelay = false,
         hasRelayPin = false, hasUasp = false;
    std::string serverName, serial, hostname, interfaceName;  // UTF-8 bytes
    std::array<uint8_t, 16> uuid{};
    uint8_t major = 0, minor = 0, revision = 0;
    bool remoteAdmin = false;
    bool relayAvailable = false, relayEnabled = false;
    std::array<uint8_t, 16> relayId{};
    uint32_t relayPin = 0;
    uint8_t relayAuthorized = 0;
    bool uasp = false;
};

// Reads a login answer as far as its payloadLength reaches.
LoginAck parseLoginAck(const MessageHeader& msg);

// The login: both names in UTF-8, each cut to its first 63 bytes. Null without memory.
MessagePtr buildLogin(const std::string& userName, const std::string& computerName);
// A message of the type without payload (MSG_PING, MSG_CLIENT_READY).
MessagePtr buildEmpty(uint8_t type);
// The answer to a server ping: the low 32 bits of the calendar time in seconds.
MessagePtr buildServerPingAck(int64_t secondsSince1970);
// The server's debug level: the level, then the text in 32 bytes (cut without a terminator
// when it is 32 bytes or more).
MessagePtr buildSetDebugLevel(uint8_t level, const std::string& text);
