// The kernel's log: one line per print, whatever the printed texts hold.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/kernel/KernelLog.h"
#include "support/TestMachine.h"

using namespace kernel;

TEST(KernelLog, EveryPrintIsOneLineWhateverTheTextsItPrintsHold)
{
    const std::string path = qotest::scratchDir() + "/kernel-log-test.log";
    std::remove(path.c_str());
    setKernelLogFile(path);
    struct Case {
        const char* text;      // printed through "%s", as the names of devices are
        const char* expected;  // the line in the file, without its end
    };
    // A bind record's instance prefix is a server's text, and goes into a device's name.
    const std::vector<Case> cases = {
        {"PnP: started USB\\VID_1234&PID_5678\\EVIL\n2026-01-01 00:00:00 twhub: forged.7.is",
         "PnP: started USB\\VID_1234&PID_5678\\EVIL\\n2026-01-01 00:00:00 twhub: forged.7.is"},
        {"a\r\nb", "a\\r\\nb"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"\n\n", "\\n"},  // the last line break ends the line
        {"ends with one\n", "ends with one"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases) kernelPrint("%s", c.text);
    setKernelLogFile("");
    std::string expected;
    for (const Case& c : cases) expected += std::string(c.expected) + "\n";
    EXPECT_EQ(qotest::readFile(path), expected);
    std::remove(path.c_str());
}
