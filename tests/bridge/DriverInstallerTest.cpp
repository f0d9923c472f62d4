// The decoding of the driver installer's exit code, the built-in driver identity against the
// package the build carries, and the replies of a root node that could not be made.

#include "bridge/DriverInstaller.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32/DeviceSetup.h"
#include "platform/win32/InfFile.h"
#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/WinError.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

namespace {

using driverinstall::decodeDpinstExitCode;

TEST(DriverInstaller, DecodesTheInstallersExitCode)
{
    struct Case {
        uint32_t exitCode;
        uint32_t result;
        const char* reply;
    };
    const Case cases[] = {
        {0x00000002, 0, ""},
        {0x00000200, 0, ""},
        {0x00000001, 638, "Only 1 drivers were installed, expected 2, try rebooting"},
        {0x00000000, 638, "Only 0 drivers were installed, expected 2, try rebooting"},
        {0x00000100, 638, "Only 1 drivers were copied, expected 2, try rebooting"},
        {0x00000301, 638, "Only 3 drivers were copied, expected 2, try rebooting"},
        {0x00010001, 638, "1 drivers failed to install, reboot and try again"},
        {0x00020200, 638, "2 drivers failed to install, reboot and try again"},
        {0x40000002, 638, "Drivers were installed but a reboot is required to complete the installation"},
        {0x40010000, 638, "Drivers were installed but a reboot is required to complete the installation"},
        {0x80000000, 13, "Drivers couldnt be installed, check setupapi.dev.log for more information"},
        {0x80000002, 13, "Drivers couldnt be installed, check setupapi.dev.log for more information"},
        // Neither 0x40 nor 0x80 on top: decoded by the counts alone.
        {0xC0000000, 638, "Only 0 drivers were installed, expected 2, try rebooting"},
        {0xC0000002, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.exitCode);
        driverinstall::InstallerOutcome outcome = decodeDpinstExitCode(c.exitCode);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.reply, c.reply);
    }
}

TEST(DriverInstaller, FindsThePublishedNameOfTheMakersPackageInTheStoreListing)
{
    struct Case {
        const char* listing;
        const char* name;
    };
    const Case cases[] = {
        {"Published name : oem3.inf\nDriver package provider : Other\n\n"
         "Published name : oem12.inf\nDriver package provider : Tarnwell\n\n"
         "Published name : oem13.inf\nDriver package provider : Tarnwell\n",
         "oem12.inf"},
        // Case does not count; the name comes out lower-cased.
        {"Published name : OEM7.INF\nDriver package provider : TARNWELL\n", "oem7.inf"},
        // The published name after the provider line is not the one.
        {"Driver package provider : Tarnwell\nPublished name : oem4.inf\n", ""},
        {"Published name : oem3.inf\nDriver package provider : Other\n", ""},
        {"", ""},
        // An "oem" without ".inf" after it.
        {"oem Tarnwell", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        EXPECT_EQ(driverinstall::findPublishedPackage(c.listing), c.name);
    }
}

TEST(DriverInstaller, TheBuiltInIdentityIsTheCarriedControllerPackages)
{
    platform::InfFile inf;
    std::string error;
    ASSERT_TRUE(platform::parseInf(
        qotest::readFile(std::string(std::getenv("QO_SOURCE_DIR")) + "/src/windriver/package/twhcd.inf"), &inf,
        &error))
        << error;
    EXPECT_EQ(inf.driverVer, driverinstall::kUsb2DriverIdentity);
    EXPECT_EQ(driverinstall::wxStringDateToFILETIME("09/30/2017"), platform::infDateToFileTime("09/30/2017"));
    EXPECT_FALSE(driverinstall::wxStringDateToFILETIME("02/30/2017"));
    EXPECT_FALSE(driverPackageData().empty());
}

TEST(DriverInstaller, AnElevatedInstanceNeverRelaunchesItself)
{
    // With the elevation refused, a relaunch that were tried would end in kErrorCancelled.
    const std::string conf = qotest::machineDir() + "/machine.conf";
    qotest::writeFile(conf, "elevation=refuse\n");
    bool chained = false;
    EXPECT_EQ(driverinstall::relaunchElevated("-d", &chained), platform::kErrorCancelled);
    EXPECT_FALSE(chained);
    ::setenv("QOCL_ELEVATED", "1", 1);
    EXPECT_EQ(driverinstall::relaunchElevated("-d", &chained), platform::kErrorAccessDenied);
    EXPECT_TRUE(chained);
    ::unsetenv("QOCL_ELEVATED");
    std::remove(conf.c_str());
}

// Each step of making the controller's root node has its own reply; the node itself has none.
TEST(DriverInstaller, AFailedRootNodeIsRepliedByTheStepThatFailed)
{
    using platform::SetupCreateStep;
    const std::string denied = platform::winErrorText(platform::kErrorAccessDenied);
    const std::string missing = platform::winErrorText(platform::kErrorFileNotFound);
    struct Case {
        SetupCreateStep step;
        uint32_t error;
        std::string reply;
    };
    for (const Case& c : {Case{SetupCreateStep::DeviceList, platform::kErrorFileNotFound,
                               "Error 2 calling SetupDiCreateDeviceInfoList when enumerating, " + missing},
                          Case{SetupCreateStep::Device, platform::kErrorFileNotFound, ""},
                          Case{SetupCreateStep::HardwareIds, platform::kErrorAccessDenied,
                               "Error calling SetupDiSetDeviceRegistryProperty when enumerating, " + denied},
                          Case{SetupCreateStep::ClassInstaller, platform::kErrorAccessDenied,
                               "Error 5 calling SetupDiCallClassInstaller when enumerating, " + denied}}) {
        EXPECT_EQ(driverinstall::enumerationFailureReply(c.step, c.error).ToStdString(), c.reply);
    }
}

// The step is told apart by where the making failed: kernelhost not reached at all, or its
// refusal (of this unelevated caller).
TEST(DriverInstaller, TheSetupLayerSaysWhichStepOfTheRootNodeFailed)
{
    ::setenv("QOCL_KERNELHOST", "/nonexistent/kernelhost", 1);
    platform::SetupCreateStep step = platform::SetupCreateStep::ClassInstaller;
    EXPECT_NE(platform::setupCreateRootDevice("USB", {"ROOT\\TWHCD"}, nullptr, &step), 0u);
    EXPECT_EQ(step, platform::SetupCreateStep::DeviceList);

    ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1);
    step = platform::SetupCreateStep::DeviceList;
    EXPECT_EQ(platform::setupCreateRootDevice("USB", {"ROOT\\TWHCD"}, nullptr, &step), platform::kErrorAccessDenied);
    EXPECT_EQ(step, platform::SetupCreateStep::ClassInstaller);
    uint32_t code = 0, error = 0;
    std::string text;
    platform::runKernelHostCommand({"stop"}, false, &code, &text, &error);
    ::unsetenv("QOCL_KERNELHOST");
}

}  // namespace
