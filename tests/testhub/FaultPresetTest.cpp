/*
 * Checks how a line of words becomes a fault preset, and what the preset then does. Presets that
 * write bytes are compared with exact frames, and those frames also go through FrameDecoder, so
 * the test shows both what is sent and how a strict reader takes it. Presets that change the
 * stream are checked by their kind and numbers alone. Refused lines must come with an error text.
 */
#include <gtest/gtest.h>

#include "FaultPreset.h"
#include "FrameCodec.h"
#include "MessageType.h"

namespace testhub {
namespace {

// Runs of spaces give no empty words, and an empty line gives an empty list.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        if (end > at)
            out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A line that does not parse fails the test but yields a default preset, so the caller can go on.
FaultPreset preset(const std::string& line)
{
    std::string error;
    std::optional<FaultPreset> p = FaultPreset::parse(words(line), error);
    EXPECT_TRUE(p) << line << ": " << error;
    return p.value_or(FaultPreset{});
}

// Every byte preset, the exact bytes it writes, and what a strict reader makes of them.
TEST(FaultPresetTest, BytePresetsWriteTheFramesTheyClaim)
{
    const std::string pingAck = "0b" + std::string(56, '0');  // bytes 0-28 of a ping answer
    // A frame starts with compressedSize and uncompressedSize, both little-endian: 01002003 is
    // 0x03200001, one byte over 50 MiB. pingAck and the four bytes of payloadLength make 33 bytes,
    // or 0x21. In plen-wrap the length is 0xffffffe0; added to 33 in 32 bits it wraps to 1, which
    // would seem to fit.
    struct Case {
        const char* line;
        std::string bytes;
        const char* readerError;  // empty: the frame reads as a ping answer
    } cases[] = {
        {"oversize-c", "01002003 21000000", "over the limit"},
        {"oversize-u", "00000000 01002003", "over the limit"},
        {"oversize-u 60000000", "00000000 00879303", "over the limit"},
        {"short-stored", "00000000 14000000 0b00000000000000000000000000000000000000", "shorter than a message header"},
        {"short-stored 1", "00000000 01000000 0b", "shorter than a message header"},
        {"plen-past", "00000000 21000000" + pingAck + "64000000", "runs past the frame"},
        {"plen-past 34", "00000000 21000000" + pingAck + "22000000", "runs past the frame"},
        {"plen-wrap", "00000000 21000000" + pingAck + "e0ffffff", "runs past the frame"},
        {"bad-lz4", "10000000 c8000000 f0ffffffffffffffffffffffffffffff", "does not decode"},
        {"empty-lz4", "01000000 c8000000 00", "shorter than a message header"},
        {"trailing", "00000000 31000000" + pingAck + "00000000" + std::string(32, 'e'), ""},
        {"trailing 2", "00000000 23000000" + pingAck + "00000000 eeee", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FaultPreset p = preset(c.line);
        ASSERT_TRUE(p.writesBytes());
        std::string expected;
        for (char ch : c.bytes)
            if (ch != ' ')
                expected += ch;
        const std::vector<uint8_t> bytes = p.bytes();
        EXPECT_EQ(toHex(bytes), expected);

        FrameDecoder decoder;
        decoder.feed(bytes.data(), bytes.size());
        DecodedFrame frame;
        const FrameDecoder::Status status = decoder.next(frame);
        if (*c.readerError == '\0') {
            ASSERT_EQ(status, FrameDecoder::Status::Frame);
            EXPECT_EQ(frame.message.type(), MSG_PING_ACK);
            // The message ends after its 33 bytes; the trailing ones are not part of it.
            EXPECT_EQ(frame.message.size(), 33u);
        } else {
            ASSERT_EQ(status, FrameDecoder::Status::Error);
            EXPECT_NE(decoder.error().find(c.readerError), std::string::npos) << decoder.error();
        }
    }
}

TEST(FaultPresetTest, StreamPresetsCarryTheirSettings)
{
    // The first number is the size of a piece, the second the pause in milliseconds.
    FaultPreset split = preset("split 3 5");
    EXPECT_EQ(split.kind, FaultPreset::Kind::SplitWrites);
    EXPECT_EQ(split.value, 3u);
    EXPECT_EQ(split.delayMs, 5u);
    EXPECT_FALSE(split.writesBytes());
    EXPECT_TRUE(split.bytes().empty());
    EXPECT_EQ(preset("split").value, 1u);  // every byte on its own
    FaultPreset slow = preset("slow-read 4096 20");
    EXPECT_EQ(slow.kind, FaultPreset::Kind::SlowReads);
    EXPECT_EQ(slow.value, 4096u);
    EXPECT_EQ(slow.delayMs, 20u);
    EXPECT_FALSE(slow.writesBytes());
    EXPECT_EQ(preset("reset").kind, FaultPreset::Kind::Reset);
    EXPECT_EQ(preset("fin").kind, FaultPreset::Kind::Fin);
    EXPECT_EQ(preset("stop-reading").kind, FaultPreset::Kind::StopReading);
}

TEST(FaultPresetTest, RefusesWhatItCannotDo)
{
    // Covers no words, an unknown name, numbers out of range, a word that is no number, and
    // arguments a preset does not take. A stored body of 33 bytes is refused because it would hold
    // a whole header.
    for (const char* line : {"", "nonsense", "short-stored 33", "split 0", "slow-read 0", "reset 1", "plen-wrap 5", "trailing x",
                             "oversize-c 1 2"}) {
        SCOPED_TRACE(line);
        std::string error;
        EXPECT_FALSE(FaultPreset::parse(words(line), error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace testhub
