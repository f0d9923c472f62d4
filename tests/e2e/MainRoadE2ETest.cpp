// The main road end to end, as a user runs it: the service (`qocl32 -n`) with testhub as its
// manual hub, asked with `qocl32 -t` to use a remote device; the bind reaches testhub, the
// bridge hands it to the hub driver in kernelhost and the device appears on the local USB
// stack (`devctl tree`); releasing it, or the server going away, removes it again.

#include "DriverHostFixture.h"
#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;
using qotest::BackgroundProcess;
using qotest::ProcessResult;

struct Reply {
    std::string text;
    int exitCode;
};

// One request with the one-shot command: its printed reply (without the line end) and exit code.
Reply control(const std::string& command)
{
    qotest::ProcessOptions options;
    options.deadline = 30s;
    ProcessResult r = qotest::runProcess(qotest::binPath("qocl32"), {"-t", command}, options);
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {out, r.exitCode};
}

// The two devices of the server: a loopback device and an interrupt device, each with ids of
// its own so that their children can be told apart on the local stack.
const std::vector<std::string> kHubOptions{
    "--name", "RoadHub", "--serial", "RS1", "--hostname", "h1",
    "--device", "addr=7,kind=loopback,vid=0x1d6b,pid=0x0104,bcd=0x0213,vendor=Acme,product=Loop,serial=LB7",
    "--device", "addr=9,kind=interrupt,vid=0x046d,pid=0xc077,bcd=0x7200,vendor=Acme,product=Mouse,serial=IR9"};
const char kLoopChild[] = "USB\\VID_1D6B&PID_0104\\LB7";
const char kInterruptChild[] = "USB\\VID_046D&PID_C077\\IR9";

class MainRoadE2E : public DriverHostFixture {
protected:
    void SetUp() override
    {
        DriverHostFixture::SetUp();
        hub_ = std::make_unique<qotest::TestHubProcess>(kHubOptions);
        ASSERT_GT(hub_->port(), 0);
        port_ = hub_->port();
        dir_ = qotest::newScratchDir("service");
        // A server that went away is noticed by its silence (the ping time-out), and one that
        // comes back is connected by the next refresh: both short here.
        qotest::writeFile(dir_ + "/qocl.ini", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port_) +
                                                  "\n[General]\nAutoRefreshLookupPeriod=2\n"
                                                  "[Transport]\nPingInterval=1\nPingTimeout=3\n");
        service_ = std::make_unique<BackgroundProcess>(
            qotest::binPath("qocl32"),
            std::vector<std::string>{"-n", "-e", "-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"});
        ASSERT_TRUE(qotest::waitUntil([] { return control("IS SERVICE").text == "TRUE"; }, 15s)) << serviceLog();
        ASSERT_TRUE(serverListed()) << control("LIST").text << serviceLog();
    }
    void TearDown() override
    {
        if (service_) {
            control("EXIT");
            // 0 only for a clean end (a sanitizer's report makes it 1).
            EXPECT_EQ(service_->wait(10s), 0) << "the service did not end cleanly\n" << service_->err() << serviceLog();
        }
        service_.reset();
        hub_.reset();
        DriverHostFixture::TearDown();
    }

    std::string serviceLog() const { return qotest::readFile(dir_ + "/q.log"); }
    // Until the logged-in server and its two devices are listed.
    static bool serverListed()
    {
        return qotest::waitUntil(
            [] {
                const std::string list = control("LIST").text;
                return list.find("RoadHub (h1:") != std::string::npos && list.find("(h1.7)") != std::string::npos &&
                       list.find("(h1.9)") != std::string::npos;
            },
            20s);
    }
    static bool appears(const std::string& path)
    {
        return qotest::waitUntil([&] { return devctl({"show", path}).exitCode == 0; }, 20s);
    }
    static bool disappears(const std::string& path)
    {
        return qotest::waitUntil([&] { return devctl({"show", path}).exitCode != 0; }, 20s);
    }
    static std::string field(const std::string& path, const std::string& name)
    {
        const std::string shown = devctl({"show", path}).out;
        const size_t at = shown.find(name + ": ");
        if (at == std::string::npos) return "<none>";
        const size_t start = at + name.size() + 2;
        return shown.substr(start, shown.find('\n', start) - start);
    }

    std::unique_ptr<qotest::TestHubProcess> hub_;
    int port_ = 0;
    std::string dir_;
    std::unique_ptr<BackgroundProcess> service_;
};

TEST_F(MainRoadE2E, AUsedDeviceAppearsWithItsIdsAndIsGoneOnceReleased)
{
    const Reply used = control("USE,h1.7");
    EXPECT_EQ(used.text, "OK") << serviceLog();
    EXPECT_EQ(used.exitCode, 0);
    EXPECT_EQ(hub_->received("MSG_USE_DEVICE"), 1) << hub_->log();
    ASSERT_TRUE(appears(kLoopChild)) << devctl({"tree"}).out << serviceLog();
    EXPECT_EQ(field(kLoopChild, "Hardware IDs"), "USB\\VID_1D6B&PID_0104&REV_0213 USB\\VID_1D6B&PID_0104");
    EXPECT_NE(field(kLoopChild, "Parent").find("USB\\TWHUB\\"), std::string::npos) << devctl({"tree"}).out;
    EXPECT_NE(devctl({"tree"}).out.find(kLoopChild), std::string::npos);
    // The hub's own requests to the new device travel the road back to the server, which sees
    // them under its own device address, not the local one.
    EXPECT_TRUE(qotest::waitUntil([&] { return hub_->received("MSG_CONTROL_TRANSFER", 7) > 0; }, 10s)) << hub_->log();
    EXPECT_EQ(hub_->received("MSG_CONTROL_TRANSFER"), hub_->received("MSG_CONTROL_TRANSFER", 7)) << hub_->log();

    // The reports show it in use by this client, in their own formats.
    EXPECT_NE(control("LIST").text.find("\n   --> Loop (h1.7) (In-use by you)\n   --> Mouse (h1.9) \n"),
              std::string::npos)
        << control("LIST").text;
    EXPECT_EQ(control("DEVICE INFO,h1.7").text,
              "ADDRESS: h1.7\nVENDOR: Acme\nVENDOR ID: 0x1d6b\nPRODUCT: Loop\nPRODUCT ID: 0x0104\n"
              "SERIAL: LB7\nIN USE BY: YOU\n");

    // A second device beside the first.
    const Reply second = control("USE,h1.9");
    EXPECT_EQ(second.text, "OK") << serviceLog();
    ASSERT_TRUE(appears(kInterruptChild)) << devctl({"tree"}).out << serviceLog();
    EXPECT_EQ(field(kInterruptChild, "Hardware IDs"), "USB\\VID_046D&PID_C077&REV_7200 USB\\VID_046D&PID_C077");

    const Reply released = control("STOP USING,h1.7");
    EXPECT_EQ(released.text, "OK") << serviceLog();
    EXPECT_EQ(released.exitCode, 0);
    EXPECT_TRUE(disappears(kLoopChild)) << devctl({"tree"}).out;
    EXPECT_EQ(hub_->received("MSG_STOP_USING_DEVICE"), 1) << hub_->log();
    EXPECT_EQ(devctl({"show", kInterruptChild}).exitCode, 0) << "the other device stays";
    EXPECT_EQ(control("DEVICE INFO,h1.7").text,
              "ADDRESS: h1.7\nVENDOR: Acme\nVENDOR ID: 0x1d6b\nPRODUCT: Loop\nPRODUCT ID: 0x0104\n"
              "SERIAL: LB7\nIN USE BY: NO ONE\n");
}

TEST_F(MainRoadE2E, AServerThatGoesAwayTakesItsDeviceAndGivesItBackOnceItReturns)
{
    ASSERT_EQ(control("USE,h1.7").text, "OK") << serviceLog();
    ASSERT_TRUE(appears(kLoopChild)) << devctl({"tree"}).out << serviceLog();

    hub_->kill();
    EXPECT_TRUE(disappears(kLoopChild)) << devctl({"tree"}).out << serviceLog();
    EXPECT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("RoadHub") == std::string::npos; }, 20s))
        << control("LIST").text;
    EXPECT_EQ(control("IS SERVICE").text, "TRUE") << "the client keeps running";

    // The same server comes back on its port; the next refresh connects it again.
    hub_ = std::make_unique<qotest::TestHubProcess>(kHubOptions, port_);
    ASSERT_EQ(hub_->port(), port_) << hub_->log();
    ASSERT_TRUE(serverListed()) << control("LIST").text << serviceLog();
    EXPECT_EQ(control("USE,h1.7").text, "OK") << serviceLog();
    EXPECT_TRUE(appears(kLoopChild)) << devctl({"tree"}).out << serviceLog();
}

}  // namespace
