// Reading multicast DNS answers and writing the query: what each kind of record gives, and
// packets broken in every way a sender can break them.

#include <gtest/gtest.h>

#include <functional>

#include "DNSPacketBuilder.h"
#include "connection/MDNSPacket.h"

namespace {

using qotest::DNSPacketBuilder;
using B = DNSPacketBuilder;

const std::string kType = "_qousb._tcp.local";

struct AnswerCase {
    const char* what;
    std::function<void(B&)> build;
    bool read;  // false: the packet is ignored as a whole
    std::string ipv4, ipv6;
    uint16_t port;
    std::string txt;
};

std::vector<uint8_t> ipv6Loopback() { std::vector<uint8_t> v(16, 0); v[15] = 1; return v; }

const AnswerCase kAnswerCases[] = {
    {"all records in the answer section", [](B& b) { b.header(1, 4).question(kType).ptr().txt("SER-1").srv(7575).a(10, 0, 0, 7); },
     true, "10.0.0.7", "", 7575, "SER-1"},
    {"records in the additional section", [](B& b) { b.header(1, 1, 0, 3).question(kType).ptr().srv(7).txt("x").a(1, 2, 3, 4); },
     true, "1.2.3.4", "", 7, "x"},
    {"records in the authority section", [](B& b) { b.header(0, 0, 2).srv(9).a(9, 9, 9, 9); },
     true, "9.9.9.9", "", 9, ""},
    {"no question at all", [](B& b) { b.header(0, 2).srv(1).a(1, 1, 1, 1); }, true, "1.1.1.1", "", 1, ""},
    {"an AAAA record beside the A record", [](B& b) { b.header(1, 3).question(kType).srv(5).record(B::kAAAA, ipv6Loopback()).a(1, 0, 0, 1); },
     true, "1.0.0.1", "::1", 5, ""},
    {"a later record replaces an earlier one", [](B& b) { b.header(0, 4).a(1, 1, 1, 1).a(2, 2, 2, 2).txt("one").txt("two"); },
     true, "2.2.2.2", "", 0, "two"},
    {"a TXT string of 100 bytes keeps 37", [](B& b) { b.header(0, 1).txt(std::string(100, 'z')); },
     true, "", "", 0, std::string(37, 'z')},
    {"a TXT length beyond its data is cut to the data", [](B& b) { b.header(0, 1).record(B::kTXT, {50, 'a', 'b'}); },
     true, "", "", 0, "ab"},
    {"an empty TXT record", [](B& b) { b.header(0, 1).record(B::kTXT, {}); }, true, "", "", 0, ""},
    {"an A record of the wrong length is not used", [](B& b) { b.header(0, 2).record(B::kA, {1, 2, 3}).srv(8); },
     true, "", "", 8, ""},
    {"an AAAA record of the wrong length is not used", [](B& b) { b.header(0, 1).record(B::kAAAA, {0, 0, 0, 1}); },
     true, "", "", 0, ""},
    {"an SRV record shorter than 8 bytes gives no port", [](B& b) { b.header(0, 1).record(B::kSRV, {0, 0, 0, 0, 0x1d, 0x97}); },
     true, "", "", 0, ""},
    {"more answers counted than sent keeps what came", [](B& b) { b.header(0, 40).srv(3).a(3, 3, 3, 3); },
     true, "3.3.3.3", "", 3, ""},
    {"a record whose data runs past the end stops the reading", [](B& b) {
         b.header(0, 3).srv(4).a(4, 4, 4, 4).record(B::kTXT, {5, 'a'});
         b.bytes.pop_back();
     },
     true, "4.4.4.4", "", 4, ""},
    {"a record header cut short stops the reading", [](B& b) { b.header(0, 2).srv(6).pointer(12).u16(B::kA).u16(1); },
     true, "", "", 6, ""},
    {"shorter than the header", [](B& b) { b.bytes = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0}; }, false, "", "", 0, ""},
    {"two questions", [](B& b) { b.header(2, 2).question(kType).question(kType).srv(1).a(1, 1, 1, 1); }, false, "", "", 0, ""},
    {"a question without its type and class", [](B& b) { b.header(1, 0).name(kType).u16(12); }, false, "", "", 0, ""},
    {"a question name past the end", [](B& b) { b.header(1, 0).u8(20).raw({'a', 'b'}); }, false, "", "", 0, ""},
    {"a question pointer that loops on itself", [](B& b) { b.header(1, 1).pointer(12).u16(12).u16(1).srv(1); }, false, "", "", 0, ""},
    {"a question pointer loop through a label", [](B& b) { b.header(1, 0).u8(1).u8('a').pointer(12).u16(12).u16(1); }, false, "", "", 0, ""},
    {"a question pointer beyond the packet", [](B& b) { b.header(1, 0).pointer(4000).u16(12).u16(1); }, false, "", "", 0, ""},
    {"a question pointer cut in half", [](B& b) { b.header(1, 0).u8(0xC0); }, false, "", "", 0, ""},
    {"a question of 66 labels", [](B& b) { b.header(1, 0); for (int i = 0; i < 66; ++i) b.u8(1).u8('a'); b.u8(0).u16(12).u16(1); },
     false, "", "", 0, ""},
    {"a question of 65 labels", [](B& b) { b.header(1, 1); for (int i = 0; i < 65; ++i) b.u8(1).u8('a'); b.u8(0).u16(12).u16(1).srv(1); },
     true, "", "", 1, ""},
    {"an owner name that cannot be read", [](B& b) { b.header(0, 1).pointer(3000).u16(B::kA).u16(1).u32(0).u16(4).raw({1, 2, 3, 4}); },
     true, "", "", 0, ""},
};

class AnswerReading : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerReading, TakesWhatLiesWithinThePacket)
{
    const AnswerCase& c = GetParam();
    B b;
    c.build(b);
    // An exact-size copy: a read past the end is a fault the sanitizer sees.
    std::vector<uint8_t> packet(b.bytes);
    mdns::Answer answer;
    ASSERT_EQ(mdns::readAnswer(packet.data(), packet.size(), &answer), c.read) << c.what;
    if (!c.read) return;
    EXPECT_EQ(answer.ipv4, c.ipv4) << c.what;
    EXPECT_EQ(answer.ipv6, c.ipv6) << c.what;
    EXPECT_EQ(answer.port, c.port) << c.what;
    EXPECT_EQ(answer.txt, c.txt) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Packets, AnswerReading, ::testing::ValuesIn(kAnswerCases));

TEST(NameSkipping, EndsAfterTheFirstPointerAndCountsEveryPointer)
{
    // offset 0: "a" then a pointer to 5; offset 5: "bb" and the end.
    const std::vector<uint8_t> name{1, 'a', 0xC0, 5, 0xFF, 2, 'b', 'b', 0};
    EXPECT_EQ(mdns::skipName(name.data(), name.size(), 0), 4u);
    EXPECT_EQ(mdns::skipName(name.data(), name.size(), 5), 9u);
    EXPECT_EQ(mdns::skipName(name.data(), name.size(), 9), 0u) << "starting at the end";

    // A chain of pointers, each to the next, ending at a zero byte: 16 are read, 17 are not.
    auto chain = [](int pointers) {
        std::vector<uint8_t> p;
        for (int i = 0; i < pointers; ++i) {
            const uint16_t next = static_cast<uint16_t>(2 * (i + 1));
            p.push_back(static_cast<uint8_t>(0xC0 | next >> 8));
            p.push_back(static_cast<uint8_t>(next));
        }
        p.push_back(0);
        return p;
    };
    const auto sixteen = chain(16), seventeen = chain(17);
    EXPECT_EQ(mdns::skipName(sixteen.data(), sixteen.size(), 0), 2u);
    EXPECT_EQ(mdns::skipName(seventeen.data(), seventeen.size(), 0), 0u);
}

TEST(QueryBuilding, WritesOnePTRQuestionWithTheUnicastBitAsAsked)
{
    uint8_t buffer[mdns::kPacketBufferSize];
    const size_t n = mdns::buildQuery("_qousb._tcp.local.", true, buffer, sizeof buffer);
    B expected;
    expected.u16(0).u16(0).u16(1).u16(0).u16(0).u16(0).name(kType).u16(12).u16(0x8001);
    ASSERT_EQ(std::vector<uint8_t>(buffer, buffer + n), expected.bytes);

    const size_t plain = mdns::buildQuery("_qousb._tcp.local", false, buffer, sizeof buffer);
    ASSERT_EQ(plain, n) << "the trailing dot is optional";
    EXPECT_EQ(buffer[plain - 2], 0);
    EXPECT_EQ(buffer[plain - 1], 1);

    EXPECT_EQ(mdns::buildQuery("_qousb._tcp.local.", true, buffer, n - 1), 0u) << "too small a buffer";
    EXPECT_EQ(mdns::buildQuery("a..local.", true, buffer, sizeof buffer), 0u) << "an empty part";
    EXPECT_EQ(mdns::buildQuery(std::string(64, 'x') + ".local.", true, buffer, sizeof buffer), 0u) << "a part too long for a label";
}

}  // namespace
