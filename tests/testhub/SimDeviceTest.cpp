#include <gtest/gtest.h>

#include "MessageType.h"
#include "SimDevice.h"

namespace testhub {
namespace {

HubMessage control(const std::vector<uint8_t>& setup)
{
    HubMessage m(MSG_CONTROL_TRANSFER, 16);
    m.setBytes(41, setup);
    return m;
}

HubMessage transfer(uint8_t endpoint, uint32_t length, const std::vector<uint8_t>& out = {})
{
    HubMessage m(MSG_BULK_INTERRUPT_TRANSFER, static_cast<uint32_t>(13 + out.size()));
    m.setU32(33, endpoint);
    m.setU32(42, length);
    m.setBytes(46, out);
    return m;
}

TEST(SimDeviceTest, StorageOffersABulkOnlyAndAUASAlternate)
{
    DeviceSpec deviceSpec;
    deviceSpec.kind = DeviceKind::Storage;
    SimDevice device(deviceSpec);
    const std::vector<uint8_t>& configuration = device.configurationDescriptor();
    // The two settings, their six endpoints and the UAS pipes' four pipe usage descriptors.
    ASSERT_EQ(configuration.size(), 9u + 9 + 2 * 7 + 9 + 4 * (7 + 4));
    EXPECT_EQ(configuration[2], configuration.size());
    std::vector<std::pair<uint8_t, uint8_t>> interfaces;  // alternate, protocol
    for (size_t i = 0; i + 1 < configuration.size(); i += configuration[i])
        if (configuration[i + 1] == 4)
            interfaces.emplace_back(configuration[i + 3], configuration[i + 7]);
    EXPECT_EQ(interfaces, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 0x50}, {1, 0x62}}));
    EXPECT_EQ(device.interfaceClass(), 8);

    struct Case {
        std::vector<uint8_t> setup;
        int32_t result;
    } cases[] = {
        {{0x01, 11, 1, 0, 0, 0, 0, 0}, 0},    // the UAS alternate
        {{0x01, 11, 2, 0, 0, 0, 0, 0}, -32},  // no third alternate
        {{0x01, 11, 0, 0, 1, 0, 0, 0}, -32},  // no second interface
        {{0xA1, 0xFE, 0, 0, 0, 0, 1, 0}, 0},  // GET MAX LUN
        {{0xA1, 0xFD, 0, 0, 0, 0, 1, 0}, -32},  // no other class request
        {{0x01, 11, 0, 0, 0, 0, 0, 0}, 0},    // bulk-only again
    };
    for (const Case& c : cases) {
        std::vector<HubMessage> replies = device.handle(control(c.setup));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].i32(41), c.result);
    }

    // A status wrapper read before its command waits; the command's wrapper lets it go.
    HubMessage waiting = transfer(0x81, 13);
    waiting.setRequestId(77);
    EXPECT_TRUE(device.handle(waiting).empty());
    std::vector<uint8_t> cbw(31, 0);
    putU32(&cbw[0], 0x43425355);
    putU32(&cbw[4], 0xC0DE);
    cbw[14] = 6;  // TEST UNIT READY
    std::vector<HubMessage> sent = device.handle(transfer(0x02, 31, cbw));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].i32(33), 31);
    EXPECT_EQ(sent[1].requestId(), 77u);
    ASSERT_EQ(sent[1].i32(33), 13) << toHex(sent[1].bytes());
    EXPECT_EQ(sent[1].u32(37), 0x53425355u);
    EXPECT_EQ(sent[1].u32(41), 0xC0DEu);
    EXPECT_EQ(sent[1].u8(49), 0) << "passed";

    // Another setting ends a waiting transfer as cancelled, after the control answer.
    EXPECT_TRUE(device.handle(waiting).empty());
    std::vector<HubMessage> switched = device.handle(control({0x01, 11, 1, 0, 0, 0, 0, 0}));
    ASSERT_EQ(switched.size(), 2u);
    EXPECT_EQ(switched[0].type(), MSG_CONTROL_TRANSFER_ACK);
    EXPECT_EQ(switched[1].requestId(), 77u);
    EXPECT_EQ(switched[1].i32(33), -2);
}

// The modem's descriptors: the communication class at device level, an ACM communication
// interface with its functional descriptors and notification endpoint, a data interface with
// the bulk pair.
TEST(SimDeviceTest, SerialDescribesACdcAcmModem)
{
    DeviceSpec deviceSpec;
    deviceSpec.kind = DeviceKind::Serial;
    SimDevice device(deviceSpec);
    EXPECT_EQ(device.deviceDescriptor()[4], 2);
    const std::vector<uint8_t>& configuration = device.configurationDescriptor();
    ASSERT_EQ(configuration.size(), 67u);
    EXPECT_EQ(configuration[2] | configuration[3] << 8, 67);
    EXPECT_EQ(device.interfaceCount(), 2);
    std::vector<std::vector<uint8_t>> interfaces, functional, endpoints;  // number/class/sub/protocol; type, subtype; address/attributes
    for (size_t i = 0; i + 1 < configuration.size(); i += configuration[i]) {
        const uint8_t* d = configuration.data() + i;
        if (d[1] == 4) interfaces.push_back({d[2], d[5], d[6], d[7]});
        if (d[1] == 0x24) functional.push_back({d[2]});
        if (d[1] == 5) endpoints.push_back({d[2], d[3]});
    }
    EXPECT_EQ(interfaces, (std::vector<std::vector<uint8_t>>{{0, 2, 2, 1}, {1, 0x0A, 0, 0}}));
    EXPECT_EQ(functional, (std::vector<std::vector<uint8_t>>{{0}, {1}, {2}, {6}}));
    EXPECT_EQ(endpoints, (std::vector<std::vector<uint8_t>>{{0x83, 3}, {0x02, 2}, {0x81, 2}}));
}

// The class requests a serial driver sends, each to the communication interface; the line
// coding set is what is read back, until a reset.
TEST(SimDeviceTest, SerialAnswersTheLineRequestsOfItsCommunicationInterface)
{
    DeviceSpec deviceSpec;
    deviceSpec.kind = DeviceKind::Serial;
    SimDevice device(deviceSpec);
    auto request = [&](std::vector<uint8_t> setup, const std::vector<uint8_t>& out = {}) {
        HubMessage m(MSG_CONTROL_TRANSFER, static_cast<uint32_t>(16 + out.size()));
        m.setBytes(41, setup);
        m.setBytes(49, out);
        std::vector<HubMessage> replies = device.handle(m);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? HubMessage(MSG_CONTROL_TRANSFER_ACK, 16) : replies[0];
    };
    const std::vector<uint8_t> getLineCoding{0xA1, 0x21, 0, 0, 0, 0, 7, 0};
    const std::vector<uint8_t> initial{0x80, 0x25, 0, 0, 0, 0, 8}, set{0x00, 0xC2, 0x01, 0x00, 2, 1, 7};
    HubMessage got = request(getLineCoding);
    EXPECT_EQ(got.i32(41), 0);
    EXPECT_EQ(got.slice(49, 7), initial);

    struct Case {
        const char* what;
        std::vector<uint8_t> setup;
        std::vector<uint8_t> out;
        int32_t result;
    };
    const Case cases[] = {
        {"SET_LINE_CODING", {0x21, 0x20, 0, 0, 0, 0, 7, 0}, set, 7},
        {"SET_LINE_CODING, short", {0x21, 0x20, 0, 0, 0, 0, 6, 0}, {1, 2, 3, 4, 5, 6}, -32},
        {"SET_CONTROL_LINE_STATE", {0x21, 0x22, 3, 0, 0, 0, 0, 0}, {}, 0},
        {"SEND_BREAK", {0x21, 0x23, 0xFF, 0xFF, 0, 0, 0, 0}, {}, 0},
        {"to the data interface", {0x21, 0x22, 3, 0, 1, 0, 0, 0}, {}, -32},
        {"unknown class request", {0x21, 0x7F, 0, 0, 0, 0, 0, 0}, {}, -32},
    };
    for (const Case& c : cases) EXPECT_EQ(request(c.setup, c.out).i32(41), c.result) << c.what;
    EXPECT_EQ(request(getLineCoding).slice(49, 7), set);
    device.reset();
    EXPECT_EQ(request(getLineCoding).slice(49, 7), initial);

    // The standard requests are still answered.
    EXPECT_EQ(request({0x00, 0x09, 1, 0, 0, 0, 0, 0}).i32(41), 0);
}

// What comes OUT goes back IN on the data interface; the notification endpoint's IN waits
// until an abort ends it.
TEST(SimDeviceTest, SerialEchoesItsDataAndLeavesNotificationsWaiting)
{
    DeviceSpec deviceSpec;
    deviceSpec.kind = DeviceKind::Serial;
    SimDevice device(deviceSpec);
    EXPECT_TRUE(device.handle(transfer(0x83, 16)).empty());
    EXPECT_TRUE(device.handle(transfer(0x81, 4096)).empty());
    std::vector<HubMessage> replies = device.handle(transfer(0x02, 5, {'h', 'e', 'l', 'l', 'o'}));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].i32(33), 5);
    EXPECT_EQ(replies[1].u32(33), 5u);
    EXPECT_EQ(replies[1].slice(37, 5), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // Kept until an IN asks, in pieces as small as the INs.
    ASSERT_EQ(device.handle(transfer(0x02, 3, {1, 2, 3})).size(), 1u);
    for (uint8_t expected : {1, 2, 3}) {
        replies = device.handle(transfer(0x81, 1));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].slice(37, 1), std::vector<uint8_t>{expected});
    }
    HubMessage abort(MSG_ABORT_PIPE, 4);
    abort.setU32(33, 0x83);
    replies = device.handle(abort);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].type(), MSG_BULK_INTERRUPT_TRANSFER_ACK);
    EXPECT_EQ(replies[0].i32(33), -2);
    EXPECT_EQ(replies[1].type(), MSG_ABORT_PIPE_ACK);
}

// A zero-length OUT is a packet of its own: the loopback gives it back as a zero-length IN,
// in its place among the bytes, and it ends an IN that has bytes before it (a short packet).
TEST(SimDeviceTest, LoopbackGivesBackZeroLengthPacketsInTheirPlace)
{
    SimDevice device{DeviceSpec{}};
    // OUT 0 bytes, then an IN of 0 bytes: answered at once, with 0 bytes.
    std::vector<HubMessage> replies = device.handle(transfer(0x01, 0));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].i32(33), 0);
    replies = device.handle(transfer(0x81, 0));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].i32(33), 0);
    // An IN waiting before the zero-length OUT ends with it.
    EXPECT_TRUE(device.handle(transfer(0x81, 512)).empty());
    replies = device.handle(transfer(0x01, 0));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].i32(33), 0);
    EXPECT_EQ(replies[1].i32(33), 0);
    EXPECT_EQ(replies[1].payloadLength(), 4u);
    // 3 bytes, a zero-length packet, 2 bytes: INs of 512 get 3, then 0, then 2.
    ASSERT_EQ(device.handle(transfer(0x01, 3, {1, 2, 3})).size(), 1u);
    ASSERT_EQ(device.handle(transfer(0x01, 0)).size(), 1u);
    ASSERT_EQ(device.handle(transfer(0x01, 2, {4, 5})).size(), 1u);
    for (const std::vector<uint8_t>& expected : {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{},
                                                 std::vector<uint8_t>{4, 5}}) {
        replies = device.handle(transfer(0x81, 512));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].i32(33), static_cast<int32_t>(expected.size()));
        EXPECT_EQ(replies[0].slice(37, expected.size()), expected);
    }
    // Nothing is left: the next IN waits.
    EXPECT_TRUE(device.handle(transfer(0x81, 512)).empty());
}

TEST(SimDeviceTest, InterruptReportsCountAndCarryTheLastOutReport)
{
    DeviceSpec deviceSpec;
    deviceSpec.kind = DeviceKind::Interrupt;
    SimDevice device(deviceSpec);
    std::vector<HubMessage> out = device.handle(transfer(0x02, 4, {0xA1, 0xB2, 0xC3, 0xD4}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].i32(33), 4);
    for (uint32_t expected = 1; expected <= 2; ++expected) {
        std::vector<HubMessage> in = device.handle(transfer(0x81, 8));
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].i32(33), 8);
        EXPECT_EQ(in[0].u32(37), expected);
        EXPECT_EQ(in[0].slice(41, 4), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
    }
}

TEST(SimDeviceTest, IsochronousRequestsFailWithTheirPacketTable)
{
    SimDevice device(DeviceSpec{});
    for (uint8_t type : {MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_PACKED}) {
        HubMessage request(type, 17 + 12 * 3);
        request.setRequestId(5);
        request.setU32(42, 1234);  // start frame
        request.setU32(46, 3);     // packets
        for (uint32_t i = 0; i < 3; ++i)
            request.setU32(50 + 12 * i, 192);
        std::vector<HubMessage> replies = device.handle(request);
        ASSERT_EQ(replies.size(), 1u);
        const HubMessage& reply = replies[0];
        EXPECT_EQ(reply.type(), type == MSG_ISO_TRANSFER ? MSG_ISO_TRANSFER_ACK : MSG_ISO_TRANSFER_PACKED_ACK);
        EXPECT_EQ(reply.requestId(), 5u);
        EXPECT_EQ(reply.payloadLength(), 12u + 36u);
        EXPECT_EQ(reply.i32(33), -108);
        EXPECT_EQ(reply.u32(41), 1234u);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(reply.u32(45 + 12 * i), 192u);
            EXPECT_EQ(reply.u32(49 + 12 * i), 0u);
        }
    }
}

TEST(SimDeviceTest, RefusalsUseTheAnswerTypeOfTheRequest)
{
    struct Case {
        uint8_t request;
        uint8_t answer;
    } cases[] = {
        {MSG_CONTROL_TRANSFER, MSG_CONTROL_TRANSFER_ACK},
        {MSG_BULK_INTERRUPT_TRANSFER, MSG_BULK_INTERRUPT_TRANSFER_ACK},
        {MSG_GET_PORT_STATUS, MSG_GET_PORT_STATUS_ACK},
        {MSG_RESET_DEVICE, MSG_RESET_DEVICE_ACK},
        {MSG_RESET_PORT, MSG_RESET_DEVICE_ACK},
        {MSG_CLEAR_STALL, MSG_CLEAR_STALL_ACK},
        {MSG_RESET_PIPE, MSG_RESET_PIPE_ACK},
        {MSG_RESET_PIPE_AND_CLEAR_STALL, MSG_RESET_PIPE_ACK},
        {MSG_ABORT_PIPE, MSG_ABORT_PIPE_ACK},
        {MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_ACK},
        {MSG_ISO_TRANSFER_PACKED, MSG_ISO_TRANSFER_PACKED_ACK},
        {MSG_STREAMS_ENABLE, MSG_STREAMS_ENABLE_ACK},
        {MSG_STREAMS_DISABLE, MSG_STREAMS_DISABLE_ACK},
        {MSG_RELAY_33, MSG_RELAY_34},
        {MSG_RELAY_59, MSG_RELAY_60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(messageTypeName(c.request));
        EXPECT_TRUE(SimDevice::isDeviceRequest(c.request));
        HubMessage request(c.request, 0);
        request.setAddress(7);
        request.setReplyToken(0xFEEDull);
        std::optional<HubMessage> reply = SimDevice::refusal(request, -108);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), c.answer);
        EXPECT_EQ(reply->address(), 7u);
        EXPECT_EQ(reply->replyToken(), 0xFEEDull);
        EXPECT_EQ(reply->i32(c.answer == MSG_CONTROL_TRANSFER_ACK ? 41 : 33), -108);
    }
    EXPECT_FALSE(SimDevice::refusal(HubMessage(MSG_USE_DEVICE, 0), -108));
}

}  // namespace
}  // namespace testhub

namespace testhub {
namespace {

// Every kind at speed 3 describes itself as a SuperSpeed device: USB 3.0, an exponent for the
// control packet size, a companion behind every endpoint (bytes per interval for the periodic
// ones, no streams but on the stream device), a BOS descriptor; the same kind at high speed
// has none of these.
TEST(SimDeviceTest, SuperSpeedDevicesCarryCompanionsAndABosDescriptor)
{
    struct Case {
        DeviceKind kind;
        std::vector<std::vector<uint8_t>> endpoints;  // address, max packet (lo, hi), companion bytes 2-5
    };
    const Case cases[] = {
        {DeviceKind::Loopback, {{0x01, 0x00, 0x04, 3, 0, 0, 0}, {0x81, 0x00, 0x04, 3, 0, 0, 0}}},
        {DeviceKind::Interrupt, {{0x81, 8, 0, 0, 0, 8, 0}, {0x02, 8, 0, 0, 0, 8, 0}}},
        {DeviceKind::Isochronous, {{0x02, 192, 0, 0, 0, 192, 0}, {0x81, 192, 0, 0, 0, 192, 0}}},
    };
    for (const Case& c : cases) {
        DeviceSpec described;
        described.kind = c.kind;
        described.speed = 3;
        SimDevice device(described);
        EXPECT_EQ(device.deviceDescriptor()[3], 0x03) << deviceKindName(c.kind);
        EXPECT_EQ(device.deviceDescriptor()[7], 9) << deviceKindName(c.kind);
        EXPECT_EQ(device.bosDescriptor().size(), 22u) << deviceKindName(c.kind);
        const std::vector<uint8_t>& configuration = device.configurationDescriptor();
        std::vector<std::vector<uint8_t>> endpoints;
        for (size_t i = 0; i + 1 < configuration.size() && configuration[i]; i += configuration[i]) {
            if (configuration[i + 1] != 5) continue;
            const size_t companion = i + configuration[i];
            ASSERT_LT(companion + 5, configuration.size()) << deviceKindName(c.kind);
            ASSERT_EQ(configuration[companion + 1], 48) << deviceKindName(c.kind);
            endpoints.push_back({configuration[i + 2], configuration[i + 4], configuration[i + 5],
                                 configuration[companion + 2], configuration[companion + 3],
                                 configuration[companion + 4], configuration[companion + 5]});
        }
        EXPECT_EQ(endpoints, c.endpoints) << deviceKindName(c.kind);

        described.speed = 2;
        SimDevice high(described);
        EXPECT_EQ(high.deviceDescriptor()[3], 0x02) << deviceKindName(c.kind);
        EXPECT_TRUE(high.bosDescriptor().empty()) << deviceKindName(c.kind);
        for (size_t i = 0; i + 1 < high.configurationDescriptor().size(); i += high.configurationDescriptor()[i])
            EXPECT_NE(high.configurationDescriptor()[i + 1], 48) << deviceKindName(c.kind);
    }
}

}  // namespace
}  // namespace testhub
