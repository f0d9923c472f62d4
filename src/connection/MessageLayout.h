#pragma once

#include <cstdint>
#include <span>

#include "connection/MessageHeader.h"

// Payload layouts of the messages that the client reads from a server or builds itself.
// Offsets count from the start of the message; the payload begins at 33. A field is present
// when payloadLength is at least its presentFrom value. The static_asserts below check that
// every field lies within the payload that makes it present and that the tables leave no gap.
namespace layout {

struct Field {
    uint32_t offset;
    uint32_t width;
    uint32_t presentFrom;  // the shortest payloadLength that holds the field
};

constexpr uint32_t P = kMessageHeaderSize;

// MSG_DEVICE_UNBIND (7) and MSG_PORT_POWER_ACK (49): a signed result.
namespace DeviceUnbind {
constexpr uint32_t kResult = P;
constexpr uint32_t kMinPayload = 4;
constexpr Field kFields[] = {{kResult, 4, kMinPayload}};
}  // namespace DeviceUnbind

namespace PortPowerAck {
constexpr uint32_t kResult = P;
constexpr uint32_t kMinPayload = 4;
constexpr Field kFields[] = {{kResult, 4, kMinPayload}};
}  // namespace PortPowerAck

// MSG_CONTROL_TRANSFER_ACK (14): echoed setup packet, result, actual length, IN data.
namespace ControlTransferAck {
constexpr uint32_t kBmRequestType = P;
constexpr uint32_t kBRequest = P + 1;
constexpr uint32_t kWValue = P + 2;
constexpr uint32_t kDescriptorType = P + 3;  // high byte of wValue
constexpr uint32_t kWIndex = P + 4;
constexpr uint32_t kWLength = P + 6;
constexpr uint32_t kResult = P + 8;
constexpr uint32_t kActualLength = P + 12;
constexpr uint32_t kData = P + 16;
constexpr uint32_t kMinPayload = 16;
constexpr Field kFields[] = {
    {kBmRequestType, 1, kMinPayload}, {kBRequest, 1, kMinPayload},     {kWValue, 2, kMinPayload},
    {kWIndex, 2, kMinPayload},        {kWLength, 2, kMinPayload},      {kResult, 4, kMinPayload},
    {kActualLength, 4, kMinPayload},
};
static_assert(kDescriptorType == kWValue + 1 && kBmRequestType == 33 && kData == 49);
}  // namespace ControlTransferAck

// MSG_DEVICE_EVENT (16): one device of the server, with optional tails.
namespace DeviceEvent {
constexpr uint32_t kIdVendor = 33;
constexpr uint32_t kIdProduct = 35;
constexpr uint32_t kVendor = 37;
constexpr uint32_t kProduct = 101;
constexpr uint32_t kAddress = 165;
constexpr uint32_t kState = 169;
constexpr uint32_t kBoundConnectionUUID = 170;
constexpr uint32_t kBoundConnectionIp = 186;
constexpr uint32_t kNickname = 190;
constexpr uint32_t kNumConfigurations = 254;
constexpr uint32_t kNumInterfacesInFirstConfiguration = 255;
constexpr uint32_t kFirstInterfaceClass = 256;
constexpr uint32_t kFirstInterfaceSubClass = 257;
constexpr uint32_t kFirstInterfaceProtocol = 258;
constexpr uint32_t kClientId = 259;
constexpr uint32_t kBoundConnectionIp6 = 323;
constexpr uint32_t kDeviceSerial = 339;
constexpr uint32_t kBoundClientHostname = 467;
constexpr uint32_t kHideClientInfo = 531;
constexpr uint32_t kTextWidth = 64;
constexpr uint32_t kSerialWidth = 128;
constexpr uint32_t kMinPayload = 226;
constexpr uint32_t kClientIdFrom = 290;
constexpr uint32_t kIp6From = 306;
constexpr uint32_t kSerialFrom = 434;
constexpr uint32_t kHostnameFrom = 498;
constexpr uint32_t kHideClientInfoFrom = 499;
constexpr Field kFields[] = {
    {kIdVendor, 2, kMinPayload},
    {kIdProduct, 2, kMinPayload},
    {kVendor, kTextWidth, kMinPayload},
    {kProduct, kTextWidth, kMinPayload},
    {kAddress, 4, kMinPayload},
    {kState, 1, kMinPayload},
    {kBoundConnectionUUID, 16, kMinPayload},
    {kBoundConnectionIp, 4, kMinPayload},
    {kNickname, kTextWidth, kMinPayload},
    {kNumConfigurations, 1, kMinPayload},
    {kNumInterfacesInFirstConfiguration, 1, kMinPayload},
    {kFirstInterfaceClass, 1, kMinPayload},
    {kFirstInterfaceSubClass, 1, kMinPayload},
    {kFirstInterfaceProtocol, 1, kMinPayload},
    {kClientId, kTextWidth, kClientIdFrom},
    {kBoundConnectionIp6, 16, kIp6From},
    {kDeviceSerial, kSerialWidth, kSerialFrom},
    {kBoundClientHostname, kTextWidth, kHostnameFrom},
    {kHideClientInfo, 1, kHideClientInfoFrom},
};
}  // namespace DeviceEvent

// MSG_SERVER_NOTICE (24): an 8-bit text filling the payload.
namespace ServerNotice {
constexpr uint32_t kText = P;
}  // namespace ServerNotice

// MSG_DEVICE_BIND (39): result, then the bind record that goes on to the driver.
namespace DeviceBind {
constexpr uint32_t kResult = P;
constexpr uint32_t kBindRecord = P + 4;
constexpr uint32_t kMinPayload = 4;
constexpr Field kFields[] = {{kResult, 4, kMinPayload}};
}  // namespace DeviceBind

// MSG_SERVER_CONFIG_CHANGED (41): server name, second text, relay details in two tails.
namespace ServerConfigChanged {
constexpr uint32_t kServerName = 33;
constexpr uint32_t kServerNameWidth = 128;
constexpr uint32_t kSecondText = 161;
constexpr uint32_t kSecondTextWidth = 37;
constexpr uint32_t kUninterpreted = 198;
constexpr uint32_t kRelayAvailable = 202;
constexpr uint32_t kRelayEnabled = 203;
constexpr uint32_t kRelayIdentity = 204;
constexpr uint32_t kRelayPin = 220;
constexpr uint32_t kRelayAuthorised = 224;
constexpr uint32_t kMinPayload = 169;
constexpr uint32_t kRelayFrom = 187;  // "above 186"
constexpr uint32_t kRelayPinFrom = 192;
constexpr Field kFields[] = {
    {kServerName, kServerNameWidth, kMinPayload}, {kSecondText, kSecondTextWidth, kMinPayload},
    {kUninterpreted, 4, kMinPayload},             {kRelayAvailable, 1, kRelayFrom},
    {kRelayEnabled, 1, kRelayFrom},               {kRelayIdentity, 16, kRelayFrom},
    {kRelayPin, 4, kRelayPinFrom},                {kRelayAuthorised, 1, kRelayPinFrom},
};
}  // namespace ServerConfigChanged

// MSG_SERVER_MESSAGE (45): 32 bytes not read, then the 8-bit text to show.
namespace ServerMessage {
constexpr uint32_t kText = 65;
constexpr uint32_t kMinPayload = 32;
static_assert(kText == P + kMinPayload);
}  // namespace ServerMessage

// MSG_LIST_REVERSE_CLIENTS_ACK (65) and MSG_LIST_IGNORED_DEVICES_ACK (79): one UTF-8 text.
namespace ListAck {
constexpr uint32_t kText = P;
}  // namespace ListAck

// MSG_GET_TIME_IN_USE_ACK (82): the low and high halves of the time value.
namespace GetTimeInUseAck {
constexpr uint32_t kLow = 33;
constexpr uint32_t kHigh = 37;
constexpr uint32_t kMinPayload = 8;
constexpr Field kFields[] = {{kLow, 4, kMinPayload}, {kHigh, 4, kMinPayload}};
}  // namespace GetTimeInUseAck

// MSG_SERVER_PING_ACK (15), as the client builds it: 4 bytes.
namespace ServerPingAck {
constexpr uint32_t kValue = P;
constexpr uint32_t kPayload = 4;
}  // namespace ServerPingAck

// MSG_ISO_TRANSFER_PACKED_ACK (76) and MSG_ISO_TRANSFER_ACK (37): result, 4 bytes, start frame,
// then 12-byte packet entries (length, actual length, 4 bytes).
namespace IsoTransferPackedAck {
constexpr uint32_t kResult = 33;
constexpr uint32_t kPassed = 37;
constexpr uint32_t kStartFrame = 41;
constexpr uint32_t kEntries = 45;
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kEntryLength = 0;
constexpr uint32_t kEntryActualLength = 4;
constexpr uint32_t kEntryPassed = 8;
constexpr uint32_t kMinPayload = 12;
constexpr Field kFields[] = {{kResult, 4, kMinPayload}, {kPassed, 4, kMinPayload}, {kStartFrame, 4, kMinPayload}};
static_assert(kEntries == P + kMinPayload);
}  // namespace IsoTransferPackedAck

// MSG_ISO_TRANSFER (36) and MSG_ISO_TRANSFER_PACKED (77), as the driver builds them: endpoint,
// flags byte, transfer length, start frame, packet count, then one 12-byte entry per packet
// (its room first), then OUT data.
namespace IsoTransfer {
constexpr uint32_t kPacketCount = 46;
constexpr uint32_t kEntries = 50;
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kEntryLength = 0;
constexpr uint32_t kMinPayload = 17;
static_assert(kEntries == P + kMinPayload);
}  // namespace IsoTransfer

// True when every field lies within the payload that makes it present, the fields are in
// offset order without gaps from the start of the payload, and those of the minimum fit it.
template <size_t N>
constexpr bool fieldsAreSound(const Field (&fields)[N], uint32_t minPayload)
{
    uint32_t expected = P;
    for (const Field& f : fields) {
        if (f.offset != expected) return false;
        if (f.offset + f.width > P + f.presentFrom) return false;
        if (f.presentFrom < minPayload) return false;
        expected = f.offset + f.width;
    }
    return true;
}

// True when the tails start where the payload of the previous threshold ends.
template <size_t N>
constexpr bool tailsStartAtThreshold(const Field (&fields)[N])
{
    for (size_t i = 1; i < N; ++i)
        if (fields[i].presentFrom != fields[i - 1].presentFrom && fields[i].offset < P + fields[i - 1].presentFrom)
            return false;
    return true;
}

static_assert(fieldsAreSound(DeviceUnbind::kFields, DeviceUnbind::kMinPayload));
static_assert(fieldsAreSound(PortPowerAck::kFields, PortPowerAck::kMinPayload));
static_assert(fieldsAreSound(ControlTransferAck::kFields, ControlTransferAck::kMinPayload));
static_assert(fieldsAreSound(DeviceEvent::kFields, DeviceEvent::kMinPayload));
static_assert(tailsStartAtThreshold(DeviceEvent::kFields));
static_assert(fieldsAreSound(DeviceBind::kFields, DeviceBind::kMinPayload));
static_assert(fieldsAreSound(ServerConfigChanged::kFields, ServerConfigChanged::kMinPayload));
static_assert(fieldsAreSound(GetTimeInUseAck::kFields, GetTimeInUseAck::kMinPayload));
static_assert(fieldsAreSound(IsoTransferPackedAck::kFields, IsoTransferPackedAck::kMinPayload));
// The last field of each tail ends exactly at its threshold.
static_assert(DeviceEvent::kFirstInterfaceProtocol + 1 == P + DeviceEvent::kMinPayload);
static_assert(DeviceEvent::kClientId + DeviceEvent::kTextWidth == P + DeviceEvent::kClientIdFrom);
static_assert(DeviceEvent::kBoundConnectionIp6 + 16 == P + DeviceEvent::kIp6From);
static_assert(DeviceEvent::kDeviceSerial + DeviceEvent::kSerialWidth == P + DeviceEvent::kSerialFrom);
static_assert(DeviceEvent::kBoundClientHostname + DeviceEvent::kTextWidth == P + DeviceEvent::kHostnameFrom);
static_assert(DeviceEvent::kHideClientInfo + 1 == P + DeviceEvent::kHideClientInfoFrom);
static_assert(ServerConfigChanged::kUninterpreted + 4 == P + ServerConfigChanged::kMinPayload);
static_assert(ServerConfigChanged::kRelayIdentity + 16 == P + ServerConfigChanged::kRelayFrom);
static_assert(ServerConfigChanged::kRelayAuthorised + 1 == P + ServerConfigChanged::kRelayPinFrom);

// The fixed fields of a type's layout; empty for a type whose payload is opaque, a text, or
// not read by the client.
std::span<const Field> fieldsOf(uint8_t type);

}  // namespace layout
