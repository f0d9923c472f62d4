/*
 * Drives a manual lookup service through bus events and checks two results: the hub list it leaves
 * in the configuration and the found-server events it posts. The fixture binds the recorder before
 * a test can make a service, and makes the service at the first call of service(). The helpers
 * hub() and control() post a request and drain the event loop, so its effects can be checked as
 * soon as they return. take() empties the recorder, which lets one test check several requests in
 * turn.
 */
#include <wx/event.h>

#include "connection/ManualLookupService.h"
#include "connection/Transport.h"
#include "core/HostPortPayload.h"
#include "core/LocalApplication.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"
#include "support/EventLoopRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What a found-server event carried; the recorder takes the transport over and frees it.
struct Found {
    std::string host;
    int port;
    bool tls;
    std::string name;
    // Compares all four members, which lets the tests compare whole vectors, order included.
    bool operator==(const Found&) const = default;
};

// Lets a failed comparison print readable values, such as "hub2:7573 tls as hub2:7573".
std::ostream& operator<<(std::ostream& out, const Found& f)
{
    return out << f.host << ":" << f.port << (f.tls ? " tls" : "") << " as " << f.name;
}

struct FoundRecorder {
    std::vector<Found> found;
    // The payload carries a raw pointer, so the values are copied out before the transport is
    // deleted. An event without a matching payload records nothing.
    void onServerFound(wxThreadEvent& e)
    {
        LookupStateChangePayload p;
        if (!ThreadEventBus::takePayload(e, p)) return;
        found.push_back({p.transport->host().utf8_string(), p.transport->port(), p.transport->useTLS(),
                         p.name.utf8_string()});
        delete p.transport;
    }
    std::vector<Found> take() { return std::exchange(found, {}); }
};

class ManualLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_.configPath = qotest::newScratchDir("manual") + "/qocl.ini";
        app_.openConfiguration();
        bindings_.bind(EVT_SERVER_FOUND, &FoundRecorder::onServerFound, &recorder_);
    }
    void TearDown() override
    {
        // The service is shut down before it is destroyed. The wait is a little longer than the
        // one-second delay and runs while the recorder is still bound, so a leftover start is used
        // up here and not in the next test.
        if (service_) service_->shutdown();
        service_.reset();
        runEventLoopFor(1100ms);  // the delayed start of the last service
        bindings_.unbindAll();
    }
    // Made on demand, so a test can write the list first or take the time just before the start.
    // After a reset the next call makes a new service.
    ManualLookupService& service()
    {
        if (!service_) service_ = std::make_unique<ManualLookupService>(&app_);
        return *service_;
    }
    void setList(const char* hubs, const char* sslPorts = "17601")
    {
        app_.configWriteString("/Settings/ManualHubs", hubs);
        app_.configWriteString("/General/SSLPort", sslPorts);
    }
    // Actions as the tests use them: 0 starts, 1 stops, 2 refreshes. An empty name addresses all
    // services.
    void control(const char* name, int action)
    {
        LookupStateControlEvent c;
        c.serviceName = name;
        c.action = action;
        ThreadEventBus::postPayload(EVT_LOOKUP_CONTROL, c);
        drainEventLoop();
    }
    void hub(int id, const char* host, int port)
    {
        HostPortPayload p;
        p.host = host;
        p.port = port;
        ThreadEventBus::postPayload(id, p);
        drainEventLoop();
    }
    std::string list() { return app_.configReadString("/Settings/ManualHubs", "").utf8_string(); }

    LocalApplication app_{nullptr};
    std::unique_ptr<ManualLookupService> service_;
    FoundRecorder recorder_;
    ThreadEventBindings bindings_;
};

TEST_F(ManualLookup, ReportsTheListAboutOneSecondAfterItsStart)
{
    // Port 7573 is in the TLS list and 7575 is not, so only hub2 is expected with TLS.
    setList("hub1:7575,hub2:7573", "17601,7573");
    auto created = std::chrono::steady_clock::now();
    service();
    ASSERT_TRUE(runEventLoopUntil([&] { return !recorder_.found.empty(); }, 10s));
    // The clock is read before the service is made, so the measured time includes the whole delay;
    // 900 ms leaves some tolerance below the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - created, 900ms) << "not before its second";
    EXPECT_EQ(recorder_.take(), (std::vector<Found>{{"hub1", 7575, false, "hub1:7575"}, {"hub2", 7573, true, "hub2:7573"}}));
}

// A service ended before its delayed start (an earlier core in the same process) leaves that
// start behind: the next service reports once, on its own.
TEST_F(ManualLookup, AnEndedServicesDelayedStartIsNotTheNextOnes)
{
    setList("hub1:7575");
    service();
    service_->shutdown();
    service_.reset();
    service();
    ASSERT_TRUE(runEventLoopUntil([&] { return !recorder_.found.empty(); }, 10s));
    // Both services were made within moments of each other, so this wait covers the first one's
    // leftover start too. If the second service took that start for its own, hub1 would be
    // recorded twice.
    runEventLoopFor(1500ms);
    EXPECT_EQ(recorder_.take(), (std::vector<Found>{{"hub1", 7575, false, "hub1:7575"}}));
}

TEST_F(ManualLookup, ReadsEachEntryOrSkipsIt)
{
    service();
    struct Case {
        const char* list;
        std::vector<Found> found;
    };
    // An unreadable entry is skipped without ending the list: in the second case "nocolon",
    // "hub:abc", "hub:7 " and the empty parts drop out and "hub: 7" remains. The port becomes 7,
    // while the name keeps the entry as written, blank included.
    const Case cases[] = {
        {"fe80::1:7575", {{"fe80::1", 7575, false, "fe80::1:7575"}}},  // the host keeps all but the last part
        {"nocolon,hub:abc,hub: 7,hub:7 ,,", {{"hub", 7, false, "hub: 7"}}},  // leading blank allowed, trailing not
        {"abcdefghij-klmnopqrstu", {}},                                    // a relay address (22 chars)
        {"abcdefghij-klmnopqrst:9", {{"abcdefghij-klmnopqrst", 9, false, "abcdefghij-klmnopqrst:9"}}},
        {"[::1]:17601", {{"[::1]", 17601, true, "[::1]:17601"}}},           // brackets are kept, the port decides TLS
        {"hub:4294984897,hub:-4294949695", {}},  // past 32 bits (17601 modulo 2^32): no port at all
        {"", {}},
    };
    for (const Case& c : cases) {
        setList(c.list);
        control("", 2);
        EXPECT_EQ(recorder_.take(), c.found) << c.list;
    }
}

TEST_F(ManualLookup, TheTlsPortListIsReadNumberByNumber)
{
    service();
    // A bad number is passed over and the rest still counts, as "x,7573" shows. Numbers are
    // compared whole: 75730 does not match 7573 although it begins with it.
    const std::pair<const char*, bool> cases[] = {
        {"17601, 7573", true}, {"17601,7573 ", false}, {"x,7573", true}, {"", false}, {"+7573", true}, {"75730", false},
    };
    for (const auto& [ports, tls] : cases) {
        setList("hub:7573", ports);
        // A start reports the list at once, even when the service is already running, so it serves
        // here as a refresh addressed by name.
        control("Manual", 0);
        auto found = recorder_.take();
        ASSERT_EQ(found.size(), 1u) << ports;
        EXPECT_EQ(found[0].tls, tls) << ports;
    }
}

TEST_F(ManualLookup, AddingStoresTheEntryOnceAndReportsItAtOnce)
{
    service();
    hub(EVT_MANUAL_HUB_ADD, "Hub1", 7575);
    EXPECT_EQ(list(), "hub1:7575");
    // The stored entry and the reported name are in lower case, but the transport keeps the host
    // as typed.
    EXPECT_EQ(recorder_.take(), (std::vector<Found>{{"Hub1", 7575, false, "hub1:7575"}})) << "the host as given";

    hub(EVT_MANUAL_HUB_ADD, "hub1", 7575);
    EXPECT_EQ(list(), "hub1:7575");
    EXPECT_TRUE(recorder_.take().empty()) << "a listed hub is not added or reported again";

    // A hub whose entry stands inside another's is a hub of its own.
    hub(EVT_MANUAL_HUB_ADD, "ub1", 7575);
    EXPECT_EQ(list(), "hub1:7575,ub1:7575");
    EXPECT_EQ(recorder_.take(), (std::vector<Found>{{"ub1", 7575, false, "ub1:7575"}}));
}

// A request forwarded over the pipe is not checked by a dialog: a hub that the list would
// split into other entries, or that no connection could use, is neither stored nor reported.
TEST_F(ManualLookup, AnUnusableHubIsNotAdded)
{
    service();
    setList("hub1:7575");
    // Hosts with a comma would break the list: "evil:1,other" with port 7575 would read back as
    // the two entries "evil:1" and "other:7575". The ports lie just outside 1 to 65535 or further
    // off.
    const struct {
        const char* host;
        int port;
    } refused[] = {{"a,b", 5}, {"evil:1,other", 7575}, {"", 7575}, {"x", 0}, {"x", -1}, {"x", 65536}, {"x", 99999}};
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.host) + ":" + std::to_string(r.port));
        hub(EVT_MANUAL_HUB_ADD, r.host, r.port);
        EXPECT_EQ(list(), "hub1:7575");
        EXPECT_TRUE(recorder_.take().empty());
    }
    // The highest valid port is accepted, which shows that the refusals above come from the values
    // and not from a service that adds nothing.
    hub(EVT_MANUAL_HUB_ADD, "x", 65535);
    EXPECT_EQ(list(), "hub1:7575,x:65535");
}

TEST_F(ManualLookup, RemovingTakesOutExactlyTheEntry)
{
    service();
    // "myhub1:7575" comes first and contains "hub1:7575", so a removal by plain text search would
    // damage the wrong entry. The request in capitals must still match the lower-case entry.
    setList("myhub1:7575,hub1:7575,hub2:7573");
    hub(EVT_MANUAL_HUB_REMOVE, "HUB1", 7575);
    EXPECT_EQ(list(), "myhub1:7575,hub2:7573");
    hub(EVT_MANUAL_HUB_REMOVE, "nothere", 1);
    EXPECT_EQ(list(), "myhub1:7575,hub2:7573");
    // Removing the sole entry must leave an empty string, with no comma behind.
    setList("only:1");
    hub(EVT_MANUAL_HUB_REMOVE, "only", 1);
    EXPECT_EQ(list(), "");
}

TEST_F(ManualLookup, LookupControlReachesItByNameOrForAll)
{
    service();
    setList("hub:1");
    const std::pair<const char*, int> reporting[] = {{"", 2}, {"Manual", 0}, {"Manual", 2}};
    for (const auto& [name, action] : reporting) {
        control(name, action);
        EXPECT_EQ(recorder_.take().size(), 1u) << name << " " << action;
    }
    // The name is matched with its case, so "manual" is not "Manual". Actions 3 and -1 are
    // ignored, and a stop reports nothing.
    const std::pair<const char*, int> silent[] = {{"manual", 0}, {"Bonjour", 2}, {"Manual", 3}, {"Manual", -1}, {"Manual", 1}};
    for (const auto& [name, action] : silent) {
        control(name, action);
        EXPECT_TRUE(recorder_.take().empty()) << name << " " << action;
    }
    control("Manual", 1);
    control("Manual", 2);
    EXPECT_EQ(recorder_.take().size(), 1u) << "a stopped manual service still answers a refresh";

    // The service object still exists here, so the silence comes from shutdown() and not from its
    // destruction. The unchanged list shows that the add request was not stored either.
    service().shutdown();
    control("", 2);
    hub(EVT_MANUAL_HUB_ADD, "late", 1);
    EXPECT_TRUE(recorder_.take().empty()) << "after shutdown nothing is handled";
    EXPECT_EQ(list(), "hub:1");
}

}  // namespace
