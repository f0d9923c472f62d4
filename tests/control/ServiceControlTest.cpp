// The install, remove, start and stop actions against the machine's service manager, with
// this test program started again as the service (see support/FakeService.h).

#include "control/ServiceControl.h"
#include "core/LocalApplication.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/ServiceManager.h"
#include "support/FakeService.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The service program's own run, when the manager started this program as the service.
TEST(FakeService, DISABLED_Run)
{
    if (!qotest::fakeServiceArguments().count("service")) GTEST_SKIP() << "runs only as the manager's service";
    EXPECT_EQ(qotest::runFakeService(), 0u);
}

const std::string kAccessDenied = "Velantra USB Sharing service OpenSCManager failed, error 5 (Access is denied.)";
const std::string kNotInstalled =
    "Velantra USB Sharing service OpenService failed, error 1060 (The specified service does not exist as an "
    "installed service.)";
const std::string kTimedOut = "Velantra USB Sharing service error stop timed out";

// A clock that runs only when slept on: every sleep is recorded and advances it at once,
// and `onSleep` may move the service on meanwhile.
struct VirtualClock {
    uint32_t now = 5000;
    std::vector<uint32_t> sleeps;
    std::function<void()> onSleep;

    void install()
    {
        setServiceWaitClock({[this] { return now; },
                             [this](uint32_t ms) {
                                 sleeps.push_back(ms);
                                 now += ms;
                                 std::this_thread::sleep_for(1ms);
                                 if (onSleep) onSleep();
                             }});
    }
};

class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QOCL_ELEVATED", "1", 1); }

    void TearDown() override
    {
        qotest::killServiceProcess();
        setServiceWaitClock({});
        uint32_t error = 0;
        platform::removeServiceEntry("qoclient", &error);
        ::unsetenv("QOCL_ELEVATED");
    }

    // Runs one action on a fresh core whose texts go to a redirect file; returns the texts.
    template <typename Action>
    Lines run(Action action, const std::function<void(LocalApplication&)>& setUp = nullptr)
    {
        LocalApplication app(nullptr);
        std::string file = qotest::newScratchDir("out") + "/out.txt";
        app.redirectFile = wxString::FromUTF8(file);
        if (setUp) setUp(app);
        action(app);
        Lines lines;
        if (!qotest::fileExists(file)) return lines;
        std::string text = qotest::readFile(file);
        size_t start = 0, end;
        while ((end = text.find("\r\n", start)) != std::string::npos) {
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }

    // Installs the fake service with these arguments, as the manager's own client would.
    void installFake(const std::string& fakeArguments)
    {
        uint32_t error = 0;
        auto manager = platform::ServiceManager::open(platform::kManagerAllAccess, &error);
        ASSERT_TRUE(manager) << error;
        platform::ServiceConfig config;
        config.displayName = "Velantra USB Sharing";
        config.commandLine = qotest::fakeServiceCommandLine(fakeArguments);
        ASSERT_TRUE(manager->createService("qoclient", config, platform::kServiceAllAccess, &error)) << error;
    }

    static platform::ServiceRuntime runtime() { return platform::currentServiceRuntime("qoclient"); }

    static bool waitForState(platform::ServiceState state)
    {
        return qotest::waitUntil([&] { return runtime().status.state == state; }, 10s);
    }

    // Waits until the started service process has made its own first report (the manager's
    // start-pending state stands until then), so a virtual clock cannot outrun it.
    static void waitForServiceReport()
    {
        ASSERT_TRUE(qotest::waitUntil(
            [] {
                auto s = runtime().status;
                return s.checkPoint >= 1 || s.state != platform::kServiceStartPending;
            },
            10s));
    }

    // Sends the stop control as another process would and waits for the stop-pending report.
    static void sendStopControl()
    {
        uint32_t error = 0;
        auto manager = platform::ServiceManager::open(platform::kManagerAllAccess, &error);
        ASSERT_TRUE(manager) << error;
        auto service = manager->openService("qoclient", platform::kServiceAllAccess, &error);
        ASSERT_TRUE(service) << error;
        platform::ServiceStatus status;
        ASSERT_TRUE(service->sendStop(&status, &error)) << error;
        ASSERT_TRUE(waitForState(platform::kServiceStopPending));
    }

    static std::string recordedCommandLine()
    {
        platform::ServiceRecord record;
        return platform::readServiceRecord("qoclient", &record) ? record.commandLine : "<not installed>";
    }
};

TEST(ServiceWaitTime, IsATenthOfTheWaitHintWithinOneAndTenSeconds)
{
    const struct {
        uint32_t hint, wait;
    } cases[] = {{0, 1000}, {5000, 1000}, {10000, 1000}, {30000, 3000}, {100000, 10000}, {200000, 10000}};
    for (const auto& c : cases) EXPECT_EQ(serviceWaitTime(c.hint), c.wait) << "wait hint " << c.hint;
}

TEST(ServiceCommandLine, QuotesEveryPathAndKeepsTheSwitchOrder)
{
    const wxString exe = "/opt/velantra/bin/qocl32";
    const struct {
        bool admin, noAutoFind;
        const char* log;
        const char* config;
        const char* expected;
    } cases[] = {
        {false, false, "", "", "\"/opt/velantra/bin/qocl32\" -n"},
        {true, false, "", "", "\"/opt/velantra/bin/qocl32\" -n --admin"},
        {false, true, "", "", "\"/opt/velantra/bin/qocl32\" -n -e"},
        {false, false, "/var/log/my logs/q.log", "", "\"/opt/velantra/bin/qocl32\" -n --log=\"/var/log/my logs/q.log\""},
        {false, false, "", "/etc/my conf/q.conf", "\"/opt/velantra/bin/qocl32\" -n --config=\"/etc/my conf/q.conf\""},
        {true, true, "l b", "c b",
         "\"/opt/velantra/bin/qocl32\" -n --admin -e --log=\"l b\" --config=\"c b\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serviceCommandLine(exe, c.admin, c.noAutoFind, c.log, c.config).utf8_string(), c.expected);
}

TEST(ServiceCommandLine, APathWithQuotesOrTrailingBackslashesReachesTheServiceWhole)
{
    const std::string paths[] = {"/tmp/a \"quoted\" name", "/tmp/ends with\\", "/tmp/two\\\\", "/x\\\"y",
                                 std::string(5000, 'p') + " long"};
    for (const auto& p : paths) {
        wxString line = serviceCommandLine("/bin/q q", false, false, wxString::FromUTF8(p), wxString::FromUTF8(p));
        auto args = platform::splitCommandLine(line.utf8_string());
        ASSERT_EQ(args.size(), 4u) << line;
        EXPECT_EQ(args[0], "/bin/q q");
        EXPECT_EQ(args[1], "-n");
        EXPECT_EQ(args[2], "--log=" + p);
        EXPECT_EQ(args[3], "--config=" + p);
    }
}

TEST_F(ServiceControl, InstallCreatesTheServiceWithThisProgramsCommandLine)
{
    const std::string exe = "\"" + platform::executablePath() + "\" -n";
    const std::string cwd = wxGetCwd().utf8_string();
    const struct {
        std::function<void(LocalApplication&)> setUp;
        std::string expected;
    } cases[] = {
        {[](LocalApplication&) {}, exe},
        {[](LocalApplication& a) { a.adminFlag = true; }, exe + " --admin"},
        {[](LocalApplication& a) { a.installServiceNoAutoFindFlag = true; }, exe + " -e"},
        {[](LocalApplication& a) { a.logTarget = "/var/log/with blanks/q.log"; },
         exe + " --log=\"/var/log/with blanks/q.log\""},
        {[](LocalApplication& a) { a.configPath = "/etc/with blanks/q.conf"; },
         exe + " --config=\"/etc/with blanks/q.conf\""},
        {[](LocalApplication& a) {
             a.adminFlag = a.installServiceNoAutoFindFlag = true;
             a.logTarget = "/l/L";
             a.configPath = "/c/C";
         },
         exe + " --admin -e --log=\"/l/L\" --config=\"/c/C\""},
        // The service runs in a folder of its own: relative names are made absolute here.
        {[](LocalApplication& a) {
             a.logTarget = "logs/../q.log";
             a.configPath = "./my conf.ini";
         },
         exe + " --log=\"" + cwd + "/q.log\" --config=\"" + cwd + "/my conf.ini\""},
        {[](LocalApplication& a) { a.configPath = "~/q.ini"; }, exe + " --config=\"" + qotest::homeDir() + "/q.ini\""},
        {[](LocalApplication& a) { a.logTarget = "OSEventLog"; }, exe + " --log=\"OSEventLog\""},
    };
    for (const auto& c : cases) {
        bool installed = false;
        Lines out = run([&](LocalApplication& a) { installed = installService(a); }, c.setUp);
        EXPECT_TRUE(installed);
        EXPECT_EQ(out, Lines{"Velantra USB Sharing service installed and started successfully. Run the client "
                             "again to control the service"});
        platform::ServiceRecord record;
        ASSERT_TRUE(platform::readServiceRecord("qoclient", &record));
        EXPECT_EQ(record.commandLine, c.expected);
        EXPECT_EQ(record.displayName, "Velantra USB Sharing");
        EXPECT_EQ(record.description, "Provides virtualized access to USB devices over a network");
        EXPECT_EQ(record.startType, platform::ServiceStartType::Automatic);
        EXPECT_EQ(record.account, "LocalSystem");
        EXPECT_FALSE(run(removeService).empty());
    }
}

TEST_F(ServiceControl, InstallOfAnInstalledServiceSaysNothingAndSucceeds)
{
    installFake("");
    const std::string before = recordedCommandLine();
    bool installed = false;
    EXPECT_EQ(run([&](LocalApplication& a) { installed = installService(a); },
                  [](LocalApplication& a) { a.adminFlag = true; }),
              Lines{});
    EXPECT_TRUE(installed);
    EXPECT_EQ(recordedCommandLine(), before) << "the installed service is left as it was";
}

TEST_F(ServiceControl, RemoveDeletesTheServiceAndIsSilentWhenThereIsNone)
{
    EXPECT_EQ(run(removeService), Lines{});
    installFake("");
    EXPECT_EQ(run(removeService), Lines{"Successfully removed the Velantra USB Sharing service"});
    EXPECT_EQ(recordedCommandLine(), "<not installed>");
}

TEST_F(ServiceControl, WithoutTheServiceStopAndStartSayItIsNotInstalled)
{
    bool stopped = true;
    EXPECT_EQ(run([&](LocalApplication& a) { stopped = stopService(a); }), Lines{kNotInstalled});
    EXPECT_FALSE(stopped) << "so the uninstall does not go on to remove it";
    EXPECT_EQ(run(startService),
              (Lines{kNotInstalled, "Make sure the service is installed first with the -i command"}));
}

TEST_F(ServiceControl, AnUnelevatedCallerIsToldToRunAsAnAdministrator)
{
    installFake("");
    ::unsetenv("QOCL_ELEVATED");
    const Lines withHint{kAccessDenied, "Try running as an administrator"};
    bool result = true;
    EXPECT_EQ(run([&](LocalApplication& a) { result = installService(a); }), withHint);
    EXPECT_FALSE(result);
    EXPECT_EQ(run(removeService), withHint);
    EXPECT_EQ(run(startService), withHint);
    result = true;
    EXPECT_EQ(run([&](LocalApplication& a) { result = stopService(a); }), Lines{kAccessDenied});
    EXPECT_FALSE(result);
    EXPECT_NE(recordedCommandLine(), "<not installed>") << "nothing was removed";
    EXPECT_EQ(runtime().status.state, platform::kServiceStopped) << "nothing was started";
}

TEST_F(ServiceControl, StartRunsTheServiceAndStopEndsIt)
{
    installFake("");
    EXPECT_EQ(run(startService), Lines{});
    ASSERT_EQ(runtime().status.state, platform::kServiceRunning) << "the start waits until the service runs";
    const int pid = runtime().processId;
    EXPECT_NE(pid, static_cast<int>(getpid()));

    EXPECT_EQ(run(startService), Lines{"Velantra USB Sharing service is already running"});

    bool stopped = false;
    EXPECT_EQ(run([&](LocalApplication& a) { stopped = stopService(a); }), Lines{});
    EXPECT_TRUE(stopped);
    EXPECT_EQ(runtime().status.state, platform::kServiceStopped);
    EXPECT_TRUE(qotest::waitUntil([&] { return platform::processStartTime(pid) == 0; }, 10s))
        << "the service process has ended";

    stopped = false;
    EXPECT_EQ(run([&](LocalApplication& a) { stopped = stopService(a); }), Lines{});
    EXPECT_TRUE(stopped) << "a stopped service is stopped already";
}

TEST_F(ServiceControl, AStartInProgressIsNotStartedAgain)
{
    const std::string hold = qotest::newScratchDir("hold") + "/go";
    installFake("--fake-hold=" + hold);
    uint32_t error = 0;
    auto manager = platform::ServiceManager::open(platform::kManagerAllAccess, &error);
    auto service = manager->openService("qoclient", platform::kServiceAllAccess, &error);
    ASSERT_TRUE(service->start(&error)) << error;
    ASSERT_TRUE(qotest::waitUntil([&] { return runtime().status.checkPoint == 1; }, 10s));
    EXPECT_EQ(run(startService), Lines{"Velantra USB Sharing service is currently starting, please wait"});
}

TEST_F(ServiceControl, TheStartPollsAtATenthOfTheWaitHint)
{
    const uint32_t hints[] = {5000, 200000};
    for (uint32_t hint : hints) {
        const std::string hold = qotest::newScratchDir("hold") + "/go";
        installFake("--fake-hold=" + hold + " --fake-start-hint=" + std::to_string(hint));
        VirtualClock clock;
        // Once the service has reported its start with this hint, a few polls later it runs.
        clock.onSleep = [&] {
            waitForServiceReport();
            if (clock.sleeps.size() >= 3) {
                qotest::writeFile(hold, "");
                ASSERT_TRUE(waitForState(platform::kServiceRunning));
            }
        };
        clock.install();
        Lines out = run(startService);
        // The first poll may see the manager's own start-pending state (hint 2000).
        ASSERT_GE(clock.sleeps.size(), 3u);
        for (size_t i = 1; i < clock.sleeps.size(); ++i)
            EXPECT_EQ(clock.sleeps[i], serviceWaitTime(hint)) << "hint " << hint << ", poll " << i;
        EXPECT_EQ(runtime().status.state, platform::kServiceRunning);
        for (const auto& line : out) EXPECT_NE(line.find(','), std::string::npos) << "only progress lines: " << line;
        qotest::killServiceProcess();
        uint32_t error = 0;
        platform::removeServiceEntry("qoclient", &error);
    }
}

TEST_F(ServiceControl, AServiceThatStallsItsStartTimesOut)
{
    const std::string hold = qotest::newScratchDir("hold") + "/never";
    installFake("--fake-hold=" + hold + " --fake-start-hint=3000");
    VirtualClock clock;
    clock.onSleep = [] { waitForServiceReport(); };
    clock.install();
    Lines out = run(startService);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Timeout waiting the Velantra USB Sharing service to start");
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2].substr(out[out.size() - 2].rfind(',')), ",3000") << "the progress line ends in the hint";
}

TEST_F(ServiceControl, AServiceThatEndsDuringItsStartIsReportedNotStarted)
{
    installFake("--fake-crash");
    VirtualClock clock;
    clock.onSleep = [] { qotest::waitUntil([] { return runtime().status.state == platform::kServiceStopped; }, 10s); };
    clock.install();
    EXPECT_EQ(run(startService), (Lines{"Velantra USB Sharing service not started", "  Current State: 1",
                                        "  Exit Code: 1067", "  Check Point: 0", "  Wait Hint: 0"}));
}

TEST_F(ServiceControl, AStopThatTakesLongerThanThirtySecondsTimesOut)
{
    const struct {
        const char* fake;
        const char* what;
    } cases[] = {
        {"--fake-stop=ignore", "the service ignores the stop control"},
        {"--fake-stop=pending --fake-stop-hint=4000", "the service stays stop pending"},
    };
    for (const auto& c : cases) {
        installFake(c.fake);
        EXPECT_EQ(run(startService), Lines{});
        ASSERT_EQ(runtime().status.state, platform::kServiceRunning);
        VirtualClock clock;
        clock.install();
        const uint32_t begin = clock.now;
        bool stopped = true;
        EXPECT_EQ(run([&](LocalApplication& a) { stopped = stopService(a); }), Lines{kTimedOut}) << c.what;
        EXPECT_FALSE(stopped) << c.what;
        EXPECT_GT(clock.now - begin, 30000u) << c.what;
        EXPECT_LE(clock.now - begin, 30001u) << c.what << ": the limit counts from the call";
        setServiceWaitClock({});
        qotest::killServiceProcess();
        uint32_t error = 0;
        platform::removeServiceEntry("qoclient", &error);
    }
}

TEST_F(ServiceControl, AStopControlSleepsTheServicesWaitHint)
{
    const std::string hold = qotest::newScratchDir("hold") + "/stop";
    installFake("--fake-stop=held --fake-stop-hint=7000 --fake-stop-hold=" + hold);
    EXPECT_EQ(run(startService), Lines{});
    VirtualClock clock;
    clock.onSleep = [&] {
        if (clock.sleeps.size() == 1) {
            ASSERT_TRUE(waitForState(platform::kServiceStopPending));
        }
        if (clock.sleeps.size() == 2) {
            qotest::writeFile(hold, "");
            ASSERT_TRUE(waitForState(platform::kServiceStopped));
        }
    };
    clock.install();
    bool stopped = false;
    EXPECT_EQ(run([&](LocalApplication& a) { stopped = stopService(a); }), Lines{});
    EXPECT_TRUE(stopped);
    ASSERT_EQ(clock.sleeps.size(), 2u);
    EXPECT_EQ(clock.sleeps[1], 7000u) << "after the stop pending report, its full wait hint";
}

TEST_F(ServiceControl, AStopPendingThatEndsInStoppedCountsAsStopped)
{
    const std::string hold = qotest::newScratchDir("hold") + "/stop";
    installFake("--fake-stop=held --fake-stop-hint=50000 --fake-stop-hold=" + hold);
    EXPECT_EQ(run(startService), Lines{});
    ASSERT_NO_FATAL_FAILURE(sendStopControl());

    VirtualClock clock;
    clock.onSleep = [&] {
        qotest::writeFile(hold, "");
        ASSERT_TRUE(waitForState(platform::kServiceStopped));
    };
    clock.install();
    bool stopped = false;
    EXPECT_EQ(run([&](LocalApplication& a) { stopped = stopService(a); }), Lines{});
    EXPECT_TRUE(stopped);
    EXPECT_EQ(clock.sleeps, std::vector<uint32_t>{5000}) << "waits a tenth of the hint, then finds it stopped";
}

TEST_F(ServiceControl, AStartWaitsOutAStopInProgress)
{
    const std::string hold = qotest::newScratchDir("hold") + "/stop";
    installFake("--fake-stop=held --fake-stop-hint=3000 --fake-stop-hold=" + hold);
    EXPECT_EQ(run(startService), Lines{});
    const int firstPid = runtime().processId;
    ASSERT_NO_FATAL_FAILURE(sendStopControl());

    VirtualClock clock;
    clock.onSleep = [&] {
        // The polls of the new start: the service runs before the next one, so that however
        // slowly it starts, the start loop sees it running and reports nothing.
        if (clock.sleeps.size() > 1) {
            ASSERT_TRUE(waitForState(platform::kServiceRunning));
            return;
        }
        qotest::writeFile(hold, "");
        ASSERT_TRUE(waitForState(platform::kServiceStopped));
        qotest::waitUntil([&] { return platform::processStartTime(firstPid) == 0; }, 10s);
    };
    clock.install();
    EXPECT_EQ(run(startService), Lines{});
    EXPECT_EQ(runtime().status.state, platform::kServiceRunning);
    EXPECT_NE(runtime().processId, firstPid) << "a new service process runs";
}

}  // namespace
