// Installing and removing the service with the built qocl32 (-i, -b, -u) on the machine's
// service manager.

#include "platform/win32/ServiceManager.h"
#include "support/FakeService.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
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

TEST_F(ServiceActions, UninstallWithoutTheServiceSaysItIsNotInstalled)
{
    ProcessResult r = runClient({"-u"}, true);
    EXPECT_EQ(r.out,
              "Velantra USB Sharing service OpenService failed, error 1060 (The specified service does not exist as "
              "an installed service.)\n");
}

}  // namespace
