#include "platform/win32/AppendFile.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <pwd.h>
#include <unistd.h>

namespace {

TEST(AppendFile, AppendsToWhatIsThere)
{
    const std::string path = qotest::newScratchDir("append") + "/file.txt";
    qotest::writeFile(path, "old\n");
    platform::AppendFile file;
    ASSERT_EQ(file.open(path), 0);
    EXPECT_TRUE(file.isOpen());
    EXPECT_TRUE(file.write("new\n"));
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(qotest::readFile(path), "old\nnew\n");

    // Reopening keeps the content too.
    ASSERT_EQ(file.open(path), 0);
    EXPECT_TRUE(file.write("more\n"));
    file.close();
    EXPECT_EQ(qotest::readFile(path), "old\nnew\nmore\n");
}

TEST(AppendFile, ReportsTheErrorNumberOfAFailedOpen)
{
    const std::string dir = qotest::newScratchDir("append");
    platform::AppendFile file;
    EXPECT_EQ(file.open(dir + "/missing/file.txt"), 2);
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.write("lost"));
    EXPECT_FALSE(file.commit());
    EXPECT_NE(file.open(dir), 0) << "a folder is not a file";
}

// A log may be kept in a folder others can write: a link another user put at its name must not
// make this process (root, for the service) write into the file that the link names.
TEST(AppendFile, WritesThroughNoLinkThatSomeoneElsePutAtItsName)
{
    const passwd* nobody = getpwnam("nobody");
    struct Row {
        const char* what;
        bool symbolic;     // a symbolic link, else a second (hard) name of the target
        bool others;       // the symbolic link is another user's
        int opened;        // what open answers
    } rows[] = {
        {"another user's symbolic link", true, true, ELOOP},
        {"this user's own symbolic link", true, false, 0},
        {"a second name of another file", false, false, EMLINK},
    };
    bool skipped = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.others && (geteuid() != 0 || nobody == nullptr)) {
            skipped = true;
            continue;
        }
        const std::string dir = qotest::newScratchDir("append");
        const std::string target = dir + "/target", path = dir + "/client.log";
        qotest::writeFile(target, "kept\n");
        if (row.symbolic) {
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
            if (row.others) {
                ASSERT_EQ(::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
        } else {
            ASSERT_EQ(::link(target.c_str(), path.c_str()), 0);
        }
        platform::AppendFile file;
        EXPECT_EQ(file.open(path), row.opened);
        EXPECT_EQ(file.isOpen(), row.opened == 0);
        file.write("record\n");
        file.close();
        EXPECT_EQ(qotest::readFile(target), row.opened == 0 ? "kept\nrecord\n" : "kept\n");
    }
    // The system's own links to the standard streams are root's.
    platform::AppendFile standardError;
    EXPECT_EQ(standardError.open("/dev/stderr"), 0);
    if (skipped) GTEST_SKIP() << "another user's link needs root and the user nobody";
}

TEST(AppendFile, RemoveFileReportsAMissingFile)
{
    const std::string path = qotest::newScratchDir("append") + "/file.txt";
    qotest::writeFile(path, "x");
    EXPECT_EQ(platform::removeFile(path), 0);
    EXPECT_FALSE(qotest::fileExists(path));
    EXPECT_EQ(platform::removeFile(path), 2);
}

}  // namespace
