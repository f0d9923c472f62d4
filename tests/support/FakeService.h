#pragma once

// A service program for tests of the service manager: the test program itself, started
// again by the manager with a filter that runs only its FakeService.DISABLED_Run test,
// which calls this. It runs on the real dispatcher and reports its states as told by its
// "--fake-..." arguments (the manager's command line always carries --fake-service; run
// without it, as the test runner lists it, the test does nothing):
//   --fake-start-hint=N   wait hint of its start-pending report (default 3000)
//   --fake-hold=PATH      stays start pending until PATH exists
//   --fake-crash          ends without a word after its start-pending report
//   --fake-stop=HOW       the stop control: "normal" (stop pending, then stopped), "ignore"
//                         (nothing), "pending" (stop pending for good), "held" (stop
//                         pending until the file --fake-stop-hold names exists, then stopped)
//   --fake-stop-hint=N    wait hint of its stop-pending report (default 0)
// Whatever it is told, it ends by itself after 60 s, so no test leaves it behind for long.

#include "platform/win32/ServiceDispatcher.h"
#include "platform/win32/ServiceManager.h"
#include "support/TestMachine.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qotest {

inline std::map<std::string, std::string> fakeServiceArguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        std::string a = all.substr(start, end - start);
        if (a.rfind("--fake-", 0) == 0) {
            size_t eq = a.find('=');
            args[a.substr(7, eq == std::string::npos ? std::string::npos : eq - 7)] =
                eq == std::string::npos ? "1" : a.substr(eq + 1);
        }
        start = end + 1;
    }
    return args;
}

inline bool fakeFileExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Runs the fake service; returns the dispatcher's result.
inline uint32_t runFakeService()
{
    using namespace std::chrono_literals;
    auto args = fakeServiceArguments();
    auto num = [&](const char* key, uint32_t fallback) {
        auto it = args.find(key);
        return it == args.end() ? fallback : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
    };
    const std::string stopMode = args.count("stop") ? args["stop"] : "normal";
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    auto waitFor = [&](const std::function<bool()>& done) {
        while (!done() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
    };

    return platform::runServiceDispatcher("qoclient", [&] {
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> checkPoint{1};
        uintptr_t handle = 0;
        auto report = [&](platform::ServiceState state, uint32_t cp, uint32_t hint) {
            platform::ServiceStatus s;
            s.state = state;
            s.checkPoint = cp;
            s.waitHint = hint;
            if (state == platform::kServiceRunning || state == platform::kServiceStopPending)
                s.controlsAccepted = platform::kServiceAcceptStop;
            platform::setServiceStatus(handle, s);
        };
        handle = platform::registerServiceControlHandler("qoclient", [&](uint32_t control, uint32_t, const platform::DeviceNotification*) {
            if (control != platform::kServiceControlStop || stopMode == "ignore") return 0u;
            report(platform::kServiceStopPending, ++checkPoint, num("stop-hint", 0));
            if (stopMode != "pending") stop = true;
            return 0u;
        });
        report(platform::kServiceStartPending, checkPoint, num("start-hint", 3000));
        if (args.count("crash")) ::_exit(3);
        waitFor([&] { return !args.count("hold") || fakeFileExists(args["hold"]); });
        report(platform::kServiceRunning, 0, 0);
        waitFor([&] { return stop.load(); });
        if (stopMode == "held") waitFor([&] { return fakeFileExists(args["stop-hold"]); });
        report(platform::kServiceStopped, 0, 0);
    });
}

// The command line that makes the manager start this test program as the fake service.
inline std::string fakeServiceCommandLine(const std::string& fakeArguments)
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    return "\"" + exe + "\" --gtest_also_run_disabled_tests --gtest_filter=FakeService.DISABLED_Run --fake-service " +
           fakeArguments;
}

// Kills the service's recorded process, if it still lives, and waits until it has gone:
// every test that starts a service calls this at its end.
inline void killServiceProcess()
{
    platform::ServiceRuntime r = platform::currentServiceRuntime("qoclient");
    if (r.status.state == platform::kServiceStopped || r.processId <= 0) return;
    ::kill(r.processId, SIGKILL);
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform::processStartTime(r.processId) == r.processStartTime &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace qotest
