/*
 * Checks the framing of hub messages in both directions: encodeFrame against known bytes, and
 * FrameDecoder against whole, split, joined and broken frames. Two messages built by hand from
 * their offsets serve as the reference, so an error shared by encoder and decoder cannot hide in a
 * round trip. decodeAll carries the reading side: it cuts a stream into pieces of a chosen size,
 * feeds them in order and collects the messages. The cases share one frame layout, two 32-bit
 * little-endian sizes followed by the body, where a compressedSize of 0 marks a stored body.
 */
#include <gtest/gtest.h>

#include "FrameCodec.h"
#include "HubTestClient.h"
#include "MessageType.h"
#include "ServerMessages.h"

namespace testhub {
namespace {

// Writes no terminator and checks no bounds: the buffer must already be long enough, and its zero
// fill ends the text.
void put(std::vector<uint8_t>& bytes, size_t offset, const std::string& text)
{
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The login a client sends, written byte by byte from the message table: 161 bytes,
// payloadLength 128, user name at 33 and computer name at 97, each NUL-terminated.
std::vector<uint8_t> loginBytes()
{
    // The type field at offset 0 stays zero, which is the value of MSG_LOGIN. The payload length
    // counts what follows the 33-byte header: 161 - 33 = 128.
    std::vector<uint8_t> bytes(161, 0);
    bytes[29] = 128;
    put(bytes, 33, "Ann Example");
    put(bytes, 97, "pc-17");
    return bytes;
}

// A device announcement with every tail (payloadLength 499), from the table's offsets.
std::vector<uint8_t> deviceEventBytes()
{
    std::vector<uint8_t> bytes(532, 0);
    bytes[0] = 16;
    bytes[25] = 7;                       // header address
    bytes[29] = 0xF3, bytes[30] = 0x01;  // 499
    // Both ids are little-endian: 0x1234 at offset 33 and 0x5678 at 35.
    bytes[33] = 0x34, bytes[34] = 0x12;
    bytes[35] = 0x78, bytes[36] = 0x56;
    put(bytes, 37, "Testhub");
    put(bytes, 101, "Widget");
    // The address appears a second time inside the payload and has to match the one in the header.
    bytes[165] = 7;
    bytes[169] = 1;
    bytes[254] = 1;     // configurations
    bytes[255] = 1;     // interfaces
    bytes[256] = 0xFF;  // vendor-specific class
    put(bytes, 339, "TH0001");
    return bytes;
}

// Stops at the first broken frame and returns the messages read before it. The error text is
// written only in that case, so a caller's string stays empty when the stream was merely
// incomplete. The piece size must be above 0, or the loop would never advance.
std::vector<HubMessage> decodeAll(const std::vector<uint8_t>& stream, size_t piece, std::string* error = nullptr)
{
    FrameDecoder decoder;
    std::vector<HubMessage> out;
    for (size_t at = 0; at < stream.size(); at += piece) {
        decoder.feed(stream.data() + at, std::min(piece, stream.size() - at));
        DecodedFrame frame;
        FrameDecoder::Status status;
        // One piece may complete several frames, so the decoder is emptied before it gets more.
        while ((status = decoder.next(frame)) == FrameDecoder::Status::Frame)
            out.push_back(frame.message);
        if (status == FrameDecoder::Status::Error) {
            if (error)
                *error = decoder.error();
            return out;
        }
    }
    return out;
}

TEST(FrameCodecTest, LoginIsOneStoredFrameBothWays)
{
    const std::vector<uint8_t> stream = [] {
        // 0xa1 is 161, the length of the login; the zero before it says the body is stored.
        std::vector<uint8_t> s = hexBytes("00000000 a1000000");
        std::vector<uint8_t> body = loginBytes();
        s.insert(s.end(), body.begin(), body.end());
        return s;
    }();

    std::vector<HubMessage> messages = decodeAll(stream, stream.size());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].bytes(), loginBytes());
    EXPECT_EQ(messages[0].type(), MSG_LOGIN);
    EXPECT_EQ(checkClientLayout(messages[0]), "");
    std::optional<LoginRequest> login = parseLogin(messages[0]);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->userName, "Ann Example");
    EXPECT_EQ(login->computerName, "pc-17");

    // 161 bytes is below the compression limit: the same bytes go out stored.
    EXPECT_EQ(encodeFrame(messages[0], FrameMode::Auto), stream);
}

TEST(FrameCodecTest, DeviceEventTravelsAsTheExpectedLZ4Block)
{
    DeviceSpec deviceSpec;
    DeviceView view{std::make_shared<SimDevice>(deviceSpec), 1, std::nullopt, "", 0};
    HubMessage event = buildDeviceEvent(view);
    // Checked before the encoding, so that a wrong message is not taken for a compression error.
    // The test stops here if the two differ.
    ASSERT_EQ(event.bytes(), deviceEventBytes());

    // 532 bytes is over the compression limit: one LZ4 block of 91 bytes. The block was
    // checked by hand: two literals, 23 zeros by a match at distance 1, then 19 literals
    // (address 7, payloadLength 499, the ids and "Testhub"), and so on.
    const std::vector<uint8_t> expected = hexBytes(
        "5b000000140200002f1000010004ff0407000000f301000034127856546573746875622a00040f02000f6f57696467657428000f"
        "0f020005008c001f011d00050f0200293f0101ff3f00290f0200036f5448303030311c00030f02008d500000000000");
    // LZ4 lets a compressor choose its matches, so this pins the exact choice and not just a valid
    // block. The sizes in front are 0x5b = 91 for the block and 0x214 = 532 for the message.
    EXPECT_EQ(encodeFrame(event, FrameMode::Auto), expected);
    std::vector<HubMessage> back = decodeAll(expected, expected.size());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].bytes(), deviceEventBytes());
}

TEST(FrameCodecTest, CompressionFollowsTheLimitAndTheBlockSize)
{
    // The limit itself still counts as small: 384 bytes are stored, 385 compressed. In Auto mode a
    // block that would not be smaller is dropped for the stored form, while LZ4 mode keeps it even
    // when it grows.
    struct Case {
        const char* what;
        uint32_t messageLength;
        bool randomPayload;
        FrameMode mode;
        uint32_t limit;
        bool compressed;
    } cases[] = {
        {"exactly the limit is stored", 384, false, FrameMode::Auto, 384, false},
        {"one byte over is compressed", 385, false, FrameMode::Auto, 384, true},
        {"a limit of 0 offers every message", 33, false, FrameMode::Auto, 0, true},
        {"random data that does not shrink is stored", 40000, true, FrameMode::Auto, 384, false},
        {"forced stored", 4000, false, FrameMode::Stored, 384, false},
        {"forced LZ4 even when the block grows", 40000, true, FrameMode::LZ4, 384, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The constructor takes the payload length, so the 33 header bytes come off; a case below
        // 33 would wrap around.
        HubMessage message(MSG_REMOTE_EXEC_RESPONSE, c.messageLength - 33);
        // A fixed seed gives the same noise on every run. Without noise the payload remains zeros,
        // which compress well.
        uint32_t seed = 12345;
        for (size_t i = 33; c.randomPayload && i < message.size(); ++i) {
            seed = seed * 1103515245 + 12345;
            message.setU8(i, static_cast<uint8_t>(seed >> 16));
        }
        const std::vector<uint8_t> frame = encodeFrame(message, c.mode, c.limit);
        const uint32_t compressedSize = getU32(frame.data());
        // This field holds the full message length whether or not the body is compressed.
        EXPECT_EQ(getU32(frame.data() + 4), c.messageLength);
        EXPECT_EQ(compressedSize != 0, c.compressed);
        EXPECT_EQ(frame.size(), 8 + (compressedSize != 0 ? compressedSize : c.messageLength));
        std::vector<HubMessage> back = decodeAll(frame, frame.size());
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].bytes(), message.bytes());
    }
}

TEST(FrameCodecTest, ReadsFramesDeliveredOneByteAtATime)
{
    // A stored and a compressed frame follow each other, so single bytes split both size fields
    // and both kinds of body, and the decoder must find the second start by itself.
    std::vector<uint8_t> stream = encodeFrame(HubMessage::fromBytes(loginBytes()), FrameMode::Stored);
    std::vector<uint8_t> second = encodeFrame(HubMessage::fromBytes(deviceEventBytes()), FrameMode::LZ4);
    stream.insert(stream.end(), second.begin(), second.end());

    std::vector<HubMessage> messages = decodeAll(stream, 1);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes(), loginBytes());
    EXPECT_EQ(messages[1].bytes(), deviceEventBytes());
}

TEST(FrameCodecTest, RefusesFramesThatBreakTheFormat)
{
    // The limit of 0x03200000 is itself allowed, so that frame only waits for its body. The short
    // frame has 0x14 = 20 bytes where a header needs 33. In the undecodable block, f0 opens a run
    // of literals whose length bytes continue to the end of the block. The single byte 00 is a
    // block with no literals, so it yields nothing.
    struct Case {
        const char* what;
        std::string frame;
        const char* error;  // empty: accepted, waiting for more
    } cases[] = {
        {"compressedSize over the limit", "01002003 21000000", "frame size over the limit"},
        {"uncompressedSize over the limit", "00000000 01002003", "frame size over the limit"},
        {"sizes at the limit wait for the body", "00000000 00002003", ""},
        {"stored frame shorter than a header", "00000000 14000000 0b0000000000000000000000000000000000000000",
         "shorter than a message header"},
        {"payloadLength past the body",
         "00000000 21000000 0b00000000000000000000000000000000000000000000000000000000 64000000",
         "runs past the frame"},
        {"payloadLength that wraps in 32 bits",
         "00000000 21000000 0b00000000000000000000000000000000000000000000000000000000 e0ffffff",
         "runs past the frame"},
        {"LZ4 block that does not decode", "10000000 c8000000 f0ffffffffffffffffffffffffffffff", "does not decode"},
        {"LZ4 block that decodes to nothing", "01000000 c8000000 00", "shorter than a message header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // Each frame is shorter than 1024 bytes and arrives as one piece.
        std::vector<HubMessage> messages = decodeAll(hexBytes(c.frame), 1024, &error);
        EXPECT_TRUE(messages.empty());
        if (*c.error == '\0')
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(FrameCodecTest, IgnoresBytesAfterTheMessageInItsFrame)
{
    // The first frame holds 0x25 = 37 bytes, four more than its message. With its sizes it ends at
    // byte 45, inside the seventh piece of 7 bytes, so the second frame starts in the middle of a
    // piece. If the four extra bytes were left in the stream, they would be read as the next
    // frame's compressedSize.
    std::vector<HubMessage> messages =
        decodeAll(hexBytes("00000000 25000000 0b00000000000000000000000000000000000000000000000000000000 00000000 eeeeeeee"
                      "00000000 21000000 0c00000000000000000000000000000000000000000000000000000000 00000000"),
                  7);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].size(), 33u);
    EXPECT_EQ(messages[0].type(), MSG_PING_ACK);
    EXPECT_EQ(messages[1].type(), MSG_SERVER_PING);
}

}  // namespace
}  // namespace testhub
