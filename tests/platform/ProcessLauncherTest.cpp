/*
 * Starts real child processes and checks the launch result against what the child left behind: a
 * scratch file, an exit code or captured output. The elevation tests use a shell that writes the
 * value of QOCL_ELEVATED it sees into a file, so the contents tell how it ran and a missing file
 * tells that it never ran. What is allowed comes from outside the request, either from the
 * machine's "elevation" setting or from a manifest file beside the program. The last test launches
 * nothing and checks how one command line is split into arguments.
 */
#include "platform/win32/MachineFolder.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/WinError.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>

namespace {

using platform::LaunchRequest;

// A shell that records whether it runs elevated and exits with a given code.
LaunchRequest recorder(const std::string& file, bool elevated, int exitCode)
{
    LaunchRequest r;
    r.program = "/bin/sh";
    // The first argument after a "-c" script becomes $0, so the path reaches the shell without
    // being quoted into the script. An unset QOCL_ELEVATED still creates the file, but empty,
    // which differs from no file at all.
    r.args = {"-c", "printf '%s' \"$QOCL_ELEVATED\" > \"$0\"; exit " + std::to_string(exitCode), file};
    r.elevated = elevated;
    // The callers read the file and the exit code as soon as the launch returns, so the program
    // must have ended by then.
    r.wait = true;
    return r;
}

struct ElevationCase {
    const char* policy;       // machine setting, "" for none
    bool elevated;            // the "runas" verb
    uint32_t error;           // expected launch error
    const char* recorded;     // what the program saw, nullptr when it must not run
    bool callerElevated = false;  // the launching process runs elevated itself
};

class ElevationPolicy : public ::testing::TestWithParam<ElevationCase> {};

TEST_P(ElevationPolicy, DecidesWhetherAndHowTheProgramRuns)
{
    const ElevationCase& c = GetParam();
    // With an empty policy nothing is written, so that case meets the machine's default and not a
    // setting with an empty value.
    if (*c.policy) {
        ASSERT_TRUE(platform::setMachineSetting("elevation", c.policy));
    }
    std::string file = qotest::newScratchDir("elevation") + "/seen";

    // The launching process counts as elevated through its own environment. The variable is set
    // just around the launch, so that it does not leak into later cases.
    if (c.callerElevated) ::setenv("QOCL_ELEVATED", "1", 1);
    platform::LaunchResult result = platform::launchProcess(recorder(file, c.elevated, 7));
    if (c.callerElevated) ::unsetenv("QOCL_ELEVATED");

    EXPECT_EQ(result.error, c.error);
    if (c.recorded) {
        EXPECT_TRUE(result.exited);
        // 7 is the code passed to recorder(); being nonzero, it cannot be confused with a plain
        // success.
        EXPECT_EQ(result.exitCode, 7u);
        EXPECT_EQ(qotest::readFile(file), c.recorded);
    } else {
        EXPECT_FALSE(result.exited);
        EXPECT_FALSE(qotest::fileExists(file)) << "a refused elevation must start nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, ElevationPolicy,
                         ::testing::Values(ElevationCase{"", true, 0, "1"},             // default: granted
                                           ElevationCase{"grant", true, 0, "1"},
                                           ElevationCase{"refuse", true, platform::kErrorCancelled, nullptr},
                                           ElevationCase{"refuse", false, 0, ""},      // plain launch unaffected
                                           ElevationCase{"grant", false, 0, ""},
                                           // An elevated caller is asked nothing; its child is elevated.
                                           ElevationCase{"refuse", true, 0, "1", true},
                                           ElevationCase{"refuse", false, 0, "1", true}),
                         [](const auto& info) {
                             // Builds names that differ for each case, as the test framework
                             // requires: {"refuse", true, 0, "1", true} becomes
                             // "refuseElevatedByAnElevatedCaller", and an empty policy becomes
                             // "default".
                             return std::string(*info.param.policy ? info.param.policy : "default") +
                                    (info.param.elevated ? "Elevated" : "Plain") +
                                    (info.param.callerElevated ? "ByAnElevatedCaller" : "");
                         });

TEST(ProcessLauncher, ReportsAMissingProgram)
{
    LaunchRequest r;
    r.program = qotest::scratchDir() + "/no-such-program";
    r.wait = true;
    EXPECT_EQ(platform::launchProcess(r).error, platform::kErrorFileNotFound);
}

TEST(ProcessLauncher, AProgramWhoseManifestAsksForAdministratorsStartsOnlyElevated)
{
    const std::string folder = qotest::newScratchDir("manifest");
    const std::string program = folder + "/tool";
    // This script is run as a file, so $0 is its own path and the output path is $1, unlike in
    // recorder().
    qotest::writeFile(program, "#!/bin/sh\nprintf '%s' \"$QOCL_ELEVATED\" > \"$1\"\n");
    // The script is launched directly through its "#!" line, which needs the execute bit.
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    qotest::writeFile(program + ".manifest", "<requestedExecutionLevel level=\"requireAdministrator\"/>\n");
    LaunchRequest r;
    r.program = program;
    r.args = {folder + "/seen"};
    r.wait = true;
    EXPECT_EQ(platform::launchProcess(r).error, platform::kErrorElevationRequired);
    EXPECT_FALSE(qotest::fileExists(folder + "/seen"));
    r.elevated = true;
    platform::LaunchResult result = platform::launchProcess(r);
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(qotest::readFile(folder + "/seen"), "1");
    // A manifest that asks for nothing changes nothing.
    qotest::writeFile(program + ".manifest", "<requestedExecutionLevel level=\"asInvoker\"/>\n");
    // The file still holds "1" from the elevated run, so the empty contents expected below prove
    // that the script ran again, this time unelevated.
    r.elevated = false;
    EXPECT_EQ(platform::launchProcess(r).error, 0u);
    EXPECT_EQ(qotest::readFile(folder + "/seen"), "");
}

TEST(ProcessLauncher, CapturesTheOutputAndErrorsOfAProgramItWaitsFor)
{
    LaunchRequest r;
    r.program = "/bin/sh";
    // Longer than one read, with the input empty.
    r.args = {"-c", "head -c 10000 /dev/zero | tr '\\0' x; echo; echo oops >&2; cat; exit 3"};
    r.wait = true;
    r.captureOutput = true;
    platform::LaunchResult result = platform::launchProcess(r);
    ASSERT_EQ(result.error, 0u);
    EXPECT_EQ(result.exitCode, 3u);
    // Both streams land in one string in the order written: 10000 x and a newline, then "oops" and
    // a newline, 10006 characters. The cat adds nothing and ends at once because its input is
    // empty.
    EXPECT_EQ(result.output, std::string(10000, 'x') + "\noops\n");
}

TEST(ProcessLauncher, KnowsItsOwnExecutable)
{
    std::string self = platform::executablePath();
    // Holds as long as the path of the test program contains "platform_tests"; renaming the binary
    // breaks this test.
    EXPECT_NE(self.find("platform_tests"), std::string::npos) << self;
}

TEST(SplitCommandLine, FollowsTheWindowsQuotingRules)
{
    struct Case {
        const char* text;
        std::vector<std::string> args;
    };
    // Blank text gives no arguments at all, while a pair of quotes with nothing between them gives
    // one empty argument. Inside quotes, a doubled quote stands for one literal quote.
    const Case cases[] = {
        {"", {}},
        {"  -i  -c x  ", {"-i", "-c", "x"}},
        {"-i -c \"C:\\My Files\\qocl.ini\"", {"-i", "-c", "C:\\My Files\\qocl.ini"}},
        {"a\\\\\\\"b", {"a\\\"b"}},          // three backslashes and a quote: one backslash, a quote
        {"\"a\\\\\" b", {"a\\", "b"}},        // two backslashes before the closing quote: one backslash
        {"\"\"", {""}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::splitCommandLine(c.text), c.args) << c.text;
}

}  // namespace
