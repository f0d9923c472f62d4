// The built qocl32 started without arguments beside a running service: it becomes the
// service's graphical front end, once, and ends when the service goes.

#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The front end is a separate process, so it is observed from outside: short `qocl32 -t` runs
// question the service, and xdotool finds, focuses and closes windows. The order matters. The
// hub's port goes into the config that the service reads, the service must answer before the front
// end starts, and the main window's id is taken before the service ends, because the failure box
// is recognised as the window with another id.
const char* const kXdotool = "/usr/bin/xdotool";

// Strips one final newline from the reply, so "TRUE\n" compares as "TRUE". The exit code is
// dropped, and callers judge by the text.
std::string control(const std::string& command)
{
    qotest::ProcessResult r = qotest::runProcess(qotest::binPath("qocl32"), {"-t", command});
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The visible windows of the process titled "Velantra" (xdotool's ids).
std::vector<std::string> visibleWindows(int pid)
{
    // With --all a window must match both the pid and the title; otherwise one of the two would be
    // enough.
    qotest::ProcessResult r = qotest::runProcess(
        kXdotool, {"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Velantra$"});
    std::vector<std::string> ids;
    // A nonzero exit counts as no windows, so polling before the window exists gives an empty
    // list.
    std::istringstream lines(r.exitCode == 0 ? r.out : std::string());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

TEST(ServiceFrontEnd, AttachesOnceAndEndsAfterTellingThatTheServiceWentAway)
{
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (make test runs under xvfb-run)";
    if (qotest::runProcess(kXdotool, {"version"}).exitCode != 0) GTEST_SKIP() << "needs xdotool";

    qotest::TestHubProcess hub({"--name", "TestHub", "--serial", "S1", "--hostname", "h1", "--device",
                                "addr=5,vid=0x0403,pid=0x6001,vendor=Acme,product=Widget"});
    ASSERT_GT(hub.port(), 0);
    const std::string dir = qotest::newScratchDir("service");
    qotest::writeFile(dir + "/qocl.ini", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub.port()) + "\n");
    qotest::BackgroundProcess service(qotest::binPath("qocl32"),
                                      {"-n", "-e", "-l", dir + "/q.log", "-c", dir + "/qocl.ini"});
    ASSERT_TRUE(qotest::waitUntil([] { return control("IS SERVICE") == "TRUE"; }, 20s));

    qotest::BackgroundProcess frontEnd(qotest::binPath("qocl32"), {});
    // Also stops waiting when the front end has ended, so an early exit is reported at once with
    // its stderr, not after 60 seconds.
    ASSERT_TRUE(qotest::waitUntil([&] { return visibleWindows(frontEnd.pid()).size() == 1 || !frontEnd.running(); },
                                  60s));
    ASSERT_TRUE(frontEnd.running()) << frontEnd.err();
    const std::string mainWindow = visibleWindows(frontEnd.pid()).at(0);

    // While it runs, another start without arguments ends at once.
    qotest::ProcessResult second = qotest::runProcess(qotest::binPath("qocl32"), {});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out + second.err, "") << "the mutex keeps a second front end from starting";
    EXPECT_TRUE(frontEnd.running());

    // The service ends: the front end shows its box, and ends once the box is closed.
    EXPECT_EQ(control("EXIT"), "OK");
    EXPECT_EQ(service.wait(10s), 0);
    std::string box;
    ASSERT_TRUE(qotest::waitUntil(
        [&] {
            // The box carries the same title as the main window, so the id alone tells them apart.
            for (const std::string& id : visibleWindows(frontEnd.pid()))
                if (id != mainWindow) box = id;
            return !box.empty();
        },
        30s))
        << "no failure box; stderr:\n"
        << frontEnd.err();
    // A key press can miss a box that is not ready for it, so focus and Return are repeated up to
    // 20 times, with up to a second for the process to end after each.
    const int exitCode = [&] {
        for (int attempt = 0; attempt < 20 && frontEnd.running(); ++attempt) {
            qotest::runProcess(kXdotool, {"windowfocus", "--sync", box});
            qotest::runProcess(kXdotool, {"key", "--clearmodifiers", "Return"});
            if (frontEnd.wait(1s) != -1 || !frontEnd.running()) break;
        }
        return frontEnd.wait(10s);
    }();
    EXPECT_EQ(exitCode, 0) << frontEnd.err();
}

}  // namespace
