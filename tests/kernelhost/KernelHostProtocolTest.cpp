// Decoding what clients send to kernelhost: whole frames decode, anything cut short, padded,
// of an unknown kind or over the limits does not.
#include <gtest/gtest.h>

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

}  // namespace
