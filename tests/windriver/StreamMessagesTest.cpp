// The bulk-stream messages of the driver channel as the driver writes them and the client and
// the driver read their answers.
#include <gtest/gtest.h>

#include <vector>

#include "windriver/common/StreamMessages.h"

namespace {

// Builds a zeroed buffer of exactly size bytes with the header at its front. The payloadLength
// written there is independent of size, so a test can make a header that disagrees with the bytes
// present. The copy is capped at size, so a 20-byte buffer gets a cut header and no overrun.
std::vector<uint8_t> message(uint8_t type, uint32_t payloadLength, size_t size)
{
    std::vector<uint8_t> bytes(size, 0);
    MessageHeader header{};
    header.type = type;
    header.payloadLength = payloadLength;
    std::memcpy(bytes.data(), &header, std::min(size, sizeof header));
    return bytes;
}

// Copies the value out because payload fields start at offset 33 and are not aligned for a direct
// uint32_t read. There is no bounds check: the caller must keep at + 4 within the buffer.
uint32_t u32(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

TEST(StreamMessagesTest, RequestsCarryTheEndpointAndTheStreamIds)
{
    using namespace streammsg;
    // Three ids give a payload of 4 + 4 + 3 * 4 = 20 bytes, which with the 33 before it makes 53.
    std::vector<uint8_t> enable = message(kMsgStreamsEnable, streamsEnablePayload(3), 33 + streamsEnablePayload(3));
    writeStreamsEnable(enable.data(), 0x81, 3);
    EXPECT_EQ(enable.size(), 53u);
    EXPECT_EQ(u32(enable, 33), 0x81u);
    EXPECT_EQ(u32(enable, 37), 3u);
    EXPECT_EQ((std::vector<uint32_t>{u32(enable, 41), u32(enable, 45), u32(enable, 49)}), (std::vector<uint32_t>{1, 2, 3}));

    const uint8_t out[] = {0xDE, 0xAD};
    // The fixed fields take 17 bytes and the OUT data follows them at offset 50, so two data bytes
    // give 33 + 19 = 52.
    std::vector<uint8_t> transfer = message(kMsgBulkStreamTransfer, static_cast<uint32_t>(bulkStreamPayload(2)), 33 + bulkStreamPayload(2));
    writeBulkStreamTransfer(transfer.data(), 0x01, false, 7, 2, out);
    EXPECT_EQ(transfer.size(), 52u);
    EXPECT_EQ(u32(transfer, 33), 1u);
    EXPECT_EQ(transfer[37], 0x02) << "short transfers not ok";
    EXPECT_EQ(u32(transfer, 38), 3u) << "bulk";
    EXPECT_EQ(u32(transfer, 42), 2u);
    EXPECT_EQ(u32(transfer, 46), 7u);
    EXPECT_EQ(transfer[50], 0xDE);
    EXPECT_EQ(transfer[51], 0xAD);
    // A length near 2^32 is counted past 32 bits (the controller refuses it), never wrapped
    // round to a message of a few bytes that the OUT data would overrun.
    EXPECT_EQ(bulkStreamPayload(0xFFFFFFF0u), 0x100000001ull);

    // An IN carries no data, so its buffer is sized for 0 bytes while the length field still says
    // 512.
    std::vector<uint8_t> in = message(kMsgBulkStreamTransfer, static_cast<uint32_t>(bulkStreamPayload(0)), 33 + bulkStreamPayload(0));
    writeBulkStreamTransfer(in.data(), 0x81, true, 65533, 512, nullptr);
    EXPECT_EQ(in[37], 0);
    EXPECT_EQ(u32(in, 42), 512u) << "an IN names the bytes it asks for";
    EXPECT_EQ(u32(in, 46), 65533u);

    std::vector<uint8_t> disable = message(kMsgStreamsDisable, streamsDisablePayload(), 37);
    writeStreamsDisable(disable.data(), 0x02);
    EXPECT_EQ(u32(disable, 33), 2u);
}

TEST(StreamMessagesTest, AnAnswerGivesItsResultOnlyWhenItHoldsOne)
{
    struct Case {
        const char* what;
        uint32_t payloadLength;
        size_t size;
        int32_t result;
        bool read;
    };
    // In the wrapping row, 33 + 0xFFFFFFFF in 32 bits would be 32, which a check against 37 bytes
    // would let through.
    const Case cases[] = {
        {"a whole answer", 4, 37, -32, true},
        {"a longer answer", 9, 42, 0, true},
        {"a payload shorter than the result", 3, 36, 0, false},
        {"no payload", 0, 33, 0, false},
        {"a payload the bytes do not hold", 4, 36, 0, false},
        {"a payloadLength that wraps", 0xFFFFFFFF, 37, 0, false},
        {"less than a header", 4, 20, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = message(streammsg::kMsgStreamsEnableAck, c.payloadLength, c.size);
        // The result ends at byte 37, so shorter buffers are left without one.
        if (c.size >= 37) std::memcpy(bytes.data() + 33, &c.result, 4);
        const std::optional<int32_t> result = streammsg::streamsAckResult(bytes.data(), bytes.size());
        EXPECT_EQ(result.has_value(), c.read) << c.what;
        // A failed EXPECT does not stop the test, so this guards the dereference.
        if (result) {
            EXPECT_EQ(*result, c.result) << c.what;
        }
    }
    // The stated size is long enough, so only the null pointer can cause the refusal.
    EXPECT_FALSE(streammsg::streamsAckResult(nullptr, 40));
    EXPECT_TRUE(streammsg::isStreamsAck(71));
    EXPECT_TRUE(streammsg::isStreamsAck(73));
    EXPECT_FALSE(streammsg::isStreamsAck(19));
}

}  // namespace
