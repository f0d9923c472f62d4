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

TEST(EventLog, LivesInTheMachineFolder)
{
    EXPECT_EQ(platform::eventLogPath(), qotest::machineDir() + "/EventLog/Application.log");
}

}  // namespace
