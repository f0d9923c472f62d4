/*
 * Checks how a transport turns received bytes into messages. A frame is two little-endian 32-bit
 * sizes, compressed then uncompressed, followed by the body; a compressed size of 0 means the body
 * is stored as it is, otherwise it is an LZ4 block. The decoded body starts with a 33-byte header
 * whose last field gives the payload length. A table of streams with the expected message and log
 * text is read whole and in pieces, and further tests cover field values, consecutive frames, the
 * size limit and real sockets.
 */
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "FrameTestSupport.h"
#include "connection/FrameHeader.h"
#include "connection/TCPTransport.h"

using namespace qotest;

namespace {

// MSG_PING as the client builds it: type 10, every other header byte 0.
const Bytes kPing = hex("0a 00000000 00000000 00000000 00000000 0000000000000000 00000000 00000000");

// MSG_DEVICE_UNBIND for device 7 with result -1.
const Bytes kUnbind = hex("07 00000000 00000000 00000000 00000000 0000000000000000 07000000 04000000 | ffffffff");

// A driver reply (type 19) whose driver fields the client passes on unchanged.
const Bytes kBulkAck =
    hex("13 44332211 05000000 06000000 00000000 0807060504030201 09000000 02000000 | 61 62");

// LZ4 block of kPing: literals 0a 00, a match of 26 bytes at offset 1, then 5 literal zeros.
const Bytes kPingBlock = hex("2f 0a 00 0100 07 | 50 00 00 00 00 00");

// LZ4 block of 40 bytes: kPing followed by 7 zero bytes the message does not announce.
const Bytes kPingWithTrailerBlock = hex("2f 0a 00 0100 0e | 50 00 00 00 00 00");

// A 200-byte message (type 57, opaque payload of 167 bytes) whose bytes 183 to 188 are equal,
// and an LZ4 block for it of exactly 200 bytes: 184 literals, a 5-byte match at offset 1, then
// 11 literals (a match must start at least 12 bytes before the end of the output).
Bytes equalLengthMessage()
{
    Bytes m = header(57, 0, 167);
    for (int i = 0; i < 167; ++i) m.push_back(static_cast<uint8_t>(i * 7 + 3));
    // Byte 183 is the last literal and the source of the match; bytes 184 to 188 are the five
    // copies made from it at offset 1.
    for (int i = 183; i <= 188; ++i) m[i] = 0x5a;
    return m;
}

Bytes equalLengthBlock()
{
    const Bytes m = equalLengthMessage();
    // Token 0xf1: the high half 15 plus the extra byte 0xa9 (169) gives 184 literals, the low half
    // 1 plus LZ4's minimum of 4 gives a match of 5.
    Bytes b = {0xf1, 0xa9};
    b.insert(b.end(), m.begin(), m.begin() + 184);
    // The offset 1 in little-endian order, then the token of the last sequence: 11 literals and no
    // match. The total is 2 + 184 + 2 + 1 + 11 = 200 bytes.
    for (uint8_t x : hex("0100 | b0")) b.push_back(x);
    b.insert(b.end(), m.begin() + 189, m.end());
    return b;
}

// Asks LZ4 itself for the error value that the log line quotes, since the exact negative number is
// the library's own affair and should not be fixed in the table.
int decodeResult(const Bytes& block, int capacity)
{
    std::vector<char> out(capacity);
    return LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), out.data(), static_cast<int>(block.size()),
                               capacity);
}

struct ReadCase {
    const char* name;
    Bytes stream;
    Bytes expected;   // the message read; empty when the frame is rejected
    std::string log;  // level and text of every log line
};

std::vector<ReadCase> readCases()
{
    // 37 message bytes and 13 extra ones make the 50 that the frame announces.
    const Bytes unbindTrailing = concat({kUnbind, Bytes(13, 0xee)});
    // The token promises a longer literal count, and each 0xff says that another length byte
    // follows, so the block ends before the count does.
    const Bytes badBlock = hex("f0 ffffffffffffffffffffffffffffff");
    // The body must hold 33 + payloadLength bytes: in a body of 40, a payload of 7 fits and one of
    // 8 does not. The sum must not be taken in 32 bits, where 33 + 0xffffffff gives 32 and would
    // seem to fit. In "payloadLength past the decoded bytes" the 01 lands on header byte 30, which
    // makes the length 256. A lone 00 token is valid LZ4 that yields 0 bytes, hence the corruption
    // text and not the decompression one.
    std::vector<ReadCase> cases = {
        {"stored ping", concat({hex("00000000 21000000"), kPing}), kPing, ""},
        {"stored unbind", concat({hex("00000000 25000000"), kUnbind}), kUnbind, ""},
        {"stored driver reply", frame(0, 35, kBulkAck), kBulkAck, ""},
        {"compressed ping", concat({hex("0c000000 21000000"), kPingBlock}), kPing, ""},
        {"compressed block as long as the message", frame(200, 200, equalLengthBlock()), equalLengthMessage(), ""},
        {"block decodes short of uncompressedSize but holds the message", frame(12, 40, kPingBlock), kPing, ""},
        {"stored trailing bytes ignored", frame(0, 50, unbindTrailing), kUnbind, ""},
        {"compressed trailing bytes ignored", frame(12, 40, kPingWithTrailerBlock), kPing, ""},
        {"payload exactly fills the body", frame(0, 40, concat({header(57, 0, 7), Bytes(7, 1)})),
         concat({header(57, 0, 7), Bytes(7, 1)}), ""},
        {"stored size at the limit plus one", frame(0, 52428801, {}), {},
         "1 Data stream corruption, compressedSize=0, uncompressedSize=52428801\n"},
        {"compressed size at the limit plus one", frame(52428801, 33, {}), {},
         "1 Data stream corruption, compressedSize=52428801, uncompressedSize=33\n"},
        {"uncompressed size over the limit in a compressed frame", frame(12, 52428801, kPingBlock), {},
         "1 Data stream corruption, compressedSize=12, uncompressedSize=52428801\n"},
        {"both sizes 0", frame(0, 0, {}), {}, "1 Data stream corruption, compressedSize=0, uncompressedSize=0\n"},
        {"stored frame shorter than a header", frame(0, 20, Bytes(kPing.begin(), kPing.begin() + 20)), {},
         "1 Data stream corruption, compressedSize=0, uncompressedSize=20\n"},
        {"payloadLength runs past the body", frame(0, 40, concat({header(57, 0, 8), Bytes(7, 1)})), {},
         "1 Data stream corruption, compressedSize=0, uncompressedSize=40\n"},
        {"payloadLength wraps round to 13", frame(0, 40, concat({header(57, 0, 0xffffffe0), Bytes(7, 1)})), {},
         "1 Data stream corruption, compressedSize=0, uncompressedSize=40\n"},
        {"payloadLength wraps round to 32", frame(0, 40, concat({header(57, 0, 0xffffffff), Bytes(7, 1)})), {},
         "1 Data stream corruption, compressedSize=0, uncompressedSize=40\n"},
        {"payloadLength past the decoded bytes", frame(12, 33, hex("2f 0a 00 0100 07 | 50 00 00 01 00 00")), {},
         "1 Data stream corruption, compressedSize=12, uncompressedSize=33\n"},
        {"LZ4 block fails", frame(16, 200, badBlock), {},
         "1 Message decompression error (200:16:" + std::to_string(decodeResult(badBlock, 200)) + ")\n"},
        {"LZ4 block decodes to nothing", frame(1, 200, hex("00")), {},
         "1 Data stream corruption, compressedSize=1, uncompressedSize=200\n"},
        {"LZ4 block decodes short of a header", frame(11, 33, concat({hex("a0"), Bytes(10, 0x0a)})), {},
         "1 Data stream corruption, compressedSize=11, uncompressedSize=33\n"},
        {"LZ4 block longer than its output room", frame(12, 32, kPingBlock), {},
         "1 Message decompression error (32:12:" + std::to_string(decodeResult(kPingBlock, 32)) + ")\n"},
    };
    return cases;
}

class FrameReaderTest : public ::testing::Test {
protected:
    LogCapture log;

    // Reads one frame from the stream delivered in the given pieces and checks the outcome.
    void expectRead(const ReadCase& c, const std::vector<size_t>& cuts)
    {
        // A new transport for each delivery, so nothing left over from a rejected frame reaches
        // the next read.
        ScriptedTransport transport;
        size_t from = 0;
        // The cuts are ascending offsets inside the stream; with none, the loop does nothing and
        // the whole stream goes in as one piece.
        for (size_t cut : cuts) {
            transport.feed(Bytes(c.stream.begin() + from, c.stream.begin() + cut));
            from = cut;
        }
        transport.feed(Bytes(c.stream.begin() + from, c.stream.end()));
        // The capture is shared by all reads of a test, so it is emptied to leave only the lines
        // of this one.
        log.clear();
        MessagePtr msg = transport.readMsg();
        if (c.expected.empty()) {
            EXPECT_EQ(msg, nullptr);
        } else {
            // A failed ASSERT leaves only this helper; the calling loop goes on with the next
            // case.
            ASSERT_NE(msg, nullptr);
            EXPECT_EQ(bytesOf(msg.get()), c.expected);
        }
        EXPECT_EQ(log.transcript(), c.log);
    }
};

TEST_F(FrameReaderTest, EachFrameIsReadOrRejectedWithItsText)
{
    for (const auto& c : readCases()) {
        SCOPED_TRACE(c.name);
        expectRead(c, {});
    }
}

TEST_F(FrameReaderTest, ReceivesSplitAtEveryByteReadTheSame)
{
    for (const auto& c : readCases()) {
        SCOPED_TRACE(c.name);
        // Starts at 1 and stops before the end so that both pieces hold at least one byte. The
        // cuts fall inside the two sizes as well as inside the body.
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
            SCOPED_TRACE(cut);
            expectRead(c, {cut});
        }
        // With a cut at every offset, a stream of n bytes arrives as n pieces of one byte.
        std::vector<size_t> everyByte;
        for (size_t cut = 1; cut < c.stream.size(); ++cut) everyByte.push_back(cut);
        expectRead(c, everyByte);
    }
}

// Guards the header layout: the bytes 44 33 22 11 on the wire must read as 0x11223344, and each
// field must come from its own offset.
TEST_F(FrameReaderTest, DriverFieldsArriveUnchanged)
{
    ScriptedTransport transport;
    transport.feed(frame(0, 35, kBulkAck));
    MessagePtr msg = transport.readMsg();
    ASSERT_NE(msg, nullptr);
    // Copies: the packed fields cannot be bound to references.
    EXPECT_EQ(uint8_t{msg->type}, 19);
    EXPECT_EQ(uint32_t{msg->timeoutMs}, 0x11223344u);
    EXPECT_EQ(uint32_t{msg->requestId}, 5u);
    EXPECT_EQ(uint32_t{msg->waitId}, 6u);
    EXPECT_EQ(uint32_t{msg->reserved}, 0u);
    EXPECT_EQ(uint64_t{msg->replyToken}, 0x0102030405060708u);
    EXPECT_EQ(uint32_t{msg->address}, 9u);
    EXPECT_EQ(uint32_t{msg->payloadLength}, 2u);
}

TEST_F(FrameReaderTest, FramesFollowOneAnotherAndTheEndIsAGracefulDisconnect)
{
    ScriptedTransport transport;
    // The id appears in the disconnect line expected below.
    transport.flags().id = 4;
    transport.feed(concat({frame(0, 33, kPing), frame(12, 33, kPingBlock), frame(0, 37, kUnbind)}), 5);
    for (const Bytes& expected : {kPing, kPing, kUnbind}) {
        MessagePtr msg = transport.readMsg();
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(bytesOf(msg.get()), expected);
    }
    // The stream ends exactly between two frames, so the reader returns null with the level 3
    // disconnect line and reports no corruption.
    EXPECT_EQ(transport.readMsg(), nullptr);
    EXPECT_EQ(log.transcript(), "3 Connection 4 remotely disconnected gracefully (rx)\n");
}

TEST_F(FrameReaderTest, SizesAtTheLimitAreAccepted)
{
    {
        // Stored: a message of exactly 52,428,800 bytes.
        Bytes body = header(57, 0, kFrameSizeLimit - 33);
        // Fills the payload after the 33 header bytes; checking the final byte below shows that
        // the body was read to its end.
        body.resize(kFrameSizeLimit, 0x33);
        ScriptedTransport transport;
        transport.feed(frame(0, kFrameSizeLimit, body));
        MessagePtr msg = transport.readMsg();
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(messageLength(*msg), kFrameSizeLimit);
        EXPECT_EQ(messageBytes(msg.get())[kFrameSizeLimit - 1], 0x33);
    }
    {
        // Compressed: an all-literal block of exactly 52,428,800 bytes.
        uint32_t literals = kFrameSizeLimit;
        while (2 + (literals - 15) / 255 + literals > kFrameSizeLimit) --literals;
        // The block size jumps by two wherever another length byte is needed, so the limit could
        // be missed; this makes sure it is met exactly.
        ASSERT_EQ(2 + (literals - 15) / 255 + literals, kFrameSizeLimit);
        Bytes block = {0xf0};
        // Writes 255 for as long as at least that much remains, then one smaller byte that ends
        // the count: here 204,799 times 255 and a last 239. That last byte is needed even when it
        // is 0.
        for (uint32_t rest = literals - 15; ; rest -= 255) {
            block.push_back(static_cast<uint8_t>(rest >= 255 ? 255 : rest));
            if (rest < 255) break;
        }
        const Bytes h = header(57, 0, literals - 33);
        block.insert(block.end(), h.begin(), h.end());
        // The rest of the literals, which are the payload bytes after the header.
        block.resize(kFrameSizeLimit, 0x44);
        ScriptedTransport transport;
        transport.feed(frame(kFrameSizeLimit, kFrameSizeLimit, block));
        block = {};
        MessagePtr msg = transport.readMsg();
        ASSERT_NE(msg, nullptr);
        // The frame announces the full limit as its uncompressed size, but the message is only as
        // long as its header says.
        EXPECT_EQ(messageLength(*msg), literals);
    }
    EXPECT_EQ(log.transcript(), "");
}

TEST_F(FrameReaderTest, RejectedFrameEndsOnlyItsOwnTransport)
{
    // In each pair, end 0 belongs to the transport and end 1 plays the server.
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    TCPTransport bad({}, a[0], "127.0.0.1", 7575, false);
    TCPTransport good({}, b[0], "127.0.0.1", 7576, false);
    const Bytes corrupt = frame(0, 40, concat({header(57, 0, 0xffffffe0), Bytes(7, 1)}));
    const Bytes fine = frame(0, 37, kUnbind);
    // Both frames are written before either is read; at 48 and 45 bytes they fit into the socket
    // buffers, so no second thread is needed.
    ASSERT_EQ(write(a[1], corrupt.data(), corrupt.size()), static_cast<ssize_t>(corrupt.size()));
    ASSERT_EQ(write(b[1], fine.data(), fine.size()), static_cast<ssize_t>(fine.size()));

    EXPECT_EQ(bad.readMsg(), nullptr);
    MessagePtr msg = good.readMsg();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(bytesOf(msg.get()), kUnbind);
    // The rejecting transport still writes: only its reader gave up.
    MessagePtr ping = messageFrom(kPing);
    EXPECT_TRUE(bad.sendMsg(ping.get()));
    // 8 bytes of sizes and the 33 of the ping, which goes out stored.
    Bytes got(41);
    ASSERT_EQ(read(a[1], got.data(), got.size()), 41);
    EXPECT_EQ(got, frame(0, 33, kPing));
    // One line for the corrupt frame and none from the other transport or from the send.
    EXPECT_EQ(log.transcript(), "1 Data stream corruption, compressedSize=0, uncompressedSize=40\n");

    bad.close();
    good.close();
    ::close(a[1]);
    ::close(b[1]);
}

}  // namespace
