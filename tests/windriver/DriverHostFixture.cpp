#include "DriverHostFixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/win32/KernelHostProtocol.h"
#include "support/TestMachine.h"

using namespace std::chrono_literals;
using qotest::processAlive;

namespace {

int hostPid()
{
    std::ifstream in(platform::kernelhost::kernelFolder() + "/kernelhost.pid");
    int pid = -1;
    in >> pid;
    return pid;
}

}  // namespace

void DriverHostFixture::SetUp()
{
    ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1);
    // The static binding of the root hub's hardware id, read by kernelhost when it starts.
    const std::string folder = platform::kernelhost::kernelFolder();
    for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
        ::mkdir(folder.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) break;
    }
    qotest::writeFile(folder + "/services.conf",
                      "service twhub " + qotest::binPath("twhub.sys") + " {36fc9e60-c465-11cf-8056-444553540000}\n"
                      "bind USB\\TWHUB twhub\n");
    // The machine folder is the program's. A case run after others starts on a registry of
    // its own (no port name or device key of theirs), and as every host of the folder appends
    // to the same log and output, it reads only what was written since it began.
    ::unlink((folder + "/registry.dat").c_str());
    logStart = qotest::readFile(folder + "/kernel.log").size();
    outStart = qotest::readFile(folder + "/kernelhost.out").size();
    controllerNode = usb3Controller ? addUsb3Controller() : addController();
}

void DriverHostFixture::TearDown()
{
    int pid = hostPid();
    devctl({"stop"});
    if (pid > 0 && !qotest::waitUntil([&] { return !processAlive(pid); }, 10s)) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "kernelhost did not stop";
    }
    // In a sanitizer build, what kernelhost did wrong (a leak is reported as it ends) is in
    // its output.
    const std::string all = qotest::readFile(platform::kernelhost::kernelFolder() + "/kernelhost.out");
    const std::string out = all.substr(std::min(outStart, all.size()));
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out.substr(0, 4000);
}

qotest::ProcessResult DriverHostFixture::devctl(const std::vector<std::string>& args)
{
    qotest::ProcessOptions options;
    options.deadline = 20s;
    return qotest::runProcess(qotest::binPath("devctl"), args, options);
}

std::string DriverHostFixture::kernelLog()
{
    const std::string log = qotest::readFile(platform::kernelhost::kernelFolder() + "/kernel.log");
    return log.substr(std::min(logStart, log.size()));
}

bool DriverHostFixture::logShows(const std::string& text)
{
    return qotest::waitUntil([&] { return kernelLog().find(text) != std::string::npos; }, 10s);
}

std::string DriverHostFixture::addRootNode(const std::string& hardwareId, const std::string& module)
{
    auto created = devctl({"create-root", hardwareId, qotest::binPath(module)});
    EXPECT_EQ(created.exitCode, 0) << created.err << created.out;
    EXPECT_EQ(devctl({"wait-idle", "10000"}).exitCode, 0);
    std::string path = created.out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

std::string DriverHostFixture::addController()
{
    return addRootNode("ROOT\\TWHCD", "twhcd.sys");
}

std::string DriverHostFixture::addUsb3Controller()
{
    return addRootNode("ROOT\\TWUSB3HC", "twusb3hc.sys");
}
