// The bulk streams of testhub's devices: the SuperSpeed descriptors of the stream device, the
// stream requests' layouts as the log reads them, and the per-stream loopback.
#include <gtest/gtest.h>

#include "BindRecord.h"
#include "MessageType.h"
#include "SimDevice.h"
#include "StreamRequests.h"

namespace testhub {
namespace {

// Takes the ids as given, without checking them, so that tests can also send none, the same one
// twice or one out of range. The payload is 8 bytes and 4 for each id: 16 for two.
HubMessage enable(uint8_t endpoint, std::vector<uint32_t> ids)
{
    HubMessage m(MSG_STREAMS_ENABLE, static_cast<uint32_t>(8 + 4 * ids.size()));
    m.setU32(33, endpoint);
    m.setU32(37, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i)
        m.setU32(41 + 4 * i, ids[i]);
    return m;
}

HubMessage disable(uint8_t endpoint)
{
    HubMessage m(MSG_STREAMS_DISABLE, 4);
    m.setU32(33, endpoint);
    return m;
}

// `length` is written as given and not derived from `out`, which lets a test announce 5 bytes and
// carry 1. An IN leaves `out` empty; the request id matters only where a waiting transfer has to
// be recognised later.
HubMessage streamTransfer(uint8_t endpoint, uint32_t stream, uint32_t length, const std::vector<uint8_t>& out = {},
                          uint32_t requestId = 0)
{
    HubMessage m(MSG_BULK_STREAM_TRANSFER, static_cast<uint32_t>(17 + out.size()));
    m.setRequestId(requestId);
    m.setU32(33, endpoint);
    m.setU32(38, 3);
    m.setU32(42, length);
    m.setU32(46, stream);
    m.setBytes(50, out);
    return m;
}

HubMessage getDescriptor(uint8_t type, uint16_t length)
{
    HubMessage m(MSG_CONTROL_TRANSFER, 16);
    // A GET_DESCRIPTOR setup packet: the type is the high byte of the value field, the length is
    // little-endian at the end. Type 15 is the BOS descriptor.
    m.setBytes(41, {0x80, 6, 0, type, 0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
    return m;
}

// Leaves the speed at its default on purpose for the first test, which checks that the device
// itself ends up with SuperSpeed.
DeviceSpec streamSpec()
{
    DeviceSpec spec;
    spec.kind = DeviceKind::Streams;
    return spec;
}

TEST(StreamDeviceTest, TheStreamDeviceDescribesItselfAsSuperSpeedWithStreamsOnBothBulkEndpoints)
{
    SimDevice device(streamSpec());
    EXPECT_EQ(device.deviceSpec().speed, 3) << "streams need SuperSpeed";
    EXPECT_EQ(buildBindAnswer(device, "P").u8(bindrecord::kSpeed), 3);
    const std::vector<uint8_t>& d = device.deviceDescriptor();
    // The USB version is little-endian, so 0x0300 has its 3 in byte 3. That same byte is 2 for the
    // high-speed device at the end of the test.
    EXPECT_EQ(d[2] | d[3] << 8, 0x0300);
    EXPECT_EQ(d[7], 9) << "512-byte control packets, as an exponent";

    // Each bulk endpoint is followed by its companion: 16 streams (exponent 4).
    const std::vector<uint8_t>& c = device.configurationDescriptor();
    EXPECT_EQ(c[2] | c[3] << 8, static_cast<int>(c.size()));
    std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, bmAttributes of the companion
    // Walks the descriptors by their lengths and stops at a zero length, which would otherwise
    // never advance.
    for (size_t i = 0; i + 1 < c.size() && c[i]; i += c[i]) {
        if (c[i + 1] == 5) {
            EXPECT_EQ(c[i + 4] | c[i + 5] << 8, 1024);
            // Keeps the reads of the companion inside the buffer: up to offset 3 past its start is
            // used below. The assertion has to come before them.
            ASSERT_LT(i + c[i] + 3, c.size());
            const size_t companion = i + c[i];
            EXPECT_EQ(c[companion], 6);
            EXPECT_EQ(c[companion + 1], 48);
            // Pairs the address with the companion's attributes, whose value 4 means 2 to the
            // power 4, or 16 streams.
            endpoints.emplace_back(c[i + 2], c[companion + 3]);
        }
    }
    EXPECT_EQ(endpoints, (std::vector<std::pair<uint8_t, uint8_t>>{{0x01, 4}, {0x81, 4}}));

    std::vector<HubMessage> bos = device.handle(getDescriptor(15, 64));
    ASSERT_EQ(bos.size(), 1u);
    EXPECT_EQ(bos[0].i32(41), 0);
    const std::vector<uint8_t> data = bos[0].slice(49, bos[0].u32(45));
    // The sum of a 5-byte header, a 7-byte capability and the 10-byte SuperSpeed one. The last
    // thus starts at 5 + 7 = 12, and its kind is read at 12 + 2.
    ASSERT_EQ(data.size(), 22u);
    EXPECT_EQ(data[1], 15);
    EXPECT_EQ(data[2], 22);
    EXPECT_EQ(data[4], 2) << "two capabilities";
    EXPECT_EQ(data[12 + 2], 3) << "the SuperSpeed capability";

    // A high-speed device has no BOS descriptor and no companions.
    SimDevice high(DeviceSpec{});
    EXPECT_EQ(high.handle(getDescriptor(15, 64))[0].i32(41), -32);
    EXPECT_EQ(high.deviceDescriptor()[3], 2);
}

// The OUT endpoint 0x01 feeds the IN endpoint 0x81 stream by stream. Streams are enabled per
// endpoint, so both have to be opened before either direction works.
TEST(StreamDeviceTest, EachStreamLoopsBackItsOwnDataAndAnInWaitsForItsStreamOnly)
{
    SimDevice device(streamSpec());
    for (uint8_t endpoint : {0x01, 0x81}) {
        std::vector<HubMessage> answer = device.handle(enable(endpoint, {1, 2}));
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].type(), MSG_STREAMS_ENABLE_ACK);
        EXPECT_EQ(answer[0].i32(33), 0);
    }
    // An IN on stream 1 waits; data on stream 2 does not end it.
    EXPECT_TRUE(device.handle(streamTransfer(0x81, 1, 64, {}, 11)).empty());
    std::vector<HubMessage> out2 = device.handle(streamTransfer(0x01, 2, 2, {0xB1, 0xB2}));
    // One answer only: the data on stream 2 is kept until an IN asks for it, and the IN waiting on
    // stream 1 is left alone.
    ASSERT_EQ(out2.size(), 1u);
    EXPECT_EQ(out2[0].type(), MSG_BULK_INTERRUPT_TRANSFER_ACK);
    EXPECT_EQ(out2[0].i32(33), 2);
    // Data on stream 1 ends the waiting IN, after the OUT's own answer.
    std::vector<HubMessage> out1 = device.handle(streamTransfer(0x01, 1, 3, {0xA1, 0xA2, 0xA3}));
    ASSERT_EQ(out1.size(), 2u);
    EXPECT_EQ(out1[0].i32(33), 3);
    EXPECT_EQ(out1[1].requestId(), 11u);
    // The IN asked for 64 bytes and ends with the 3 that came, without waiting for more.
    EXPECT_EQ(out1[1].i32(33), 3);
    EXPECT_EQ(out1[1].slice(37, 3), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
    std::vector<HubMessage> in2 = device.handle(streamTransfer(0x81, 2, 64));
    ASSERT_EQ(in2.size(), 1u);
    // Asks for up to 99 bytes and gets the two that are there, so surplus data would show as well.
    EXPECT_EQ(in2[0].slice(37, 99), (std::vector<uint8_t>{0xB1, 0xB2}));
}

// The cases run in order against one device and build on each other: the refused enables must
// leave no stream open, or the first good one would be answered as a second. The refused second
// enable must in turn leave streams 1 and 2 usable.
TEST(StreamDeviceTest, StreamRequestsOutsideTheOpenStreamsAreRefused)
{
    SimDevice device(streamSpec());
    struct Case {
        const char* what;
        HubMessage request;
        uint8_t answerType;
        int32_t result;
    };
    // One more than the 16 streams the endpoint's companion announces.
    std::vector<uint32_t> seventeen;
    for (uint32_t id = 1; id <= 17; ++id)
        seventeen.push_back(id);
    HubMessage shortEnable = enable(0x01, {1});
    // Six bytes hold the endpoint and only half of the count field, so neither the count nor the
    // id can be read whole.
    shortEnable.resizePayload(6);
    const Case cases[] = {
        {"a transfer before any stream is open", streamTransfer(0x01, 1, 1, {0}), MSG_BULK_INTERRUPT_TRANSFER_ACK, -108},
        {"more streams than the endpoint has", enable(0x01, seventeen), MSG_STREAMS_ENABLE_ACK, -32},
        {"an id past the endpoint's streams", enable(0x01, {17}), MSG_STREAMS_ENABLE_ACK, -32},
        {"an id named twice", enable(0x01, {1, 1}), MSG_STREAMS_ENABLE_ACK, -32},
        {"a broken enable", shortEnable, MSG_STREAMS_ENABLE_ACK, -32},
        {"an endpoint without streams", enable(0x02, {1}), MSG_STREAMS_ENABLE_ACK, -32},
        {"streams opened", enable(0x01, {1, 2}), MSG_STREAMS_ENABLE_ACK, 0},
        {"streams opened twice", enable(0x01, {1}), MSG_STREAMS_ENABLE_ACK, -16},
        {"a stream not among the open ones", streamTransfer(0x01, 3, 1, {0}), MSG_BULK_INTERRUPT_TRANSFER_ACK, -108},
        {"an open stream", streamTransfer(0x01, 2, 1, {0}), MSG_BULK_INTERRUPT_TRANSFER_ACK, 1},
        {"disabling an endpoint without streams", disable(0x02), MSG_STREAMS_DISABLE_ACK, -32},
        {"disabling", disable(0x01), MSG_STREAMS_DISABLE_ACK, 0},
        {"a stream of a disabled endpoint", streamTransfer(0x01, 2, 1, {0}), MSG_BULK_INTERRUPT_TRANSFER_ACK, -108},
    };
    for (const Case& c : cases) {
        std::vector<HubMessage> answer = device.handle(c.request);
        // Refusals are answered too, with exactly one reply of the type that belongs to the
        // request, so a host is not left waiting.
        ASSERT_EQ(answer.size(), 1u) << c.what;
        EXPECT_EQ(answer[0].type(), c.answerType) << c.what;
        EXPECT_EQ(answer[0].i32(33), c.result) << c.what;
    }
    // A device without stream endpoints refuses them all.
    SimDevice plain(DeviceSpec{});
    EXPECT_EQ(plain.handle(enable(0x01, {1}))[0].i32(33), -32);
    EXPECT_EQ(plain.handle(streamTransfer(0x01, 1, 1, {0}))[0].i32(33), -108);
}

// Both requests end waiting INs, but an abort leaves the streams open, while disabling closes
// them. In both, the cancelled transfers are answered ahead of the acknowledgement.
TEST(StreamDeviceTest, DisablingOrAbortingEndsTheWaitingInsOfThatEndpointOnly)
{
    SimDevice device(streamSpec());
    device.handle(enable(0x81, {1, 2}));
    EXPECT_TRUE(device.handle(streamTransfer(0x81, 1, 8, {}, 21)).empty());
    EXPECT_TRUE(device.handle(streamTransfer(0x81, 2, 8, {}, 22)).empty());
    HubMessage abort(MSG_ABORT_PIPE, 4);
    abort.setU32(33, 0x81);
    std::vector<HubMessage> aborted = device.handle(abort);
    ASSERT_EQ(aborted.size(), 3u);
    EXPECT_EQ(aborted[0].i32(33), -2);
    EXPECT_EQ(aborted[1].i32(33), -2);
    EXPECT_EQ(aborted[2].type(), MSG_ABORT_PIPE_ACK);

    // The stream still accepts a transfer after the abort and lets it wait; had it been closed, an
    // answer would have come at once.
    EXPECT_TRUE(device.handle(streamTransfer(0x81, 2, 8, {}, 23)).empty());
    std::vector<HubMessage> disabled = device.handle(disable(0x81));
    ASSERT_EQ(disabled.size(), 2u);
    EXPECT_EQ(disabled[0].requestId(), 23u);
    EXPECT_EQ(disabled[0].i32(33), -2);
    EXPECT_EQ(disabled[1].type(), MSG_STREAMS_DISABLE_ACK);
}

// No device takes part here: the two functions judge a message by its bytes alone. A sound id may
// therefore be far above the 16 streams the stream device has.
TEST(StreamRequestsTest, TheLogReadsTheStreamIdsOfSoundRequestsAndNamesTheFaultsOfBrokenOnes)
{
    HubMessage badKind = streamTransfer(0x01, 1, 1, {0});
    // The rest of this message is sound, so only the value at offset 38, 2 where streamTransfer()
    // writes 3, can be the fault.
    badKind.setU32(38, 2);
    // Announces 5 bytes and carries 1.
    HubMessage lyingLength = streamTransfer(0x01, 1, 5, {0});
    HubMessage inWithData = streamTransfer(0x81, 1, 1, {0});
    HubMessage longDisable = disable(0x01);
    // Four bytes more than the endpoint number that makes up the whole of a disable request.
    longDisable.resizePayload(8);
    struct Case {
        HubMessage message;
        std::string ids;
        bool broken;
    };
    // The id range is tried at its edges: 65533 is accepted, 65534 and 0 are not. A broken message
    // yields no ids at all, even where, as in the lying length, the id itself could be read.
    const Case cases[] = {
        {enable(0x01, {1, 2}), "1,2", false},
        {enable(0x81, {5}), "5", false},
        {streamTransfer(0x81, 7, 512), "7", false},
        {streamTransfer(0x01, 65533, 2, {1, 2}), "65533", false},
        {disable(0x01), "", false},
        {enable(0x01, {}), "", true},
        {enable(0x01, {0}), "", true},
        {enable(0x01, {65534}), "", true},
        {streamTransfer(0x01, 0, 1, {0}), "", true},
        {badKind, "", true},
        {lyingLength, "", true},
        {inWithData, "", true},
        {longDisable, "", true},
    };
    for (const Case& c : cases) {
        // The cases have no names, so the first payload bytes in hex show which one failed.
        const std::string label = toHex(c.message.slice(33, 20));
        EXPECT_EQ(streamIdsText(c.message), c.ids) << label;
        EXPECT_EQ(!streamLayoutFault(c.message).empty(), c.broken) << label << ": " << streamLayoutFault(c.message);
    }
    // A message that is no stream request has no ids to show and gives an empty text.
    EXPECT_EQ(streamIdsText(HubMessage(MSG_BULK_INTERRUPT_TRANSFER, 13)), "");
}

}  // namespace
}  // namespace testhub
