// Decoding what clients send to kernelhost: whole frames decode, anything cut short, padded,
// of an unknown kind or over the limits does not. Frames whose data travel apart from their
// head arrive whole and in order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/KernelHostProtocol.h"

using namespace platform::kernelhost;

namespace {

// A frame without its length prefix, as readFrame hands it over.
std::string body(const FrameWriter& writer)
{
    return writer.finish().substr(4);
}

TEST(KernelHostProtocolTest, ClientFramesDecodeOnlyWhenWhole)
{
    std::string ioControl = body(FrameWriter(FrameKind::IoControl).u64(7).u32(0x2A0006).u32(4096).text("in"));
    struct {
        const char* what;
        std::string frame;
        size_t index;  // the variant alternative expected (0: malformed)
    } cases[] = {
        {"open", body(FrameWriter(FrameKind::Open).text("\\\\?\\ROOT#USB#0000#{x}")), 1},
        {"I/O control", ioControl, 2},
        {"cancel", body(FrameWriter(FrameKind::Cancel).u64(7)), 3},
        {"interface list", body(FrameWriter(FrameKind::ListInterfaces).text("{guid}").u8(1)), 4},
        {"command", body(FrameWriter(FrameKind::Command).u32(2).text("show").text("X")), 5},
        {"empty", std::string(), 0},
        {"unknown kind", std::string("\x63", 1), 0},
        {"answer kind from a client", body(FrameWriter(FrameKind::OpenResult).u32(0)), 0},
        {"cut short", ioControl.substr(0, ioControl.size() - 1), 0},
        {"bytes left over", ioControl + "x", 0},
        {"string longer than the frame", body(FrameWriter(FrameKind::Open).u32(1000).u8('a')), 0},
        {"output over the limit", body(FrameWriter(FrameKind::IoControl).u64(1).u32(1).u32(kMaxFrameBytes).text("")), 0},
        {"too many arguments", body(FrameWriter(FrameKind::Command).u32(kMaxCommandArguments + 1)), 0},
        {"fewer arguments than counted", body(FrameWriter(FrameKind::Command).u32(2).text("tree")), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeClientFrame(c.frame).index(), c.index) << c.what;

    auto decoded = std::get<IoControlFrame>(decodeClientFrame(ioControl));
    EXPECT_EQ(decoded.id, 7u);
    EXPECT_EQ(decoded.code, 0x2A0006u);
    EXPECT_EQ(decoded.outputLength, 4096u);
    EXPECT_EQ(decoded.input, "in");
    EXPECT_TRUE(std::get<ListInterfacesFrame>(decodeClientFrame(cases[3].frame)).includeAbsent);
}

// A writer gathers its first fields in room of its own and moves on to the heap past it: fields
// that end just inside, on and past that room, and one that starts past it, all read back.
TEST(KernelHostProtocolTest, FieldsReadBackWhereverTheyFallInTheWriter)
{
    for (size_t size : {0, 1, 45, 46, 47, 50, 54, 55, 59, 63, 64, 65, 200, 70000}) {
        const std::string first(size, 'a');
        const std::string second = "tail" + std::to_string(size);
        auto decoded = decodeClientFrame(body(FrameWriter(FrameKind::Command).u32(3).text(first).text(second).text("")));
        ASSERT_EQ(decoded.index(), 5u) << size;
        const std::vector<std::string> expected = {first, second, ""};
        EXPECT_EQ(std::get<CommandFrame>(decoded).arguments, expected) << size;
    }
}

TEST(KernelHostProtocolTest, HeadsDecodeOnlyWhenTheirDataFillsTheFrame)
{
    const std::string control = FrameWriter(FrameKind::IoControl).u64(9).u32(5).u32(64).blobLength(3).finish(3).substr(4);
    const std::string done = FrameWriter(FrameKind::Completed).u64(9).u32(0).u64(3).blobLength(3).finish(3).substr(4);
    IoControlFrame decoded;
    uint32_t inputLength = 0;
    CompletedHead completed;
    EXPECT_TRUE(decodeIoControlHead(control, static_cast<uint32_t>(control.size() + 3), &decoded, &inputLength));
    EXPECT_EQ(decoded.id, 9u);
    EXPECT_EQ(decoded.outputLength, 64u);
    EXPECT_EQ(inputLength, 3u);
    EXPECT_FALSE(decodeIoControlHead(control, static_cast<uint32_t>(control.size() + 4), &decoded, &inputLength));
    EXPECT_FALSE(decodeIoControlHead(control.substr(1), static_cast<uint32_t>(control.size() + 2), &decoded, &inputLength));
    EXPECT_FALSE(decodeIoControlHead(done, static_cast<uint32_t>(done.size() + 3), &decoded, &inputLength));
    EXPECT_TRUE(decodeCompletedHead(done, static_cast<uint32_t>(done.size() + 3), &completed));
    EXPECT_EQ(completed.information, 3u);
    EXPECT_FALSE(decodeCompletedHead(done, static_cast<uint32_t>(done.size() + 2), &completed));
}

// Heads with their data written in one gathered write, of sizes around the reader's own
// buffer, read back head first and data straight into place, then whole frames behind them.
TEST(KernelHostProtocolTest, GatheredFramesReadBackWholeAndInOrder)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::vector<size_t> sizes = {0, 1, 300, 511, 512, 513, 70000, 3u << 20};
    std::thread writer([&] {
        for (size_t size : sizes) {
            std::string data(size, '\0');
            for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + size);
            const std::string head =
                FrameWriter(FrameKind::Completed).u64(size).u32(0).u64(size).blobLength(size).finish(size);
            ASSERT_TRUE(writeFrame(fds[0], head, data.data(), data.size()));
            ASSERT_TRUE(writeFrame(fds[0], FrameWriter(FrameKind::Cancel).u64(size).finish()));
        }
        ::shutdown(fds[0], SHUT_WR);
    });
    FrameInput input(fds[1]);
    for (size_t size : sizes) {
        uint32_t length = 0;
        std::string head;
        CompletedHead completed;
        ASSERT_TRUE(input.readFrameHead(kCompletedHeadBytes, &length, &head)) << size;
        ASSERT_TRUE(decodeCompletedHead(head, length, &completed)) << size;
        EXPECT_EQ(completed.id, size);
        std::string data(completed.outputLength, '\0');
        const size_t skipped = size / 3;  // the part the destination has no room for
        ASSERT_TRUE(input.readExact(data.data(), data.size() - skipped));
        ASSERT_TRUE(input.readExact(nullptr, skipped));
        for (size_t i = 0; i < size - skipped; ++i) {
            ASSERT_EQ(data[i], static_cast<char>(i * 7 + size)) << size << " at " << i;
        }
        std::string frame;
        ASSERT_TRUE(input.readFrame(&frame));
        EXPECT_EQ(std::get<CancelFrame>(decodeClientFrame(frame)).id, size);
    }
    std::string frame;
    EXPECT_FALSE(input.readFrame(&frame));  // the end of the stream
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// A frame's buffer grows with what arrives: a head that claims far more than its peer sends
// holds about what was sent; long frames still read back whole across the buffer's growth.
TEST(KernelHostProtocolTest, AFrameHoldsNoMoreMemoryThanItsPeerSent)
{
    for (size_t size : {size_t{1000}, size_t{(64u << 10) + 1}, size_t{(3u << 20) + 5}}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::string argument(size, '\0');
        for (size_t i = 0; i < size; ++i) argument[i] = static_cast<char>(i * 13 + 1);
        const std::string whole = FrameWriter(FrameKind::Command).u32(1).text(argument).finish();
        std::string claimed = whole.substr(0, 4 + size / 2);
        const uint32_t claimedLength = 100u << 20;
        std::memcpy(claimed.data(), &claimedLength, 4);
        std::thread writer([&] {
            ASSERT_TRUE(writeFrame(fds[0], whole));
            ASSERT_EQ(::send(fds[0], claimed.data(), claimed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(claimed.size()));
            ::shutdown(fds[0], SHUT_WR);
        });
        FrameInput input(fds[1]);
        std::string frame;
        ASSERT_TRUE(input.readFrame(&frame)) << size;
        const auto decoded = decodeClientFrame(frame);
        ASSERT_EQ(decoded.index(), 5u) << size;
        EXPECT_TRUE(std::get<CommandFrame>(decoded).arguments.at(0) == argument) << size;
        EXPECT_FALSE(input.readFrame(&frame)) << size;
        EXPECT_LT(frame.capacity(), 2 * size + (64u << 10)) << size;
        writer.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

}  // namespace
