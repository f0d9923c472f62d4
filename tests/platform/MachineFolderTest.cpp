/*
 * Checks where the platform layer puts a machine's and a user's folders, when it refuses a private
 * temp folder, and how it reads and rewrites machine.conf. The folders follow the environment, so
 * tests steer the code through HOME, XDG_CONFIG_HOME and QOCL_SYSROOT and put back what they
 * change, because these belong to the whole process. The plain tests share one machine folder,
 * while those on the fixture each get a scratch one. Results are compared both with the returned
 * paths and with what is then found on disk.
 */
#include "platform/win32/MachineFolder.h"
#include "platform/win32/WinError.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

namespace {

TEST(MachineFolder, IsTheOneTheEnvironmentNames)
{
    EXPECT_EQ(platform::machineRoot(), qotest::machineDir());
    EXPECT_EQ(platform::commonAppDataDir(), qotest::machineDir() + "/ProgramData");
    std::string temp;
    // The result is an error code, 0 for success, and the path comes back through the pointer with
    // a trailing slash.
    EXPECT_EQ(platform::tempDir(&temp), 0u);
    EXPECT_EQ(temp, qotest::machineDir() + "/Temp/" + std::to_string(::geteuid()) + "/");
    EXPECT_EQ(platform::userAppDataDir(), qotest::homeDir() + "/.config");
}

// Without HOME (a service or a job started with a bare environment) the folders are the
// user's own home folder's, never ones under the shared /tmp that anyone could have made first
// with settings, hooks and sockets of their own.
TEST(MachineFolder, WithoutHomeTheFoldersAreInTheUsersOwnHome)
{
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_TRUE(user);
    // Taken before the loop changes HOME, as this is the value put back afterwards.
    const std::string home = qotest::homeDir();
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Copied because unsetenv may invalidate the text getenv points to. From here on config only
    // tells whether the variable was set.
    const std::string savedConfig = config ? config : "";
    ::unsetenv("XDG_CONFIG_HOME");
    // An empty HOME has to count as none: used as it stands, it would give "/.config" at the root
    // of the file system.
    const struct {
        const char* what;
        bool set;
        const char* value;
    } cases[] = {{"unset", false, ""}, {"empty", true, ""}};
    for (const auto& c : cases) {
        if (c.set)
            ::setenv("HOME", c.value, 1);
        else
            ::unsetenv("HOME");
        EXPECT_EQ(platform::userAppDataDir(), std::string(user->pw_dir) + "/.config") << c.what;
    }
    ::setenv("HOME", home.c_str(), 1);
    if (config) ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    // XDG_CONFIG_HOME is the settings folder itself, so nothing is appended to it, whereas HOME
    // gets "/.config".
    EXPECT_EQ(platform::userAppDataDir(), config ? savedConfig : home + "/.config");
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the sticky and
// set-id bits along with the permissions, and a path that cannot be examined gives 0.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each case on a machine of its own, so that what one leaves cannot decide another.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_ = qotest::newScratchDir("tempmachine");
        ::setenv("QOCL_SYSROOT", machine_.c_str(), 1);
    }
    // Points back at the shared machine folder, or later tests would go on working in this test's
    // scratch one.
    void TearDown() override { ::setenv("QOCL_SYSROOT", qotest::machineDir().c_str(), 1); }
    // Has no trailing slash on purpose: with one, lstat would follow a link at this path instead
    // of examining the link.
    std::string own() const { return machine_ + "/Temp/" + std::to_string(::geteuid()); }

    std::string machine_;
};

TEST_F(TempFolder, IsMadeForThisUserAloneWhateverTheUmaskAndThenKept)
{
    // A umask of 0 strips nothing, so the modes below must come from tempDir itself. The old mask
    // returns before the first ASSERT, which would leave the test early on failure.
    const mode_t previous = ::umask(0);
    std::string dir;
    const uint32_t error = platform::tempDir(&dir);
    ::umask(previous);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(dir, own() + "/");
    EXPECT_EQ(modeOf(own()), 0700u);
    // The sticky bit lets everyone add entries to the shared parent but stops users from removing
    // or renaming each other's.
    EXPECT_EQ(modeOf(machine_ + "/Temp"), 01777u);
    qotest::writeFile(own() + "/kept", "kept");
    ASSERT_EQ(platform::tempDir(&dir), 0u);
    EXPECT_EQ(dir, own() + "/");
    EXPECT_EQ(qotest::readFile(own() + "/kept"), "kept");
}

TEST_F(TempFolder, OneThatIsNotThisUsersOwnIsRefusedAndLeftAsItIs)
{
    const std::string elsewhere = qotest::newScratchDir("elsewhere");
    // With this mode the link's target would pass as a private folder, so only its being reached
    // through a link can cause the refusal.
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    struct Case {
        const char* what;
        void (*make)(const std::string& own, const std::string& elsewhere);
    };
    const Case cases[] = {
        {"others may enter it",
         [](const std::string& own, const std::string&) {
             std::filesystem::create_directory(own);
             ::chmod(own.c_str(), 0755);
         }},
        {"its group may enter it",
         [](const std::string& own, const std::string&) {
             std::filesystem::create_directory(own);
             ::chmod(own.c_str(), 0710);
         }},
        {"a link to a folder of this user's",
         [](const std::string& own, const std::string& elsewhere) {
             std::filesystem::create_directory_symlink(elsewhere, own);
         }},
        {"a file", [](const std::string& own, const std::string&) { qotest::writeFile(own, "file"); }},
        {"a folder of another user's",
         [](const std::string& own, const std::string&) {
             std::filesystem::create_directory(own);
             ::chmod(own.c_str(), 0700);
             // Without the right to change owners chown fails. The folder is then removed, which
             // tells the loop below to pass over this case.
             if (::chown(own.c_str(), 65534, 65534) != 0) std::filesystem::remove(own);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a link left by an earlier case without touching the folder it points to.
        std::filesystem::remove_all(machine_ + "/Temp");
        std::filesystem::create_directory(machine_ + "/Temp");
        ::chmod((machine_ + "/Temp").c_str(), 01777);
        c.make(own(), elsewhere);
        // symlink_status does not follow links, so the link case counts as present whatever its
        // target.
        if (!std::filesystem::exists(std::filesystem::symlink_status(own()))) {
            EXPECT_NE(::geteuid(), 0u);  // only root can give a folder away
            continue;
        }
        const mode_t before = modeOf(own());
        std::string dir;
        EXPECT_EQ(platform::tempDir(&dir), platform::kErrorAccessDenied);
        // Even on refusal the path is filled in, here without the trailing slash that success
        // adds.
        EXPECT_EQ(dir, own());
        EXPECT_EQ(modeOf(own()), before);
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

    // A shared folder that anyone may write to but that keeps nobody from moving another's
    // folder away cannot hold a private one.
    std::filesystem::remove_all(machine_ + "/Temp");
    std::filesystem::create_directory(machine_ + "/Temp");
    ::chmod((machine_ + "/Temp").c_str(), 0777);
    std::string dir;
    EXPECT_EQ(platform::tempDir(&dir), platform::kErrorAccessDenied);
    // The parent is judged before anything is made in it, so the refusal leaves no folder behind.
    EXPECT_FALSE(std::filesystem::exists(own()));
}

TEST(MachineFolder, SettingsAreReadAfreshAndKeepEachOther)
{
    EXPECT_EQ(platform::machineSetting("elevation", "grant"), "grant");
    // Written behind the API's back, so the next read shows that no older value is held. Blanks
    // around key and value are dropped: " elevation = refuse " reads as "refuse".
    qotest::writeFile(qotest::machineDir() + "/machine.conf", "# policies\n elevation = refuse \nother=1\n");
    EXPECT_EQ(platform::machineSetting("elevation", "grant"), "refuse");

    ASSERT_TRUE(platform::setMachineSetting("elevation", "grant"));
    // The empty fallback makes a lost value show up as "" instead of passing for a stored one.
    EXPECT_EQ(platform::machineSetting("elevation", ""), "grant");
    EXPECT_EQ(platform::machineSetting("other", ""), "1");
    EXPECT_EQ(platform::machineSetting("missing", "fallback"), "fallback");
}

// A write that fails (as on a full disk) is reported, and the settings file stays whole.
TEST_F(TempFolder, ASettingThatCannotBeWrittenIsReportedAndTheFileKept)
{
    std::string settings;
    // The 40 lines come to 700 bytes (10 of 16 and 30 of 18), so a full rewrite cannot fit under
    // the 256-byte limit below.
    for (int i = 0; i < 40; ++i) settings += "setting" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    qotest::writeFile(machine_ + "/machine.conf", settings);

    EXPECT_EQ(qotest::inChildWithFileSizeLimit(256, [] { return platform::setMachineSetting("added", "1") ? 0 : 1; }), 1);
    EXPECT_EQ(qotest::readFile(machine_ + "/machine.conf"), settings);
    EXPECT_EQ(platform::machineSetting("added", "absent"), "absent");
    EXPECT_FALSE(qotest::fileExists(machine_ + "/machine.conf.tmp"));
}

TEST(MachineFolder, TheDocumentsFolderIsTheDesktopsOwnAndIsMadeWhenMissing)
{
    namespace fs = std::filesystem;
    const std::string home = qotest::homeDir();
    const std::string dirs = home + "/.config/user-dirs.dirs";
    // The shell prints nothing when the tool is not installed, and then only the fallback folder
    // is tested.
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
    // The calls above may have made this folder already. Removing it lets the last check prove
    // that the next call makes it.
    fs::remove_all(home + "/Documents");
    EXPECT_EQ(platform::documentsDir(), home + "/Documents");
    EXPECT_TRUE(fs::is_directory(home + "/Documents")) << "made when missing";
}

}  // namespace
