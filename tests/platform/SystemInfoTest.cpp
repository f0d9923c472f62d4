/*
 * Writes one machine.conf after another and checks that the reported Windows version and
 * architecture follow its text. The cases overwrite the same file within one process, so each
 * query has to reflect the current contents and not an earlier answer.
 */
#include "platform/win32/MachineFolder.h"
#include "platform/win32/SystemInfo.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

namespace {

// What the machine's identity settings make of the Windows it reports.
TEST(SystemInfo, TheMachineSaysWhichWindowsItIs)
{
    struct Case {
        const char* conf;
        unsigned major, minor, build;
        bool x64, windows10;
    };
    // A version counts only as three complete numbers. Otherwise the whole default applies, not
    // the parts that could be read: "6.1." gives 10.0.19045, not 6.1 with a default build.
    const Case cases[] = {
        {"", 10, 0, 19045, false, true},
        {"windows.version=10.0.19045\n", 10, 0, 19045, false, true},
        {"windows.version = 10.0.22631\nwindows.arch = x64\n", 10, 0, 22631, true, true},
        {"windows.version=6.1.7601\nwindows.arch=x64\n", 6, 1, 7601, true, false},
        {"windows.version=11.0.1\n", 11, 0, 1, false, true},
        {"windows.version=5.1.2600\nwindows.arch=x86\n", 5, 1, 2600, false, false},
        // What is no version leaves the default; an architecture other than x64 is 32-bit.
        {"windows.version=6\n", 10, 0, 19045, false, true},
        {"windows.version=6.1.7601.1\n", 10, 0, 19045, false, true},
        {"windows.version=six.1.7601\nwindows.arch=amd64\n", 10, 0, 19045, false, true},
        {"windows.version=6.1.\n", 10, 0, 19045, false, true},
    };
    const std::string conf = qotest::machineDir() + "/machine.conf";
    for (const Case& c : cases) {
        qotest::writeFile(conf, c.conf);
        const platform::WindowsIdentity identity = platform::windowsIdentity();
        EXPECT_EQ(identity.major, c.major) << c.conf;
        EXPECT_EQ(identity.minor, c.minor) << c.conf;
        EXPECT_EQ(identity.build, c.build) << c.conf;
        EXPECT_EQ(identity.x64, c.x64) << c.conf;
        EXPECT_EQ(platform::isWindows64(), c.x64) << c.conf;
        EXPECT_EQ(platform::isWindows10OrLater(), c.windows10) << c.conf;
    }
    // The file outlives this test, so it is emptied to keep the last case's settings from later
    // readers; as the first case shows, empty text means the defaults.
    qotest::writeFile(conf, "");
}

}  // namespace
