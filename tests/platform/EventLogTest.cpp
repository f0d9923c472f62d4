#include "platform/win32/EventLog.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

TEST(EventLog, WritesOneLinePerEntryWithItsFields)
{
    platform::EventSource source("Velantra USB Sharing");
    ASSERT_TRUE(source.report(platform::EventType::Error, 0, 1, {"first\tline\nsecond"}));
    ASSERT_TRUE(source.report(platform::EventType::Information, 3, 42, {"a", "b"}));

    std::string log = qotest::readFile(platform::eventLogPath());
    std::regex expected(
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tVelantra USB Sharing\tERROR\t0\t1\tfirst\\\\tline\\\\nsecond\n"
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tVelantra USB Sharing\tINFORMATION\t3\t42\ta\tb\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

// A server's text reaches records (its notices, its name): whatever it holds, the file shows
// it without control characters, which a terminal that shows the log would obey.
TEST(EventLog, WritesControlCharactersOfATextAsEscapes)
{
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {std::string("nul\0one\x01" "del\x7f", 12), "nul\\x00one\\x01del\\x7f"},
        {"\xc2\x9b" "2J \xc2\x9d" "0;t\xc2\x9c", "\\u009b2J \\u009d0;t\\u009c"},
        {"back\\slash", "back\\\\slash"},
        // Other text, in any script, is written as it is, and so is a byte that begins nothing.
        {"B\xc3\xbcro \xc2\xa0\xe2\x9c\x93 \xc2", "B\xc3\xbcro \xc2\xa0\xe2\x9c\x93 \xc2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const size_t start = qotest::readFile(platform::eventLogPath()).size();
        platform::EventSource source("Velantra USB Sharing");
        ASSERT_TRUE(source.report(platform::EventType::Information, 0, 1, {c.text}));
        const std::string line = qotest::readFile(platform::eventLogPath()).substr(start);
        const size_t text = line.rfind('\t');
        ASSERT_NE(text, std::string::npos) << line;
        EXPECT_EQ(line.substr(text + 1), c.written + "\n");
    }
}

TEST(EventLog, LivesInTheMachineFolder)
{
    EXPECT_EQ(platform::eventLogPath(), qotest::machineDir() + "/EventLog/Application.log");
}

}  // namespace
