// The start-up decision of the built qocl32 against a stand-in for a running instance that
// answers on the pipe.

#include "FakeInstance.h"
#include "platform/win32/NamedMutex.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace {

using qotest::ProcessResult;
using qotest::FakeInstance;
using Replies = std::map<std::string, std::string>;

// With display false the child starts without DISPLAY, so a run that strays into the graphical
// framework fails at once instead of opening a window. With true the environment is left alone.
ProcessResult runClient(const std::vector<std::string>& args, bool display = false)
{
    qotest::ProcessOptions options;
    if (!display) options.env["DISPLAY"] = std::nullopt;
    return qotest::runProcess(qotest::binPath("qocl32"), args, options);
}

// Holds no line ending, because that depends on where the text goes: the tests add "\n" for
// standard output and "\r\n" for a reply file.
const std::string kNotRunning =
    "ERROR: An existing client is not running. Start the client first so it can be connected to";

TEST(StartupDecision, ACommandWithNoInstanceReportsThePipeErrorAndExitsWith2)
{
    ProcessResult r = runClient({"-t", "LIST"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, kNotRunning + "\n");

    std::string file = qotest::scratchDir() + "/reply.txt";
    // Filling the file first shows that the reply replaces what was there; an appended reply would
    // fail the exact comparison below.
    qotest::writeFile(file, "old content that must go\n");
    r = runClient({"-t", "LIST", "-r", file});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(qotest::readFile(file), kNotRunning + "\r\n");
}

// The reply file may be named in a folder others can write (/tmp): a link another user put
// at its name is not followed, so the file it names keeps its content, and the reply goes to
// the log instead. A link of this user's own is followed as before.
TEST(StartupDecision, AReplyFileIsNotWrittenThroughAnotherUsersLink)
{
    const passwd* nobody = getpwnam("nobody");
    // Only root can give a link to another user with lchown, so without root the first pass could
    // not be set up.
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "another user's link needs root and the user nobody";
    const std::string dir = qotest::scratchDir();
    const std::string target = dir + "/precious.txt";
    for (const bool others : {true, false}) {
        SCOPED_TRACE(others ? "another user's link" : "this user's link");
        // Rewritten in each pass, since the pass with this user's own link is expected to
        // overwrite it.
        qotest::writeFile(target, "precious\n");
        const std::string link = dir + (others ? "/planted.txt" : "/own.txt");
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        // lchown changes the owner of the link itself; chown would follow it and hand over the
        // target instead, leaving the link root's.
        if (others) ASSERT_EQ(::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        const ProcessResult r = runClient({"-t", "LIST", "-r", link});
        // The code is 2 in both passes: it comes from the missing instance, whether or not the
        // reply could be written to the file.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(qotest::readFile(target), others ? "precious\n" : kNotRunning + "\r\n");
    }
}

TEST(StartupDecision, TheReplyDecidesTheExitCode)
{
    struct Case {
        const char* reply;
        int exitCode;
    };
    // The start of the reply decides: "FAILED" gives 1, with or without more text, and "ERROR"
    // gives 2, even as part of "ERRORS". Other text gives 0, and so does an empty reply.
    const Case cases[] = {
        {"OK", 0},
        {"FAILED", 1},
        {"FAILED: timed out", 1},
        {"ERROR: Invalid address", 2},
        {"ERRORS", 2},
        {"Device list:\nnone", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        // A new instance for each case, so that requests() holds this run's single command and
        // nothing from earlier cases.
        FakeInstance instance(Replies{{"*", c.reply}});
        ProcessResult r = runClient({"-t", "use,Hub.12"});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.reply;
        // The newline is added to an empty reply too, so that case prints a lone "\n".
        EXPECT_EQ(r.out, std::string(c.reply) + "\n");
        EXPECT_EQ(instance.requests(), std::vector<std::string>{"use,Hub.12"}) << "sent unchanged";
    }
}

TEST(StartupDecision, OneShotActionsNeedNoDisplayEvenWhenOneIsSet)
{
    FakeInstance instance(Replies{{"*", "OK"}});
    // runClient would take DISPLAY away, which would hide an attempt to connect to it; these runs
    // need it set but unusable.
    qotest::ProcessOptions brokenDisplay;
    brokenDisplay.env["DISPLAY"] = ":987";  // no such display
    ProcessResult r = qotest::runProcess(qotest::binPath("qocl32"), {"-t", "LIST"}, brokenDisplay);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(instance.requests(), std::vector<std::string>{"LIST"});
    r = qotest::runProcess(qotest::binPath("qocl32"), {"-h"}, brokenDisplay);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("Usage: qocl32"), std::string::npos) << r.err;
}

TEST(StartupDecision, APipeThatClosesWithoutAReplyIsAnError)
{
    // With no entry in the map, not even "*", the instance has nothing to answer LIST with.
    FakeInstance instance(Replies{});
    ProcessResult r = runClient({"-t", "LIST"});
    EXPECT_EQ(r.exitCode, 2);
    // rfind with position 0 tests for a prefix, which leaves the error number at the end of the
    // line open.
    EXPECT_EQ(r.out.rfind("ERROR: IPC client ReadFile failed, error ", 0), 0u) << r.out;
}

TEST(StartupDecision, TheFirstMatchingActionWins)
{
    FakeInstance instance(Replies{{"*", "OK"}});
    // -d and -y, which need the machine's kernel, are covered by the drivers' own tests.
    ProcessResult r = runClient({"-x", "-t", "LIST"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("Drivers extracted to ", 0), 0u) << r.out;
    // Other requests are allowed here; what must not arrive is the command of the losing -t.
    for (const auto& request : instance.requests()) EXPECT_NE(request, "LIST");
}

TEST(StartupDecision, InstallingTheServiceRefusesWhileAnInstanceRuns)
{
    struct Case {
        const char* isService;
        const char* text;
        int exitCode;  // 1: nothing was installed
    };
    const Case cases[] = {
        {"TRUE", "Velantra is already running as a service\n", 0},
        {"FALSE", "Please quit Velantra before installing as a service\n", 1},
    };
    for (const Case& c : cases) {
        for (const char* flag : {"-i", "-b"}) {
            // "IS SERVICE" is the one question with an answer, and the exact list below shows that
            // the client stops after asking it.
            FakeInstance instance(Replies{{"IS SERVICE", c.isService}});
            ProcessResult r = runClient({flag});
            EXPECT_EQ(r.out, c.text) << flag;
            EXPECT_EQ(r.exitCode, c.exitCode) << flag;
            EXPECT_EQ(instance.requests(), std::vector<std::string>{"IS SERVICE"});
        }
    }
}

TEST(StartupDecision, ASecondStartHandsOverToTheRunningInstance)
{
    {
        FakeInstance service(Replies{{"IS SERVICE", "TRUE"}});
        ProcessResult r = runClient({"-g"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "Velantra is currently running as a service, run:\n\n" + qotest::binPath("qocl32") +
                             " -t \"HELP\"\n\non the command line for help.\n");
    }
    {
        FakeInstance client(Replies{{"IS SERVICE", "FALSE"}, {"SHOW", "OK"}});
        ProcessResult r = runClient({"-e"});
        EXPECT_EQ(r.exitCode, 0);
        // The extra parentheses keep the comma inside the braces from being read by the
        // preprocessor as a separator of macro arguments.
        EXPECT_EQ(client.requests(), (std::vector<std::string>{"IS SERVICE", "SHOW"}));
    }
    {
        // SHOW has an answer ready as in the block before, so its absence from the requests is
        // down to -g alone.
        FakeInstance client(Replies{{"IS SERVICE", "FALSE"}, {"SHOW", "OK"}});
        EXPECT_EQ(runClient({"-g", "-e"}).exitCode, 0);
        EXPECT_EQ(client.requests(), std::vector<std::string>{"IS SERVICE"}) << "-g starts silently";
    }
}

TEST(StartupDecision, ASecondServiceInstanceStopsWithAnErrorLine)
{
    FakeInstance service(Replies{{"IS SERVICE", "TRUE"}});
    ProcessResult r = runClient({"-n"});
    // The exit code is 0 despite the error line, so only standard error tells this stop from a
    // normal end.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("An instance of Velantra service is already running!"), std::string::npos) << r.err;
}

TEST(StartupDecision, WithNoArgumentsARunningServiceGetsAFrontEndAndOnlyOne)
{
    // One instance serves both runs, so its request list grows across them and is compared once at
    // the end.
    FakeInstance service(Replies{{"IS SERVICE", "TRUE"}});
    // While a front end holds the mutex, a second one ends before the framework starts (so
    // even without a display it ends quietly with 0).
    {
        bool existed = false;
        auto held = platform::NamedMutex::create("TWCLIENT_SERVICE_GUI_RUNNING", &existed);
        // The mutex must be new: if a front end were already running on this machine, the run
        // below would prove nothing about the one held here. It is held until the block ends,
        // which lets the second run get past this check.
        ASSERT_TRUE(held && !existed);
        ProcessResult r = runClient({});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
    }
    // Without one, the process takes the front-end road into the graphical framework.
    ProcessResult r = runClient({}, /*display=*/false);
    EXPECT_NE(r.err, "") << "the front end needs a display";
    // One question for each run: the first also asks whether a service runs, though it then ends
    // because of the mutex.
    EXPECT_EQ(service.requests(), (std::vector<std::string>{"IS SERVICE", "IS SERVICE"}));
}

}  // namespace
