// The built qocl32 started on a display, as a user starts it: the main window appears.

#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
