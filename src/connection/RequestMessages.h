#pragma once

#include <cstdint>
#include <string>

#include "connection/Message.h"

// The requests that the program sends to a server through its connection's protocol handler.
// Each is one zero-filled message in which only the type, the device address where a request
// names a device, payloadLength and the payload are written. Texts are UTF-8 bytes. Each
// builder returns null when the memory cannot be had. (Requests without payload or address
// are buildEmpty's, ConnectionMessages.h.)

namespace layout::SetDeviceNickname {
constexpr uint32_t kIdVendor = 33;
constexpr uint32_t kIdProduct = 35;
constexpr uint32_t kAddress = 37;
constexpr uint32_t kNickname = 41;
constexpr uint32_t kNicknameWidth = 64;  // at most 63 bytes and a zero byte
constexpr uint32_t kSerial = 105;
constexpr uint32_t kSerialWidth = 128;  // at most 127 bytes and a zero byte
constexpr uint32_t kPayload = 200;
static_assert(kSerial + kSerialWidth == kMessageHeaderSize + kPayload);
}  // namespace layout::SetDeviceNickname

namespace layout::IgnoreDevice {
constexpr uint32_t kIdVendor = 33;
constexpr uint32_t kIdProduct = 35;
constexpr uint32_t kQualifyBySerial = 37;
constexpr uint32_t kSerial = 38;
constexpr uint32_t kSerialWidth = 128;  // at most 127 bytes and a zero byte
constexpr uint32_t kPayload = 133;
static_assert(kSerial + kSerialWidth == kMessageHeaderSize + kPayload);
}  // namespace layout::IgnoreDevice

namespace layout::DevicePassword {
constexpr uint32_t kDigest = 33;
constexpr uint32_t kDigestLength = 32;  // hexadecimal, lower case, no terminator
constexpr uint32_t kUserName = 65;      // no terminator; only when one is given
}  // namespace layout::DevicePassword

// A request that carries nothing but the device in its address (use, stop using, time in use,
// claim and release of the port).
MessagePtr buildDeviceRequest(uint8_t type, uint32_t address);
// A request whose payload is one text followed by a zero byte (custom event, reverse client
// add and remove, unignore).
MessagePtr buildTerminatedText(uint8_t type, const std::string& text);
// A request whose payload is the bytes as they are (remote execution, administrator password).
MessagePtr buildOpaque(uint8_t type, const uint8_t* data, uint32_t length);
// The server's new name, without terminator.
MessagePtr buildRenameServer(const std::string& name);
// Power on (1) or off (0) for the device's port.
MessagePtr buildPortPower(uint32_t address, bool on);
// The device's nickname for the server; the device's address goes in the payload, not the
// header. Nickname and serial are cut at 63 and 127 bytes.
MessagePtr buildSetDeviceNickname(uint16_t idVendor, uint16_t idProduct, uint32_t address, const std::string& nickname,
                                  const std::string& deviceSerial);
// Devices the server is to ignore: all with these ids, or only the one with the serial (cut
// at 127 bytes) when qualifyBySerial is set.
MessagePtr buildIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                             const std::string& deviceSerial);
// Switches the server's relay lookup on (1) or off (0).
MessagePtr buildToggleLumacast(bool on);
// The device password: credentials is the password, or a user name, a backslash and the
// password (split at the first backslash). Sends the password's MD5 digest as 32 lower-case
// hexadecimal characters, then the user name's bytes. Nothing of the password is kept.
MessagePtr buildDevicePassword(uint32_t address, const std::string& credentials);
