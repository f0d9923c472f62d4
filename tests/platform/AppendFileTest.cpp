#include "platform/win32/AppendFile.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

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

TEST(AppendFile, RemoveFileReportsAMissingFile)
{
    const std::string path = qotest::newScratchDir("append") + "/file.txt";
    qotest::writeFile(path, "x");
    EXPECT_EQ(platform::removeFile(path), 0);
    EXPECT_FALSE(qotest::fileExists(path));
    EXPECT_EQ(platform::removeFile(path), 2);
}

}  // namespace
