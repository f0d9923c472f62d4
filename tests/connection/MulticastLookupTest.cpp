// The multicast DNS lookup against a responder on loopback, each test in a network namespace
// of its own: what the queries look like, which answers become found servers, broken answers
// ignored, passes, refresh and stop, and a found server connected by the manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "DNSPacketBuilder.h"
#include "LookupTestSupport.h"
#include "MDNSResponder.h"
#include "PrivateNetwork.h"
#include "connection/ConnectionManager.h"
#include "connection/LiteLookupService.h"
#include "core/LogCapture.h"
#include "ConnectionTestSupport.h"

namespace {

using qotest::DNSPacketBuilder;
using qotest::pumpFor;
using qotest::pumpUntil;
using Packets = std::vector<std::vector<uint8_t>>;

// Records the status texts the passes show.
struct StatusTexts {
    std::vector<wxString> texts;
    ThreadEventBindings bindings;
    StatusTexts() { bindings.bind(EVT_STATUS_TEXT, &StatusTexts::onText, this); }
    void onText(wxThreadEvent& e)
    {
        // Skipping lets other handlers of the same event run as well.
        e.Skip();
        texts.push_back(e.GetString());
    }
};

// Gives a test its own network, settings, recorder of found servers and log, and makes the
// responder and the service when the test asks for them. Start the responder first: a service with
// auto-find on sends its query at once, and one sent before the socket has joined the group is
// lost.
class MulticastLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // Comes before any socket is made, because a socket stays in the network namespace in
        // which it was created.
        ASSERT_TRUE(qotest::enterPrivateNetwork(&error)) << error;
        app_.set("/General/BonjourLookupTimeout", 2L);
    }
    void TearDown() override
    {
        // Shutting down and destroying the service first, then draining, delivers the events it
        // had already posted while the recorders still exist.
        if (service_) service_->shutdown();
        service_.reset();
        drainEventLoop();
    }
    void startResponder(qotest::MDNSResponder::Answerer answer)
    {
        responder_ = std::make_unique<qotest::MDNSResponder>(std::move(answer));
        // A failed assertion leaves only this helper, not the calling test; the failure is still
        // recorded.
        ASSERT_TRUE(responder_->ready());
    }
    void makeService(const wxString& name = "Bonjour", const wxString& type = "_qousb._tcp")
    {
        service_ = std::make_unique<LiteLookupService>(&app_, name, name, type);
    }

    qotest::NetworkNamespaceKeeper originalNetwork_;  // first made, last gone
    qotest::SettingsApplication app_;
    qotest::FoundServers servers_;  // outlives the service: takes what it reports to the end
    LogCapture log_;
    std::unique_ptr<qotest::MDNSResponder> responder_;
    std::unique_ptr<LiteLookupService> service_;
};

// One lookup with the packets it is answered with and the servers it must report, in order. The
// closing "END" server is not part of the expected list.
struct AnswerCase {
    const char* what;
    const char* service;  // the lookup's name
    const char* type;
    bool preferIPv6;
    Packets packets;  // sent in this order, then a last answer named "END" on port 1
    std::vector<qotest::FoundServers::Found> expected;
};

// Builds an answer with TXT, SRV and AAAA records for ::1 and, if asked, an A record, hence the
// count of 3 or 4. The IPv6 address stands first, so a lookup that simply took the first address
// would fail the case that expects IPv4.
std::vector<uint8_t> withAAAA(bool withA)
{
    std::vector<uint8_t> loop6(16, 0);
    loop6[15] = 1;
    DNSPacketBuilder b;
    b.header(1, withA ? 4 : 3).question("_qousb._tcp.local").txt("V6").srv(7000).record(DNSPacketBuilder::kAAAA, loop6);
    if (withA) b.a(127, 0, 0, 1);
    return b.bytes;
}

// Builds a packet from the given steps. It serves malformed packets and also valid ones that
// serverAnswer() does not cover.
std::vector<uint8_t> broken(std::function<void(DNSPacketBuilder&)> build)
{
    DNSPacketBuilder b;
    build(b);
    return b.bytes;
}

// The last case collects packets that must yield nothing: three bytes, less than a DNS header; a
// name at offset 12 that is a pointer to offset 12, so following it would never end; two questions
// instead of one; a packet with no answers that breaks off after its name; and 9000 bytes that all
// look like the start of a pointer.
const AnswerCase kCases[] = {
    {"a plain server", "Bonjour", "_qousb._tcp", false, {qotest::serverAnswer("_qousb._tcp", 7575, "SER-1")},
     {{"127.0.0.1", 7575, false, true, "SER-1"}}},
    {"a TLS server", "Bonjour SSL", "_ssl_qousb._tcp", false, {qotest::serverAnswer("_ssl_qousb._tcp", 7573, "SER-2")},
     {{"127.0.0.1", 7573, true, true, "SER-2"}}},
    {"IPv4 before IPv6", "Bonjour", "_qousb._tcp", false, {withAAAA(true)}, {{"127.0.0.1", 7000, false, true, "V6"}}},
    {"IPv6 when preferred", "Bonjour", "_qousb._tcp", true, {withAAAA(true)}, {{"::1", 7000, false, true, "V6"}}},
    {"IPv6 when it is the only address", "Bonjour", "_qousb._tcp", false, {withAAAA(false)},
     {{"::1", 7000, false, true, "V6"}}},
    // As hosts on a network without IPv6 routers publish themselves.
    {"a link-local IPv6 address with the interface it came on", "Bonjour", "_qousb._tcp", true,
     {broken([](auto& b) {
         // The address is fe80::1. A link-local address can be used only together with an
         // interface, so the expected host ends in "%1", the index of the interface the answer
         // came on.
         std::vector<uint8_t> linkLocal(16, 0);
         linkLocal[0] = 0xFE;
         linkLocal[1] = 0x80;
         linkLocal[15] = 1;
         b.header(1, 4).question("_qousb._tcp.local").txt("LL").srv(7050).record(DNSPacketBuilder::kAAAA, linkLocal);
         b.a(127, 0, 0, 1);
     })},
     {{"fe80::1%1", 7050, false, true, "LL"}}},
    {"no TXT record: no name", "Bonjour", "_qousb._tcp", false,
     {broken([](auto& b) { b.header(1, 2).question("_qousb._tcp.local").srv(7100).a(127, 0, 0, 1); })},
     {{"127.0.0.1", 7100, false, true, ""}}},
    {"port 0 or no address: nothing", "Bonjour", "_qousb._tcp", false,
     {qotest::serverAnswer("_qousb._tcp", 0, "P0"),
      broken([](auto& b) { b.header(1, 2).question("_qousb._tcp.local").txt("NOADDR").srv(7200); })},
     {}},
    // A host with several servers answers for all of them in one packet.
    {"one packet, three servers", "Bonjour", "_qousb._tcp", false,
     {broken([](auto& b) {
         // Ten records: PTR, TXT and SRV for each of three instances, and one A record that they
         // share. The address comes last and belongs to "hubs.local", so it has to be matched to
         // the three servers through their SRV targets.
         b.header(1, 10).question("_qousb._tcp.local");
         for (int i = 1; i <= 3; ++i) {
             const std::string instance = "Hub " + std::to_string(i) + "._qousb._tcp.local";
             b.named("_qousb._tcp.local", DNSPacketBuilder::kPTR, DNSPacketBuilder::labels(instance));
             b.txtNamed(instance, "SER-" + std::to_string(i)).srvNamed(instance, static_cast<uint16_t>(7400 + i), "hubs.local");
         }
         b.aNamed("hubs.local", 127, 0, 0, 1);
     })},
     {{"127.0.0.1", 7401, false, true, "SER-1"}, {"127.0.0.1", 7402, false, true, "SER-2"}, {"127.0.0.1", 7403, false, true, "SER-3"}}},
    {"broken packets are ignored", "Bonjour", "_qousb._tcp", false,
     {{1, 2, 3},
      broken([](auto& b) { b.header(1, 1).pointer(12).u16(12).u16(1).srv(1); }),
      broken([](auto& b) { b.header(2, 4).question("_qousb._tcp.local").question("x.local").txt("TWO").srv(7300).a(127, 0, 0, 1); }),
      broken([](auto& b) { b.header(1, 0).name("_qousb._tcp.local").u8(0); }),
      std::vector<uint8_t>(9000, 0xC0)},
     {}},
};

// Makes a failed case print its description instead of the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

class AnswerToQuery : public MulticastLookup, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerToQuery, ReportsTheServersThatTheAnswersName)
{
    const AnswerCase& c = GetParam();
    app_.preferIPv6 = c.preferIPv6;
    Packets packets = c.packets;
    // Sent after the case's own packets, "END" marks the point where those have been handled.
    // Cases that expect nothing thus need no fixed wait, and its arrival shows that the lookup
    // survived the broken packets.
    packets.push_back(qotest::serverAnswer(c.type, 1, "END"));
    // The packets are captured by value because the responder calls this function on its own
    // thread.
    startResponder([packets](const qotest::MDNSResponder::Query&) { return packets; });
    makeService(c.service, c.type);  // auto-find is on: the pass starts at once

    ASSERT_TRUE(pumpUntil([&] { return servers_.has("END"); }, 10000)) << c.what;
    // Takes "END" off again. It was sent last, so it must also be the last one reported.
    servers_.found.pop_back();
    ASSERT_EQ(servers_.found.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < c.expected.size(); ++i) {
        const auto& got = servers_.found[i];
        const auto& want = c.expected[i];
        EXPECT_EQ(got.host, want.host) << c.what;
        EXPECT_EQ(got.port, want.port) << c.what;
        EXPECT_EQ(got.useTLS, want.useTLS) << c.what;
        EXPECT_TRUE(got.needsConnect) << c.what;
        EXPECT_EQ(got.name, want.name) << c.what;
    }
}

// The cases are named by index, as their descriptions contain blanks and punctuation that test
// names may not have.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerToQuery, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(MulticastLookup, EachPassAsksOnceOnEveryAddressButTheLoopbackOne)
{
    // With auto-find off the constructor starts no pass, so the first query seen below comes from
    // the explicit start.
    app_.set("/General/AutoFind", 0L);
    // A time-out of 0 ends a pass after its first quiet second (it must not wait forever).
    app_.set("/General/BonjourLookupTimeout", 0L);
    startResponder([](const auto&) { return Packets{}; });
    StatusTexts status;
    makeService();
    EXPECT_FALSE(log_.contains("Auto-find (Bonjour) on")) << "auto-find off: constructed stopped";

    qotest::controlLookup("Bonjour", 0);
    // The second start is posted before the first has been handled. The single log line and the
    // single query checked below show that it added nothing.
    qotest::controlLookup("Bonjour", 0);  // already running: nothing more
    ASSERT_TRUE(pumpUntil([&] { return responder_->queries().size() == 1; }, 10000));
    const auto messages = log_.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Auto-find (Bonjour) on"), 1);
    const auto q = responder_->queries()[0];
    EXPECT_EQ(q.from, "127.0.0.2") << "127.0.0.1 is never queried on";
    EXPECT_EQ(q.name, "_qousb._tcp.local");
    // 12 is the PTR type. The class 0x8001 is 1, the Internet class, with the top bit 0x8000 set,
    // which in multicast DNS asks for a unicast reply.
    EXPECT_EQ(q.type, 12);
    EXPECT_EQ(q.questionClass, 0x8001) << "the answer is asked for by unicast";
    EXPECT_EQ(q.questions, 1u);

    // The first pass shows the searching text and clears it at its end.
    ASSERT_TRUE(pumpUntil([&] { return status.texts.size() == 2; }, 10000));
    EXPECT_EQ(status.texts[0], "(Please wait, searching for hubs...)");
    EXPECT_EQ(status.texts[1], "");

    // A refresh with auto-find off does nothing; with it on it runs a new pass, which no
    // longer touches the status text.
    qotest::controlLookup("", 2);
    // Delivers the refresh while auto-find is still off. Without this the event would be handled
    // after the setting has changed and would start a pass.
    drainEventLoop();
    app_.set("/General/AutoFind", 1L);
    qotest::controlLookup("", 2);
    ASSERT_TRUE(pumpUntil([&] { return responder_->queries().size() >= 2; }, 10000));
    EXPECT_EQ(responder_->queries()[1].from, "127.0.0.2");

    qotest::controlLookup("Bonjour", 1);
    ASSERT_TRUE(pumpUntil([&] { return log_.contains("Auto-find (Bonjour) stopped"); }, 10000));
    drainEventLoop();
    EXPECT_EQ(status.texts.size(), 2u);
    // Exactly two queries: one from the start and one from the second refresh. A query caused by
    // the refresh with auto-find off would make it three.
    EXPECT_EQ(responder_->queries().size(), 2u);
}

TEST(LiteLookup, TheLookupTimeoutKeepsItsLowEightBits)
{
    // Uses no private network: with auto-find off, neither service starts a pass.
    qotest::SettingsApplication app;
    app.set("/General/AutoFind", 0L);
    LiteLookupService defaults(&app, "Bonjour", "Bonjour", "_qousb._tcp");
    EXPECT_EQ(defaults.lookupTimeout(), 4);
    // 260 is 256 + 4, so its low eight bits are 4. The first service gets the same 4 without any
    // setting, as the default.
    app.set("/General/BonjourLookupTimeout", 260L);
    LiteLookupService wrapped(&app, "Bonjour", "Bonjour", "_qousb._tcp");
    EXPECT_EQ(wrapped.lookupTimeout(), 4);
    defaults.shutdown();
    wrapped.shutdown();
}

TEST_F(MulticastLookup, AFoundServerIsConnectedAndLogsIn)
{
    ClientDriverSlot slot{nullptr};
    qotest::ConnectionRecorder recorder;
    // Made before the service, so that it is there to receive the first found server.
    ConnectionManager manager(&app_, slot);
    auto hub = qotest::startHub();
    ASSERT_TRUE(hub);
    const uint16_t port = hub->port();
    // The responder announces the port on which the hub really listens, so the reported server can
    // be connected.
    startResponder([port](const auto&) { return Packets{qotest::serverAnswer("_qousb._tcp", port, "SERIAL-1")}; });
    makeService();
    EXPECT_TRUE(pumpUntil([&] { return recorder.countInState(3) == 1; }, 15000));
    // Every later answer names the same server: still one connection.
    qotest::controlLookup("Bonjour", 2);
    // The second query brings the same answer again. The wait after it gives a wrong second
    // connection time to log in.
    ASSERT_TRUE(pumpUntil([&] { return responder_->queries().size() >= 2; }, 10000));
    EXPECT_FALSE(pumpFor(1500, [&] { return recorder.countInState(3) == 2; }));
    // The lookup ends before the connection is closed; a later answer would otherwise report the
    // server again during the close. The last wait lets connection 1 reach state 8 while manager
    // and hub still exist.
    service_->shutdown();
    service_.reset();
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 1);
    EXPECT_TRUE(pumpUntil([&] { return recorder.reached(1, 8); }, 10000));
}

}  // namespace
