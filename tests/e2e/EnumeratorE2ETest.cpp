// twenum as the driver package ships it, on a machine of its own per test: it creates the
// controller's root node (with "-3" the USB 3 controller's), installs the driver on it and
// waits for the driver's interface; a second run finds the node; without elevation or without
// a driver it says so and ends with 0. On a Windows older than Vista it installs by hardware
// id from the INF beside it.

#include "DriverMachine.h"

#include <gtest/gtest.h>

namespace {

using namespace drivertest;

// The root nodes of any class: "instance, hardware ids, compatible ids, state, service".
std::vector<std::vector<std::string>> anyRootNodes()
{
    std::vector<std::vector<std::string>> nodes;
    for (const std::string& line : lines(qotest::runProcess(qotest::binPath("devctl"),
                                                             {"setup", "devices", "--enumerator", "ROOT"})
                                             .out)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        fields.resize(5);
        nodes.push_back(fields);
    }
    return nodes;
}

class Enumerator : public DriverInstall {
protected:
    // The package's files, extracted as an installer would before running twenum.
    void SetUp() override
    {
        DriverInstall::SetUp();
        // The extractor makes the folder itself.
        package_ = qotest::newScratchDir("package") + "/twdrivers";
        ProcessResult extracted = qotest::runProcess(qotest::binPath("twdrivers.exe"), {"/T:" + package_, "/C"});
        ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
        ASSERT_TRUE(std::filesystem::exists(package_ + "/twenum.exe"));
    }

    void addPackagesToStore()
    {
        ProcessResult added =
            devctl({"setup", "install", package_ + "/twhcd.inf", package_ + "/twhub.inf"}, true);
        ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
        ASSERT_EQ(packages().size(), 2u);
    }

    ProcessResult twenum(const std::vector<std::string>& args, bool elevated)
    {
        qotest::ProcessOptions options;
        if (elevated) options.env["QOCL_ELEVATED"] = "1";
        options.deadline = 120s;
        return qotest::runProcess(package_ + "/twenum.exe", args, options);
    }

    std::string package_;
};

TEST_F(Enumerator, CreatesTheNodeAndWaitsForTheHubThenASecondRunFindsIt)
{
    addPackagesToStore();
    ProcessResult first = twenum({}, true);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    // It ended on the hub's arrival: the hub runs on its interface already.
    expectInstalled();
    EXPECT_EQ(count(kernelLog(), "PnP: loaded service twhcd"), 1u);

    ProcessResult second = twenum({}, true);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    expectInstalled();
    EXPECT_EQ(count(kernelLog(), "PnP: loaded service twhcd"), 1u) << kernelLog();
    EXPECT_EQ(count(kernelLog(), "PnP: unloaded service twhcd"), 0u) << kernelLog();
}

TEST_F(Enumerator, DashThreeInstallsTheUsb3ControllerFromTheStoreAndWaitsForItsInterface)
{
    // The USB 3 set in the store, as an installer would have put it there from `qocl32 -x`.
    qotest::writeFile(machine_ + "/machine.conf", "windows.version=10.0.19045\n");
    ASSERT_EQ(client({"-x"}).exitCode, 0);
    ProcessResult added = devctl({"setup", "install", tempFolder() + "/twusb3hc.inf"}, true);
    ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
    ASSERT_EQ(packages().size(), 1u);

    ProcessResult first = twenum({"-3"}, true);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    // It ended on the interface's arrival: the controller runs on it already.
    auto nodes = anyRootNodes();
    ASSERT_EQ(nodes.size(), 1u) << devctl({"tree"}).out;
    EXPECT_EQ(nodes[0][1], "ROOT\\TWUSB3HC");
    EXPECT_EQ(nodes[0][3], "started");
    EXPECT_EQ(nodes[0][4], "twusb3hc");
    EXPECT_NE(devctl({"show", nodes[0][0]}).out.find("{a38f5d21-c7e4-4d96-b05a-6f2c81e9d347} (enabled)"),
              std::string::npos);
    EXPECT_EQ(count(kernelLog(), "PnP: loaded service twusb3hc"), 1u) << kernelLog();

    ProcessResult second = twenum({"-3"}, true);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(anyRootNodes().size(), 1u);
}

// Before Vista the installation library has no DiInstallDevice: twenum installs the USB 2
// controller's INF beside it on the nodes of that controller's hardware id, in either mode.
class EnumeratorBeforeVista : public Enumerator {
protected:
    void SetUp() override
    {
        Enumerator::SetUp();
        qotest::writeFile(machine_ + "/machine.conf", "windows.version=5.1.2600\n");
        addPackagesToStore();
    }
};

TEST_F(EnumeratorBeforeVista, ItInstallsTheUsb2InfBesideItByHardwareId)
{
    ProcessResult run = twenum({}, true);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    expectInstalled();
}

TEST_F(EnumeratorBeforeVista, WithDashThreeTheUsb3NodeIsNotWhatThatInfServes)
{
    ProcessResult run = twenum({"-3"}, true);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "\nThere was an error running the Virtual USB Enumerator (UpdateDriverForPlugAndPlayDevices returned "
              "0xe000020b)\n");
    auto nodes = anyRootNodes();
    ASSERT_EQ(nodes.size(), 1u) << devctl({"tree"}).out;
    EXPECT_EQ(nodes[0][1], "ROOT\\TWUSB3HC");
    EXPECT_EQ(nodes[0][4], "");
}

// A failing step is named in the report.
TEST_F(Enumerator, AStepThatFailsIsNamed)
{
    // No kernel can be started: the devices cannot be listed.
    qotest::ProcessOptions options;
    options.env["QOCL_ELEVATED"] = "1";
    options.env["QOCL_KERNELHOST"] = machine_ + "/no-such-kernelhost";
    ProcessResult run = qotest::runProcess(package_ + "/twenum.exe", {}, options);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("\nThere was an error running the Virtual USB Enumerator (SetDiGetClassDevs returned 0x", 0),
              0u)
        << run.out;
}

TEST_F(Enumerator, WithoutElevationItAsksForAdministratorRightsAndCreatesNothing)
{
    addPackagesToStore();
    ProcessResult run = twenum({}, false);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "\nPlease run this with Administrator privileges\n");
    EXPECT_TRUE(anyRootNodes().empty()) << devctl({"tree"}).out;
}

// Without a driver for it in the store the node is created and stays, without a driver. "-3"
// anywhere in an argument selects the USB 3 controller, whose driver this package lacks.
struct NoDriverCase {
    const char* name;
    bool storeHoldsUsb2;
    std::vector<std::string> args;
    std::string hardwareId;
};

void PrintTo(const NoDriverCase& c, std::ostream* out) { *out << c.name; }

class EnumeratorWithoutDriver : public Enumerator, public ::testing::WithParamInterface<NoDriverCase> {};

TEST_P(EnumeratorWithoutDriver, TheNodeStaysAndItSaysSo)
{
    const NoDriverCase& c = GetParam();
    if (c.storeHoldsUsb2) addPackagesToStore();
    ProcessResult run = twenum(c.args, true);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "\nError, a root-enumerated HCD device has been created, but there are no drivers to bind!\n");
    auto nodes = anyRootNodes();
    ASSERT_EQ(nodes.size(), 1u) << devctl({"tree"}).out;
    EXPECT_EQ(nodes[0][1], c.hardwareId);
    EXPECT_EQ(nodes[0][4], "");

    // The node is there now: a second run has nothing to do.
    ProcessResult again = twenum(c.args, true);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(anyRootNodes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, EnumeratorWithoutDriver,
                         ::testing::Values(NoDriverCase{"Usb2", false, {}, "ROOT\\TWHCD"},
                                           NoDriverCase{"Usb3InsideAnArgument", true, {"x-3y"}, "ROOT\\TWUSB3HC"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
