// The service role of the built qocl32 (`qocl32 -n`), driven over the pipe as a user would.

#include "platform/win32/NamedMutex.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qotest::BackgroundProcess;
using qotest::ProcessResult;

// Tests start a real service process and judge it by the output and exit codes of separate
// `qocl32` runs, by its log and by its entries under /proc. The Service constructor returns once
// the pipe answers or its wait runs out, so a test asserts ready() before it relies on the
// service. Commands do not name an instance: they reach whichever service answers the pipe, so a
// test has to know which one is running.
ProcessResult control(const std::string& command)
{
    return qotest::runProcess(qotest::binPath("qocl32"), {"-t", command});
}

// A service started for one test, with its log in the scratch folder and auto-find off.
class Service {
public:
    // The extra arguments follow the fixed ones. A start that is not answered within 10 seconds is
    // recorded in ready_ and not asserted here, because googletest's fatal assertions cannot be
    // used in a constructor.
    explicit Service(std::vector<std::string> extra = {})
    {
        log_ = qotest::newScratchDir("service") + "/q.log";
        std::vector<std::string> args{"-n", "-e", "-l", log_};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<BackgroundProcess>(qotest::binPath("qocl32"), args);
        ready_ = qotest::waitUntil([] { return control("IS SERVICE").out == "TRUE\n"; }, 10s);
    }
    bool ready() const { return ready_; }
    BackgroundProcess& process() { return *process_; }
    std::string log() const { return qotest::readFile(log_); }

private:
    std::string log_;
    std::unique_ptr<BackgroundProcess> process_;
    bool ready_ = false;
};

TEST(ServiceRole, AnswersThePipeAndLogsItsStart)
{
    Service service;
    ASSERT_TRUE(service.ready()) << service.process().err();
    // Read once, after the pipe has answered: the lines checked below must have been logged by
    // then.
    std::string log = service.log();
    std::istringstream lines(log);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    // getline removes the '\n' but leaves the '\r' before it, so matching "\r" checks that the
    // text reaches the end of its line.
    EXPECT_NE(first.find(" INFO  :Log Started\r"), std::string::npos) << log;
    EXPECT_NE(second.find("INFO  :Velantra 5.4.9 starting (Compiled: "), std::string::npos) << log;
    for (const char* line : {"INFO  :Client OS is Linux", "INFO  :Using config at ",
                             "INFO  :IPC available at \\\\.\\pipe\\qoclient\r", "INFO  :Velantra is running as a service\r"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    ProcessResult unknown = control("NO SUCH COMMAND");
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.out, "ERROR: Unknown IPC request \"NO SUCH COMMAND\"\n");
    // -e is stored for later starts.
    EXPECT_NE(qotest::readFile(qotest::homeDir() + "/.config/qocl.ini").find("AutoFind=0"), std::string::npos);
}

TEST(ServiceRole, ExitAndTheStopSignalBothRunTheShutdownChain)
{
    for (bool bySignal : {false, true}) {
        Service service;
        ASSERT_TRUE(service.ready());
        if (bySignal) {
            // The default action of SIGTERM would kill the process; the exit code 0 expected below
            // therefore shows that the service handled the signal and ended by itself.
            kill(service.process().pid(), SIGTERM);
        } else {
            ProcessResult r = control("EXIT");
            EXPECT_EQ(r.out, "OK\n");
            EXPECT_EQ(r.exitCode, 0);
        }
        // Within 5 s of the request (for EXIT, of its reply: the command's own process may be
        // slow to start and end on a loaded machine).
        EXPECT_EQ(service.process().wait(5s), 0)
            << (bySignal ? "SIGTERM" : "EXIT") << "\n" << service.log() << service.process().err();
        EXPECT_FALSE(qotest::fileExists(qotest::machineDir() + "/Pipe/qoclient")) << "the pipe is gone";
        // With no service left to answer, the command still runs but ends with 2.
        EXPECT_EQ(control("IS SERVICE").exitCode, 2);
    }
}

TEST(ServiceRole, ASecondServiceStopsAndTheFirstGoesOn)
{
    Service service;
    ASSERT_TRUE(service.ready());
    // runProcess returns when the second instance has ended. Its exit code is 0 even though it did
    // not stay, so the message on stderr is what shows the refusal.
    ProcessResult second = qotest::runProcess(qotest::binPath("qocl32"), {"-n", "-e"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_NE(second.err.find("An instance of Velantra service is already running!"), std::string::npos) << second.err;
    EXPECT_EQ(control("IS SERVICE").out, "TRUE\n");
}

TEST(ServiceRole, AStartWithoutArgumentsBecomesTheFrontEndOnce)
{
    Service service;
    ASSERT_TRUE(service.ready());
    bool existed = false;
    // The test holds the front end's mutex itself in place of a first front end, so no window or
    // display is needed. The handle has to stay alive until the second start has ended.
    auto firstFrontEnd = platform::NamedMutex::create("TWCLIENT_SERVICE_GUI_RUNNING", &existed);
    ASSERT_TRUE(firstFrontEnd && !existed);
    ProcessResult second = qotest::runProcess(qotest::binPath("qocl32"), {});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out + second.err, "") << "a second front end ends at once and shows nothing";
    EXPECT_EQ(control("IS SERVICE").out, "TRUE\n");
}

TEST(ServiceRole, APeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    Service service;
    ASSERT_TRUE(service.ready());
    qotest::ProcessOptions asNobody;
    asNobody.env["DISPLAY"] = std::nullopt;  // the other user has no right to this display either
    // setpriv changes the user and group, drops the supplementary groups and then executes qocl32
    // in its place, so the exit code and output are those of the client.
    ProcessResult r = qotest::runProcess(
        "/usr/bin/setpriv",
        {"--reuid=nobody", "--regid=nogroup", "--clear-groups", qotest::binPath("qocl32"), "-t", "IS SERVICE"}, asNobody);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    // rfind with position 0 tests for a prefix; the system's wording after the parenthesis is left
    // open.
    EXPECT_EQ(r.out.rfind("ERROR: IPC client CreateFile failed, error 5 (", 0), 0u) << r.out;
}

// "Threads:" has 8 characters and stoi skips the blank space after it, so "Threads:\t7" gives 7.
// The result is -1 when the status cannot be read.
int threadCount(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The entries "." and ".." are counted too, so 10 open descriptors give 12. That does not matter
// here, as results are compared only with each other. A folder that cannot be opened gives 0.
int descriptorCount(int pid)
{
    int n = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

TEST(ServiceRole, TwoHundredClientsAtOnceEachGetTheirReply)
{
    Service service;
    ASSERT_TRUE(service.ready());
    const int pid = service.process().pid();
    // The threads and descriptors of the start-up come and go for a while: the baseline is
    // taken once both counts have held for a second and a half (or at the bound).
    int threads = threadCount(pid), descriptors = descriptorCount(pid);
    auto heldSince = std::chrono::steady_clock::now();
    // A change in either count becomes the new baseline and restarts the clock: a thread that ends
    // after 1 s moves the earliest finish to about 2.5 s.
    qotest::waitUntil(
        [&] {
            const int t = threadCount(pid), d = descriptorCount(pid);
            if (t != threads || d != descriptors) {
                threads = t;
                descriptors = d;
                heldSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - heldSince >= 1500ms;
        },
        30s);

    std::vector<std::future<ProcessResult>> clients;
    // std::launch::async gives each client its own thread; a deferred call would not run until
    // get(), one after another. Even numbers send a text of their own, so a reply delivered to the
    // wrong client is noticed: client 4 must get "UNKNOWN 4" back.
    for (int i = 0; i < 200; ++i)
        clients.push_back(std::async(std::launch::async, [i] {
            return control(i % 2 ? "IS SERVICE" : "UNKNOWN " + std::to_string(i));
        }));
    for (int i = 0; i < 200; ++i) {
        ProcessResult r = clients[i].get();
        EXPECT_EQ(r.out, i % 2 ? "TRUE\n" : "ERROR: Unknown IPC request \"UNKNOWN " + std::to_string(i) + "\"\n");
    }
    // Back to the baseline or below (a start-up thread of the service may end meanwhile).
    EXPECT_TRUE(qotest::waitUntil([&] { return threadCount(pid) <= threads; }, 5s))
        << threadCount(pid) << " threads, " << threads << " before";
    // Polled, since a client can have its reply before the service has closed the descriptors that
    // served it.
    EXPECT_TRUE(qotest::waitUntil([&] { return descriptorCount(pid) <= descriptors; }, 5s))
        << descriptorCount(pid) << " descriptors, " << descriptors << " before";
}

}  // namespace
