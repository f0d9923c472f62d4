// The built qocl32 started on a display, as a user starts it: the main window appears.

#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

const char* const kXdotool = "/usr/bin/xdotool";

// The visible windows of the process titled exactly name (xdotool's ids, one a line).
std::string visibleWindows(int pid, const std::string& name)
{
    qotest::ProcessResult r = qotest::runProcess(
        kXdotool, {"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^" + name + "$"});
    return r.exitCode == 0 ? r.out : std::string();
}

TEST(GraphicalClient, StartingWithADisplayShowsTheMainWindow)
{
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (make test runs under xvfb-run)";
    if (qotest::runProcess(kXdotool, {"version"}).exitCode != 0) GTEST_SKIP() << "needs xdotool";

    qotest::BackgroundProcess client(qotest::binPath("qocl32"), {});
    std::string windows;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (windows.empty() && client.running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        windows = visibleWindows(client.pid(), "Velantra");
    }
    ASSERT_FALSE(windows.empty()) << "no window titled Velantra; stderr:\n" << client.err();
    EXPECT_TRUE(client.running());
}

// A hot key stored as the hot keys dialog writes it, pressed while another program's window
// has the focus: the client uses the device it names, and the server sees the request.
TEST(GraphicalClient, AHotKeyUsesItsDeviceWhileAnotherProgramHasTheFocus)
{
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (make test runs under xvfb-run)";
    if (qotest::runProcess(kXdotool, {"version"}).exitCode != 0) GTEST_SKIP() << "needs xdotool";

    qotest::TestHubProcess hub({"--name", "KeyHub", "--serial", "KS1", "--hostname", "kh1", "--device",
                                "addr=5,vid=0x0403,pid=0x6001,vendor=Acme,product=Widget"});
    ASSERT_GT(hub.port(), 0);
    const std::string dir = qotest::newScratchDir("hotkeys");
    // CTRL+5 uses device 5 of server KS1, ALT+5 stops using it; no other test uses these keys.
    qotest::writeFile(dir + "/qocl.ini", "[General]\nHotKeys=U,KS1,5,2,53,S,KS1,5,1,53\n[Settings]\nManualHubs=127.0.0.1:" +
                                             std::to_string(hub.port()) + "\n");
    qotest::BackgroundProcess client(qotest::binPath("qocl32"), {"-c", dir + "/qocl.ini", "-l", dir + "/q.log"});
    ASSERT_TRUE(qotest::waitUntil([&] { return !visibleWindows(client.pid(), "Velantra").empty() || !client.running(); },
                                  60s));
    ASSERT_TRUE(client.running()) << client.err();
    auto list = [] { return qotest::runProcess(qotest::binPath("qocl32"), {"-t", "LIST"}).out; };
    ASSERT_TRUE(qotest::waitUntil([&] { return list().find("Widget") != std::string::npos; }, 30s)) << list();
    const std::string log = qotest::readFile(dir + "/q.log");
    EXPECT_EQ(log.find("Failed to register Hot key"), std::string::npos) << log;

    qotest::BackgroundProcess other("/usr/bin/xmessage", {"-title", "OtherProgram", "another program"});
    qotest::ProcessResult found = qotest::runProcess(kXdotool, {"search", "--sync", "--name", "^OtherProgram$"});
    ASSERT_EQ(found.exitCode, 0) << "no window of the other program";
    const std::string otherWindow = found.out.substr(0, found.out.find('\n'));
    ASSERT_EQ(qotest::runProcess(kXdotool, {"windowfocus", "--sync", otherWindow}).exitCode, 0);

    ASSERT_EQ(hub.received("MSG_USE_DEVICE", 5), 0) << "nothing uses the device before the key";
    ASSERT_EQ(qotest::runProcess(kXdotool, {"key", "ctrl+5"}).exitCode, 0);
    EXPECT_TRUE(qotest::waitUntil([&] { return hub.received("MSG_USE_DEVICE", 5) >= 1; }, 30s)) << hub.log();
    ASSERT_EQ(qotest::runProcess(kXdotool, {"key", "alt+5"}).exitCode, 0);
    EXPECT_TRUE(qotest::waitUntil([&] { return hub.received("MSG_STOP_USING_DEVICE", 5) >= 1; }, 30s)) << hub.log();

    other.stop(SIGTERM, 5s);
    qotest::runProcess(qotest::binPath("qocl32"), {"-t", "EXIT"});
    client.wait(20s);
}

}  // namespace
