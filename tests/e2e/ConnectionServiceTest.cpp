// The service's connection manager seen from outside: it starts with the service and its
// part of the shutdown chain lets `-t EXIT` end the process in good time.

#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ConnectionService, TheManagerStartsWithTheServiceAndTheExitRunsThroughIt)
{
    const std::string dir = qotest::newScratchDir("connections");
    const std::string log = dir + "/q.log";
    const std::string config = dir + "/qocl.ini";
    qotest::writeFile(config, "[General]\nSSLCAFile=" + dir + "/ca.pem\nAutoRefreshLookupPeriod=1\n");
    qotest::BackgroundProcess service(qotest::binPath("qocl32"), {"-n", "-e", "-c", config, "-l", log});
    auto control = [](const std::string& command) {
        return qotest::runProcess(qotest::binPath("qocl32"), {"-t", command});
    };
    ASSERT_TRUE(qotest::waitUntil([&] { return control("IS SERVICE").out == "TRUE\n"; }, 10s)) << service.err();
    EXPECT_TRUE(qotest::waitUntil(
        [&] { return qotest::readFile(log).find("INFO  :Using SSL CA File " + dir + "/ca.pem\r") != std::string::npos; },
        5s))
        << qotest::readFile(log);

    // A few refresh periods pass with the refresh thread running; the exit still ends at once.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(control("EXIT").out, "OK\n");
    EXPECT_EQ(service.wait(10s), 0) << qotest::readFile(log) << service.err();
}

}  // namespace
