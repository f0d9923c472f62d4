// Reading multicast DNS answers and writing the query: what each kind of record gives, and
// packets broken in every way a sender can break them.

#include <gtest/gtest.h>

#include <functional>

#include "DNSPacketBuilder.h"
#include "connection/MDNSPacket.h"

namespace {

using qotest::DNSPacketBuilder;
using B = DNSPacketBuilder;

// Written without a trailing dot. It is both the question name in the packets and the service by
// which readAnswers picks out servers.
const std::string kType = "_qousb._tcp.local";

// One packet and what readAnswer should make of it. A kind of record that is absent or unusable
// leaves its text empty or the port 0; when read is false the expected values are not looked at.
struct AnswerCase {
    const char* what;
    std::function<void(B&)> build;
    bool read;  // false: the packet is ignored as a whole
    std::string ipv4, ipv6;
    uint16_t port;
    std::string txt;
};

std::vector<uint8_t> ipv6Loopback() { std::vector<uint8_t> v(16, 0); v[15] = 1; return v; }

// Header counts are questions, answers, authority and additional records, in that order. Damage in
// the question section rejects the whole packet, while damage among the records keeps what was
// read before it. Offset 12 is the first byte after the header, so a question starting with
// pointer(12) points at itself. The short SRV does hold a port, 0x1d97 = 7575, but its 6 bytes are
// under the 8 required. Names may have 65 labels, not 66.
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
         // The TXT record still claims two bytes of data but only one is left, so it is dropped
         // while the SRV and A records before it count.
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

// Runs each packet through readAnswer and, when it is accepted, through readAnswers too, which has
// to agree.
TEST_P(AnswerReading, TakesWhatLiesWithinThePacket)
{
    const AnswerCase& c = GetParam();
    B b;
    c.build(b);
    // An exact-size copy: a read past the end is a fault the sanitizer sees.
    std::vector<uint8_t> packet(b.bytes);
    mdns::Answer answer;
    ASSERT_EQ(mdns::readAnswer(packet.data(), packet.size(), &answer), c.read) << c.what;
    // A rejected packet has no answer to compare, and readAnswers is expected to succeed below.
    if (!c.read) return;
    EXPECT_EQ(answer.ipv4, c.ipv4) << c.what;
    EXPECT_EQ(answer.ipv6, c.ipv6) << c.what;
    EXPECT_EQ(answer.port, c.port) << c.what;
    EXPECT_EQ(answer.txt, c.txt) << c.what;

    // None of these packets names more than one server: the per-server reading gives the same.
    std::vector<mdns::Answer> answers;
    ASSERT_TRUE(mdns::readAnswers(packet.data(), packet.size(), kType, &answers)) << c.what;
    // One answer is due even for a packet without an SRV record: the packet as a whole then stands
    // for one server.
    ASSERT_EQ(answers.size(), 1u) << c.what;
    EXPECT_EQ(answers[0].ipv4, c.ipv4) << c.what;
    EXPECT_EQ(answers[0].port, c.port) << c.what;
    EXPECT_EQ(answers[0].txt, c.txt) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Packets, AnswerReading, ::testing::ValuesIn(kAnswerCases));

struct Served {
    std::string ipv4;
    uint16_t port;
    std::string txt;
};

// The expected servers are compared by position, so they must be listed in the order of their SRV
// records.
struct SeveralCase {
    const char* what;
    std::function<void(B&)> build;
    std::vector<Served> expected;
};

// Each usable SRV record of the service makes one server. Its TXT is found by the instance name,
// its address by the SRV target, and both comparisons ignore case.
const SeveralCase kSeveralCases[] = {
    // As a host answering for each of its servers sends it: every server's PTR, TXT and SRV,
    // the host's address once.
    {"one host with three servers",
     [](B& b) {
         // Ten answers: a PTR, a TXT and an SRV for each of three servers, and one address.
         b.header(1, 10).question(kType);
         for (int i = 3; i >= 1; --i) {
             const std::string instance = "Hub " + std::to_string(i) + "." + kType;
             b.named(kType, B::kPTR, B::labels(instance)).txtNamed(instance, "SER-" + std::to_string(i));
             b.srvNamed(instance, static_cast<uint16_t>(22000 + i), "hubs.local");
             // The address follows the first server's SRV and precedes the other two, so it has to
             // be found whichever comes first.
             if (i == 3) b.aNamed("hubs.local", 127, 0, 0, 5);
         }
     },
     {{"127.0.0.5", 22003, "SER-3"}, {"127.0.0.5", 22002, "SER-2"}, {"127.0.0.5", 22001, "SER-1"}}},
    // A proxy answering for two hosts, its records in an order where the last of each kind
    // belongs to the other server.
    {"two hosts, records out of order",
     [](B& b) {
         b.header(0, 6);
         b.srvNamed("a._qousb._tcp.local", 7001, "ha.local").srvNamed("b._qousb._tcp.local", 7002, "hb.local");
         b.txtNamed("b._qousb._tcp.local", "B").txtNamed("a._qousb._tcp.local", "A");
         b.aNamed("hb.local", 10, 0, 0, 2).aNamed("ha.local", 10, 0, 0, 1);
     },
     {{"10.0.0.1", 7001, "A"}, {"10.0.0.2", 7002, "B"}}},
    {"names in another case, a target without an address, a server without TXT",
     [](B& b) {
         b.header(0, 5);
         // No A record names unknown.local, so that server falls back to the last address in the
         // packet, 10.0.0.9. A missing TXT has no such fallback: it stays empty rather than taking
         // the "A" of the other server.
         b.srvNamed("A._qousb._tcp.local", 7001, "HA.local").srvNamed("b._qousb._tcp.local", 7002, "unknown.local");
         b.txtNamed("a._QOUSB._tcp.local", "A").aNamed("ha.LOCAL", 10, 0, 0, 1).aNamed("other.local", 10, 0, 0, 9);
     },
     {{"10.0.0.1", 7001, "A"}, {"10.0.0.9", 7002, ""}}},
    {"an SRV record too short for a port is no server",
     [](B& b) {
         // The 3-byte SRV comes after the good one, so using it could disturb port 7001 or add a
         // second server.
         b.header(0, 3).srvNamed("a.local", 7001, "h.local").named("b.local", B::kSRV, {0, 0, 0}).aNamed("h.local", 1, 2, 3, 4);
     },
     {{"1.2.3.4", 7001, ""}}},
    {"an instance of another service is no server",
     [](B& b) {
         // The foreign service shares the host and sits between the two wanted servers; only its
         // name tells it apart.
         b.header(0, 4).srvNamed("a._qousb._tcp.local", 7001, "h.local").srvNamed("h._ssh._tcp.local", 22, "h.local");
         b.srvNamed("b._qousb._tcp.local", 7002, "h.local").aNamed("h.local", 1, 2, 3, 4);
     },
     {{"1.2.3.4", 7001, ""}, {"1.2.3.4", 7002, ""}}},
    {"no instance of the service: the packet's one answer",
     [](B& b) {
         // With no server of the service to list, the result is what readAnswer would give, where
         // the later SRV wins: port 115, not 22.
         b.header(0, 3).srvNamed("h._ssh._tcp.local", 22, "h.local").srvNamed("h._sftp._tcp.local", 115, "h.local");
         b.aNamed("h.local", 1, 2, 3, 4);
     },
     {{"1.2.3.4", 115, ""}}},
    {"a packet full of servers gives the first 64",
     [](B& b) {
         b.header(0, 201);
         // All 200 records carry the same instance name, so servers are not merged by name. The
         // address comes after them all: reading must go on past the 64th server to find it.
         for (uint16_t port = 1; port <= 200; ++port) b.srvNamed("s._qousb._tcp.local", port, "h.local");
         b.aNamed("h.local", 1, 1, 1, 1);
     },
     [] {
         std::vector<Served> first;
         for (uint16_t port = 1; port <= 64; ++port) first.push_back({"1.1.1.1", port, ""});
         return first;
     }()},
};

// GoogleTest finds this by the argument's namespace and prints the case's description; without it
// a failure would show the raw bytes of the struct.
void PrintTo(const SeveralCase& c, std::ostream* os) { *os << c.what; }

class SeveralServers : public ::testing::TestWithParam<SeveralCase> {};

TEST_P(SeveralServers, APacketNamingSeveralGivesOneAnswerEach)
{
    const SeveralCase& c = GetParam();
    B b;
    c.build(b);
    std::vector<uint8_t> packet(b.bytes);
    std::vector<mdns::Answer> answers;
    ASSERT_TRUE(mdns::readAnswers(packet.data(), packet.size(), kType, &answers)) << c.what;
    // Must stop the test on a mismatch, because the loop indexes expected by the positions of
    // answers.
    ASSERT_EQ(answers.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].ipv4, c.expected[i].ipv4) << c.what << " #" << i;
        EXPECT_EQ(answers[i].port, c.expected[i].port) << c.what << " #" << i;
        EXPECT_EQ(answers[i].txt, c.expected[i].txt) << c.what << " #" << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, SeveralServers, ::testing::ValuesIn(kSeveralCases));

TEST(NameSkipping, EndsAfterTheFirstPointerAndCountsEveryPointer)
{
    // offset 0: "a" then a pointer to 5; offset 5: "bb" and the end.
    const std::vector<uint8_t> name{1, 'a', 0xC0, 5, 0xFF, 2, 'b', 'b', 0};
    // The result is the offset just behind the name where it stands, not where the pointer leads:
    // two bytes of label and two of pointer give 4.
    EXPECT_EQ(mdns::skipName(name.data(), name.size(), 0), 4u);
    // A name may end exactly at the end of the data: 5 + 4 = 9. Failure is 0, which no name can
    // yield because even an empty one takes a byte.
    EXPECT_EQ(mdns::skipName(name.data(), name.size(), 5), 9u);
    EXPECT_EQ(mdns::skipName(name.data(), name.size(), 9), 0u) << "starting at the end";

    // A chain of pointers, each to the next, ending at a zero byte: 16 are read, 17 are not.
    auto chain = [](int pointers) {
        std::vector<uint8_t> p;
        for (int i = 0; i < pointers; ++i) {
            // Pointer i lies at 2 * i and leads to the one behind it; the last leads to the zero
            // byte. For 16 pointers that byte is at offset 32.
            const uint16_t next = static_cast<uint16_t>(2 * (i + 1));
            // The two top bits mark a pointer and the other 14 hold the offset. The shift binds
            // tighter than the or.
            p.push_back(static_cast<uint8_t>(0xC0 | next >> 8));
            p.push_back(static_cast<uint8_t>(next));
        }
        p.push_back(0);
        return p;
    };
    const auto sixteen = chain(16), seventeen = chain(17);
    // However long the chain, the name ends after its first pointer, at 2.
    EXPECT_EQ(mdns::skipName(sixteen.data(), sixteen.size(), 0), 2u);
    EXPECT_EQ(mdns::skipName(seventeen.data(), seventeen.size(), 0), 0u);
}

TEST(QueryBuilding, WritesOnePTRQuestionWithTheUnicastBitAsAsked)
{
    uint8_t buffer[mdns::kPacketBufferSize];
    const size_t n = mdns::buildQuery("_qousb._tcp.local.", true, buffer, sizeof buffer);
    B expected;
    // Six 16-bit header fields with only the question count set, then the name, type 12 (PTR) and
    // class 1 (IN) with the top bit added for a unicast reply.
    expected.u16(0).u16(0).u16(1).u16(0).u16(0).u16(0).name(kType).u16(12).u16(0x8001);
    ASSERT_EQ(std::vector<uint8_t>(buffer, buffer + n), expected.bytes);

    const size_t plain = mdns::buildQuery("_qousb._tcp.local", false, buffer, sizeof buffer);
    ASSERT_EQ(plain, n) << "the trailing dot is optional";
    // The class comes last, high byte first, so without the unicast bit the query ends in 0 and 1.
    EXPECT_EQ(buffer[plain - 2], 0);
    EXPECT_EQ(buffer[plain - 1], 1);

    // The query needs exactly n bytes; one less gives 0 instead of a shortened packet.
    EXPECT_EQ(mdns::buildQuery("_qousb._tcp.local.", true, buffer, n - 1), 0u) << "too small a buffer";
    // An empty part would be written as a zero length byte, which ends a DNS name early.
    EXPECT_EQ(mdns::buildQuery("a..local.", true, buffer, sizeof buffer), 0u) << "an empty part";
    // A label holds at most 63 bytes, since the two top bits of its length byte are taken by the
    // pointer mark.
    EXPECT_EQ(mdns::buildQuery(std::string(64, 'x') + ".local.", true, buffer, sizeof buffer), 0u) << "a part too long for a label";
}

}  // namespace
