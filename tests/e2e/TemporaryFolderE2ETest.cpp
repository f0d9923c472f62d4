// The driver installation as root on a machine where another user got there first: files and
// folders of theirs wherever the installation writes or runs something. Nothing of theirs may
// be written into or run, and the installation still succeeds where it can. Also: what a
// failed extraction leaves does not make the next installation fail.

#include "DriverMachine.h"

#include "platform/win32/MachineFolder.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

using namespace drivertest;

// A user id and group id that nobody on this computer has: the other user, for the length of
// a test. What they leave lies in the test's own folders, which go with the test.
uid_t unusedId()
{
    for (uid_t id = 47000; id < 48000; ++id)
        if (!::getpwuid(id) && !::getgrgid(id)) return id;
    return 0;
}

class AnotherUsersFiles : public DriverInstall {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root; this test ran without it";
        DriverInstall::SetUp();
        other_ = unusedId();
        ASSERT_NE(other_, 0u);
        ran_ = qotest::newScratchDir("ran");
        ASSERT_EQ(::chmod(ran_.c_str(), 0777), 0);
        // The other user may go through the folders down to the machine, as on a computer
        // where the machine is the system's.
        const std::string top = qotest::scratchDir().substr(0, qotest::scratchDir().rfind('/'));
        for (std::string p = machine_; p.size() >= top.size(); p = p.substr(0, p.rfind('/'))) {
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
            ASSERT_EQ(::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH), 0) << p;
        }
    }

    void TearDown() override
    {
        if (!machine_.empty()) DriverInstall::TearDown();
    }

    std::string shared() const { return machine_ + "/Temp"; }
    std::string theirs() const { return shared() + "/" + std::to_string(other_); }

    // A program that, whoever runs it, leaves that user's id in the "ran" folder.
    std::string program() const { return "#!/bin/sh\nid -u >> " + ran_ + "/ran\n"; }
    std::string ran() const { return qotest::fileExists(ran_ + "/ran") ? qotest::readFile(ran_ + "/ran") : ""; }

    // Runs a shell script as the other user; its exit code.
    int asOtherUser(const std::string& script)
    {
        const std::string id = std::to_string(other_);
        ProcessResult r = qotest::runProcess(
            "/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/sh", "-c", script});
        EXPECT_EQ(r.err, "");
        return r.exitCode;
    }

    // The script that puts the package file and the extraction folder into a folder, each a
    // program of theirs (the folder holds the installer and the package file again), every
    // one writable by anyone.
    std::string plantInto(const std::string& folder) const
    {
        std::string script = "P='" + program() + "'\n";
        script += "printf '%s' \"$P\" > '" + folder + "/twdrivers.exe' && chmod 0777 '" + folder + "/twdrivers.exe'";
        script += " && mkdir -m 0777 '" + folder + "/twdrivers'";
        for (const char* name : {"dpinsts.exe", "twdrivers.exe", "twhcd.inf"})
            script += " && printf '%s' \"$P\" > '" + folder + "/twdrivers/" + name + "' && chmod 0777 '" + folder +
                      "/twdrivers/" + name + "'";
        return script + " || exit 3\n";
    }

    // Everything of theirs under the shared folder: path, owner and content (a folder's is
    // its listing), following no link.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> seen;
        std::error_code none;
        for (auto it = std::filesystem::recursive_directory_iterator(shared(), none);
             it != std::filesystem::recursive_directory_iterator(); it.increment(none)) {
            struct stat st {};
            const std::string path = it->path();
            if (::lstat(path.c_str(), &st) != 0 || st.st_uid != other_) {
                if (it->is_directory(none) && !it->is_symlink(none)) it.disable_recursion_pending();
                continue;
            }
            std::string what = std::to_string(st.st_mode) + ":";
            if (S_ISLNK(st.st_mode))
                what += std::filesystem::read_symlink(path, none).string();
            else if (S_ISDIR(st.st_mode))
                for (const auto& entry : std::filesystem::directory_iterator(path, none))
                    what += entry.path().filename().string() + ",";
            else
                what += qotest::readFile(path);
            seen[path] = what;
        }
        return seen;
    }

    uid_t other_ = 0;
    std::string ran_;
};

TEST_F(AnotherUsersFiles, InEveryPlaceTheInstallationUsesAreNeitherWrittenNorRunAndItSucceeds)
{
    // Root has its own folder already, as after any earlier use of it.
    std::string own;
    ASSERT_EQ(platform::tempDir(&own), 0u);
    own.pop_back();
    ASSERT_EQ(own, tempFolder());

    // They plant the package file and the extraction folder in the shared folder and in a
    // folder of their own, and cannot even look into root's.
    std::string script = plantInto(shared());
    script += "mkdir -m 0700 '" + theirs() + "' || exit 4\n" + plantInto(theirs());
    script += "( : > '" + own + "/twdrivers.exe' ) 2>/dev/null && exit 5\n";
    script += "mkdir '" + own + "/twdrivers' 2>/dev/null && exit 6\n";
    script += "ls '" + own + "' >/dev/null 2>&1 && exit 7\n";
    script += "ln -s '" + theirs() + "/twdrivers' '" + own + "/twdrivers' 2>/dev/null && exit 8\n";
    script += "exit 0\n";
    ASSERT_EQ(asOtherUser(script), 0);
    const auto planted = snapshot();
    // Their own folder, two extraction folders, and eight files.
    ASSERT_EQ(planted.size(), 11u);

    ProcessResult installed = client({"-d"});
    EXPECT_EQ(installed.exitCode, 0);
    EXPECT_EQ(installed.out, "");
    EXPECT_EQ(installed.err, "");
    expectInstalled();
    EXPECT_EQ(ran(), "");
    EXPECT_EQ(snapshot(), planted);

    // The extraction for an installation by hand goes to root's folder alone, too.
    ProcessResult extracted = client({"-x"});
    EXPECT_EQ(extracted.out, "Drivers extracted to " + own + "/twdrivers\n") << extracted.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(own + "/twdrivers/dpinsts.exe"));
    EXPECT_EQ(ran(), "");
    EXPECT_EQ(snapshot(), planted);
}

TEST_F(AnotherUsersFiles, InPlaceOfRootsOwnFolderAreRefusedAndNothingOfTheirsIsWrittenOrRun)
{
    struct Case {
        const char* what;
        std::string script;
    };
    const std::string own = tempFolder();
    const Case cases[] = {
        {"a folder of theirs under root's name", "mkdir -m 0777 '" + own + "' || exit 4\n" + plantInto(own)},
        {"a link to a folder of theirs", "mkdir -m 0700 '" + theirs() + "' || exit 4\n" + plantInto(theirs()) +
                                             "ln -s '" + theirs() + "' '" + own + "' || exit 5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A shared folder as the platform makes it, before root has made its own.
        std::filesystem::remove_all(shared());
        ASSERT_TRUE(std::filesystem::create_directory(shared()));
        ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
        ASSERT_EQ(asOtherUser(c.script), 0);
        const auto planted = snapshot();
        ASSERT_FALSE(planted.empty());

        ProcessResult installed = client({"-d"});
        EXPECT_NE(installed.err.find("The temporary folder " + own + " is refused"), std::string::npos)
            << installed.err;
        EXPECT_NE(installed.err.find("Error 5 extracting drivers"), std::string::npos) << installed.err;
        ProcessResult extracted = client({"-x"});
        EXPECT_EQ(extracted.out.rfind("Error 0x00000005 extracting drivers to " + own + "/twdrivers, ", 0), 0u)
            << extracted.out;
        EXPECT_EQ(ran(), "");
        EXPECT_EQ(snapshot(), planted);
        EXPECT_TRUE(packages().empty());
    }
}

// Root's kernel is not theirs to reach: they are told so at once, and no host of theirs
// goes looking for the machine's (which would wait for it and end with a time-out).
TEST_F(AnotherUsersFiles, TheMachinesKernelRunningForRootRefusesThemAtOnce)
{
    ASSERT_EQ(devctl({"tree"}).exitCode, 0);
    const int host = hostPid();
    ASSERT_GT(host, 0);
    const std::string id = std::to_string(other_);
    for (const std::vector<std::string>& command : {std::vector<std::string>{"tree"}, {"com", "COM1", "read", "1"}}) {
        std::vector<std::string> args = {"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                         qotest::binPath("devctl")};
        args.insert(args.end(), command.begin(), command.end());
        ProcessResult r = qotest::runProcess("/usr/bin/setpriv", args);
        EXPECT_NE(r.exitCode, 0) << command[0];
        EXPECT_EQ(r.err, "devctl: cannot reach kernelhost: Access is denied.\n") << command[0];
    }
    EXPECT_EQ(hostPid(), host);
    EXPECT_EQ(devctl({"tree"}).exitCode, 0) << "root's host still serves";
}

TEST_F(DriverInstall, AnInstallationAfterAFailedExtractionSucceeds)
{
    // The machine's kernel runs before the file size limit below, which it must not share.
    ASSERT_EQ(devctl({"wait-idle", "20000"}).exitCode, 0);
    // Writing the package fails halfway: it is larger than the limit. (The elevated instance
    // that does the work starts with default signal handling, so the limit ends it there, as
    // a crash would, and nobody reports anything.)
    const auto packageSize = std::filesystem::file_size(qotest::binPath("twdrivers.exe"));
    const std::string limitBlocks = std::to_string(packageSize / 2 / 512);
    qotest::ProcessOptions options;
    options.env["DISPLAY"] = std::nullopt;
    options.deadline = 60s;
    ProcessResult failed = qotest::runProcess(
        "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f " + limitBlocks + " && exec \"$0\" -d", qotest::binPath("qocl32")},
        options);
    ASSERT_TRUE(std::filesystem::exists(tempFolder() + "/twdrivers.exe")) << failed.err << failed.out;
    EXPECT_LT(std::filesystem::file_size(tempFolder() + "/twdrivers.exe"), packageSize);
    EXPECT_TRUE(packages().empty());

    // An extraction cut short leaves its folder too: a damaged file, and one nobody may write.
    ASSERT_TRUE(std::filesystem::create_directory(tempFolder() + "/twdrivers"));
    qotest::writeFile(tempFolder() + "/twdrivers/twhcd.inf", "[Version");
    qotest::writeFile(tempFolder() + "/twdrivers/dpinsts.exe", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod((tempFolder() + "/twdrivers/dpinsts.exe").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((tempFolder() + "/twdrivers.exe").c_str(), 0444), 0);

    ProcessResult installed = client({"-d"});
    EXPECT_EQ(installed.exitCode, 0);
    EXPECT_EQ(installed.out, "");
    EXPECT_EQ(installed.err, "");
    expectInstalled();
}

}  // namespace
