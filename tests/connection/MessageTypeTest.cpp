/*
 * Checks the table of message types and the functions that read fields out of a message. Messages
 * are made in two ways: newMessage() gives a zero-filled one whose type the test sets, while
 * header() and messageFrom() turn literal bytes into one. Field offsets count from the start of
 * the message, so they include its 33-byte header, while minimum lengths and thresholds count
 * payload bytes only. The tests share no state, and many use lengths on both sides of a limit.
 */
#include <gtest/gtest.h>

#include <set>

#include "FrameTestSupport.h"
#include "connection/MessageLayout.h"
#include "connection/MessageType.h"

using namespace qotest;

namespace {

TEST(MessageTypeTest, UnusedTypesHaveNoEntry)
{
    for (unsigned t : {2u, 8u, 17u, 43u, 44u, 58u, 68u, 85u, 100u, 255u}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(messageTypeInfo(static_cast<uint8_t>(t)).has_value());
        EXPECT_EQ(messageTypeName(static_cast<uint8_t>(t)), nullptr);
        // 600 bytes are more than the largest minimum tested below, 226, so the refusal is due to
        // the type and not to the length.
        MessagePtr msg(newMessage(600));
        msg->type = static_cast<uint8_t>(t);
        EXPECT_FALSE(hasMinimumPayload(*msg));
    }
    EXPECT_STREQ(messageTypeName(MSG_LOGIN), "MSG_LOGIN");
    EXPECT_STREQ(messageTypeName(MSG_RELEASE_PORT), "MSG_RELEASE_PORT");
    EXPECT_STREQ(messageTypeName(MSG_ISO_TRANSFER_PACKED_ACK), "MSG_ISO_TRANSFER_PACKED_ACK");
}

TEST(MessageTypeTest, ServerMessagesShorterThanTheirMinimumAreRefused)
{
    struct Case {
        MessageType type;
        uint32_t minimum;
    };
    const Case cases[] = {
        {MSG_DEVICE_UNBIND, 4},         {MSG_CONTROL_TRANSFER_ACK, 16}, {MSG_DEVICE_EVENT, 226},
        {MSG_DEVICE_BIND, 4},           {MSG_SERVER_CONFIG_CHANGED, 169}, {MSG_SERVER_MESSAGE, 32},
        {MSG_PORT_POWER_ACK, 4},        {MSG_GET_TIME_IN_USE_ACK, 8},   {MSG_ISO_TRANSFER_PACKED_ACK, 12},
        {MSG_SERVER_NOTICE, 0},         {MSG_SERVER_ADMIN_SCRIPT, 0},   {MSG_REMOTE_EXEC_RESPONSE, 0},
        {MSG_LIST_REVERSE_CLIENTS_ACK, 0}, {MSG_DEVICE_PASSWORD_ACK, 0}, {MSG_LIST_IGNORED_DEVICES_ACK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(messageTypeName(c.type));
        ASSERT_TRUE(messageTypeInfo(c.type)->directions & kServerToClient || c.type == MSG_CONTROL_TRANSFER_ACK);
        // With a minimum of 0 there is no shorter message, and the unsigned subtraction would wrap
        // to 4294967295.
        if (c.minimum > 0) {
            MessagePtr shorter(newMessage(c.minimum - 1));
            shorter->type = c.type;
            EXPECT_FALSE(hasMinimumPayload(*shorter));
        }
        MessagePtr enough(newMessage(c.minimum));
        enough->type = c.type;
        EXPECT_TRUE(hasMinimumPayload(*enough));
    }
}

// Which optional device-event fields a payload of each length holds.
TEST(MessageTypeTest, DeviceEventTailsArePresentFromTheirThresholds)
{
    using namespace layout::DeviceEvent;
    struct Case {
        uint32_t payloadLength;
        std::set<uint32_t> optional;
    };
    // 289 and 290 lie on either side of the first threshold. From 290 on, each row's length is the
    // first at which its last listed field is present.
    const Case cases[] = {
        {226, {}},
        {289, {}},
        {290, {kClientId}},
        {306, {kClientId, kBoundConnectionIp6}},
        {434, {kClientId, kBoundConnectionIp6, kDeviceSerial}},
        {498, {kClientId, kBoundConnectionIp6, kDeviceSerial, kBoundClientHostname}},
        {499, {kClientId, kBoundConnectionIp6, kDeviceSerial, kBoundClientHostname, kHideClientInfo}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payloadLength);
        std::set<uint32_t> present;
        // Fields that belong to the minimum payload are left out, so only the optional tail is
        // compared, with a field identified by its offset.
        for (const auto& f : layout::fieldsOf(MSG_DEVICE_EVENT))
            if (f.presentFrom > kMinPayload && c.payloadLength >= f.presentFrom) present.insert(f.offset);
        EXPECT_EQ(present, c.optional);
    }
}

TEST(MessageTypeTest, ServerConfigRelayFieldsArePresentFromTheirThresholds)
{
    using namespace layout::ServerConfigChanged;
    struct Case {
        uint32_t payloadLength;
        size_t relayFields;
    };
    // The relay fields come in two groups: three appear together at 187 bytes and two more at 192.
    // The lengths 186 and 191 show that one byte less adds none.
    for (const Case c : {Case{169, 0}, Case{186, 0}, Case{187, 3}, Case{191, 3}, Case{192, 5}}) {
        SCOPED_TRACE(c.payloadLength);
        size_t present = 0;
        for (const auto& f : layout::fieldsOf(MSG_SERVER_CONFIG_CHANGED))
            if (f.offset >= kRelayAvailable && c.payloadLength >= f.presentFrom) ++present;
        EXPECT_EQ(present, c.relayFields);
    }
}

TEST(MessageTypeTest, TextsEndAtTheNulTheFieldOrThePayload)
{
    using namespace layout::DeviceEvent;
    Bytes m = header(MSG_DEVICE_EVENT, 0, 226);
    // The added payload is all zero, so a text written into it is followed by a NUL unless it
    // fills its field.
    m.resize(33 + 226, 0);
    const std::string full(64, 'v');  // the vendor field filled to its last byte, no NUL
    std::copy(full.begin(), full.end(), m.begin() + kVendor);
    const std::string product = "Widget";
    std::copy(product.begin(), product.end(), m.begin() + kProduct);
    m[kProduct + 10] = 'x';  // after the NUL: not part of the text
    MessagePtr msg = messageFrom(m);
    EXPECT_EQ(messageText(*msg, kVendor, kTextWidth), full);
    EXPECT_EQ(messageText(*msg, kProduct, kTextWidth), "Widget");

    // A server notice fills the payload; its text ends with the payload.
    Bytes notice = concat({header(MSG_SERVER_NOTICE, 0, 5), {'h', 'e', 'l', 'l', 'o'}});
    MessagePtr n = messageFrom(notice);
    // A width of 0 sets no field limit: the text runs to a NUL or the end of the payload.
    EXPECT_EQ(messageText(*n, layout::ServerNotice::kText, 0), "hello");
    MessagePtr empty(newMessage(0));
    EXPECT_EQ(messageText(*empty, layout::ServerNotice::kText, 0), "");

    // A field that runs past the payload ends with the payload.
    Bytes shortText = concat({header(MSG_SERVER_MESSAGE, 0, 35), Bytes(32, 'z'), {'a', 'b', 'c'}});
    MessagePtr s = messageFrom(shortText);
    // The payload is 35 bytes, 32 before the text and 3 of text, so a width of 64 must be cut to
    // those 3.
    EXPECT_EQ(messageText(*s, layout::ServerMessage::kText, 0), "abc");
    EXPECT_EQ(messageText(*s, layout::ServerMessage::kText, 64), "abc");
}

TEST(MessageTypeTest, FieldsOutsideTheMessageReadAsZero)
{
    Bytes m = concat({header(MSG_GET_TIME_IN_USE_ACK, 4, 6), hex("01020304 0506")});
    MessagePtr msg = messageFrom(m);
    // Numbers are little-endian: the bytes 01 02 03 04 read as 0x04030201. The field at kHigh has
    // only 05 06 left, enough for a 16-bit read but not for a 32-bit one.
    EXPECT_EQ(messageU32(*msg, layout::GetTimeInUseAck::kLow), 0x04030201u);
    EXPECT_EQ(messageU32(*msg, layout::GetTimeInUseAck::kHigh), 0u);  // only 2 of its 4 bytes are there
    EXPECT_EQ(messageU16(*msg, layout::GetTimeInUseAck::kHigh), 0x0605u);
    // In 32 bits, 0xfffffffe + 4 wraps to 2, so a range check by plain addition would accept this
    // offset.
    EXPECT_EQ(messageI32(*msg, 0xfffffffe), 0);
}

TEST(MessageTypeTest, NewMessagesAreZeroFilled)
{
    MessagePtr msg(newMessage(300));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(messageLength(*msg), 333u);
    EXPECT_EQ(uint32_t{msg->payloadLength}, 300u);
    const Bytes b = bytesOf(msg.get());
    // 300 is 0x012C, so both bytes of the length are non-zero and the other 331 of the 333 bytes
    // must be 0.
    EXPECT_EQ(std::count(b.begin(), b.end(), 0), 333 - 2);  // only payloadLength's two bytes
}

}  // namespace
