// The process entry and the command line of the built qocl32, run as a user would.

#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qotest::ProcessOptions;
using qotest::ProcessResult;

// Runs the built client as a child process without a display and checks what a user or script sees
// of its command line: exit code, printed text and new lines in the machine's event log. The tests
// go through one runner, and two of them also read the log back as a whole string. That log
// belongs to the machine folder rather than to a single run, so a test must either find it empty
// or compare it with a copy taken before the run.
ProcessResult runClient(const std::vector<std::string>& args)
{
    ProcessOptions options;
    options.env["DISPLAY"] = std::nullopt;  // one-shot actions and help need no display
    return qotest::runProcess(qotest::binPath("qocl32"), args, options);
}

std::string eventLog() { return qotest::readFile(qotest::machineDir() + "/EventLog/Application.log"); }

TEST(Entry, HelpListsEveryOptionWithoutADisplay)
{
    ProcessResult r = runClient({"-h"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    // Both streams are joined, so the test does not fix which one carries the help. The reference
    // keeps the temporary string alive until the end of the test.
    const std::string& usage = r.err + r.out;

    EXPECT_NE(usage.find("Velantra 5.4.9, Velantra\n"), std::string::npos) << usage;
    const char* lines[] = {
        "-h, --help              \tDisplay this help",
        "-c, --config=<str>      \tconfiguration file to use",
        "-a, --admin             \tadministrator mode",
        "-t, --control=<str>     \tIssue command to running client",
        "-p, --preferipv6        \tPrefer IPv6/IPv4 dual-stack",
        "-q, --language=<str>    \tSet language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]",
        "-e, --autofind-off      \tStart with auto-find off",
        "-g, --start-minimized   \tStart the client minimized",
        "-r, --redirect=<str>    \tWhen used with arguments t/d/x/i/u, redirect output to file instead of console",
        "-l, --log=<str>         \tlog file to write (\"OSEventLog\"=Event Log)",
        "-d, --install-drivers   \tinstall drivers",
        "-x, --extract-drivers   \textract drivers",
        "-i, --install-service   \tInstall client as a service (autofind on by default)",
        "-b, --install-service-na\tInstall client as service (autofind off by default)",
        "-u, --uninstall-service \tUninstall service",
        "-y, --uninstall-drivers \tUninstall drivers",
        // no long name and no description
        "  -m                      \t\n",
        "  -w                      \t\n",
        "  -n                      \t\n",
    };
    // EXPECT rather than ASSERT, so one run reports every missing line.
    for (const char* line : lines) EXPECT_NE(usage.find(line), std::string::npos) << line;
}

TEST(Entry, ParseErrorsShowTheUsageAndStartNothing)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The last case puts a valid action before the misspelt option: -u must not be carried out
    // before the whole line has been parsed.
    const Case cases[] = {
        {{"-z"}, "Unknown option 'z'"},
        {{"-c"}, "Option 'c' requires a value."},
        {{"/c", "x.ini"}, "Unexpected parameter '/c'"},
        {{"--n"}, "Unknown long option 'n'"},
        {{"-u", "--admni"}, "Unknown long option 'admni'"},
    };
    for (const Case& c : cases) {
        ProcessResult r = runClient(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args[0] << ": a script learns that nothing was done";
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: qocl32"), std::string::npos) << r.err;
    }
    // This wants the whole log empty, not merely unchanged, so nothing that logs to this machine
    // folder may run earlier.
    EXPECT_EQ(eventLog(), "");
}

TEST(Entry, TheServicePathIsTakenForAnExactDashNAnywhere)
{
    // The dispatcher fails here as it does for a service program started from a console.
    qotest::writeFile(qotest::machineDir() + "/machine.conf", "service.dispatcher_error=1063\n");
    const std::string entry = "\tVelantra USB Sharing\tERROR\t0\t1\tStartServiceCtrlDispatcher (run()) failed, error 1063\n";
    struct Case {
        std::vector<std::string> args;
        bool service;
    };
    // The cases vary position, letter case and dash count: -n counts first or second, while -N and
    // --n do not.
    const Case cases[] = {
        {{"-n"}, true},
        {{"-g", "-n"}, true},
        {{"-n", "-e"}, true},
        {{"-N"}, false},
        {{"--n"}, false},
    };
    for (const Case& c : cases) {
        // The log grows from case to case; cutting off the earlier length leaves only what this
        // run appended.
        std::string before = eventLog();
        ProcessResult r = runClient(c.args);
        // -N and --n are no options at all: the parser refuses them.
        EXPECT_EQ(r.exitCode, c.service ? 0 : 1) << c.args[0];
        std::string added = eventLog().substr(before.size());
        if (c.service) {
            // The size check keeps substr(19) within the string, and the equality after it also
            // proves that exactly one entry was added.
            ASSERT_EQ(added.size() > entry.size(), true) << ::testing::PrintToString(c.args);
            EXPECT_EQ(added.substr(19), entry) << added;  // after the time stamp
        } else {
            EXPECT_EQ(added, "") << ::testing::PrintToString(c.args);
        }
    }
}

TEST(Entry, AGraphicalRoleWithoutADisplayFailsClearly)
{
    // -e only changes a setting and names no one-shot action, so the client goes on to the role
    // that needs a display.
    ProcessResult r = runClient({"-e"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("needs an X display"), std::string::npos) << r.err;
}

}  // namespace
