#include "platform/win32/MachineFolder.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

namespace {

TEST(MachineFolder, IsTheOneTheEnvironmentNames)
{
    EXPECT_EQ(platform::machineRoot(), qotest::machineDir());
    EXPECT_EQ(platform::commonAppDataDir(), qotest::machineDir() + "/ProgramData");
    EXPECT_EQ(platform::userAppDataDir(), qotest::homeDir() + "/.config");
}

TEST(MachineFolder, SettingsAreReadAfreshAndKeepEachOther)
{
    EXPECT_EQ(platform::machineSetting("elevation", "grant"), "grant");
    qotest::writeFile(qotest::machineDir() + "/machine.conf", "# policies\n elevation = refuse \nother=1\n");
    EXPECT_EQ(platform::machineSetting("elevation", "grant"), "refuse");

    ASSERT_TRUE(platform::setMachineSetting("elevation", "grant"));
    EXPECT_EQ(platform::machineSetting("elevation", ""), "grant");
    EXPECT_EQ(platform::machineSetting("other", ""), "1");
    EXPECT_EQ(platform::machineSetting("missing", "fallback"), "fallback");
}

}  // namespace
