// twenum as the driver package ships it, on a machine of its own per test: it creates the
// controller's root node, installs the driver on it and waits for the hub's interface; a
// second run finds the node; without elevation or without a driver it says so and ends with 0.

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
