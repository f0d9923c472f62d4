// The manual hub list with the connection manager in a running core: adding, removing,
// lookup control by name, and reconnecting at a refresh.

#include <gtest/gtest.h>

#include <chrono>

#include "connection/ConnectionManager.h"
#include "connection/ManualLookupService.h"
#include "core/AppExitRequestPayload.h"
#include "core/CoreComponents.h"
#include "core/HostPortPayload.h"
#include "core/LocalApplication.h"
#include "core/LookupStateControlEvent.h"
#include "core/ProcessEntry.h"
#include "ConnectionTestSupport.h"
#include "TlsTestSupport.h"
#include "support/EventLoopRunner.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

namespace {

using qotest::pumpFor;
using qotest::pumpUntil;

class ManualHubs : public ::testing::Test {
protected:
    void SetUp() override
    {
        core::resetProcessState(0, nullptr);
        savedManager_ = coreComponents().createConnectionManager;
        savedLookups_ = coreComponents().addLookupServices;
        coreComponents().createConnectionManager = [](Application* app, ClientDriverSlot& slot) -> ServerConnections* {
            return new ConnectionManager(app, slot);
        };
        coreComponents().addLookupServices = [](Application* app, ServerConnections& manager) {
            manager.addLookupService(new ManualLookupService(app));
        };
        dir_ = qotest::newScratchDir("manual");
        startedAt_ = std::chrono::steady_clock::now();
        app_ = std::make_unique<LocalApplication>(wxApp::GetInstance());
        app_->logTarget = dir_ + "/q.log";
        app_->configPath = dir_ + "/qocl.ini";
        hub_ = startServer();
        ASSERT_TRUE(hub_);
        // A lost server is noticed by the ping time-out: keep it short.
        qotest::writeFile(dir_ + "/qocl.ini", "[Transport]\nPingInterval=1\nPingTimeout=2\n" + moreSettings());
        ASSERT_TRUE(app_->start());
    }
    void TearDown() override
    {
        AppExitRequestPayload quit;
        ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, quit);
        // The exit chain ends by deleting the connection manager; from then on the closing
        // connections post nothing, so their states are not the thing to wait for.
        EXPECT_TRUE(pumpUntil([&] { return app_->connectionManager() == nullptr; }, 10000));
        coreComponents().createConnectionManager = savedManager_;
        coreComponents().addLookupServices = savedLookups_;
        app_.reset();
        // The manual service's delayed start comes a second after it was made; it is let
        // pass here, or the next test's service would take it for its own.
        const auto started = std::chrono::steady_clock::now() - startedAt_;
        if (started < kDelayedStartPassed)
            runEventLoopFor(std::chrono::duration_cast<std::chrono::milliseconds>(kDelayedStartPassed - started));
        drainEventLoop();
        delete wxLog::SetActiveTarget(nullptr);
    }
    virtual std::unique_ptr<testhub::HubServer> startServer() { return qotest::startHub(); }
    // Further lines of the configuration file; the server is running by then.
    virtual std::string moreSettings() { return ""; }
    void post(int id, const wxString& host = "127.0.0.1")
    {
        HostPortPayload hub;
        hub.host = host;
        hub.port = hub_->port();
        ThreadEventBus::postPayload(id, hub);
    }
    void control(int action)
    {
        LookupStateControlEvent c;
        c.serviceName = "Manual";
        c.action = action;
        ThreadEventBus::postPayload(EVT_LOOKUP_CONTROL, c);
    }
    bool loggedIn(size_t n) { return pumpUntil([&] { return recorder_.countInState(3) == n; }, 10000); }

    std::function<ServerConnections*(Application*, ClientDriverSlot&)> savedManager_;
    std::function<void(Application*, ServerConnections&)> savedLookups_;
    static constexpr std::chrono::milliseconds kDelayedStartPassed{2000};
    std::chrono::steady_clock::time_point startedAt_;
    std::string dir_;
    std::unique_ptr<LocalApplication> app_;
    std::unique_ptr<testhub::HubServer> hub_;
    qotest::ConnectionRecorder recorder_;
};

TEST_F(ManualHubs, AnAddedHubIsConnectedAndARemovedOneDropped)
{
    post(EVT_MANUAL_HUB_ADD);
    ASSERT_TRUE(loggedIn(1));
    EXPECT_EQ(app_->configReadString("/Settings/ManualHubs", ""),
              wxString::Format("127.0.0.1:%d", static_cast<int>(hub_->port())));

    post(EVT_MANUAL_HUB_REMOVE);
    ASSERT_TRUE(loggedIn(0)) << "the hub's connection is closed";
    EXPECT_EQ(app_->configReadString("/Settings/ManualHubs", "x"), "");

    // A refresh finds nothing to connect now.
    control(2);
    EXPECT_FALSE(pumpFor(1500, [&] { return recorder_.countInState(3) > 0; }));
}

TEST_F(ManualHubs, ARefreshByNameConnectsALostHubAgain)
{
    post(EVT_MANUAL_HUB_ADD);
    ASSERT_TRUE(loggedIn(1));
    auto session = hub_->waitForSession(0, 5000);
    ASSERT_TRUE(session);
    session->close();  // the server goes away
    ASSERT_TRUE(loggedIn(0));

    control(1);  // a stopped manual service still answers refreshes
    control(2);
    EXPECT_TRUE(loggedIn(1));
    EXPECT_TRUE(hub_->waitForSession(1, 5000)) << "a second session, a second login";

    // A start while connected reports the hub again; the manager keeps one connection.
    control(0);
    EXPECT_FALSE(pumpFor(1500, [&] { return recorder_.countInState(3) == 2; }));
}

TEST_F(ManualHubs, AHubTypedWithCapitalsIsConnectedOnceAndGoesWithItsEntry)
{
    // The list keeps the entry in lower case, and its refreshes report that form; the first
    // report keeps the user's spelling. Host names are the same in any case.
    post(EVT_MANUAL_HUB_ADD, "LocalHost");
    ASSERT_TRUE(loggedIn(1));
    EXPECT_EQ(app_->configReadString("/Settings/ManualHubs", ""),
              wxString::Format("localhost:%d", static_cast<int>(hub_->port())));
    control(2);
    EXPECT_FALSE(pumpFor(1500, [&] { return hub_->sessions().size() > 1; })) << "connected a second time";
    EXPECT_EQ(recorder_.countInState(3), 1u);

    // Removing every listed hub removes each under the list's spelling.
    post(EVT_MANUAL_HUB_REMOVE, "localhost");
    EXPECT_TRUE(loggedIn(0)) << "the hub stays connected after its entry went";
}

// A listed hub on a port of "/General/SSLPort" is reached over TLS, checked against the
// configured CA file.
class ManualTlsHubs : public ManualHubs {
protected:
    std::unique_ptr<testhub::HubServer> startServer() override { return qotest::startTlsHub("server.pem"); }
    std::string moreSettings() override
    {
        return "[General]\nSSLPort=" + std::to_string(hub_->port()) + "\nSSLCAFile=" + qotest::pki("ca.crt") + "\n";
    }
};

TEST_F(ManualTlsHubs, AHubOnATlsPortLogsInOverTls)
{
    post(EVT_MANUAL_HUB_ADD);
    ASSERT_TRUE(loggedIn(1));
    auto session = hub_->waitForSession(0, 5000);
    ASSERT_TRUE(session);
    // The client's ready message follows its login; the hub may read it a little later.
    EXPECT_TRUE(qotest::waitUntil([&] { return session->ready(); }, std::chrono::seconds(5)));
}

}  // namespace
