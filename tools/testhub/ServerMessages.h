#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HubMessage.h"
#include "ServerModel.h"

namespace testhub {

// Builders of the messages a server sends, and readers of what a client sends. Fields that
// lie beyond a chosen payloadLength are simply left out, as a short message would carry them.

// payloadLength of a device announcement with every optional tail.
constexpr uint32_t kDeviceEventLength = 499;
// payloadLength of a settings change with the relay fields.
constexpr uint32_t kConfigChangedLength = 192;

HubMessage buildLoginAck(const ServerSettings& settings, const SessionUuid& sessionUuid);
HubMessage buildDeviceEvent(const DeviceView& view, uint32_t payloadLength = kDeviceEventLength);
HubMessage buildConfigChanged(const ServerSettings& settings, const std::string& secondText = {},
                              uint32_t payloadLength = kConfigChangedLength);
// A message whose whole payload is a signed 32-bit result (7, 49).
HubMessage buildResult(uint8_t type, uint32_t address, int32_t result);
// A message whose payload is one NUL-terminated text (24, 65, 79).
HubMessage buildText(uint8_t type, const std::string& text);
// 45: 32 bytes the client does not read, then the text.
HubMessage buildServerMessage(const std::string& text);
HubMessage buildTimeInUse(uint32_t address, uint64_t secondsInUse);

// What a client's login says about it.
struct LoginRequest {
    std::string userName;
    std::string computerName;
};
std::optional<LoginRequest> parseLogin(const HubMessage& message);

// Checks a message from a client against the layout its type has: an empty text when it
// fits (or the type has no fixed layout), else what is wrong. Used to flag malformed
// requests in the log; the server still answers them as well as it can.
std::string checkClientLayout(const HubMessage& message);

}  // namespace testhub
