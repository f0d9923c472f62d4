// The application core with its connection manager: the exit request closes every
// connection and runs the chain to its last step in good time.

#include <gtest/gtest.h>

#include <chrono>

#include "connection/ConnectionManager.h"
#include "connection/TCPTransport.h"
#include "core/AppExitRequestPayload.h"
#include "core/CoreComponents.h"
#include "core/LocalApplication.h"
#include "core/ProcessEntry.h"
#include "ConnectionTestSupport.h"
#include "LoopbackListener.h"
#include "support/TestMachine.h"

namespace {

using namespace std::chrono_literals;
using qotest::pumpUntil;

// Watches for the last step of the shutdown chain; the test polls the flag while it runs the event
// loop.
struct FinishRecorder {
    bool finished = false;
    ThreadEventBindings bindings;
    void onFinish(wxThreadEvent& e)
    {
        // Skipping lets the event go on to the other handlers bound to it, so watching the last
        // step does not swallow it.
        e.Skip();
        finished = true;
    }
};

class CoreWithConnections : public ::testing::Test {
protected:
    void SetUp() override
    {
        core::resetProcessState(0, nullptr);
        // The factory table outlives a single test, so the old entry is kept here and put back in
        // TearDown. The replacement has to be in place before the application starts, or it would
        // start without a real ConnectionManager.
        saved_ = coreComponents().createConnectionManager;
        coreComponents().createConnectionManager = [](Application* app, ClientDriverSlot& slot) -> ServerConnections* {
            return new ConnectionManager(app, slot);
        };
        dir_ = qotest::newScratchDir("core");
        app_ = std::make_unique<LocalApplication>(wxApp::GetInstance());
        // Both paths are set before start(), which the test calls itself after it has written the
        // ini file.
        app_->logTarget = dir_ + "/q.log";
        app_->configPath = dir_ + "/qocl.ini";
    }
    void TearDown() override
    {
        coreComponents().createConnectionManager = saved_;
        // The application goes first and the event loop is drained after it, so events still
        // queued at its end do not run into the next test.
        app_.reset();
        drainEventLoop();
        // SetActiveTarget hands the previous log target back to the caller, who then owns it and
        // must delete it.
        delete wxLog::SetActiveTarget(nullptr);
    }

    std::function<ServerConnections*(Application*, ClientDriverSlot&)> saved_;
    std::string dir_;
    std::unique_ptr<LocalApplication> app_;
};

TEST_F(CoreWithConnections, TheExitRequestClosesFiftyConnectionsAndFinishesInGoodTime)
{
    constexpr int kServers = 50;
    qotest::writeFile(dir_ + "/qocl.ini", "[General]\nSSLCAFile=/nowhere/ca.pem\n");
    ASSERT_TRUE(app_->start());
    ASSERT_NE(app_->connectionManager(), nullptr);
    FinishRecorder finish;
    finish.bindings.bind(EVT_SHUTDOWN_FINISH, &FinishRecorder::onFinish, &finish);
    qotest::ConnectionRecorder recorder;

    auto hub = qotest::startHub();
    qotest::Listener listener(AF_INET, kServers);
    std::string error;
    // The roles are turned round: the hub dials out to the test's listener, and the accepted
    // socket becomes the client's transport, announced as a found server named "hub 0" to "hub
    // 49".
    for (int i = 0; i < kServers; ++i) {
        ASSERT_TRUE(hub->connectTo("127.0.0.1", static_cast<uint16_t>(listener.port()), error)) << error;
        const int fd = listener.accept();
        qotest::postServerFound(new TCPTransport(TransportSettings{}, fd, "127.0.0.1", qotest::peerPort(fd), false),
                                wxString::Format("hub %d", i));
    }
    // Exit is asked for only once all 50 have reported state 3, so that the shutdown really has 50
    // connections to close.
    ASSERT_TRUE(pumpUntil([&] { return recorder.countInState(3) == kServers; }, 30000));
    EXPECT_EQ(app_->getConnectionIPAsString(1), "127.0.0.1");

    AppExitRequestPayload exit;  // as the pipe command "EXIT" asks: no question
    ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
    ASSERT_TRUE(pumpUntil([&] { return finish.finished; }, 10000));
    // Counted on the client side first, then each session is checked for its end on the hub side.
    EXPECT_EQ(recorder.countInState(8), static_cast<size_t>(kServers));
    for (const auto& s : hub->sessions()) EXPECT_TRUE(s->waitEnded(2000)) << s->id();
    EXPECT_EQ(app_->connectionManager(), nullptr) << "deleted in the last step";
    EXPECT_EQ(app_->getConnectionIPAsString(1), "");
    wxLog::FlushActive();
    EXPECT_NE(qotest::readFile(dir_ + "/q.log").find("Using SSL CA File /nowhere/ca.pem"), std::string::npos);
}

}  // namespace
