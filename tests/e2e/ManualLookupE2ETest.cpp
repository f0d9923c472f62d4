// The manual hub list of a running service against the testhub program.

#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using qotest::BackgroundProcess;

using Hub = qotest::TestHubProcess;

class Client {
public:
    explicit Client(const std::string& config)
    {
        dir_ = qotest::newScratchDir("client");
        qotest::writeFile(dir_ + "/qocl.ini", config);
        process_ = std::make_unique<BackgroundProcess>(
            qotest::binPath("qocl32"),
            std::vector<std::string>{"-n", "-e", "-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"});
    }
    ~Client()
    {
        // EXIT is sent by a second, one-shot qocl32; the wait then gives the background process up
        // to 5 s to end.
        qotest::runProcess(qotest::binPath("qocl32"), {"-t", "EXIT"});
        process_->wait(5s);
    }
    std::string log() const { return qotest::readFile(dir_ + "/q.log"); }

private:
    std::string dir_;
    std::unique_ptr<BackgroundProcess> process_;
};

TEST(ManualLookupE2E, AListedHubIsConnectedAboutOneSecondAfterStart)
{
    Hub hub;
    ASSERT_GT(hub.port(), 0);
    auto started = std::chrono::steady_clock::now();
    Client client("[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub.port()) + "\n");
    ASSERT_TRUE(qotest::waitUntil([&] { return hub.received("MSG_LOGIN") == 1; }, 10s)) << client.log();
    // The clock was read before the launch, so process start-up can only lengthen the measured
    // time; 900ms leaves slack below the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "the list is read a second after start";
    EXPECT_TRUE(qotest::waitUntil([&] { return hub.received("MSG_CLIENT_READY") == 1; }, 5s)) << client.log();
}

TEST(ManualLookupE2E, AHubThatFellSilentIsConnectedAgainByARefresh)
{
    Hub hub({"--no-ping-answers"});
    ASSERT_GT(hub.port(), 0);
    // The short ping and refresh periods let the drop and the second login both fall within the 15
    // s wait below.
    Client client("[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub.port()) +
                  "\n[Transport]\nPingInterval=1\nPingTimeout=2\n[General]\nAutoRefreshLookupPeriod=1\n");
    ASSERT_TRUE(qotest::waitUntil([&] { return hub.received("MSG_LOGIN") >= 1; }, 10s)) << client.log();
    // The silent hub is dropped after the ping time-out, and the next refresh logs in again.
    EXPECT_TRUE(qotest::waitUntil([&] { return hub.received("MSG_LOGIN") >= 2; }, 15s)) << client.log();
    EXPECT_NE(client.log().find("Server ping timeout, shutting down connection"), std::string::npos) << client.log();
}

TEST(ManualLookupE2E, MalformedEntriesAreSkipped)
{
    Hub hub;
    ASSERT_GT(hub.port(), 0);
    const std::string port = std::to_string(hub.port());
    // The valid hub stands last, so a login shows that reading went on past the four entries
    // before it.
    Client client("[Settings]\nManualHubs=nocolon,127.0.0.1:abc,,::1," + std::string("127.0.0.1:") + port + "\n");
    ASSERT_TRUE(qotest::waitUntil([&] { return hub.received("MSG_LOGIN") == 1; }, 10s)) << client.log();
}

}  // namespace
