// The client on machines of other Windows identities, each of its own: on a 64-bit Windows
// every role but the service front end stops at once; on Windows 10 the drivers are the USB 3
// set (twusb3hc, installed with pnputil), which `-d`, the first use, `-x`, `-y` and `twenum -3`
// handle as they handle the USB 2 set.

#include "DriverMachine.h"
#include "FakeInstance.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace drivertest;

constexpr const char* kUsb3Interface = "{a38f5d21-c7e4-4d96-b05a-6f2c81e9d347}";
const std::string kStop = "Please run the 64-bit version of Velantra instead.";

class OtherWindows : public DriverInstall {
protected:
    void setIdentity(const std::string& version, const std::string& arch)
    {
        qotest::writeFile(machine_ + "/machine.conf", "windows.version=" + version + "\nwindows.arch=" + arch + "\n");
    }
    void becomeWindows10() { setIdentity("10.0.19045", "x86"); }

    // The one started ROOT\TWUSB3HC node runs twusb3hc with its interface; the store holds its
    // package alone (the USB 2 set is not installed); nothing is left in the temporary folder.
    void expectUsb3Installed()
    {
        auto nodes = rootNodes();
        ASSERT_EQ(nodes.size(), 1u) << devctl({"tree"}).out;
        ASSERT_EQ(nodes[0].size(), 5u);
        EXPECT_EQ(nodes[0][1], "ROOT\\TWUSB3HC");
        EXPECT_EQ(nodes[0][3], "started");
        EXPECT_EQ(nodes[0][4], "twusb3hc");
        EXPECT_EQ(devctl({"tree"}).out, nodes[0][0] + " [started] twusb3hc\n");
        const std::string node = devctl({"show", nodes[0][0]}).out;
        EXPECT_NE(node.find(std::string(kUsb3Interface) + " (enabled)"), std::string::npos) << node;
        auto stored = packages();
        ASSERT_EQ(stored.size(), 1u) << devctl({"setup", "packages"}).out;
        EXPECT_NE(stored[0].find("twusb3hc.inf\t11/16/2022,19.15.30.714\tTarnwell"), std::string::npos) << stored[0];
        EXPECT_TRUE(std::filesystem::is_empty(tempFolder()));
    }

    // The USB 3 set in a folder of its own, as `-x` writes it, with the INF's DriverVer given.
    std::string usb3PackageOfVersion(const std::string& driverVer)
    {
        const std::string folder = qotest::newScratchDir("usb3");
        const std::string source = std::string(std::getenv("QO_SOURCE_DIR")) + "/src/windriver/package/";
        std::string inf = qotest::readFile(source + "twusb3hc.inf");
        const std::string current = "11/16/2022,19.15.30.714";
        inf.replace(inf.find(current), current.size(), driverVer);
        qotest::writeFile(folder + "/twusb3hc.inf", inf);
        std::filesystem::copy_file(source + "twusb3hc.cat", folder + "/twusb3hc.cat");
        std::filesystem::copy_file(qotest::binPath("twusb3hc.sys"), folder + "/twusb3hc.sys");
        return folder;
    }
};

// The stop of each role, and where its text goes: the service's to its log (standard error
// before the log file is open), a one-shot's to standard output or the -r file.
TEST_F(OtherWindows, OnA64BitWindowsEveryRoleButTheFrontEndStops)
{
    setIdentity("6.1.7601", "x64");
    const std::string file = qotest::scratchDir() + "/x64-reply.txt";
    struct Case {
        const char* role;
        std::vector<std::string> args;
        std::string out, err, redirected;
    };
    const Case cases[] = {
        {"graphical client", {}, kStop + "\n", "", ""},
        {"service", {"-n", "-e", "-l", machine_ + "/service.log"}, "", kStop, ""},
        {"command", {"-t", "LIST"}, kStop + "\n", "", ""},
        {"command into a file", {"-t", "LIST", "-r", file}, "", "", kStop + "\r\n"},
        {"driver installation", {"-d"}, kStop + "\n", "", ""},
    };
    for (const Case& c : cases) {
        qotest::writeFile(file, "old content that must go\n");
        qotest::ProcessOptions options;
        // The graphical client gets the display when there is one; it stops before needing it.
        if (!c.args.empty()) options.env["DISPLAY"] = std::nullopt;
        ProcessResult r = qotest::runProcess(qotest::binPath("qocl32"), c.args, options);
        EXPECT_EQ(r.exitCode, 0) << c.role;
        EXPECT_EQ(r.out, c.out) << c.role;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.role;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.role << ": " << r.err;
        }
        if (!c.redirected.empty()) {
            EXPECT_EQ(qotest::readFile(file), c.redirected) << c.role;
        }
    }
    // Nothing started: no instance answers, no service log was opened, no driver was touched.
    EXPECT_EQ(client({"-t", "IS SERVICE"}).exitCode, 0) << "the stop comes before the pipe is asked";
    setIdentity("6.1.7601", "x86");
    EXPECT_EQ(client({"-t", "IS SERVICE"}).exitCode, 2);
    EXPECT_FALSE(std::filesystem::exists(machine_ + "/service.log"));
    EXPECT_EQ(devctl({"tree"}).out, "");
    EXPECT_TRUE(packages().empty());
}

TEST_F(OtherWindows, OnA64BitWindowsTheFrontEndOfARunningServiceDoesNotStop)
{
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (make test runs under xvfb-run)";
    setIdentity("10.0.19045", "x64");
    qotest::FakeInstance service({{"IS SERVICE", "TRUE"}, {"*", "OK"}});
    qotest::BackgroundProcess frontEnd(qotest::binPath("qocl32"), {});
    // It attached: past the question whether a service runs, it asks the service for more.
    EXPECT_TRUE(qotest::waitUntil([&] { return service.requests().size() > 1 || !frontEnd.running(); }, 60s));
    EXPECT_TRUE(frontEnd.running()) << frontEnd.err();
    ASSERT_FALSE(service.requests().empty());
    EXPECT_EQ(service.requests().front(), "IS SERVICE");
    EXPECT_GT(service.requests().size(), 1u);
    EXPECT_EQ(frontEnd.out().find(kStop), std::string::npos) << frontEnd.out();
    EXPECT_EQ(frontEnd.err().find(kStop), std::string::npos) << frontEnd.err();
}

TEST_F(OtherWindows, OnWindows10DashDInstallsTheUsb3ControllerAndTheClientLogsInToIt)
{
    becomeWindows10();
    ProcessResult first = client({"-d"});
    EXPECT_EQ(first.exitCode, 0);
    // A successful installation has nothing to report.
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    expectUsb3Installed();
    EXPECT_EQ(count(kernelLog(), "PnP: loaded service twusb3hc"), 1u) << kernelLog();
    EXPECT_EQ(kernelLog().find("twhcd"), std::string::npos) << kernelLog();

    // The first use finds it current and logs in to it.
    const std::string log = firstUse();
    EXPECT_NE(log.find("Drivers are up-to-date"), std::string::npos) << log;
    EXPECT_NE(log.find("Connected to the Velantra Driver (Version 2)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hub failed to open"), std::string::npos) << log;
    expectUsb3Installed();
    EXPECT_EQ(count(kernelLog(), "PnP: unloaded service twusb3hc"), 0u) << kernelLog();
}

// The machine restarted (its kernel stopped and started again by the next program that needs
// it): the controller installed before is there from the first question on, so the service's
// check finds it current and installs nothing.
TEST_F(OtherWindows, OnWindows10AfterARestartOfTheKernelTheInstalledControllerIsThereAtOnce)
{
    becomeWindows10();
    ASSERT_EQ(client({"-d"}).exitCode, 0);
    for (int round = 0; round < 8; ++round) {
        stopHost();
        ProcessResult listed = devctl({"interfaces", "{A38F5D21-C7E4-4D96-B05A-6F2C81E9D347}"});
        EXPECT_EQ(listed.out, "\\??\\ROOT#USB#0000#{a38f5d21-c7e4-4d96-b05a-6f2c81e9d347}\n") << "round " << round;
    }
    stopHost();
    const std::string log = firstUse();
    EXPECT_NE(log.find("Drivers are up-to-date"), std::string::npos) << log;
    EXPECT_EQ(log.find("No drivers found"), std::string::npos) << log;
    expectUsb3Installed();
}

TEST_F(OtherWindows, OnWindows10TheFirstUseInstallsAMissingController)
{
    becomeWindows10();
    const std::string log = firstUse();
    EXPECT_NE(log.find("No drivers found, they will be installed"), std::string::npos) << log;
    EXPECT_NE(log.find("Connected to the Velantra Driver (Version 2)"), std::string::npos) << log;
    expectUsb3Installed();
}

// As on the USB 2 road: a second installation at once waits for the first.
TEST_F(OtherWindows, OnWindows10TwoInstallationsAtOnceLeaveOneControllerAndReportNothing)
{
    becomeWindows10();
    installTwiceAtOnce([this] { expectUsb3Installed(); });
}

TEST_F(OtherWindows, OnWindows10TheFirstUseUpgradesAnOlderController)
{
    becomeWindows10();
    const std::string old = usb3PackageOfVersion("11/16/2022,19.15.30.713");
    ASSERT_EQ(devctl({"setup", "create-root", "USB", "ROOT\\TWUSB3HC"}, true).exitCode, 0);
    ProcessResult added = devctl({"setup", "install", old + "/twusb3hc.inf"}, true);
    ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
    ASSERT_EQ(count(kernelLog(), "PnP: loaded service twusb3hc"), 1u) << kernelLog();

    const std::string log = firstUse();
    EXPECT_NE(log.find("Drivers are old, they will be upgraded"), std::string::npos) << log;
    EXPECT_NE(log.find("Connected to the Velantra Driver (Version 2)"), std::string::npos) << log;
    // The old controller went before the new one came.
    const std::string kernel = kernelLog();
    const size_t unloaded = kernel.find("PnP: unloaded service twusb3hc");
    ASSERT_NE(unloaded, std::string::npos) << kernel;
    EXPECT_LT(kernel.find("DriverStore: installing oem1.inf (twusb3hc.inf 11/16/2022,19.15.30.714)"), unloaded)
        << kernel;
    EXPECT_NE(kernel.find("PnP: loaded service twusb3hc", unloaded), std::string::npos) << kernel;
    auto nodes = rootNodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0][3], "started");
    ProcessResult drivers = devctl({"setup", "drivers", nodes[0][0]});
    EXPECT_EQ(lines(drivers.out).front().find("oem1.inf\ttwusb3hc.inf"), 0u) << drivers.out;
    EXPECT_EQ(packages().size(), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(tempFolder()));
}

TEST_F(OtherWindows, OnWindows10DashXWritesTheThreeFilesAndDashYRemovesTheController)
{
    becomeWindows10();
    ProcessResult extracted = client({"-x"});
    EXPECT_EQ(extracted.exitCode, 0);
    EXPECT_EQ(extracted.out, "Drivers extracted to " + tempFolder() + "\n");
    const std::string source = std::string(std::getenv("QO_SOURCE_DIR")) + "/src/windriver/package/";
    EXPECT_EQ(qotest::readFile(tempFolder() + "/twusb3hc.inf"), qotest::readFile(source + "twusb3hc.inf"));
    EXPECT_EQ(qotest::readFile(tempFolder() + "/twusb3hc.cat"), qotest::readFile(source + "twusb3hc.cat"));
    EXPECT_EQ(qotest::readFile(tempFolder() + "/twusb3hc.sys"), qotest::readFile(qotest::binPath("twusb3hc.sys")));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tempFolder())) ++entries;
    EXPECT_EQ(entries, 3u);
    // Extracting installs nothing.
    EXPECT_EQ(devctl({"tree"}).out, "");
    for (const char* name : {"twusb3hc.inf", "twusb3hc.cat", "twusb3hc.sys"})
        std::filesystem::remove(tempFolder() + "/" + name);

    ASSERT_EQ(client({"-d"}).exitCode, 0);
    expectUsb3Installed();
    ProcessResult removed = client({"-y"});
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(devctl({"tree"}).out, "");
    EXPECT_TRUE(packages().empty()) << devctl({"setup", "packages"}).out;
    const std::string kernel = kernelLog();
    EXPECT_NE(kernel.find("PnP: unloaded service twusb3hc"), std::string::npos) << kernel;
    EXPECT_NE(kernel.find("DriverStore: deleted oem0.inf (twusb3hc.inf)"), std::string::npos) << kernel;
}

}  // namespace
