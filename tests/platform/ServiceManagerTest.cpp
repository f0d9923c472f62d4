// The machine's service manager, with this test program started again as the service (see
// support/FakeService.h).

#include "platform/win32/ServiceDispatcher.h"
#include "platform/win32/ServiceManager.h"
#include "platform/win32/WinError.h"
#include "support/FakeService.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::ServiceManager;

// The DISABLED_ prefix keeps this out of an ordinary run; it is the body of the process that the
// manager starts as the service. When disabled tests are run by hand, the "service" argument is
// missing and it skips.
TEST(FakeService, DISABLED_Run)
{
    if (!qotest::fakeServiceArguments().count("service")) GTEST_SKIP() << "runs only as the manager's service";
    EXPECT_EQ(qotest::runFakeService(), 0u);
}

// Each test works on the single service name "qoclient", with this process marked as elevated.
// Tests that look at an unelevated caller unset QOCL_ELEVATED themselves, after the manager has
// been opened.
class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QOCL_ELEVATED", "1", 1);
        uint32_t error = 0;
        manager_ = ServiceManager::open(platform::kManagerAllAccess, &error);
        ASSERT_TRUE(manager_) << error;
    }

    void TearDown() override
    {
        // The process is ended before its entry is removed, so that it does not outlive the test.
        // A test may have removed the entry already, so the result of the removal is not checked.
        qotest::killServiceProcess();
        uint32_t error = 0;
        platform::removeServiceEntry("qoclient", &error);
        ::unsetenv("QOCL_ELEVATED");
    }

    // Installs the fake service, passing it the given arguments, and returns a handle with full
    // access. On failure it records a test failure and returns null, so callers that go on to use
    // the handle depend on the creation having worked.
    std::unique_ptr<ServiceManager::Service> install(const std::string& fakeArguments)
    {
        platform::ServiceConfig config;
        config.displayName = "Fake";
        config.commandLine = qotest::fakeServiceCommandLine(fakeArguments);
        uint32_t error = 0;
        auto service = manager_->createService("qoclient", config, platform::kServiceAllAccess, &error);
        EXPECT_TRUE(service) << error;
        return service;
    }

    // A query that fails is recorded as a test failure, and the default status is returned.
    static platform::ServiceStatus status(const ServiceManager::Service& service)
    {
        platform::ServiceStatus s;
        uint32_t error = 0;
        EXPECT_TRUE(service.queryStatus(&s, &error)) << error;
        return s;
    }

    // Asks again until the state matches or 10 seconds have passed. Every look goes through
    // status(), so a query that fails during the wait fails the test even if the state is reached
    // later.
    static bool waitForState(const ServiceManager::Service& service, platform::ServiceState state)
    {
        return qotest::waitUntil([&] { return status(service).state == state; }, 10s);
    }

    std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceManagerTest, KeepsTheInstalledRecordInTheMachineFolder)
{
    auto service = install("");
    ASSERT_TRUE(service);
    uint32_t error = 0;
    EXPECT_TRUE(service->setDescription("what it does", &error));
    // Reads the file itself and not the handle, so the folder, the key names and the line format
    // are all part of what is checked.
    const std::string conf = qotest::readFile(qotest::machineDir() + "/Services/qoclient/service.conf");
    EXPECT_NE(conf.find("DisplayName=Fake\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("Description=what it does\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("CommandLine=" + qotest::fakeServiceCommandLine("") + "\n"), std::string::npos) << conf;

    auto again = manager_->openService("QOClient", platform::kServiceQueryConfig | platform::kServiceQueryStatus, &error);
    ASSERT_TRUE(again) << "service names do not tell case apart";
    platform::ServiceRecord record;
    ASSERT_TRUE(again->queryConfig(&record, &error));
    EXPECT_EQ(record.description, "what it does");
    EXPECT_EQ(status(*again).state, platform::kServiceStopped) << "installed, never started";

    // The config stays empty, as these calls must fail on the name alone: first because it is
    // taken, then because it is not valid.
    platform::ServiceConfig config;
    EXPECT_FALSE(manager_->createService("qoclient", config, platform::kServiceAllAccess, &error));
    EXPECT_EQ(error, platform::kErrorServiceExists);
    // A service's name becomes the name of its folder under Services, so a separator or ".." could
    // lead out of that folder.
    const char* badNames[] = {"", "a/b", "..", "a\\b", ".lock"};
    for (const char* name : badNames) {
        EXPECT_FALSE(manager_->createService(name, config, platform::kServiceAllAccess, &error)) << name;
        EXPECT_EQ(error, platform::kErrorInvalidName) << name;
    }
    EXPECT_FALSE(manager_->openService("missing", platform::kServiceQueryStatus, &error));
    EXPECT_EQ(error, platform::kErrorServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, ChangesNeedAnElevatedCaller)
{
    // The returned handle is dropped at once; the installed entry stays, which is what the
    // unelevated caller below looks at.
    ASSERT_TRUE(install(""));
    ::unsetenv("QOCL_ELEVATED");
    uint32_t error = 0;
    EXPECT_FALSE(ServiceManager::open(platform::kManagerAllAccess, &error));
    EXPECT_EQ(error, platform::kErrorAccessDenied);

    // Opening the manager to connect works unelevated. The right to change things is refused
    // later, at the call that needs it.
    auto looking = ServiceManager::open(platform::kManagerConnect, &error);
    ASSERT_TRUE(looking) << "looking needs no elevation";
    platform::ServiceConfig config;
    EXPECT_FALSE(looking->createService("other", config, platform::kServiceAllAccess, &error));
    EXPECT_EQ(error, platform::kErrorAccessDenied);
    EXPECT_FALSE(looking->openService("qoclient", platform::kServiceAllAccess, &error));
    EXPECT_EQ(error, platform::kErrorAccessDenied);
    // The access asked for here limits the handle from now on: it can query the status, but
    // start() and remove() fail with access denied.
    auto service = looking->openService("qoclient", platform::kServiceQueryStatus, &error);
    ASSERT_TRUE(service);
    EXPECT_EQ(status(*service).state, platform::kServiceStopped);
    EXPECT_FALSE(service->start(&error)) << "a handle opened to look cannot start";
    EXPECT_EQ(error, platform::kErrorAccessDenied);
    EXPECT_FALSE(service->remove(&error));
    EXPECT_EQ(error, platform::kErrorAccessDenied);
}

TEST_F(ServiceManagerTest, TheStatusIsWhatTheServiceReports)
{
    // The fake service stays in its pending start until this file exists, which gives the test
    // time to look at that state. 4321 is the wait hint it is told to report.
    const std::string hold = qotest::newScratchDir("hold") + "/go";
    auto service = install("--fake-hold=" + hold + " --fake-start-hint=4321");
    uint32_t error = 0;
    platform::ServiceStatus s;
    // Nothing has been started yet, so the stop fails as "not active". The same call during the
    // pending start below fails differently, as "cannot accept control".
    EXPECT_FALSE(service->sendStop(&s, &error));
    EXPECT_EQ(error, platform::kErrorServiceNotActive);

    ASSERT_TRUE(service->start(&error)) << error;
    // start() can return before the service has reported anything. Checkpoint 1 is the sign that
    // the service's own report has arrived, and with it the hint.
    ASSERT_TRUE(qotest::waitUntil([&] { return status(*service).checkPoint == 1; }, 10s));
    s = status(*service);
    EXPECT_EQ(s.state, platform::kServiceStartPending);
    EXPECT_EQ(s.waitHint, 4321u);
    EXPECT_FALSE(service->start(&error));
    EXPECT_EQ(error, platform::kErrorServiceAlreadyRunning);
    EXPECT_FALSE(service->sendStop(&s, &error));
    EXPECT_EQ(error, platform::kErrorServiceCannotAcceptControl);

    // Creating the file lets the service finish its start.
    qotest::writeFile(hold, "");
    ASSERT_TRUE(waitForState(*service, platform::kServiceRunning));
    s = status(*service);
    EXPECT_EQ(s.controlsAccepted & platform::kServiceAcceptStop, platform::kServiceAcceptStop);
    // The checkpoint counts progress in a pending state and is back at 0 once the service runs.
    EXPECT_EQ(s.checkPoint, 0u);
    platform::ServiceRuntime runtime = platform::readServiceRuntime("qoclient");
    EXPECT_GT(runtime.processId, 0);
    EXPECT_NE(runtime.processId, static_cast<int>(getpid()));

    ASSERT_TRUE(service->sendStop(&s, &error)) << error;
    ASSERT_TRUE(waitForState(*service, platform::kServiceStopped));
    // Zero tells a reported stop from a process that just vanished, which would show as
    // kErrorProcessAborted.
    EXPECT_EQ(status(*service).win32ExitCode, 0u) << "it reported its stop";
    // The service reports its stop before its process ends, so the end is waited for separately. A
    // start time of 0 means that no such process is left; the id comes from the copy read while it
    // was running.
    EXPECT_TRUE(qotest::waitUntil([&] { return platform::processStartTime(runtime.processId) == 0; }, 10s));
}

TEST_F(ServiceManagerTest, TheServiceRunsDetachedFromItsStarter)
{
    auto service = install("");
    uint32_t error = 0;
    ASSERT_TRUE(service->start(&error)) << error;
    ASSERT_TRUE(waitForState(*service, platform::kServiceRunning));
    const int pid = platform::readServiceRuntime("qoclient").processId;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in this file stands in parentheses and may itself hold spaces or
    // parentheses, so reading starts behind the last ")". From "12 (a b) S 1 12 12" this leaves "S
    // 1 12 12": state, parent, group, session.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    int parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    EXPECT_NE(parent, static_cast<int>(getpid())) << "nobody here has to wait for it";
    EXPECT_NE(session, static_cast<int>(getsid(0))) << "it runs in a session of its own, no terminal reaches it";
    char link[256] = {};
    // readlink() writes no terminator. The zeroed buffer and the one byte held back keep the
    // result a valid string. Descriptor 1 is the service's standard output.
    ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "/dev/null");
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
    std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    // Entries in environ end with a zero byte. Including it in the search makes the whole value
    // match, so "QOCL_ELEVATED=10" would not pass.
    EXPECT_NE(env.find(std::string("QOCL_ELEVATED=1") + '\0'), std::string::npos) << "services run elevated";
    EXPECT_NE(env.find("QOCL_SYSROOT=" + qotest::machineDir()), std::string::npos);
}

// The service's account folders are the installer's, whoever starts it; a record made before
// they were kept starts in the starter's, as it always did.
TEST_F(ServiceManagerTest, TheServiceStartsInTheFoldersItWasInstalledWith)
{
    // An empty optional means the variable was not set, which must be told apart from one set to
    // an empty string when it is put back.
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    // The test plays both installer and starter by changing its own environment, so the values it
    // found are kept here and put back at the end.
    std::vector<Saved> saved;
    for (const std::string& name : platform::profileVariables()) {
        const char* v = std::getenv(name.c_str());
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    auto restore = [&] {
        for (const Saved& s : saved) {
            if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
            else ::unsetenv(s.name.c_str());
        }
    };
    // The kernel shows the environment the process was started with here, which is what the
    // manager handed over.
    auto environmentOf = [](int pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Starts the service once and returns the environment it got. This must be read before the
    // process is killed, because its /proc entry goes with it. Waiting for the stopped state
    // afterwards lets the same service be started a second time.
    auto startedEnvironment = [&](ServiceManager::Service& service) {
        uint32_t error = 0;
        EXPECT_TRUE(service.start(&error)) << error;
        EXPECT_TRUE(waitForState(service, platform::kServiceRunning));
        const std::string env = environmentOf(platform::readServiceRuntime("qoclient").processId);
        qotest::killServiceProcess();
        EXPECT_TRUE(waitForState(service, platform::kServiceStopped));
        return env;
    };

    ::setenv("HOME", "/installer/home", 1);
    ::setenv("XDG_CONFIG_HOME", "/installer/config", 1);
    ::unsetenv("XDG_DATA_HOME");
    // The installer's folders are recorded here: HOME and XDG_CONFIG_HOME have values and
    // XDG_DATA_HOME is unset. The environment changes after this line and before the start, so the
    // two sets can be told apart.
    auto service = install("");
    ::setenv("HOME", "/starter/home", 1);
    ::setenv("XDG_CONFIG_HOME", "/starter/config", 1);
    ::setenv("XDG_DATA_HOME", "/starter/data", 1);
    std::string env = service ? startedEnvironment(*service) : "";
    EXPECT_NE(env.find(std::string("HOME=/installer/home") + '\0'), std::string::npos) << env;
    EXPECT_NE(env.find(std::string("XDG_CONFIG_HOME=/installer/config") + '\0'), std::string::npos);
    // This also covers XDG_DATA_HOME, which the installer did not have: the starter's value must
    // not fill the gap.
    EXPECT_EQ(env.find("/starter/"), std::string::npos) << "none of the starter's folders: " << env;

    // A record without the folders, as earlier versions wrote it.
    const std::string conf = qotest::machineDir() + "/Services/qoclient/service.conf";
    std::string text = qotest::readFile(conf);
    const size_t line = text.find("Profile=");
    ASSERT_NE(line, std::string::npos) << text;
    // Cuts the whole line with its newline. In "A=1\nProfile=x\nB=2\n" the line starts at 4 and
    // its newline is at 13, so 13 + 1 - 4 = 10 characters go and "A=1\nB=2\n" remains.
    text.erase(line, text.find('\n', line) + 1 - line);
    qotest::writeFile(conf, text);
    // The handle was opened before the file was edited, so this start shows that the record is
    // read anew and not kept in the handle.
    env = service ? startedEnvironment(*service) : "";
    EXPECT_NE(env.find(std::string("HOME=/starter/home") + '\0'), std::string::npos) << env;
    EXPECT_NE(env.find(std::string("XDG_DATA_HOME=/starter/data") + '\0'), std::string::npos) << env;
    restore();
}

TEST_F(ServiceManagerTest, AServiceProcessThatHasGoneIsStopped)
{
    auto service = install("");
    // A record that names this live process, but with another start time: the id was reused.
    platform::ServiceRuntime stale;
    stale.status.state = platform::kServiceRunning;
    stale.status.controlsAccepted = platform::kServiceAcceptStop;
    stale.processId = static_cast<int>(getpid());
    // The process id alone would look alive, since it is this test's own. One added to the start
    // time is the sole sign that the record belongs to another process.
    stale.processStartTime = platform::processStartTime(getpid()) + 1;
    uint32_t error = 0;
    ASSERT_TRUE(platform::writeServiceRuntime("qoclient", stale, &error));
    platform::ServiceStatus s = status(*service);
    EXPECT_EQ(s.state, platform::kServiceStopped);
    // The record says running, but its process is gone without having reported a stop, so the
    // status is worked out as stopped with this error.
    EXPECT_EQ(s.win32ExitCode, platform::kErrorProcessAborted);
    // If the id were believed, the stop would be aimed at the test program itself.
    EXPECT_FALSE(service->sendStop(&s, &error)) << "no signal goes to a process that is not the service";
    EXPECT_EQ(error, platform::kErrorServiceNotActive);

    ASSERT_TRUE(service->start(&error)) << "a gone service can be started again: " << error;
    EXPECT_TRUE(waitForState(*service, platform::kServiceRunning));
}

TEST_F(ServiceManagerTest, ARunningServiceIsDeletedOnceItHasStopped)
{
    auto service = install("");
    uint32_t error = 0;
    ASSERT_TRUE(service->start(&error)) << error;
    ASSERT_TRUE(waitForState(*service, platform::kServiceRunning));
    // Removing a running service succeeds but merely marks it. The entry stays until the service
    // has stopped, and meanwhile its name cannot be used for a new one.
    ASSERT_TRUE(service->remove(&error)) << error;

    EXPECT_FALSE(service->remove(&error));
    EXPECT_EQ(error, platform::kErrorServiceMarkedForDelete);
    platform::ServiceConfig config;
    EXPECT_FALSE(manager_->createService("qoclient", config, platform::kServiceAllAccess, &error));
    EXPECT_EQ(error, platform::kErrorServiceMarkedForDelete);
    // Opens a fresh handle with just the rights to stop and query, to show that the mark does not
    // block new handles while the service still runs.
    auto stopper = manager_->openService("qoclient", platform::kServiceStop | platform::kServiceQueryStatus, &error);
    ASSERT_TRUE(stopper) << "a service marked for deletion can still be stopped";

    platform::ServiceStatus s;
    ASSERT_TRUE(stopper->sendStop(&s, &error)) << error;
    ASSERT_TRUE(waitForState(*stopper, platform::kServiceStopped));
    // The handle opened before the deletion still answers "marked for delete", whereas opening the
    // name again finds no service at all.
    EXPECT_FALSE(service->start(&error));
    EXPECT_EQ(error, platform::kErrorServiceMarkedForDelete);
    EXPECT_FALSE(manager_->openService("qoclient", platform::kServiceQueryStatus, &error));
    EXPECT_EQ(error, platform::kErrorServiceDoesNotExist);
    EXPECT_FALSE(qotest::fileExists(qotest::machineDir() + "/Services/qoclient"));
}

TEST_F(ServiceManagerTest, AProgramThatCannotRunIsNotStarted)
{
    platform::ServiceConfig config;
    // The quotes hold the path together across its space, and "-n" is an argument. Creating the
    // service does not check that the program exists; the error comes at the start.
    config.commandLine = "\"" + qotest::scratchDir() + "/no such program\" -n";
    uint32_t error = 0;
    auto service = manager_->createService("qoclient", config, platform::kServiceAllAccess, &error);
    ASSERT_TRUE(service) << error;
    EXPECT_FALSE(service->start(&error));
    EXPECT_EQ(error, platform::kErrorFileNotFound);
    EXPECT_EQ(status(*service).state, platform::kServiceStopped);
}

// A record edited by hand (or cut short) that does not name its own service: the administrator
// can still look at the service and remove it, and so install it anew.
TEST_F(ServiceManagerTest, ARecordThatDoesNotNameItsServiceCanStillBeRemoved)
{
    const std::string conf = qotest::machineDir() + "/Services/qoclient/service.conf";
    // An empty file, one without a Name line, one that names another service, and one with no key
    // and value at all.
    const char* records[] = {"", "CommandLine=\"/nowhere\" -n\n", "Name=other\nCommandLine=x\n", "garbage\0\n"};
    for (const char* text : records) {
        ASSERT_TRUE(install(""));
        // The record is overwritten after a proper install, so the service's folder is there and
        // just its contents are damaged.
        qotest::writeFile(conf, text);
        uint32_t error = 0;
        auto service = manager_->openService("qoclient", platform::kServiceAllAccess, &error);
        ASSERT_TRUE(service) << text;
        platform::ServiceStatus s;
        EXPECT_TRUE(service->queryStatus(&s, &error)) << text << ": error " << error;
        // With no usable record there is still a status to give, and it is stopped.
        EXPECT_EQ(s.state, platform::kServiceStopped) << text;
        EXPECT_TRUE(service->remove(&error)) << text << ": error " << error;
        // The service is not running, so the removal takes effect at once and leaves no mark for
        // deletion.
        EXPECT_FALSE(manager_->openService("qoclient", platform::kServiceQueryStatus, &error)) << text;
        EXPECT_EQ(error, platform::kErrorServiceDoesNotExist) << text;
        EXPECT_TRUE(install("")) << text << ": installed again";
        // Clears the entry just installed again; otherwise the install at the top of the next
        // round would fail because the name exists.
        EXPECT_TRUE(platform::removeServiceEntry("qoclient", &error));
    }
}

TEST_F(ServiceManagerTest, ASecondInstanceStartedByHandLeavesTheRecordAlone)
{
    auto service = install("");
    uint32_t error = 0;
    ASSERT_TRUE(service->start(&error)) << error;
    ASSERT_TRUE(waitForState(*service, platform::kServiceRunning));
    // Taken while the manager's own process runs, to be compared with the record after the second
    // instance has come and gone.
    const platform::ServiceRuntime before = platform::readServiceRuntime("qoclient");

    // Runs the same service name in the test process, which the manager did not start. The
    // dispatcher still serves it to the end and returns 0.
    EXPECT_EQ(platform::runServiceDispatcher("qoclient",
                                             [] {
                                                 uintptr_t h = platform::registerServiceControlHandler(
                                                     "qoclient", [](uint32_t, uint32_t, const platform::DeviceNotification*) { return 0u; });
                                                 platform::setServiceStatus(h, platform::kServiceRunning);
                                                 // If this report reached the shared record, the
                                                 // service would show as stopped although the
                                                 // manager's process is still running.
                                                 platform::setServiceStatus(h, platform::kServiceStopped);
                                             }),
              0u);
    platform::ServiceRuntime after = platform::readServiceRuntime("qoclient");
    // The id must still be that of the manager's process and not of this one, and its state still
    // running, though the second instance has reported its stop.
    EXPECT_EQ(after.processId, before.processId);
    EXPECT_EQ(after.status.state, platform::kServiceRunning);
}

}  // namespace
