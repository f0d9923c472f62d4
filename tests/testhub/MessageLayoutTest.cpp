/*
 * Builds hub messages directly, without a server or a connection, and checks their fields at fixed
 * offsets. Offsets count from the start of the message, whose header takes 33 bytes, so a payload
 * of n bytes ends at 33 + n. The first tests cover what the server sends: the bind record, the
 * login answer cut to several lengths, and the device event. The last one runs client requests
 * through checkClientLayout, which returns an empty text or a description of the fault.
 */
#include <gtest/gtest.h>

#include "BindRecord.h"
#include "FrameCodec.h"
#include "HubTestClient.h"
#include "MessageType.h"
#include "ServerMessages.h"

namespace testhub {
namespace {

// Stops before to, so the offset where the next field starts can be passed as it is.
bool allZero(const HubMessage& m, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (m.u8(i) != 0)
            return false;
    return true;
}

TEST(MessageLayoutTest, BindRecordCarriesTheDeviceAtItsOffsets)
{
    DeviceSpec deviceSpec;
    deviceSpec.address = 9;
    deviceSpec.speed = 2;
    SimDevice device(deviceSpec);
    HubMessage m = buildBindAnswer(device, "TESTHUB");

    ASSERT_EQ(m.size(), 65911u);
    EXPECT_EQ(m.type(), MSG_DEVICE_BIND);
    EXPECT_EQ(m.address(), 9u);
    EXPECT_EQ(m.payloadLength(), 65878u);
    EXPECT_EQ(m.i32(33), 1);
    EXPECT_EQ(m.u8(37), 2);  // high speed
    // Device descriptor (USB 2.0, ep0 64 bytes, 1234:5678, strings 1-3, one configuration),
    // then its configuration: one vendor interface with bulk OUT 0x01 and bulk IN 0x81.
    const std::vector<uint8_t> descriptors = hexBytes(
        "120100020000004034127856000101020301"
        "09022000010100803209040000" "02ff000000" "07050102000200" "07058102000200");
    EXPECT_EQ(m.slice(38, descriptors.size()), descriptors);
    // 18 bytes of device descriptor and 32 of configuration fill 38 to 87; the rest of the blob,
    // 88 to 65590, must stay zero.
    EXPECT_TRUE(allZero(m, 38 + descriptors.size(), 65591));
    // The fields follow without gaps: 65591 + 122 = 65713, then 2, 4, 128 and 64 bytes, which ends
    // at 65911, the size of the message.
    EXPECT_EQ(m.text(65591, 122), "Widget");
    EXPECT_EQ(m.u16(65713), 0);  // connection id: the client's to fill
    EXPECT_EQ(m.u32(65715), 0u); // device address: the client's to fill
    EXPECT_EQ(m.text(65719, 128), "TH0001");
    EXPECT_EQ(m.text(65847, 64), "TESTHUB");
    EXPECT_TRUE(allZero(m, 65847 + 7, 65911));

    // Mostly zeros: the record is a good LZ4 case and comes back whole.
    std::vector<uint8_t> frame = encodeFrame(m, FrameMode::Auto);
    // A frame this much smaller than the 65911 bytes shows that Auto chose to compress.
    EXPECT_LT(frame.size(), 1000u);
    FrameDecoder decoder;
    decoder.feed(frame.data(), frame.size());
    DecodedFrame back;
    ASSERT_EQ(decoder.next(back), FrameDecoder::Status::Frame);
    EXPECT_EQ(back.message.bytes(), m.bytes());
}

// Each text is longer than its field and must be cut to one byte less, 121 of 122 for the product,
// so that a reader looking for the zero stays inside the field.
TEST(MessageLayoutTest, LongTextsLeaveATerminatorInTheBindRecord)
{
    DeviceSpec deviceSpec;
    deviceSpec.product = std::string(200, 'p');
    deviceSpec.serial = std::string(200, 's');
    HubMessage m = buildBindAnswer(SimDevice(deviceSpec), std::string(100, 'x'));
    EXPECT_EQ(m.text(65591, 122), std::string(121, 'p'));
    EXPECT_EQ(m.text(65719, 128), std::string(127, 's'));
    EXPECT_EQ(m.text(65847, 64), std::string(63, 'x'));
}

TEST(MessageLayoutTest, LoginAnswerCarriesOnlyTheFieldsItsLengthReaches)
{
    // Flags and pin are set to something other than zero, because zero is what a missing field
    // reads as below.
    ServerSettings s;
    s.remoteAdmin = true;
    s.uasp = true;
    s.relayAvailable = true;
    s.relayPin = 0x01020304;
    SessionUuid uuid;
    for (size_t i = 0; i < uuid.size(); ++i)
        uuid[i] = static_cast<uint8_t>(0xA0 + i);

    // After 0, the lengths are ones at which another field has become complete. With 129 the
    // message ends at 162, right after the 128-byte name at 34; 188 adds the remoteAdmin byte at
    // 220, and 724 the last one, at 756.
    struct Case {
        uint32_t length;
        bool name, serial, uuid, revision, remoteAdmin, hostname, interfaceName, relay, pin, uasp;
    } cases[] = {
        {0, false, false, false, false, false, false, false, false, false, false},
        {129, true, false, false, false, false, false, false, false, false, false},
        {166, true, true, false, false, false, false, false, false, false, false},
        {187, true, true, true, true, false, false, false, false, false, false},
        {188, true, true, true, true, true, false, false, false, false, false},
        {444, true, true, true, true, true, true, false, false, false, false},
        {700, true, true, true, true, true, true, true, false, false, false},
        {718, true, true, true, true, true, true, true, true, false, false},
        {723, true, true, true, true, true, true, true, true, true, false},
        {724, true, true, true, true, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        s.loginAckLength = c.length;
        HubMessage m = buildLoginAck(s, uuid);
        ASSERT_EQ(m.size(), 33u + c.length);
        EXPECT_EQ(m.payloadLength(), c.length);
        // For the short lengths, offsets from here on lie past the end of the message; the test
        // counts on such reads giving 0 or empty text.
        EXPECT_EQ(m.u8(33), c.length ? 8 : 0);
        EXPECT_EQ(m.text(34, 128), c.name ? "Hub A" : "");
        EXPECT_EQ(m.text(162, 37), c.serial ? "SERIAL-1" : "");
        EXPECT_EQ(m.u8(201), c.uuid ? 0xA0 : 0);
        EXPECT_EQ(m.u8(216), c.uuid ? 0xAF : 0);
        EXPECT_EQ(m.u8(217), c.revision ? 5 : 0);
        EXPECT_EQ(m.u8(218), c.revision ? 1 : 0);
        EXPECT_EQ(m.u8(220), c.remoteAdmin ? 1 : 0);
        EXPECT_EQ(m.text(221, 256), c.hostname ? "hubhost" : "");
        EXPECT_EQ(m.text(477, 256), c.interfaceName ? "lo" : "");
        EXPECT_EQ(m.u8(733), c.relay ? 1 : 0);
        EXPECT_EQ(m.u32(751), c.pin ? 0x01020304u : 0u);
        EXPECT_EQ(m.u8(756), c.uasp ? 1 : 0);
    }
}

TEST(MessageLayoutTest, DeviceEventShowsWhoUsesTheDevice)
{
    DeviceView view{std::make_shared<SimDevice>(DeviceSpec{}), 3, BinderInfo{}, "nick", 0};
    view.binder->uuid.fill(0x5A);
    view.binder->ipv4 = {127, 0, 0, 1};
    view.binder->clientId = "Ann";
    view.binder->hostname = "pc-17";

    HubMessage full = buildDeviceEvent(view);
    EXPECT_EQ(full.u8(169), 3);
    EXPECT_EQ(full.u8(170), 0x5A);
    EXPECT_EQ(full.u8(185), 0x5A);
    EXPECT_EQ(full.slice(186, 4), (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(full.text(190, 64), "nick");
    EXPECT_EQ(full.text(259, 64), "Ann");
    EXPECT_EQ(full.text(339, 128), "TH0001");
    EXPECT_EQ(full.text(467, 64), "pc-17");

    // The shortest announcement stops after the first interface's protocol byte.
    HubMessage shortest = buildDeviceEvent(view, 226);
    // 33 + 226 = 259, the offset where the client id starts in the full event, so this form ends
    // before it.
    EXPECT_EQ(shortest.size(), 259u);
    EXPECT_EQ(shortest.u8(256), 0xFF);
}

TEST(MessageLayoutTest, ClientRequestsAreCheckedAgainstTheirLayout)
{
    auto message = [](uint8_t type, uint32_t length, uint32_t address, const std::string& payload) {
        HubMessage m(type, length);
        m.setAddress(address);
        m.setBytes(33, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        return m;
    };
    struct Case {
        const char* what;
        HubMessage message;
        const char* fault;  // empty: fits
    } cases[] = {
        {"use request", message(MSG_USE_DEVICE, 0, 7, ""), ""},
        {"use request without address", message(MSG_USE_DEVICE, 0, 0, ""), "no device address"},
        {"ping with payload", message(MSG_PING, 4, 0, ""), "payloadLength 4, expected 0"},
        {"server ping answer", message(MSG_SERVER_PING_ACK, 4, 0, ""), ""},
        {"debug level", message(MSG_SET_DEBUG_LEVEL, 33, 0, ""), ""},
        {"nickname", message(MSG_SET_DEVICE_NICKNAME, 200, 0, ""), ""},
        {"nickname of 199", message(MSG_SET_DEVICE_NICKNAME, 199, 0, ""), "payloadLength 199, expected 200"},
        {"custom event text", message(MSG_CUSTOM_EVENT, 4, 0, std::string("abc\0", 4)), ""},
        {"custom event without NUL", message(MSG_CUSTOM_EVENT, 3, 0, "abc"), "terminated text"},
        {"password", message(MSG_DEVICE_PASSWORD, 32, 7, md5Hex("secret")), ""},
        {"password in upper case", message(MSG_DEVICE_PASSWORD, 32, 7, "5EF50BDFAEBA5BE9DABDC9804099A663"),
         "lower-case hex"},
        {"login of 127", message(MSG_LOGIN, 127, 0, ""), "payloadLength 127, expected 128"},
        {"login name without NUL", message(MSG_LOGIN, 128, 0, std::string(64, 'a')), "user name field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fault = checkClientLayout(c.message);
        // An expected fault is only a part of the returned text. The empty one needs its own
        // check, because find would match it in every text.
        if (*c.fault == '\0')
            EXPECT_EQ(fault, "");
        else
            EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
    // Pins md5Hex to a written-out digest. The upper-case password above is the same digest, so
    // only its letter case makes it fail.
    EXPECT_EQ(md5Hex("secret"), "5eb65d433a752f20d1da4eb86c784c8a");
}

}  // namespace
}  // namespace testhub
