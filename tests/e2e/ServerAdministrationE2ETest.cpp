// Server administration with the built programs: testhub holds an administration bundle and its
// password, and the graphical client (or the service's front end) is driven from outside with
// xdotool, as a user drives it: the tree's server menu, Properties, Configure, the password
// prompt, the bundle's dialog and its buttons.
//
// Each test has an X server of its own, so that no other test's windows take the keyboard.

#include "support/PrivateDisplay.h"
#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qotest::BackgroundProcess;

const char* const kXdotool = "/usr/bin/xdotool";

const char* const kAdminPassword = "first-secret";
const char* const kNewAdminPassword = "second-secret";

// The bundle: three buttons (with mnemonics, so that keys press them) and a text field. A reply
// to "status" lands in onStatus, which fills the field and logs what the field then holds.
const char* const kBundle = R"(<?xml version="1.0" encoding="UTF-8"?>
<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.5.3.0">
  <object class="wxDialog" name="mainDialog">
    <object class="wxBoxSizer">
      <orient>wxVERTICAL</orient>
      <object class="sizeritem"><object class="wxButton" name="askButton"><label>&amp;Ask</label></object></object>
      <object class="sizeritem"><object class="wxButton" name="passwordButton"><label>&amp;Password</label></object></object>
      <object class="sizeritem"><object class="wxButton" name="closeButton"><label>&amp;Close</label></object></object>
      <object class="sizeritem"><object class="wxTextCtrl" name="statusText"><size>300,-1</size></object></object>
    </object>
  </object>
  <object class="wxPanel" name="script"><![CDATA[
def showStatus(origin) {
  Log(origin + ": statusText holds " + StdString(GetValue(TextCtrl("statusText"))))
}
def onStatus(text) {
  SetValue(TextCtrl("statusText"), wxString(text))
  showStatus("reply")
}
def buttonClicked(name) {
  if (name == "askButton") { RemoteExec("status", "onStatus", "from-button") }
  if (name == "passwordButton") { SetAdminPassword("second-secret") }
  if (name == "closeButton") { Close(GetControl("mainDialog"), false) }
}
SetValue(TextCtrl("statusText"), wxString("filled by the script"))
showStatus("setup")
]]></object>
</resource>
)";

std::string pipeCommand(const std::string& command)
{
    return qotest::runProcess(qotest::binPath("qocl32"), {"-t", command}).out;
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// An X server of the test's own and the user's hands on it.
class Desktop {
public:
    bool ready() const { return server_.ready(); }
    const std::string& display() const { return server_.name(); }
    std::string error() const { return server_.error(); }

    qotest::ProcessOptions options() const
    {
        qotest::ProcessOptions o;
        o.env["DISPLAY"] = display();
        return o;
    }
    std::string xdotool(const std::vector<std::string>& args) const
    {
        qotest::ProcessResult r = qotest::runProcess(kXdotool, args, options());
        return r.exitCode == 0 ? r.out : std::string();
    }
    // The visible windows of the process with this exact title (all when title is empty).
    std::vector<std::string> windows(int pid, const std::string& title) const
    {
        std::vector<std::string> args{"search", "--all", "--onlyvisible", "--pid", std::to_string(pid)};
        if (!title.empty()) args.insert(args.end(), {"--name", "^" + title + "$"});
        std::vector<std::string> ids;
        std::istringstream lines(xdotool(args));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) ids.push_back(line);
        return ids;
    }
    std::string waitForWindow(int pid, const std::string& title, std::chrono::milliseconds deadline) const
    {
        std::string id;
        qotest::waitUntil(
            [&] {
                const std::vector<std::string> found = windows(pid, title);
                if (!found.empty()) id = found.front();
                return !id.empty();
            },
            deadline);
        return id;
    }
    bool gone(int pid, const std::string& title, std::chrono::milliseconds deadline) const
    {
        return qotest::waitUntil([&] { return windows(pid, title).empty(); }, deadline);
    }
    void focus(const std::string& window) const { xdotool({"windowfocus", "--sync", window}); }
    void keys(const std::string& window, const std::vector<std::string>& keys) const
    {
        focus(window);
        std::vector<std::string> args{"key", "--clearmodifiers", "--delay", "100"};
        args.insert(args.end(), keys.begin(), keys.end());
        xdotool(args);
    }
    void type(const std::string& window, const std::string& text) const
    {
        focus(window);
        xdotool({"type", "--delay", "50", text});
    }
    void click(const std::string& window, int x, int y) const
    {
        xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    }
    // Width and height of a window; zero when it is gone.
    std::pair<int, int> size(const std::string& window) const
    {
        std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}));
        int width = 0, height = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
            if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
        }
        return {width, height};
    }

private:
    qotest::PrivateDisplay server_;
};

// The main window's tree shows the root ("USB Hubs") and the server below it. A click on the
// root's label, Down and Shift+F10 open the server's menu; its last item is Properties. The
// root's menu (eleven items) is far taller than the server's, which tells them apart while the
// server is not in the tree yet.
bool openServerProperties(const Desktop& desktop, int pid, const std::string& mainWindow)
{
    for (int attempt = 0; attempt < 30; ++attempt) {
        desktop.focus(mainWindow);
        desktop.click(mainWindow, 100, 12);
        desktop.keys(mainWindow, {"Down", "shift+F10"});
        std::string menu;
        qotest::waitUntil(
            [&] {
                for (const std::string& id : desktop.windows(pid, ""))
                    if (id != mainWindow && desktop.size(id).second > 20) menu = id;
                return !menu.empty();
            },
            10s);
        if (menu.empty()) continue;
        const bool serverMenu = desktop.size(menu).second < 150;
        desktop.xdotool({"key", "--clearmodifiers", "--delay", "100", serverMenu ? "End" : "Escape"});
        if (serverMenu) {
            desktop.xdotool({"key", "--clearmodifiers", "Return"});
            if (!desktop.waitForWindow(pid, "Server Properties", 30s).empty()) return true;
        }
        std::this_thread::sleep_for(1s);  // a pause before the next attempt
    }
    return false;
}

// Configure sits left of Close in the properties' bottom right corner. The click waits for the
// dialog's final size and is repeated while the properties stay without the expected answer.
bool pressConfigure(const Desktop& desktop, int pid, const std::string& properties,
                    const std::function<bool()>& answered)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::pair<int, int> size{0, 0};
        qotest::waitUntil(
            [&] {
                const std::pair<int, int> now = desktop.size(properties);
                const bool settled = now == size && now.first > 0;
                size = now;
                if (!settled) std::this_thread::sleep_for(200ms);
                return settled;
            },
            30s);
        desktop.focus(properties);
        desktop.click(properties, size.first - 154, size.second - 28);
        if (qotest::waitUntil(answered, 30s)) return true;
        if (desktop.windows(pid, "Server Properties").empty()) return false;
    }
    return false;
}

// A box of the client's other than its main window (both carry the product's name).
std::string waitForBox(const Desktop& desktop, int pid, const std::string& mainWindow)
{
    std::string box;
    qotest::waitUntil(
        [&] {
            for (const std::string& id : desktop.windows(pid, "Velantra"))
                if (id != mainWindow) box = id;
            return !box.empty();
        },
        60s);
    return box;
}

class ServerAdministrationE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qotest::runProcess(kXdotool, {"version"}).exitCode != 0) GTEST_SKIP() << "needs xdotool";
        if (!qotest::PrivateDisplay::available()) GTEST_SKIP() << "needs Xvfb";
        desktop_ = std::make_unique<Desktop>();
        ASSERT_TRUE(desktop_->ready()) << "Xvfb did not start: " << desktop_->error();
        dir_ = qotest::newScratchDir("admin");
        qotest::writeFile(dir_ + "/bundle.xrc", kBundle);
        hub_ = std::make_unique<qotest::TestHubProcess>(std::vector<std::string>{
            "--name", "TestHub", "--serial", "S1", "--hostname", "h1", "--admin-bundle", dir_ + "/bundle.xrc",
            "--admin-password", kAdminPassword, "--admin-reply", "status=onStatus,hello from the hub,"});
        ASSERT_GT(hub_->port(), 0);
        qotest::writeFile(dir_ + "/qocl.ini", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub_->port()) + "\n");
    }
    std::string clientLog() const { return qotest::readFile(dir_ + "/q.log"); }
    bool serverListed() const
    {
        return qotest::waitUntil([] { return pipeCommand("LIST").find("TestHub (h1:") != std::string::npos; }, 60s);
    }
    // Properties, Configure, the password typed into the prompt and Return.
    void configureWith(int pid, const std::string& mainWindow, const std::string& password)
    {
        ASSERT_TRUE(openServerProperties(*desktop_, pid, mainWindow)) << "no server properties";
        const std::string properties = desktop_->waitForWindow(pid, "Server Properties", 30s);
        ASSERT_TRUE(pressConfigure(*desktop_, pid, properties,
                                   [&] { return !desktop_->windows(pid, "Enter Password").empty(); }))
            << "Configure asked for no password; hub log:\n"
            << hub_->log();
        const std::string prompt = desktop_->waitForWindow(pid, "Enter Password", 60s);
        EXPECT_TRUE(desktop_->windows(pid, "Server Properties").empty()) << "Configure closes the properties";
        desktop_->type(prompt, password);
        desktop_->keys(prompt, {"Return"});
    }

    std::unique_ptr<Desktop> desktop_;
    std::string dir_;
    std::unique_ptr<qotest::TestHubProcess> hub_;
};

TEST_F(ServerAdministrationE2E, TheBundlesDialogTalksToTheServerAndAPasswordChangeHoldsForTheNextRun)
{
    BackgroundProcess client(qotest::binPath("qocl32"), {"-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"},
                             desktop_->options());
    const std::string mainWindow = desktop_->waitForWindow(client.pid(), "Velantra", 60s);
    ASSERT_FALSE(mainWindow.empty()) << client.err();
    ASSERT_TRUE(serverListed()) << pipeCommand("LIST");
    const std::string title = "Skyhold Configuration for TestHub";

    // The right password: the dialog opens with its title, the script filled its field.
    configureWith(client.pid(), mainWindow, kAdminPassword);
    std::string dialog = desktop_->waitForWindow(client.pid(), title, 60s);
    ASSERT_FALSE(dialog.empty()) << "no administration dialog; client log:\n" << clientLog();
    EXPECT_EQ(hub_->received("MSG_START_SERVER_ADMIN"), 1);
    ASSERT_TRUE(qotest::waitUntil(
        [&] { return clientLog().find("setup: statusText holds filled by the script") != std::string::npos; }, 30s))
        << clientLog();

    // A button sends its request; the server logs it decrypted and its reply changes the field.
    desktop_->keys(dialog, {"alt+a"});
    ASSERT_TRUE(qotest::waitUntil(
        [&] {
            return hub_->log().find(R"("event":"admin-request","decrypted":true,"text1":"status","text2":"onStatus",)"
                                    R"("text3":"from-button")") != std::string::npos;
        },
        60s))
        << hub_->log();
    ASSERT_TRUE(qotest::waitUntil(
        [&] { return clientLog().find("reply: statusText holds hello from the hub") != std::string::npos; }, 60s))
        << clientLog();

    // A password change: the server decrypts it with the password it had, and never logs it.
    desktop_->keys(dialog, {"alt+p"});
    ASSERT_TRUE(qotest::waitUntil(
        [&] { return hub_->log().find(R"("event":"admin-password","changed":true)") != std::string::npos; }, 60s))
        << hub_->log();
    EXPECT_EQ(hub_->log().find(kNewAdminPassword), std::string::npos);
    desktop_->keys(dialog, {"alt+c"});
    ASSERT_TRUE(desktop_->gone(client.pid(), title, 60s));

    // The old password no longer opens the bundle: a box, no dialog, no request.
    const int requests = count(hub_->log(), R"("event":"admin-request")");
    configureWith(client.pid(), mainWindow, kAdminPassword);
    const std::string box = waitForBox(*desktop_, client.pid(), mainWindow);
    ASSERT_FALSE(box.empty()) << "no box for the wrong password";
    EXPECT_TRUE(desktop_->windows(client.pid(), title).empty());
    desktop_->keys(box, {"Return"});
    ASSERT_TRUE(qotest::waitUntil([&] { return desktop_->windows(client.pid(), "Velantra").size() == 1; }, 60s));
    EXPECT_EQ(count(hub_->log(), R"("event":"admin-request")"), requests);

    // The new one does.
    configureWith(client.pid(), mainWindow, kNewAdminPassword);
    dialog = desktop_->waitForWindow(client.pid(), title, 60s);
    ASSERT_FALSE(dialog.empty()) << "the new password opens no dialog; client log:\n" << clientLog();
    ASSERT_TRUE(qotest::waitUntil(
        [&] { return count(clientLog(), "setup: statusText holds filled by the script") == 2; }, 30s));
    desktop_->keys(dialog, {"alt+c"});
    ASSERT_TRUE(desktop_->gone(client.pid(), title, 60s));
    EXPECT_EQ(hub_->received("MSG_START_SERVER_ADMIN"), 3);
    EXPECT_TRUE(client.running()) << client.err();
}

TEST_F(ServerAdministrationE2E, TheServicesFrontEndRefusesToConfigure)
{
    BackgroundProcess service(qotest::binPath("qocl32"), {"-n", "-e", "-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"});
    ASSERT_TRUE(qotest::waitUntil([] { return pipeCommand("IS SERVICE") == "TRUE\n"; }, 30s));
    ASSERT_TRUE(serverListed()) << pipeCommand("LIST");

    BackgroundProcess frontEnd(qotest::binPath("qocl32"), {}, desktop_->options());
    const std::string mainWindow = desktop_->waitForWindow(frontEnd.pid(), "Velantra", 60s);
    ASSERT_FALSE(mainWindow.empty()) << frontEnd.err();
    ASSERT_TRUE(openServerProperties(*desktop_, frontEnd.pid(), mainWindow));
    const std::string properties = desktop_->waitForWindow(frontEnd.pid(), "Server Properties", 30s);
    ASSERT_TRUE(pressConfigure(*desktop_, frontEnd.pid(), properties,
                               [&] { return desktop_->windows(frontEnd.pid(), "Velantra").size() > 1; }))
        << frontEnd.err();

    // The refusal's box; the properties stay and the server is never asked for its bundle.
    const std::string box = waitForBox(*desktop_, frontEnd.pid(), mainWindow);
    ASSERT_FALSE(box.empty()) << "no refusal box";
    EXPECT_TRUE(desktop_->windows(frontEnd.pid(), "Enter Password").empty());
    EXPECT_FALSE(desktop_->windows(frontEnd.pid(), "Server Properties").empty());
    desktop_->keys(box, {"Return"});
    EXPECT_TRUE(qotest::waitUntil([&] { return desktop_->windows(frontEnd.pid(), "Velantra").size() == 1; }, 60s));
    EXPECT_EQ(hub_->received("MSG_START_SERVER_ADMIN"), 0);
    EXPECT_EQ(pipeCommand("EXIT"), "OK\n");
    service.wait(30s);
}

}  // namespace
