// Installing and removing the service with the built qocl32 (-i, -b, -u) on the machine's
// service manager.

#include "platform/win32/NamedMutex.h"
#include "platform/win32/ServiceManager.h"
#include "support/FakeService.h"
#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

namespace {

using qotest::ProcessResult;

class ServiceActions : public ::testing::Test {
protected:
    void TearDown() override
    {
        qotest::killServiceProcess();
        uint32_t error = 0;
        platform::removeServiceEntry("qoclient", &error);
    }

    static ProcessResult runClient(const std::vector<std::string>& args, bool elevated)
    {
        qotest::ProcessOptions options;
        options.env["DISPLAY"] = std::nullopt;
        if (elevated) options.env["QOCL_ELEVATED"] = "1";
        else options.env["QOCL_ELEVATED"] = std::nullopt;
        return qotest::runProcess(qotest::binPath("qocl32"), args, options);
    }

    // Installs the service "qoclient" as the installer would, running qocl32 with `arguments`.
    static void installService(const std::string& arguments)
    {
        ::setenv("QOCL_ELEVATED", "1", 1);
        uint32_t error = 0;
        auto manager = platform::ServiceManager::open(platform::kManagerAllAccess, &error);
        platform::ServiceConfig config;
        config.commandLine = "\"" + qotest::binPath("qocl32") + "\" " + arguments;
        const bool created = manager && manager->createService("qoclient", config, platform::kServiceAllAccess, &error);
        ::unsetenv("QOCL_ELEVATED");
        ASSERT_TRUE(created) << error;
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        size_t start = 0, end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
};

TEST_F(ServiceActions, AnUnelevatedInstallIsToldToRunAsAnAdministrator)
{
    ProcessResult r = runClient({"-i"}, false);
    EXPECT_EQ(r.out,
              "Velantra USB Sharing service OpenSCManager failed, error 5 (Access is denied.)\n"
              "Try running as an administrator\n");
    EXPECT_EQ(r.exitCode, 1) << "an installer script learns that nothing was installed";
    platform::ServiceRecord record;
    EXPECT_FALSE(platform::readServiceRecord("qoclient", &record)) << "nothing was installed";
}

TEST_F(ServiceActions, InstallWritesTheServiceCommandLineAndUninstallRemovesIt)
{
    const std::string dir = qotest::newScratchDir("with blanks") + "/";
    ProcessResult r = runClient({"-b", "-c", dir + "my conf.xml", "-l", dir + "my log.txt"}, true);
    std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty()) << r.err;
    EXPECT_EQ(out[0],
              "Velantra USB Sharing service installed and started successfully. Run the client again to control "
              "the service");
    EXPECT_EQ(r.exitCode, 0);
    platform::ServiceRecord record;
    ASSERT_TRUE(platform::readServiceRecord("qoclient", &record));
    EXPECT_EQ(record.commandLine, "\"" + qotest::binPath("qocl32") + "\" -n -e --log=\"" + dir +
                                      "my log.txt\" --config=\"" + dir + "my conf.xml\"");
    EXPECT_EQ(record.startType, platform::ServiceStartType::Automatic);

    r = runClient({"-u"}, true);
    out = lines(r.out);
    ASSERT_FALSE(out.empty()) << r.err;
    EXPECT_EQ(out.back(), "Successfully removed the Velantra USB Sharing service");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(platform::readServiceRecord("qoclient", &record));
    EXPECT_EQ(platform::currentServiceRuntime("qoclient").status.state, platform::kServiceStopped);
}

TEST_F(ServiceActions, RelativeConfigAndLogPathsReachTheServiceAsTheFilesTheUserMeant)
{
    const std::string dir = qotest::newScratchDir("relative");
    ASSERT_EQ(::mkdir((dir + "/logs").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/conf").c_str(), 0700), 0);
    qotest::ProcessOptions options;
    options.env["DISPLAY"] = std::nullopt;
    options.env["QOCL_ELEVATED"] = "1";
    options.workingDir = dir + "/conf";
    ProcessResult r = qotest::runProcess(qotest::binPath("qocl32"), {"-b", "-c", "q.ini", "-l", "../logs/q.log"}, options);
    ASSERT_FALSE(lines(r.out).empty()) << r.err;
    platform::ServiceRecord record;
    ASSERT_TRUE(platform::readServiceRecord("qoclient", &record));
    EXPECT_EQ(record.commandLine, "\"" + qotest::binPath("qocl32") + "\" -n -e --log=\"" + dir + "/logs/q.log\" --config=\"" +
                                      dir + "/conf/q.ini\"");

    // The service, started in a folder of its own, logs and keeps its settings where the user said.
    const std::string log = dir + "/logs/q.log";
    EXPECT_TRUE(qotest::waitUntil(
        [&] {
            return qotest::fileExists(log) &&
                   qotest::readFile(log).find("Using config at " + dir + "/conf/q.ini") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << (qotest::fileExists(log) ? qotest::readFile(log) : "no log");
    EXPECT_TRUE(qotest::waitUntil([&] { return qotest::fileExists(dir + "/conf/q.ini"); }, std::chrono::seconds(20)));
    r = runClient({"-u"}, true);
    EXPECT_EQ(lines(r.out).back(), "Successfully removed the Velantra USB Sharing service") << r.out << r.err;
}

// The processes on this test's machine whose command line is exactly `command`.
std::vector<int> processesRunning(const std::vector<std::string>& command)
{
    const std::string machine = "QOCL_SYSROOT=" + qotest::machineDir() + '\0';
    std::string wanted;
    for (const std::string& part : command) wanted += part + '\0';
    std::vector<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Any process of the machine may end while it is read: the stream then throws (the
        // kernel answers the read with "no such process"), and that process is not one of ours.
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ifstream environ(entry.path() / "environ", std::ios::binary);
            const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
            if (cmdline == wanted && ('\0' + env).find('\0' + machine) != std::string::npos)
                pids.push_back(std::stoi(name));
        } catch (const std::ios_base::failure&) {
        }
    }
    return pids;
}

TEST_F(ServiceActions, RestartRestartsTheServiceAndRelaunchesTheClientAsItsFrontEnd)
{
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "the relaunched client needs a display (make test runs under xvfb-run)";
    const std::string dir = qotest::newScratchDir("restart");
    const std::string log = dir + "/q.log";
    ProcessResult r = runClient({"-b", "-l", log}, true);
    ASSERT_TRUE(qotest::waitUntil([] { return platform::currentServiceRuntime("qoclient").status.state ==
                                              platform::kServiceRunning; },
                                  std::chrono::seconds(20)))
        << r.out << r.err;
    const int firstService = platform::currentServiceRuntime("qoclient").processId;

    qotest::ProcessOptions options;
    options.env["QOCL_ELEVATED"] = "1";
    options.workingDir = dir;
    // Its output goes to a file: the relaunched client inherits the streams and outlives it.
    const std::string out = dir + "/restart.out";
    r = qotest::runProcess("/bin/sh", {"-c", "exec \"$0\" -w >\"$1\" 2>&1", qotest::binPath("qocl32"), out}, options);
    EXPECT_EQ(r.exitCode, 0) << qotest::readFile(out);
    EXPECT_EQ(qotest::readFile(out), "");

    // A new service process runs, and a new client without arguments: the service's front end.
    const std::vector<std::string> relaunched{qotest::binPath("qocl32")};
    std::vector<int> clients;
    EXPECT_TRUE(qotest::waitUntil([&] { return !(clients = processesRunning(relaunched)).empty(); },
                                  std::chrono::seconds(20)))
        << "no client was relaunched";
    for (int pid : clients) ::kill(pid, SIGKILL);
    const platform::ServiceRuntime service = platform::currentServiceRuntime("qoclient");
    EXPECT_EQ(service.status.state, platform::kServiceRunning);
    EXPECT_NE(service.processId, firstService) << "the service was restarted";
    r = runClient({"-u"}, true);
    EXPECT_EQ(lines(r.out).back(), "Successfully removed the Velantra USB Sharing service") << r.out << r.err;
}

// A restart by someone who may not control the service leaves it running as it was and
// says so by its exit code, which the front end that started it waits for.
TEST_F(ServiceActions, ARefusedRestartLeavesTheServiceAsItWasAndEndsWithOne)
{
    const std::string dir = qotest::newScratchDir("refused-restart");
    ProcessResult r = runClient({"-b", "-l", dir + "/q.log"}, true);
    ASSERT_TRUE(qotest::waitUntil([] { return platform::currentServiceRuntime("qoclient").status.state ==
                                              platform::kServiceRunning; },
                                  std::chrono::seconds(20)))
        << r.out << r.err;
    const int service = platform::currentServiceRuntime("qoclient").processId;

    // Without a display the relaunched client ends at once.
    r = runClient({"-w"}, false);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("OpenSCManager failed, error 5 (Access is denied.)"), std::string::npos) << r.out;
    EXPECT_EQ(platform::currentServiceRuntime("qoclient").processId, service) << "the service was left alone";
    r = runClient({"-u"}, true);
    EXPECT_EQ(lines(r.out).back(), "Successfully removed the Velantra USB Sharing service") << r.out << r.err;
}

// The service runs in its account's folders whoever starts it: restarted by another user
// (whose front end runs -w after saved settings), it keeps the settings it had.
TEST_F(ServiceActions, AServiceRestartedByAnotherUserKeepsItsSettings)
{
    using namespace std::chrono_literals;
    auto asUser = [](const std::string& home) {
        EXPECT_EQ(::mkdir(home.c_str(), 0700), 0);
        qotest::ProcessOptions options;
        options.env["DISPLAY"] = std::nullopt;
        options.env["QOCL_ELEVATED"] = "1";
        options.env["HOME"] = home;
        options.env["XDG_CONFIG_HOME"] = home + "/.config";
        options.env["XDG_DATA_HOME"] = std::nullopt;
        options.env["XDG_CACHE_HOME"] = std::nullopt;
        return options;
    };
    const std::string dir = qotest::newScratchDir("two-users");
    const qotest::ProcessOptions installer = asUser(dir + "/installer"), other = asUser(dir + "/other");
    auto run = [](const std::vector<std::string>& args, const qotest::ProcessOptions& options) {
        return qotest::runProcess(qotest::binPath("qocl32"), args, options);
    };
    auto answering = [&](const qotest::ProcessOptions& options) {
        return qotest::waitUntil([&] { return run({"-t", "IS SERVICE"}, options).out == "TRUE\n"; }, 30s);
    };

    ProcessResult r = run({"-b"}, installer);
    ASSERT_TRUE(answering(installer)) << r.out << r.err;
    r = run({"-t", "CONFIG_WRITE_STRING,/General/Language,FR-FR"}, installer);
    ASSERT_EQ(r.out, "OK\n") << r.err;

    const int first = platform::currentServiceRuntime("qoclient").processId;
    r = run({"-w"}, other);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(answering(other));
    EXPECT_NE(platform::currentServiceRuntime("qoclient").processId, first) << "the service was restarted";
    EXPECT_EQ(run({"-t", "CONFIG_READ_STRING,/General/Language"}, other).out, "FR-FR\n");
    EXPECT_FALSE(qotest::fileExists(dir + "/other/.config/qocl.ini")) << "the service took the other user's settings";

    r = run({"-u"}, other);
    EXPECT_EQ(lines(r.out).back(), "Successfully removed the Velantra USB Sharing service") << r.out << r.err;
}

// The installed service takes the system's controls through the service manager, sent with
// svcctl: stop, interrogate, power and device events reach its handler and its answers come back.
TEST_F(ServiceActions, TheRunningServiceAnswersTheControlsOfTheServiceManager)
{
    qotest::TestHubProcess hub({"--name", "TestHub", "--serial", "S1", "--hostname", "h1"});
    ASSERT_GT(hub.port(), 0);
    const std::string dir = qotest::newScratchDir("controls");
    qotest::writeFile(dir + "/qocl.ini", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub.port()) + "\n");
    const std::string log = dir + "/q.log";
    ProcessResult r = runClient({"-b", "-c", dir + "/qocl.ini", "-l", log}, true);
    ASSERT_TRUE(qotest::waitUntil([] { return platform::currentServiceRuntime("qoclient").status.state ==
                                              platform::kServiceRunning; },
                                  std::chrono::seconds(20)))
        << r.out << r.err;
    auto logins = [&] { return hub.received("MSG_LOGIN"); };
    ASSERT_TRUE(qotest::waitUntil([&] { return logins() == 1; }, std::chrono::seconds(20))) << hub.log();

    auto svcctl = [](std::vector<std::string> args, bool elevated) {
        qotest::ProcessOptions options;
        if (elevated) options.env["QOCL_ELEVATED"] = "1";
        else options.env["QOCL_ELEVATED"] = std::nullopt;
        ProcessResult result = qotest::runProcess(qotest::binPath("svcctl"), args, options);
        return std::to_string(result.exitCode) + " " + result.out;
    };
    struct Row {
        std::vector<std::string> args;
        bool elevated;
        const char* answer;
    };
    const Row rows[] = {
        {{"interrogate", "qoclient"}, false, "0 OK\n"},
        {{"control", "qoclient", "200"}, true, "1 FAILED 120 (This function is not supported on this system.)\n"},
        {{"control", "qoclient", "5"}, true, "1 FAILED 120 (This function is not supported on this system.)\n"},
        {{"power", "qoclient", "7"}, true, "0 OK\n"},
        {{"device", "qoclient", "32768", "\\\\?\\USB#VID_0403&PID_6001#S1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}"},
         true, "0 OK\n"},
        {{"power", "qoclient", "4"}, false, "1 FAILED 5 (Access is denied.)\n"},
        {{"interrogate", "no-such-service"}, true,
         "1 FAILED 1060 (The specified service does not exist as an installed service.)\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(svcctl(row.args, row.elevated), row.answer) << row.args[0] << " " << row.args.back();
    EXPECT_EQ(logins(), 1) << "nothing so far touched the connection";

    // A suspend closes the server connections; the manual lookup then finds the server again.
    EXPECT_EQ(svcctl({"power", "qoclient", "4"}, true), "0 OK\n");
    EXPECT_TRUE(qotest::waitUntil([&] { return logins() == 2; }, std::chrono::seconds(30))) << hub.log();

    const int servicePid = platform::currentServiceRuntime("qoclient").processId;
    EXPECT_EQ(svcctl({"stop", "qoclient"}, true), "0 OK\n");
    EXPECT_TRUE(qotest::waitUntil([] { return platform::currentServiceRuntime("qoclient").status.state ==
                                              platform::kServiceStopped; },
                                  std::chrono::seconds(30)));
    EXPECT_TRUE(qotest::waitUntil([&] { return platform::processStartTime(servicePid) == 0; }, std::chrono::seconds(30)))
        << "the service process ended";
    EXPECT_EQ(svcctl({"interrogate", "qoclient"}, true), "1 FAILED 1062 (The service has not been started.)\n");
    r = runClient({"-u"}, true);
    EXPECT_EQ(lines(r.out).back(), "Successfully removed the Velantra USB Sharing service") << r.out << r.err;
}

// Several instances of the installed service started at the same moment: the one that stays
// takes the service manager's controls; the others end and take nothing away from it.
TEST_F(ServiceActions, OfServicesStartedAtOnceTheOneThatStaysTakesTheControls)
{
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(installService("-n -e"));

    auto ask = [](const std::string& program, const std::vector<std::string>& args) {
        qotest::ProcessOptions options;
        options.env["DISPLAY"] = std::nullopt;
        options.env["QOCL_ELEVATED"] = "1";
        return qotest::runProcess(qotest::binPath(program), args, options).out;
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<qotest::BackgroundProcess>> services;
        for (int i = 0; i < 4; ++i)
            services.push_back(std::make_unique<qotest::BackgroundProcess>(
                qotest::binPath("qocl32"), std::vector<std::string>{"-n", "-e"}, qotest::withoutDisplay(60s)));
        auto running = [&] {
            int n = 0;
            for (auto& s : services) n += s->running() ? 1 : 0;
            return n;
        };
        ASSERT_TRUE(qotest::waitUntil([&] { return running() == 1; }, 30s)) << running() << " still run";
        EXPECT_EQ(ask("qocl32", {"-t", "IS SERVICE"}), "TRUE\n");
        // The one left takes the controls over from the others once they have gone.
        std::string answer;
        EXPECT_TRUE(qotest::waitUntil([&] { return (answer = ask("svcctl", {"interrogate", "qoclient"})) == "OK\n"; },
                                      10s))
            << answer;
        EXPECT_EQ(ask("qocl32", {"-t", "EXIT"}), "OK\n");
        ASSERT_TRUE(qotest::waitUntil([&] { return running() == 0; }, 30s));
    }
}

// An instance that does not stay may take long to end on a loaded machine: the one that stays
// takes the controls over whenever it lets them go, not only within moments of its own start.
TEST_F(ServiceActions, TheServiceTakesTheControlsFromAnInstanceThatEndsLate)
{
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(installService("-n -e"));
    auto interrogate = [] {
        qotest::ProcessOptions options;
        options.env["QOCL_ELEVATED"] = "1";
        return qotest::runProcess(qotest::binPath("svcctl"), {"interrogate", "qoclient"}, options).out;
    };

    // This process holds the control channel's name as a late instance would.
    bool existed = false;
    auto late = platform::NamedMutex::create("service.qoclient.control", &existed);
    ASSERT_TRUE(late);
    ASSERT_FALSE(existed);
    qotest::BackgroundProcess service(qotest::binPath("qocl32"), {"-n", "-e"}, qotest::withoutDisplay(120s));
    ASSERT_TRUE(qotest::waitUntil([&] { return runClient({"-t", "IS SERVICE"}, false).out == "TRUE\n"; }, 30s));
    // Longer than an instance takes to end when the machine is not busy.
    std::this_thread::sleep_for(12s);
    EXPECT_NE(interrogate(), "OK\n") << "the channel was this process's";
    late.reset();
    std::string answer;
    EXPECT_TRUE(qotest::waitUntil([&] { return (answer = interrogate()) == "OK\n"; }, 20s)) << answer;
    EXPECT_EQ(runClient({"-t", "EXIT"}, false).out, "OK\n");
    EXPECT_TRUE(qotest::waitUntil([&] { return !service.running(); }, 30s));
}

// A service registry that another user can change (a machine folder made by them and shared)
// is no service manager's: the record they wrote is not run, and the lock file they linked to
// a file of this user's is not opened.
TEST_F(ServiceActions, ARegistryAnotherUserCanChangeIsRefused)
{
    using namespace std::chrono_literals;
    const passwd* nobody = getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "another user's registry needs root and the user nobody";
    const std::string scratch = qotest::newScratchDir("planted");
    const std::string ran = scratch + "/ran", precious = scratch + "/precious";
    qotest::writeFile(precious, "precious\n");
    ASSERT_EQ(::chmod(precious.c_str(), 0644), 0);

    const std::string services = qotest::machineDir() + "/Services";
    std::filesystem::create_directories(services + "/qoclient");
    qotest::writeFile(services + "/qoclient/service.conf",
                      "Name=qoclient\nCommandLine=/bin/sh -c \"touch '" + ran + "'\"\nStartType=automatic\n");
    ASSERT_EQ(::symlink(precious.c_str(), (services + "/.lock").c_str()), 0);
    bool owned = true;
    for (const std::string& path : {services, services + "/qoclient", services + "/qoclient/service.conf",
                                    services + "/.lock"})
        owned = owned && ::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
    if (!owned) {
        std::filesystem::remove_all(services);
        GTEST_SKIP() << "files cannot be given to another user here";
    }

    ProcessResult r = runClient({"-i"}, true);
    EXPECT_EQ(r.out,
              "Velantra USB Sharing service OpenSCManager failed, error 5 (Access is denied.)\n"
              "Try running as an administrator\n");
    EXPECT_EQ(r.exitCode, 1);
    qotest::ProcessOptions elevated;
    elevated.env["QOCL_ELEVATED"] = "1";
    EXPECT_EQ(qotest::runProcess(qotest::binPath("svcctl"), {"interrogate", "qoclient"}, elevated).out,
              "FAILED 5 (Access is denied.)\n");
    std::this_thread::sleep_for(1s);  // a started command would have run by now
    EXPECT_FALSE(qotest::fileExists(ran)) << "the other user's command line ran";
    struct stat st{};
    ASSERT_EQ(::stat(precious.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the linked file was opened as a lock";
    std::filesystem::remove_all(services);
}

TEST_F(ServiceActions, UninstallWithoutTheServiceSaysItIsNotInstalled)
{
    ProcessResult r = runClient({"-u"}, true);
    EXPECT_EQ(r.out,
              "Velantra USB Sharing service OpenService failed, error 1060 (The specified service does not exist as "
              "an installed service.)\n");
    EXPECT_EQ(r.exitCode, 1);
}

// A service that cannot be started or removed is a failure of the action, as its text says:
// the exit code tells a script so.
TEST_F(ServiceActions, AServiceThatCannotBeStartedOrRemovedEndsTheActionWithOne)
{
    // Installed, but its program is not there.
    ::setenv("QOCL_ELEVATED", "1", 1);
    uint32_t error = 0;
    auto manager = platform::ServiceManager::open(platform::kManagerAllAccess, &error);
    platform::ServiceConfig config;
    config.commandLine = "\"" + qotest::newScratchDir("no-program") + "/qocl32\" -n -e";
    ASSERT_TRUE(manager && manager->createService("qoclient", config, platform::kServiceAllAccess, &error)) << error;
    ::unsetenv("QOCL_ELEVATED");
    ProcessResult r = runClient({"-i"}, true);
    EXPECT_NE(r.out.find("StartService failed, error 2"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 1);

    // Unelevated, nothing is stopped or removed.
    r = runClient({"-u"}, false);
    EXPECT_NE(r.out.find("OpenSCManager failed, error 5"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 1);
    platform::ServiceRecord record;
    EXPECT_TRUE(platform::readServiceRecord("qoclient", &record)) << "the service is still installed";
}

}  // namespace
