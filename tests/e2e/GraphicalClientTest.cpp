// The built qocl32 started on a display, as a user starts it: the main window appears.

#include "support/PrivateDisplay.h"
#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>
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

// The toolkit's complaints on the standard error: GTK's and GLib's criticals and warnings.
std::string toolkitWarnings(const std::string& err)
{
    std::string found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.find("-CRITICAL **") != std::string::npos || line.find("-WARNING **") != std::string::npos)
            found += line + "\n";
    return found;
}

// A start, and a window manager's first configures (the frame sized to almost nothing, then
// to its size), make the toolkit print nothing.
TEST(GraphicalClient, StartingAndBeingSizedByAWindowManagerPrintsNoToolkitWarning)
{
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (make test runs under xvfb-run)";
    if (qotest::runProcess(kXdotool, {"version"}).exitCode != 0) GTEST_SKIP() << "needs xdotool";

    const std::string dir = qotest::newScratchDir("toolkitwarnings");
    qotest::writeFile(dir + "/qocl.ini", "[Settings]\n");
    qotest::BackgroundProcess client(qotest::binPath("qocl32"), {"-c", dir + "/qocl.ini", "-l", dir + "/q.log"});
    std::string windows;
    ASSERT_TRUE(qotest::waitUntil(
        [&] { return !(windows = visibleWindows(client.pid(), "Velantra")).empty() || !client.running(); }, 60s));
    ASSERT_TRUE(client.running()) << client.err();
    const std::string mainWindow = windows.substr(0, windows.find('\n'));
    for (const char* size : {"1", "300"}) {
        qotest::runProcess(kXdotool, {"windowsize", mainWindow, size, size});
        std::this_thread::sleep_for(2s);  // the client lays the frame out again
    }
    ASSERT_TRUE(client.running()) << client.err();
    EXPECT_EQ(toolkitWarnings(client.err()), "") << client.err();
}

// Keys through the server's test extension, as a user types them; "sleep" lets the toolkit
// open what the keys before asked for (a popup menu, a list) before the next keys arrive.
void type(const std::vector<std::string>& steps)
{
    for (const std::string& step : steps) {
        if (step == "sleep") {
            std::this_thread::sleep_for(1s);
            continue;
        }
        qotest::runProcess(kXdotool, {"key", step});
    }
}

// The first window whose name matches, polled until the deadline; empty when none came.
std::string firstWindow(const std::string& name, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        qotest::ProcessResult r = qotest::runProcess(kXdotool, {"search", "--name", name});
        if (r.exitCode == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
        if (std::chrono::steady_clock::now() >= until) return "";
        std::this_thread::sleep_for(200ms);
    }
}

// The combination of a stored "U" group for the device, in xdotool's words ("alt+5"); empty
// when there is none.
std::string storedUseKey(const std::string& ini, const std::string& serial, int address)
{
    std::smatch m;
    const std::regex group("HotKeys=(?:.*,)?U," + serial + "," + std::to_string(address) + ",([0-9]+),([0-9]+)");
    if (!std::regex_search(ini, m, group)) return "";
    const int modifiers = std::stoi(m[1]);
    std::string keys;
    for (const auto& [bit, name] : {std::pair{4, "shift"}, std::pair{2, "ctrl"}, std::pair{1, "alt"}, std::pair{8, "super"}})
        if (modifiers & bit) keys += std::string(name) + "+";
    return keys + std::to_string(std::stoi(m[2]) - 48);
}

// The hot keys dialog, opened from the device's menu and answered with the keyboard, gives
// the device a use key; pressed while another program's window has the focus, it uses the
// device, and the server sees the request.
TEST(GraphicalClient, AHotKeySetInTheDialogUsesItsDeviceWhileAnotherProgramHasTheFocus)
{
    if (qotest::runProcess(kXdotool, {"version"}).exitCode != 0) GTEST_SKIP() << "needs xdotool";
    if (!qotest::PrivateDisplay::available()) GTEST_SKIP() << "needs Xvfb";

    // A display of the test's own, so that the menus, grabs and key presses of the other
    // tests' programs on the shared display can neither take its keys nor its focus. Every
    // program below (the client, the other program, xdotool) inherits it.
    qotest::PrivateDisplay xserver;
    ASSERT_TRUE(xserver.ready()) << "Xvfb did not start: " << xserver.error();
    ASSERT_EQ(setenv("DISPLAY", xserver.name().c_str(), 1), 0);

    qotest::TestHubProcess hub({"--name", "KeyHub", "--serial", "KS1", "--hostname", "kh1", "--device",
                                "addr=5,vid=0x0403,pid=0x6001,vendor=Acme,product=Widget"});
    ASSERT_GT(hub.port(), 0);
    const std::string dir = qotest::newScratchDir("hotkeys");
    const std::string ini = dir + "/qocl.ini";
    qotest::writeFile(ini, "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub.port()) + "\n");
    qotest::BackgroundProcess client(qotest::binPath("qocl32"), {"-c", ini, "-l", dir + "/q.log"});
    ASSERT_TRUE(qotest::waitUntil([&] { return !visibleWindows(client.pid(), "Velantra").empty() || !client.running(); },
                                  60s));
    ASSERT_TRUE(client.running()) << client.err();
    const std::string windows = visibleWindows(client.pid(), "Velantra");
    const std::string mainWindow = windows.substr(0, windows.find('\n'));
    auto list = [] { return qotest::runProcess(qotest::binPath("qocl32"), {"-t", "LIST"}).out; };
    ASSERT_TRUE(qotest::waitUntil([&] { return list().find("Widget") != std::string::npos; }, 30s)) << list();

    // Select the device (the tree's last row), open its menu and take Hot-Keys (the entry
    // above Properties, the last one). In the dialog open the use list (the pointer out of its
    // way), step down to a combination, take it and press OK. The machine may be slow to
    // open a menu or a list, and other tests' programs may take the focus for a moment, so a
    // round that stored nothing is tried again from the start.
    std::string key;
    for (int round = 0; round < 4 && key.empty(); ++round) {
        for (std::string left; !(left = firstWindow("^Setup Hot Keys", 1s)).empty();) {
            qotest::runProcess(kXdotool, {"windowfocus", "--sync", left});
            type({"Escape", "sleep", "Escape"});  // the list, then the dialog (cancel)
        }
        qotest::runProcess(kXdotool, {"windowfocus", "--sync", mainWindow});
        qotest::runProcess(kXdotool, {"mousemove", "--window", mainWindow, "20", "20", "click", "1"});
        type({"End", "sleep", "shift+F10", "sleep", "sleep", "Up", "Up", "Return"});
        const std::string dialog = firstWindow("^Setup Hot Keys", 20s);
        if (dialog.empty()) {
            type({"Escape"});  // a menu still open
            continue;
        }
        qotest::runProcess(kXdotool, {"windowfocus", "--sync", dialog});
        qotest::runProcess(kXdotool, {"mousemove", "1270", "1010"});
        type({"space", "sleep", "sleep", "Down", "Down", "Down", "Down", "Down", "Down", "sleep", "Return", "sleep",
              "Tab", "Tab", "space"});
        qotest::waitUntil([&] { return !(key = storedUseKey(qotest::readFile(ini), "KS1", 5)).empty(); }, 10s);
    }
    ASSERT_FALSE(key.empty()) << "the dialog stored no use key\n" << qotest::readFile(ini);
    const std::string log = qotest::readFile(dir + "/q.log");
    EXPECT_EQ(log.find("Failed to register Hot key"), std::string::npos) << log;

    // The other program's window is looked for until it is there: on a busy machine it can
    // take a while to map, and a search that finds nothing yet ends with a failure.
    qotest::BackgroundProcess other("/usr/bin/xmessage", {"-title", "OtherProgram", "another program"});
    std::string otherWindow;
    ASSERT_TRUE(qotest::waitUntil(
        [&] {
            qotest::ProcessResult found = qotest::runProcess(kXdotool, {"search", "--name", "^OtherProgram$"});
            otherWindow = found.exitCode == 0 ? found.out.substr(0, found.out.find('\n')) : "";
            return !otherWindow.empty() || !other.running();
        },
        60s));
    ASSERT_FALSE(otherWindow.empty()) << "no window of the other program: " << other.err();
    ASSERT_EQ(qotest::runProcess(kXdotool, {"windowfocus", "--sync", otherWindow}).exitCode, 0);

    ASSERT_EQ(hub.received("MSG_USE_DEVICE", 5), 0) << "nothing uses the device before the key";
    // Pressed again when nothing came: while another test's program holds the whole keyboard
    // (an open menu does), no hot key reaches anyone.
    bool used = false;
    for (int attempt = 0; attempt < 6 && !used; ++attempt) {
        ASSERT_EQ(qotest::runProcess(kXdotool, {"key", key}).exitCode, 0);
        used = qotest::waitUntil([&] { return hub.received("MSG_USE_DEVICE", 5) >= 1; }, 10s);
    }
    EXPECT_TRUE(used) << key << " did not use the device\n" << hub.log();

    other.stop(SIGTERM, 5s);
    qotest::runProcess(qotest::binPath("qocl32"), {"-t", "EXIT"});
    client.wait(20s);
}

}  // namespace
