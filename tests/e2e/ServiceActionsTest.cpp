// Installing and removing the service with the built qocl32 (-i, -b, -u) on the machine's
// service manager.

#include "platform/win32/ServiceManager.h"
#include "support/FakeService.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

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
    platform::ServiceRecord record;
    ASSERT_TRUE(platform::readServiceRecord("qoclient", &record));
    EXPECT_EQ(record.commandLine, "\"" + qotest::binPath("qocl32") + "\" -n -e --log=\"" + dir +
                                      "my log.txt\" --config=\"" + dir + "my conf.xml\"");
    EXPECT_EQ(record.startType, platform::ServiceStartType::Automatic);

    r = runClient({"-u"}, true);
    out = lines(r.out);
    ASSERT_FALSE(out.empty()) << r.err;
    EXPECT_EQ(out.back(), "Successfully removed the Velantra USB Sharing service");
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
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        if (cmdline == wanted && ('\0' + env).find('\0' + machine) != std::string::npos) pids.push_back(std::stoi(name));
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

TEST_F(ServiceActions, UninstallWithoutTheServiceSaysItIsNotInstalled)
{
    ProcessResult r = runClient({"-u"}, true);
    EXPECT_EQ(r.out,
              "Velantra USB Sharing service OpenService failed, error 1060 (The specified service does not exist as "
              "an installed service.)\n");
}

}  // namespace
