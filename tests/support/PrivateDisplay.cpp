#include "support/PrivateDisplay.h"

#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace qotest {

namespace {

using namespace std::chrono_literals;

const char* const kXvfb = "/usr/bin/Xvfb";
// The child's mark: the full name of the test it runs alone.
const char* const kAloneVariable = "QO_TEST_ALONE_ON_DISPLAY";

}  // namespace

PrivateDisplay::PrivateDisplay()
{
    // -displayfd: the server picks a free display and writes its number once it accepts
    // clients. -noreset: it keeps running while clients come and go.
    server_ = std::make_unique<BackgroundProcess>(
        kXvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
    waitUntil([&] { return server_->out().find('\n') != std::string::npos || !server_->running(); }, 30s);
    const std::string out = server_->out();
    if (out.find('\n') != std::string::npos) name_ = ":" + out.substr(0, out.find('\n'));
}

bool PrivateDisplay::available()
{
    return fileExists(kXvfb);
}

std::string PrivateDisplay::error() const
{
    return server_->err();
}

bool PrivateDisplay::runningAlone()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const char* mark = std::getenv(kAloneVariable);
    if (mark != nullptr && name == mark) return true;
    if (!available()) return true;

    PrivateDisplay display;
    if (!display.ready()) {
        ADD_FAILURE() << "Xvfb did not start: " << display.error();
        return false;
    }
    ProcessOptions options;
    options.env["DISPLAY"] = display.name();
    options.env[kAloneVariable] = name;
    options.deadline = 100s;
    const ProcessResult child = runProcess("/proc/self/exe", {"--gtest_filter=" + name}, options);
    EXPECT_EQ(child.exitCode, 0) << "the test, run alone on display " << display.name()
                                 << (child.timedOut ? ", did not end in time" : ", failed") << ":\n"
                                 << child.out << child.err;
    return false;
}

}  // namespace qotest
