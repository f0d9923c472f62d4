// The connection manager: found servers, ids, duplicates, pause, removal, refresh and the
// connections' part of the shutdown chain, against the test server.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "MessageType.h"
#include "connection/ConnectionManager.h"
#include "connection/ConnectionMessages.h"
#include "connection/MessageType.h"
#include "core/HostPortPayload.h"
#include "core/LogCapture.h"
#include "core/LookupStateControlEvent.h"
#include "ConnectionTestSupport.h"
#include "LoopbackListener.h"
#include "TlsTestSupport.h"

namespace {

using namespace std::chrono_literals;
using qotest::pumpFor;
using qotest::pumpUntil;

// Records the ids of the chain and the lookup controls, passing each on.
struct ChainRecorder {
    std::vector<int> ids;
    std::vector<std::pair<wxString, int>> lookupControls;
    ThreadEventBindings bindings;
    ChainRecorder()
    {
        for (int id : {EVT_CONNECTIONS_CLOSED, EVT_SHUTDOWN_FINISH, EVT_REFRESH_LOOKUPS, EVT_CLOSE_CONNECTION})
            bindings.bind(id, &ChainRecorder::onEvent, this);
        bindings.bind(EVT_LOOKUP_CONTROL, &ChainRecorder::onLookupControl, this);
    }
    void onEvent(wxThreadEvent& e)
    {
        e.Skip();
        ids.push_back(e.GetId());
    }
    void onLookupControl(wxThreadEvent& e)
    {
        e.Skip();
        LookupStateControlEvent c;
        if (ThreadEventBus::takePayload(e, c)) lookupControls.emplace_back(c.serviceName, c.action);
    }
    bool saw(int id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
};

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager_ = std::make_unique<ConnectionManager>(&app_, slot_);
        chain_ = std::make_unique<ChainRecorder>();  // bound after the manager: sees events first
    }
    void TearDown() override
    {
        chain_.reset();
        manager_.reset();
        drainEventLoop();
    }
    void found(testhub::HubServer& hub, const wxString& name) { qotest::postServerFound(qotest::transportTo(hub.port(), app_), name); }
    size_t loggedIn() const { return recorder_.countInState(3); }
    // Starts count test servers with the serials SERIAL-0, SERIAL-1, ... and reports each
    // under the one name given, all before any has logged in.
    std::vector<std::unique_ptr<testhub::HubServer>> startFoundAs(const wxString& name, int count)
    {
        std::vector<std::unique_ptr<testhub::HubServer>> hubs;
        for (int i = 0; i < count; ++i) {
            testhub::HubOptions options;
            options.settings.serial = wxString::Format("SERIAL-%d", i).ToStdString();
            hubs.push_back(qotest::startHub(options));
            found(*hubs.back(), name);
        }
        return hubs;
    }
    // Runs the chain from EVT_SHUTDOWN_CONNECTIONS to EVT_SHUTDOWN_FINISH.
    bool shutDown(int ms = 10000)
    {
        ThreadEventBus::post(EVT_SHUTDOWN_CONNECTIONS);
        return pumpUntil([&] { return chain_->saw(EVT_SHUTDOWN_FINISH); }, ms);
    }

    qotest::SettingsApplication app_;
    ClientDriverSlot slot_{nullptr};
    qotest::ConnectionRecorder recorder_;
    std::unique_ptr<ConnectionManager> manager_;
    std::unique_ptr<ChainRecorder> chain_;
    LogCapture log_;
};

TEST(ConnectionIds, CountUpFromTheNextIdWrapAndSkipIdsInUse)
{
    struct Case {
        uint16_t start;
        std::set<uint16_t> used;
        std::optional<uint16_t> expected;
    };
    std::set<uint16_t> all;
    for (uint32_t id = 1; id <= 65535; ++id) all.insert(static_cast<uint16_t>(id));
    const Case cases[] = {
        {1, {}, 1},
        {2, {1}, 2},
        {5, {5, 6}, 7},
        {65535, {}, 65535},
        {65535, {65535}, 1},
        {65534, {65534, 65535, 1, 2}, 3},
        {0, {}, 1},
        {1, all, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConnectionManager::firstFreeId(c.start, [&](uint16_t id) { return c.used.count(id) != 0; }),
                  c.expected)
            << c.start;
}

TEST_F(ManagerTest, FoundServersBecomeConnectionsThatAnswerQueriesByTheirIds)
{
    auto a = qotest::startHub();
    testhub::HubOptions second;
    second.settings.serial = "SERIAL-2";
    auto b = qotest::startHub(second);
    found(*a, "a");
    found(*b, "b");
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 2; }));
    EXPECT_EQ(recorder_.states(1).back(), 3);
    EXPECT_EQ(recorder_.last(1)->port, a->port());
    EXPECT_EQ(recorder_.last(2)->port, b->port());
    EXPECT_EQ(manager_->connectionCount(), 2u);

    EXPECT_EQ(manager_->getConnectionPeerAddress(1), "127.0.0.1");
    EXPECT_EQ(manager_->getConnectionPeerAddress(3), "");
    EXPECT_EQ(manager_->getConnectionCertificateDetails(1), "");
    uint8_t major = 9, minor = 9, revision = 9;
    EXPECT_FALSE(manager_->getServerVersion(3, major, minor, revision));
    EXPECT_EQ(major, 9);
    EXPECT_TRUE(manager_->getServerVersion(2, major, minor, revision));
    EXPECT_EQ((std::tuple{major, minor, revision}), (std::tuple{5, 1, 0}));

    MessagePtr ready = buildEmpty(MSG_CLIENT_READY);
    EXPECT_FALSE(manager_->sendMsgToConnection(3, ready.get())) << "an unknown id leaves the message to the caller";
    EXPECT_TRUE(manager_->sendMsgToConnection(1, ready.release()));
    auto session = a->sessions().front();
    ASSERT_TRUE(session->waitFor(testhub::MSG_CLIENT_READY, 3000));
    EXPECT_TRUE(session->waitFor(testhub::MSG_CLIENT_READY, 3000)) << "the queued message arrives too";

    // A closed connection leaves the map; its id is not given again at once.
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(pumpUntil([&] { return manager_->connectionCount() == 1; }));
    found(*a, "a");
    ASSERT_TRUE(pumpUntil([&] { return recorder_.reached(3, 3); }));
}

TEST_F(ManagerTest, AServerConnectedAlreadyIsDroppedAndItsSocketClosed)
{
    auto hub = qotest::startHub();
    found(*hub, "hub");
    found(*hub, "other name, same host and port");  // while the first still connects
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 1; }));
    pumpFor(300);
    EXPECT_EQ(hub->sessions().size(), 1u);
    EXPECT_EQ(manager_->connectionCount(), 1u);

    // The login made the first connection's serial "SERIAL-1": a server reported under that
    // name elsewhere is the same server.
    auto elsewhere = qotest::startHub();
    found(*elsewhere, "SERIAL-1");
    pumpFor(500);
    EXPECT_TRUE(elsewhere->sessions().empty());

    // A dropped socket that a server opened to us is closed, so the server sees the end.
    qotest::Listener listener;
    std::string error;
    ASSERT_TRUE(elsewhere->connectTo("127.0.0.1", static_cast<uint16_t>(listener.port()), error));
    ASSERT_TRUE(elsewhere->connectTo("127.0.0.1", static_cast<uint16_t>(listener.port()), error));
    for (const char* name : {"reverse", "reverse again"}) {
        // Both under the same host and port: the second is a duplicate.
        const int fd = listener.accept();
        qotest::postServerFound(new TCPTransport(TransportSettings{}, fd, "127.0.0.1", 7, false), name);
    }
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 2; }));
    ASSERT_EQ(elsewhere->sessions().size(), 2u);
    const bool oneEnded = pumpUntil([&] {
        return elsewhere->sessions()[0]->ended() || elsewhere->sessions()[1]->ended();
    });
    EXPECT_TRUE(oneEnded) << "the duplicate's socket was left open";
    EXPECT_EQ(manager_->connectionCount(), 2u);
}

TEST_F(ManagerTest, ServersFoundWithoutANameAreEachConnected)
{
    // Multicast DNS names a server by its TXT text, and a server may publish none.
    const auto hubs = startFoundAs("", 3);
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == hubs.size(); })) << loggedIn();
    EXPECT_EQ(manager_->connectionCount(), hubs.size());
}

TEST_F(ManagerTest, ServersFoundTogetherUnderOneNameThatIsNoSerialAreEachConnected)
{
    // Multicast DNS names a server by its TXT text, which may be the same for every server (a
    // version or a model): until a login gives a serial, the name tells no server apart.
    const auto hubs = startFoundAs("txtvers=1", 3);
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == hubs.size(); })) << loggedIn();
    EXPECT_EQ(manager_->connectionCount(), hubs.size());

    // A logged-in server's serial still stands for that server under any address.
    auto elsewhere = qotest::startHub();
    found(*elsewhere, "SERIAL-1");
    pumpFor(500);
    EXPECT_TRUE(elsewhere->sessions().empty());
}

TEST_F(ManagerTest, ServersConnectingInFromOneAddressAtOnceAreEachKept)
{
    // A reverse lookup names each server that connects in by its peer's address, so servers on
    // one host, or behind one router, share the name until their logins give their serials.
    constexpr int kServers = 3;
    std::vector<std::unique_ptr<testhub::HubServer>> hubs;
    qotest::Listener listener(AF_INET, kServers);
    std::string error;
    for (int i = 0; i < kServers; ++i) {
        testhub::HubOptions options;
        options.settings.serial = wxString::Format("SERIAL-%d", i).ToStdString();
        hubs.push_back(qotest::startHub(options));
        ASSERT_TRUE(hubs.back()->connectTo("127.0.0.1", static_cast<uint16_t>(listener.port()), error)) << error;
        const int fd = listener.accept();
        ASSERT_GE(fd, 0);
        // All reported before any has logged in.
        qotest::postServerFound(new TCPTransport(TransportSettings{}, fd, "127.0.0.1", qotest::peerPort(fd), false),
                                "127.0.0.1");
    }
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == static_cast<size_t>(kServers); })) << loggedIn();
    EXPECT_EQ(manager_->connectionCount(), static_cast<size_t>(kServers));
    for (const auto& hub : hubs) EXPECT_FALSE(hub->sessions()[0]->ended());
}

TEST_F(ManagerTest, AServerReachedUnderASecondNameKeepsItsOneConnection)
{
    // As when multicast DNS reports a server by its address and the manual list by its name.
    auto hub = qotest::startHub();
    found(*hub, "by address");
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 1; }));
    qotest::postServerFound(qotest::transportTo(hub->port(), app_, "localhost"), "by name");
    ASSERT_TRUE(pumpUntil([&] { return hub->sessions().size() == 2 && hub->sessions()[1]->ended(); }))
        << "the second name's connection stays";
    ASSERT_TRUE(pumpUntil([&] { return manager_->connectionCount() == 1; }));
    EXPECT_FALSE(recorder_.reached(2, 3)) << "shown as a second server";
    EXPECT_TRUE(log_.contains("Connection 2 reaches the server of connection 1 again, closing it"));

    // The second name is now known as the first connection's: reported again, it connects nothing.
    qotest::postServerFound(qotest::transportTo(hub->port(), app_, "localhost"), "by name");
    pumpFor(500);
    EXPECT_EQ(hub->sessions().size(), 2u);
    EXPECT_FALSE(hub->sessions()[0]->ended());

    // Once the first connection has gone, that name connects again.
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(pumpUntil([&] { return manager_->connectionCount() == 0; }));
    qotest::postServerFound(qotest::transportTo(hub->port(), app_, "localhost"), "by name");
    EXPECT_TRUE(pumpUntil([&] { return loggedIn() == 1; }));
}

TEST_F(ManagerTest, AServerReachedAtASecondAddressIsKnownByItsSerial)
{
    // As when multicast DNS reports a server by its IPv4 address and the manual list names its
    // IPv6 address: listeners on one port of 127.0.0.1 and 127.0.0.2 with one serial stand for
    // the server's two addresses.
    struct Case {
        const char* what;
        bool firstTls;
        bool secondTls;
        const char* secondSerial;
        bool samePort;
        size_t connections;
    };
    const Case cases[] = {
        {"plain at both addresses", false, false, "SERIAL-SHARED", true, 1},
        {"over TLS at both addresses", true, true, "SERIAL-SHARED", true, 1},
        {"plain first, then over TLS", false, true, "SERIAL-SHARED", true, 2},
        {"over TLS first, then plain", true, false, "SERIAL-SHARED", true, 2},
        {"another server", false, false, "SERIAL-OTHER", true, 2},
        {"the serial at another port", false, false, "SERIAL-SHARED", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto listener = [](bool tls, const char* serial, const char* address, uint16_t port) {
            testhub::HubOptions options;
            options.settings.serial = serial;
            if (tls) {
                testhub::TlsSettings settings;
                settings.certFile = qotest::pki("server.pem");
                options.tls = settings;
            }
            auto hub = std::make_unique<testhub::HubServer>(std::move(options));
            std::string error;
            EXPECT_TRUE(hub->listen(address, port, error)) << error;
            return hub;
        };
        auto transport = [&](const char* address, const testhub::HubServer& hub, bool tls) -> Transport* {
            return new TCPTransport(qotest::tlsSettings(), platform::kInvalidSocket, address, hub.port(), tls);
        };
        auto first = listener(c.firstTls, "SERIAL-SHARED", "127.0.0.1", 0);
        auto second = listener(c.secondTls, c.secondSerial, "127.0.0.2", c.samePort ? first->port() : 0);
        qotest::postServerFound(transport("127.0.0.1", *first, c.firstTls), "first address");
        ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 1; }, 15000));
        qotest::postServerFound(transport("127.0.0.2", *second, c.secondTls), "second address");
        ASSERT_TRUE(pumpUntil([&] { return second->sessions().size() == 1; }, 15000));
        if (c.connections == 1) {
            ASSERT_TRUE(pumpUntil([&] { return second->sessions()[0]->ended(); }, 15000))
                << "the second address's connection stays";
            ASSERT_TRUE(pumpUntil([&] { return manager_->connectionCount() == 1; }));
            EXPECT_EQ(loggedIn(), 1u) << "shown as a second server";
            // Reported again, the second address connects nothing while the first connection lasts.
            qotest::postServerFound(transport("127.0.0.2", *second, c.secondTls), "second address");
            pumpFor(500);
            EXPECT_EQ(second->sessions().size(), 1u);
        } else {
            EXPECT_TRUE(pumpUntil([&] { return loggedIn() == 2; }, 15000)) << loggedIn();
            EXPECT_FALSE(second->sessions()[0]->ended());
        }
        EXPECT_FALSE(first->sessions()[0]->ended());
        ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, -1);
        ASSERT_TRUE(pumpUntil([&] { return manager_->connectionCount() == 0; }, 15000));
    }
}

TEST_F(ManagerTest, AServerFoundTwiceUnderItsSerialBeforeItsLoginKeepsOneConnection)
{
    // As when both multicast lookups answer for a server that offers a plain and a TLS port
    // and publishes its serial: both reports come before either connection has logged in.
    testhub::HubOptions plainOptions;
    plainOptions.settings.serial = "SERIAL-SHARED";
    auto plain = qotest::startHub(plainOptions);
    testhub::HubOptions tlsOptions = plainOptions;
    testhub::TlsSettings settings;
    settings.certFile = qotest::pki("server.pem");
    tlsOptions.tls = settings;
    auto tls = qotest::startHub(tlsOptions);
    qotest::postServerFound(qotest::transportTo(plain->port(), app_), "SERIAL-SHARED");
    qotest::postServerFound(
        new TCPTransport(qotest::tlsSettings(), platform::kInvalidSocket, "127.0.0.1", tls->port(), true),
        "SERIAL-SHARED");
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 1 && manager_->connectionCount() == 1; }, 15000))
        << loggedIn() << " logged in, " << manager_->connectionCount() << " connections";
    pumpFor(500);
    EXPECT_EQ(loggedIn(), 1u);
    EXPECT_EQ(manager_->connectionCount(), 1u);
}

TEST_F(ManagerTest, WhilePausedFoundServersAreDroppedAndAfterResumeConnected)
{
    auto hub = qotest::startHub();
    ThreadEventBus::post(EVT_PAUSE_CONNECTING);
    qotest::Listener listener;
    std::string error;
    ASSERT_TRUE(hub->connectTo("127.0.0.1", static_cast<uint16_t>(listener.port()), error));
    qotest::postServerFound(new TCPTransport(TransportSettings{}, listener.accept(), "127.0.0.1", 1, false), "r");
    found(*hub, "hub");
    ASSERT_TRUE(pumpUntil([&] { return hub->sessions().size() == 1 && hub->sessions()[0]->ended(); }));
    EXPECT_EQ(manager_->connectionCount(), 0u);

    ThreadEventBus::post(EVT_RESUME_CONNECTING);
    found(*hub, "hub");
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 1; }));
}

TEST_F(ManagerTest, RemovingAManualHubAndSuspendingCloseConnections)
{
    auto a = qotest::startHub();
    auto b = qotest::startHub();
    found(*a, "a");
    found(*b, "b");
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 2; }));

    HostPortPayload hub;
    hub.host = "127.0.0.1";
    hub.port = b->port();
    ThreadEventBus::postPayload(EVT_MANUAL_HUB_REMOVE, hub);
    ASSERT_TRUE(pumpUntil([&] { return manager_->connectionCount() == 1; }));
    EXPECT_TRUE(recorder_.reached(2, 8));
    EXPECT_TRUE(b->sessions()[0]->waitEnded(3000));

    ThreadEventBus::post(EVT_SYSTEM_SUSPEND);
    ASSERT_TRUE(pumpUntil([&] { return manager_->connectionCount() == 0; }));
    EXPECT_TRUE(a->sessions()[0]->waitEnded(3000));
}

TEST_F(ManagerTest, TheRefreshThreadAsksEveryLookupAtItsPeriod)
{
    TearDown();
    app_.set("/General/AutoRefreshLookupPeriod", 1);
    SetUp();
    const auto started = std::chrono::steady_clock::now();
    manager_->startAutoRefresh();
    auto refreshes = [&] {
        return std::count(chain_->lookupControls.begin(), chain_->lookupControls.end(), std::pair<wxString, int>{"", 2});
    };
    ASSERT_TRUE(pumpUntil([&] { return refreshes() >= 2; }, 10000));
    // However slow the machine, the period keeps refreshes apart: one a second at most.
    const auto passed = std::chrono::steady_clock::now() - started;
    EXPECT_LE(refreshes(), std::chrono::duration_cast<std::chrono::seconds>(passed).count() + 1);

    // A period of 0 or less is taken as 10 seconds.
    TearDown();
    app_.set("/General/AutoRefreshLookupPeriod", -5);
    SetUp();
    manager_->startAutoRefresh();
    pumpFor(1500);
    EXPECT_TRUE(chain_->lookupControls.empty());
}

TEST_F(ManagerTest, TheShutdownStopsLookupsClosesEveryConnectionAndFinishes)
{
    // Without connections the chain runs straight through.
    ASSERT_TRUE(shutDown());
    EXPECT_EQ(chain_->lookupControls, (std::vector<std::pair<wxString, int>>{{"", 1}}));
    TearDown();
    SetUp();

    testhub::HubOptions options;
    auto hub = qotest::startHub(options);
    for (int i = 0; i < 3; ++i) found(*hub, wxString::Format("hub %d", i));
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 1; }));  // one host and port: one connection
    auto other = qotest::startHub();
    found(*other, "other");
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == 2; }));

    ThreadEventBus::post(EVT_SHUTDOWN_CONNECTIONS);
    found(*other, "late");  // still in the queue behind the close request: dropped
    ASSERT_TRUE(pumpUntil([&] { return chain_->saw(EVT_SHUTDOWN_FINISH); }, 10000));
    EXPECT_EQ(manager_->connectionCount(), 0u);
    EXPECT_TRUE(hub->sessions()[0]->waitEnded(3000));
    EXPECT_TRUE(other->sessions()[0]->waitEnded(3000));
    EXPECT_EQ(other->sessions().size(), 1u);
    const auto closed = std::find(chain_->ids.begin(), chain_->ids.end(), EVT_CONNECTIONS_CLOSED);
    const auto finish = std::find(chain_->ids.begin(), chain_->ids.end(), EVT_SHUTDOWN_FINISH);
    EXPECT_LT(closed, finish);
}

TEST_F(ManagerTest, ManyServersAtOnceAllLogIn)
{
    constexpr int kServers = 250;
    testhub::HubOptions options;
    options.deadlineMs = 120000;
    auto hub = qotest::startHub(options);
    ASSERT_TRUE(hub);
    // One test server serves every session. Its sessions share one host and port, so each is
    // handed over as a socket that the server opened to us, under its peer's address and port,
    // as a reverse lookup reports it.
    qotest::Listener listener(AF_INET, kServers);
    std::string error;
    for (int i = 0; i < kServers; ++i) {
        ASSERT_TRUE(hub->connectTo("127.0.0.1", static_cast<uint16_t>(listener.port()), error)) << error;
        const int fd = listener.accept();
        ASSERT_GE(fd, 0);
        qotest::postServerFound(new TCPTransport(TransportSettings{}, fd, "127.0.0.1", qotest::peerPort(fd), false),
                                wxString::Format("hub %d", i));
    }
    ASSERT_TRUE(pumpUntil([&] { return loggedIn() == kServers; }, 60000)) << loggedIn();
    // Each client-ready reaches the server a moment after the client counts itself logged in.
    auto ready = [&] {
        size_t n = 0;
        for (const auto& s : hub->sessions()) n += s->ready();
        return n;
    };
    EXPECT_TRUE(pumpUntil([&] { return ready() == static_cast<size_t>(kServers); }, 10000)) << ready();
    EXPECT_EQ(manager_->connectionCount(), static_cast<size_t>(kServers));
    ASSERT_TRUE(shutDown(20000));
    EXPECT_EQ(manager_->connectionCount(), 0u);
}

}  // namespace
