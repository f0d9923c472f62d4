/*
 * Drives Transport::sendMsg and checks the frames that come out: two 32-bit lengths, compressed
 * and uncompressed, then the message either stored (compressed length 0) or as one LZ4 block. The
 * compression tests share one path: messageOfLength makes raw bytes, sendThrough sends them as a
 * message over a ScriptedTransport, parseFrame splits what was sent, and decoded undoes the
 * compression with LZ4 itself, so the writer is judged without the reader. Two tests read back
 * with readMsg instead, one of them over a real socket pair.
 */
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "FrameTestSupport.h"
#include "connection/FrameHeader.h"
#include "connection/TCPTransport.h"

using namespace qotest;

namespace {

struct SentFrame {
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    Bytes body;
};

// Fewer than 8 bytes give an all-zero frame, whose uncompressedSize then fails a comparison with
// the real length. The lengths are copied in host order, so this relies on a little-endian
// machine.
SentFrame parseFrame(const Bytes& sent)
{
    SentFrame f{};
    if (sent.size() < 8) return f;
    std::memcpy(&f.compressedSize, sent.data(), 4);
    std::memcpy(&f.uncompressedSize, sent.data() + 4, 4);
    f.body.assign(sent.begin() + 8, sent.end());
    return f;
}

Bytes decoded(const SentFrame& f)
{
    if (f.compressedSize == 0) return f.body;
    Bytes out(f.uncompressedSize);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(f.body.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(f.body.size()), static_cast<int>(out.size()));
    // A block LZ4 cannot decode gives a negative count, turned into an empty result that no
    // message equals.
    out.resize(n < 0 ? 0 : n);
    return out;
}

// A message of the given total length whose payload compresses well (or not at all).
Bytes messageOfLength(uint32_t total, bool compressible, uint32_t seed = 1)
{
    // total counts the 33-byte header, so it must be at least 33: a smaller value would wrap the
    // unsigned payload length.
    Bytes m = header(57, 3, total - 33);
    std::mt19937 random(seed);
    for (uint32_t i = 33; i < total; ++i) m.push_back(compressible ? static_cast<uint8_t>(i % 16) : random() & 0xff);
    return m;
}

SentFrame sendThrough(const Bytes& message, int32_t limit, size_t chunk = SIZE_MAX)
{
    TransportSettings settings;
    settings.compressionLimit = limit;
    ScriptedTransport transport(settings);
    transport.sendChunk = chunk;
    MessagePtr msg = messageFrom(message);
    EXPECT_TRUE(transport.sendMsg(msg.get()));
    return parseFrame(transport.sent);
}

TEST(FrameWriterTest, StoredPingIsTheFixedFrame)
{
    MessagePtr ping(newMessage(0));
    ping->type = 10;
    ScriptedTransport transport;
    // The 33 bytes (0x21) go out stored under the default settings, so the frame is 8 + 33 = 41
    // bytes.
    ASSERT_TRUE(transport.sendMsg(ping.get()));
    EXPECT_EQ(transport.sent,
              hex("00000000 21000000 | 0a 00000000 00000000 00000000 00000000 0000000000000000 00000000 00000000"));
}

TEST(FrameWriterTest, CompressionLimitDecidesWhatIsOfferedToLZ4)
{
    struct Case {
        const char* name;
        uint32_t total;
        bool compressible;
        int32_t limit;
        bool compressed;
    };
    // The limit is compared with the whole message, header included, and only a longer one is
    // offered to LZ4: 384 is stored, 385 compressed. Being offered is not enough, as the random
    // case shows: its block would outgrow the 20000 bytes, so the message goes stored.
    const Case cases[] = {
        {"exactly the limit is stored", 384, true, 384, false},
        {"one byte over the limit is compressed", 385, true, 384, true},
        {"random data over the limit is stored", 20000, false, 384, false},
        {"limit 0 offers even a bare header", 33, true, 0, true},
        {"a negative limit never compresses", 100000, true, -1, false},
        {"a large limit keeps large messages stored", 100000, true, 1000000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes message = messageOfLength(c.total, c.compressible);
        const SentFrame f = sendThrough(message, c.limit);
        EXPECT_EQ(f.uncompressedSize, c.total);
        if (c.compressed) {
            EXPECT_GT(f.compressedSize, 0u);
            // Equality is allowed: a block exactly as long as the message still goes out
            // compressed.
            EXPECT_LE(f.compressedSize, c.total);
            EXPECT_EQ(f.body.size(), f.compressedSize);
        } else {
            EXPECT_EQ(f.compressedSize, 0u);
        }
        EXPECT_EQ(decoded(f), message);
    }
}

TEST(FrameWriterTest, BlockAsLongAsTheMessageIsSentCompressedAndReadsBack)
{
    // Random bytes with a run of repeated bytes: look for the run length at which LZ4's block
    // is exactly as long as the message.
    Bytes message;
    // Random bytes do not compress, and LZ4 spends about one length byte per 255 literals, near 79
    // for 20000, so the run must win back just that overhead. A block that does not fit the output
    // makes LZ4 return 0, which never matches.
    for (uint32_t run = 0; run < 400 && message.empty(); ++run) {
        Bytes m = messageOfLength(20000, false, 7);
        for (uint32_t i = 0; i < run; ++i) m[5000 + i] = 0x77;
        std::vector<char> out(m.size());
        if (LZ4_compress_default(reinterpret_cast<const char*>(m.data()), out.data(), static_cast<int>(m.size()),
                                 static_cast<int>(m.size())) == static_cast<int>(m.size()))
            message = m;
    }
    ASSERT_FALSE(message.empty());
    const SentFrame f = sendThrough(message, 384);
    EXPECT_EQ(f.compressedSize, 20000u);
    EXPECT_EQ(f.uncompressedSize, 20000u);

    // Equal lengths must not make the reader take the body for a stored message; only a compressed
    // length of 0 means that.
    ScriptedTransport reader;
    reader.feed(concat({le32(f.compressedSize), le32(f.uncompressedSize), f.body}));
    MessagePtr back = reader.readMsg();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bytesOf(back.get()), message);
}

TEST(FrameWriterTest, PartialSendsStillWriteTheWholeFrame)
{
    const Bytes message = messageOfLength(2000, true);
    const SentFrame whole = sendThrough(message, 384);
    // Pieces of 1 and 3 bytes cut the 8-byte frame header, 8 matches its length, 9 is one more,
    // and 100 is far shorter than the message.
    for (size_t chunk : {1, 3, 8, 9, 100}) {
        SCOPED_TRACE(chunk);
        const SentFrame f = sendThrough(message, 384, chunk);
        EXPECT_EQ(f.compressedSize, whole.compressedSize);
        EXPECT_EQ(f.body, whole.body);
    }
}

TEST(FrameWriterTest, MessageAtTheLimitIsSentAndOneByteMoreIsRefused)
{
    LogCapture log;
    ScriptedTransport transport;
    transport.flags().id = 2;
    // The payload excludes the 33-byte header, so this message is exactly kFrameSizeLimit long and
    // the later one, with limit - 32, is one byte over.
    MessagePtr atLimit(newMessage(kFrameSizeLimit - 33));
    ASSERT_TRUE(transport.sendMsg(atLimit.get()));
    EXPECT_GT(transport.sent.size(), 8u);
    EXPECT_FALSE(transport.flags().error);
    atLimit.reset();
    // Emptied so that the check after the refused send shows that not even a frame header was
    // written.
    transport.sent = {};

    MessagePtr over(newMessage(kFrameSizeLimit - 32));
    EXPECT_FALSE(transport.sendMsg(over.get()));
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_TRUE(transport.flags().error);
    // The transcript covers both sends, so it also shows that the message at the limit logged
    // nothing.
    EXPECT_EQ(log.transcript(), "1 Msg too big (52428801 bytes) to send!\n");
}

TEST(FrameWriterTest, RoundTripsOverASocketPair)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TransportSettings settings;
    TCPTransport writer(settings, fds[0], "127.0.0.1", 1, false);
    TCPTransport reader(settings, fds[1], "127.0.0.1", 2, false);
    std::mt19937 random(42);
    std::vector<Bytes> messages;
    for (int i = 0; i < 60; ++i) {
        // The first 50 messages are 33 to 3032 bytes long, the last ten up to 300032. The fixed
        // seed makes each run send the same ones.
        const uint32_t total = 33 + random() % (i < 50 ? 3000 : 300000);
        messages.push_back(messageOfLength(total, random() % 2 == 0, random()));
    }
    // Sending needs its own thread: the socket buffers hold only a part of the data, so a single
    // thread would block in a send with nobody reading.
    std::thread sender([&] {
        for (const auto& m : messages) {
            MessagePtr msg = messageFrom(m);
            if (!writer.sendMsg(msg.get())) return;
        }
    });
    for (const auto& m : messages) {
        MessagePtr msg = reader.readMsg();
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(bytesOf(msg.get()), m);
    }
    sender.join();
    writer.close();
    reader.close();
}

}  // namespace
