#include "platform/win32/MachineFolder.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(MachineFolder, IsTheOneTheEnvironmentNames)
{
    EXPECT_EQ(platform::machineRoot(), qotest::machineDir());
    EXPECT_EQ(platform::commonAppDataDir(), qotest::machineDir() + "/ProgramData");
    EXPECT_EQ(platform::tempDir(), qotest::machineDir() + "/Temp/");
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

TEST(MachineFolder, TheDocumentsFolderIsTheDesktopsOwnAndIsMadeWhenMissing)
{
    namespace fs = std::filesystem;
    const std::string home = qotest::homeDir();
    const std::string dirs = home + "/.config/user-dirs.dirs";
    if (!qotest::runProcess("/bin/sh", {"-c", "command -v xdg-user-dir"}).out.empty()) {
        // The desktop names its own folder (here in another language).
        qotest::writeFile(dirs, "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
        EXPECT_EQ(platform::documentsDir(), home + "/Dokumente");
        EXPECT_TRUE(fs::is_directory(home + "/Dokumente")) << "made when missing";
        // A desktop that names the home folder itself has no documents folder.
        qotest::writeFile(dirs, "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
        EXPECT_EQ(platform::documentsDir(), home + "/Documents");
    }
    fs::remove(dirs);
    fs::remove_all(home + "/Documents");
    EXPECT_EQ(platform::documentsDir(), home + "/Documents");
    EXPECT_TRUE(fs::is_directory(home + "/Documents")) << "made when missing";
}

}  // namespace
