// The client's driver installation on a machine of its own per test: `qocl32 -d`, the check
// and upgrade on the first use of a device, and a refused elevation. The machine's kernelhost
// and driver store are looked at with devctl.

#include "DriverMachine.h"

#include <gtest/gtest.h>

namespace {

using namespace drivertest;

TEST_F(DriverInstall, DashDInstallsOnAFreshMachineAndASecondRunChangesNothing)
{
    ProcessResult first = client({"-d"});
    EXPECT_EQ(first.exitCode, 0);
    // A successful installation has nothing to report.
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    expectInstalled();
    EXPECT_EQ(count(kernelLog(), "PnP: loaded service twhcd"), 1u);

    ProcessResult second = client({"-d"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    expectInstalled();
    // The installed current drivers stay as they run.
    EXPECT_EQ(count(kernelLog(), "PnP: unloaded service twhcd"), 0u) << kernelLog();

    // The store and the root node are the machine's: they come back with its kernel.
    stopHost();
    ASSERT_EQ(devctl({"wait-idle", "20000"}).exitCode, 0);
    expectInstalled();
}

// A machine folder named relative to the folder the caller works in is that one folder for the
// programs the installation starts in other folders too (the installer runs in the temporary
// folder), as for a service started from there.
TEST_F(DriverInstall, AMachineFolderNamedRelativeToTheCallerIsTheOneTheInstallerUses)
{
    const std::filesystem::path machine(machine_);
    qotest::ProcessOptions options;
    options.env["DISPLAY"] = std::nullopt;
    options.env["QOCL_ELEVATED"] = "1";
    options.env["QOCL_SYSROOT"] = machine.filename().string() + "/";
    options.workingDir = machine.parent_path().string();
    options.deadline = 60s;
    ProcessResult installed = qotest::runProcess(qotest::binPath("qocl32"), {"-d"}, options);
    EXPECT_EQ(installed.exitCode, 0);
    EXPECT_EQ(installed.out, "");
    EXPECT_EQ(installed.err, "");
    expectInstalled();
    EXPECT_FALSE(std::filesystem::exists(tempFolder() + "/" + machine.filename().string()))
        << "the installer made a machine of its own in the temporary folder";
}

// Two installations at once (`-d` typed while the service installs on its first use, or run
// twice): the second waits for the first, so that the machine ends with one started controller
// and neither reports a failure.
TEST_F(DriverInstall, TwoInstallationsAtOnceLeaveOneControllerAndReportNothing)
{
    installTwiceAtOnce([this] { expectInstalled(); });
}

TEST_F(DriverInstall, TheFirstUseUpgradesAnOlderDriverAndLeavesACurrentOne)
{
    installPackageOfVersion("21.40.45.936", "21.40.45.952");
    ASSERT_EQ(count(kernelLog(), "PnP: loaded service twhcd"), 1u) << kernelLog();

    std::string log = firstUse();
    EXPECT_NE(log.find("Drivers are old, they will be upgraded"), std::string::npos) << log;
    // The old controller went before the new one came.
    std::string kernel = kernelLog();
    size_t unloaded = kernel.find("PnP: unloaded service twhcd");
    ASSERT_NE(unloaded, std::string::npos) << kernel;
    EXPECT_LT(kernel.find("DriverStore: installing oem2.inf (twhcd.inf 09/30/2017,21.40.45.937)"), unloaded) << kernel;
    EXPECT_NE(kernel.find("PnP: loaded service twhcd", unloaded), std::string::npos) << kernel;
    EXPECT_NE(kernel.find("PnP: loaded service twhub", unloaded), std::string::npos) << kernel;
    EXPECT_EQ(packages().size(), 4u);
    auto nodes = rootNodes();
    ASSERT_EQ(nodes.size(), 1u);
    ProcessResult drivers = devctl({"setup", "drivers", nodes[0][0]});
    EXPECT_EQ(lines(drivers.out).front().find("oem2.inf\ttwhcd.inf"), 0u) << drivers.out;
    EXPECT_FALSE(std::filesystem::exists(tempFolder() + "/twdrivers"));

    // Now current: the next first use installs nothing.
    const std::string before = kernelLog();
    log = firstUse();
    EXPECT_NE(log.find("Drivers are up-to-date"), std::string::npos) << log;
    EXPECT_EQ(log.find("they will be"), std::string::npos) << log;
    const std::string after = kernelLog().substr(before.size());
    EXPECT_EQ(after.find("DriverStore:"), std::string::npos) << after;
    EXPECT_EQ(after.find("unloaded service twhcd"), std::string::npos) << after;
    EXPECT_EQ(packages().size(), 4u);
}

TEST_F(DriverInstall, RefusedElevationLogsTheDenialAndInstallsNothing)
{
    writeMachineConf("elevation=refuse\n");
    ProcessResult result = client({"-d"});
    EXPECT_NE(result.err.find("Error: Drivers cant be installed due to Permission being denied via UAC"),
              std::string::npos)
        << result.err << result.out;
    // A script that installs the drivers is told by the exit code that they are not there.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(devctl({"tree"}).out, "");
    EXPECT_TRUE(packages().empty());
    // The machine's own refusal: no change for a caller that does not run elevated.
    EXPECT_EQ(devctl({"setup", "create-root", "USB", "ROOT\\TWHCD"}).exitCode, 5);
    EXPECT_EQ(devctl({"tree"}).out, "");
    EXPECT_FALSE(std::filesystem::exists(tempFolder() + "/twdrivers.exe"));

    // A caller that runs elevated already (an administrator's start, the service) is asked
    // nothing, so the machine's refusal of prompts does not stop it.
    ProcessResult asAdministrator = client({"-d"}, true);
    EXPECT_EQ(asAdministrator.exitCode, 0);
    EXPECT_EQ(asAdministrator.err.find("Permission being denied"), std::string::npos) << asAdministrator.err;
    expectInstalled();
}

// An installation that fails in the elevated instance (here its temporary folder is refused)
// fails the `-d` that started it too, by its exit code as by its report; so does an
// extraction that fails.
TEST_F(DriverInstall, AnInstallationThatFailsEndsWithAFailingExitCode)
{
    std::filesystem::create_directories(machine_ + "/Temp");
    qotest::writeFile(tempFolder(), "not a folder");
    for (bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated" : "through the elevated instance");
        ProcessResult result = client({"-d"}, elevated);
        EXPECT_NE(result.err.find("extracting drivers"), std::string::npos) << result.err;
        EXPECT_EQ(result.exitCode, 1) << result.err;
    }
    EXPECT_TRUE(packages().empty());
    // An extraction there fails the same way.
    ProcessResult extracted = client({"-x"});
    EXPECT_EQ(extracted.out.rfind("Error 0x00000005 extracting drivers to ", 0), 0u) << extracted.out;
    EXPECT_EQ(extracted.exitCode, 1);
    EXPECT_EQ(client({"-x"}, true).exitCode, 1);
}

TEST_F(DriverInstall, TheLauncherReadsAllThirtyTwoBitsOfAnExitCode)
{
    // dpinsts ends with 0x80000000 on a switch it does not know: POSIX alone keeps its low byte.
    platform::LaunchRequest request;
    request.program = qotest::binPath("dpinsts.exe");
    request.args = {"/bogus"};
    request.wait = true;
    platform::LaunchResult result = platform::launchProcess(request);
    ASSERT_EQ(result.error, 0u);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0x80000000u);
    // A program that leaves no full code is read from its exit status.
    request.program = "/bin/sh";
    request.args = {"-c", "exit 7"};
    result = platform::launchProcess(request);
    EXPECT_EQ(result.exitCode, 7u);
    EXPECT_TRUE(std::filesystem::is_empty(machine_ + "/Processes"));
}

}  // namespace
