/*
 * Lays out the server's messages byte by byte and checks the layout of those a client sends.
 * Offsets count from the start of the message, whose payload begins at byte 33, so a payload of n
 * bytes ends at byte 32 + n. A builder sizes the message first and then fills its fields; payload
 * bytes that no line sets stay zero. In the other direction checkClientLayout() returns an empty
 * text or the first fault found, while parseLogin() just extracts the two login texts.
 */
#include "ServerMessages.h"

#include <cctype>

#include "MessageType.h"
#include "StreamRequests.h"

namespace testhub {

namespace {

// True when the field holds a text of at most width-1 bytes, a NUL and zeros after it.
bool terminatedField(const HubMessage& message, size_t offset, size_t width)
{
    size_t i = 0;
    while (i < width && message.u8(offset + i) != 0)
        ++i;
    // A field filled to its last byte has no room for the NUL, so 64 bytes hold a text of 63 at
    // most.
    if (i == width)
        return false;
    for (; i < width; ++i)
        if (message.u8(offset + i) != 0)
            return false;
    return true;
}

// A terminated text payload: at least the NUL, and the NUL is the last byte and the first one.
bool terminatedPayload(const HubMessage& message)
{
    const uint32_t length = message.payloadLength();
    // Length 0 is ruled out first, as the index would then fall on byte 32 of the header. A single
    // NUL passes as an empty text.
    if (length == 0 || message.u8(33 + length - 1) != 0)
        return false;
    for (uint32_t i = 0; i + 1 < length; ++i)
        if (message.u8(33 + i) == 0)
            return false;
    return true;
}

// The end is exclusive: from 1 to 29 checks bytes 1 to 28.
bool headerBytesZero(const HubMessage& message, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (message.u8(i) != 0)
            return false;
    return true;
}

std::string lengthFault(uint32_t expected, uint32_t got)
{
    return "payloadLength " + std::to_string(got) + ", expected " + std::to_string(expected);
}

}  // namespace

HubMessage buildLoginAck(const ServerSettings& s, const SessionUuid& sessionUuid)
{
    // The serial field ends at byte 198 and the UUID starts at 201; no line sets the two bytes
    // between. The last field is byte 756, so a payload of 724 bytes holds them all.
    HubMessage m(MSG_LOGIN_ACK, s.loginAckLength);
    m.setU8(33, s.protocolVersion);
    m.setText(34, 128, s.name);
    m.setText(162, 37, s.serial);
    m.setBytes(201, sessionUuid.data(), sessionUuid.size());
    m.setU8(217, s.major);
    m.setU8(218, s.minor);
    m.setU8(219, s.revision);
    m.setU8(220, s.remoteAdmin ? 1 : 0);
    m.setText(221, 256, s.hostname);
    m.setText(477, 256, s.interfaceName);
    m.setU8(733, s.relayAvailable ? 1 : 0);
    m.setU8(734, s.relayEnabled ? 1 : 0);
    m.setBytes(735, s.relayId.data(), s.relayId.size());
    m.setU32(751, s.relayPin);
    m.setU8(755, s.relayAuthorized);
    m.setU8(756, s.uasp ? 1 : 0);
    return m;
}

HubMessage buildDeviceEvent(const DeviceView& view, uint32_t payloadLength)
{
    HubMessage m(MSG_DEVICE_EVENT, payloadLength);
    const DeviceSpec& deviceSpec = view.device->deviceSpec();
    m.setAddress(deviceSpec.address);
    m.setU16(33, deviceSpec.vendorId);
    m.setU16(35, deviceSpec.productId);
    m.setText(37, 64, deviceSpec.vendor);
    m.setText(101, 64, deviceSpec.product);
    m.setU32(165, deviceSpec.address);
    m.setU8(169, view.state);
    // Without a binder its UUID, IPv4 address, client id and host name stay zero, here and in the
    // two blocks below.
    if (view.binder) {
        m.setBytes(170, view.binder->uuid.data(), view.binder->uuid.size());
        m.setBytes(186, view.binder->ipv4.data(), view.binder->ipv4.size());
    }
    m.setText(190, 64, view.nickname);
    m.setU8(254, 1);
    m.setU8(255, view.device->interfaceCount());
    m.setU8(256, view.device->interfaceClass());
    m.setU8(257, view.device->interfaceSubClass());
    m.setU8(258, view.device->interfaceProtocol());
    if (view.binder)
        m.setText(259, 64, view.binder->clientId);
    m.setText(339, 128, deviceSpec.serial);
    if (view.binder)
        m.setText(467, 64, view.binder->hostname);
    m.setU8(531, 0);
    return m;
}

HubMessage buildConfigChanged(const ServerSettings& s, const std::string& secondText, uint32_t payloadLength)
{
    HubMessage m(MSG_SERVER_CONFIG_CHANGED, payloadLength);
    m.setText(33, 128, s.name);
    m.setText(161, 37, secondText);
    // The relay fields keep the order they have in buildLoginAck(), 531 bytes lower: 733 there is
    // 202 here, and 755 is 224.
    m.setU8(202, s.relayAvailable ? 1 : 0);
    m.setU8(203, s.relayEnabled ? 1 : 0);
    m.setBytes(204, s.relayId.data(), s.relayId.size());
    m.setU32(220, s.relayPin);
    m.setU8(224, s.relayAuthorized);
    return m;
}

HubMessage buildResult(uint8_t type, uint32_t address, int32_t result)
{
    HubMessage m(type, 4);
    m.setAddress(address);
    m.setI32(33, result);
    return m;
}

HubMessage buildText(uint8_t type, const std::string& text)
{
    // One byte more than the text, for the NUL: "abc" makes a payload of 4 bytes, an empty text
    // one of 1.
    HubMessage m(type, static_cast<uint32_t>(text.size() + 1));
    m.setText(33, text.size() + 1, text);
    return m;
}

HubMessage buildServerMessage(const std::string& text)
{
    // The text starts 32 bytes into the payload, at 33 + 32 = 65, and the bytes before it stay
    // zero. "hi" gives a length of 35.
    HubMessage m(MSG_SERVER_MESSAGE, static_cast<uint32_t>(32 + text.size() + 1));
    m.setText(65, text.size() + 1, text);
    return m;
}

HubMessage buildTimeInUse(uint32_t address, uint64_t secondsInUse)
{
    HubMessage m(MSG_GET_TIME_IN_USE_ACK, 8);
    m.setAddress(address);
    m.setU64(33, secondsInUse);
    return m;
}

std::optional<LoginRequest> parseLogin(const HubMessage& message)
{
    // A longer payload is accepted here, while checkClientLayout() wants exactly 128, the two
    // 64-byte fields at 33 and 97.
    if (message.type() != MSG_LOGIN || message.payloadLength() < 128)
        return std::nullopt;
    return LoginRequest{message.text(33, 64), message.text(97, 64)};
}

std::string checkClientLayout(const HubMessage& m)
{
    const uint32_t length = m.payloadLength();
    auto expectLength = [&](uint32_t wanted) { return length == wanted ? std::string() : lengthFault(wanted, length); };
    std::string fault;
    switch (m.type()) {
    case MSG_LOGIN:
        // The length comes first and the later tests run only while there is no fault, so the
        // field reads stay inside the payload and the first fault is the one reported.
        fault = expectLength(128);
        if (fault.empty() && !headerBytesZero(m, 1, 29))
            fault = "header bytes 1-28 not zero";
        if (fault.empty() && !terminatedField(m, 33, 64))
            fault = "user name field not terminated or not zero-filled";
        if (fault.empty() && !terminatedField(m, 97, 64))
            fault = "computer name field not terminated or not zero-filled";
        return fault;
    case MSG_CLIENT_READY:
    case MSG_PING:
    case MSG_START_SERVER_ADMIN:
    case MSG_LIST_REVERSE_CLIENTS:
    case MSG_LIST_IGNORED_DEVICES:
        return expectLength(0);
    case MSG_USE_DEVICE:
    case MSG_STOP_USING_DEVICE:
    case MSG_GET_TIME_IN_USE:
    case MSG_CLAIM_PORT:
    case MSG_RELEASE_PORT:
        // These requests name their device in the header and carry no payload; address 0 counts as
        // none given.
        fault = expectLength(0);
        if (fault.empty() && m.address() == 0)
            fault = "no device address";
        return fault;
    case MSG_SERVER_PING_ACK:
    case MSG_PORT_POWER:
        return expectLength(4);
    case MSG_SET_DEBUG_LEVEL:
        return expectLength(33);
    case MSG_SET_DEVICE_NICKNAME:
        fault = expectLength(200);
        if (fault.empty() && !terminatedField(m, 41, 64))
            fault = "nickname field not terminated";
        return fault;
    case MSG_IGNORE_DEVICE:
        return expectLength(133);
    case MSG_TOGGLE_LUMACAST:
        return expectLength(1);
    case MSG_STREAMS_ENABLE:
    case MSG_STREAMS_DISABLE:
    case MSG_BULK_STREAM_TRANSFER:
        return streamLayoutFault(m);
    case MSG_CUSTOM_EVENT:
    case MSG_ADD_REVERSE_CLIENT:
    case MSG_REMOVE_REVERSE_CLIENT:
    case MSG_UNIGNORE_DEVICE:
        return terminatedPayload(m) ? std::string() : "payload is not one terminated text";
    case MSG_DEVICE_PASSWORD:
        if (length < 32)
            return "payloadLength " + std::to_string(length) + ", expected at least 32";
        // Bytes 33 to 64 are the first 32 of the payload, and more may follow them. Upper-case hex
        // digits are refused.
        for (size_t i = 33; i < 65; ++i) {
            const uint8_t c = m.u8(i);
            if (!std::isdigit(c) && !(c >= 'a' && c <= 'f'))
                return "digest is not 32 lower-case hex characters";
        }
        if (m.address() == 0)
            return "no device address";
        return {};
    default:
        // A type without a rule above passes unchecked, so an empty answer says nothing about its
        // layout.
        return {};
    }
}

}  // namespace testhub
