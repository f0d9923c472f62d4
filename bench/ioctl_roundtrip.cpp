// The round trip of one I/O control from a user process through kernelhost to a driver and
// back, against a bare Unix-socket round trip of the same size in the same run. The kernel
// path is reported as "ratio_to_bare_socket" (how many bare round trips one I/O control costs).
//
// Runs on a machine folder of its own (a temporary one unless QOCL_SYSROOT is set), with the
// kernelhost, devctl and testdriver.sys built beside this benchmark (../bin), and stops the
// host it started at the end.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/kernel/IoControlCodes.h"
#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/DeviceIo.h"
#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/WinError.h"

namespace {

// The test driver's echo control and interface (tests/kernelhost/module/TestDriverProtocol.h).
constexpr uint32_t kIoctlEcho = kernel::ioControlCode(0x8000, 0x801, kernel::TransferMethod::Buffered);
constexpr const char* kInterfaceClass = "{5f0c1a22-8e4b-4c1d-9a7e-3b2d6c8f1e04}";
constexpr size_t kPayload = 64;

// Both figures are overwritten each time the library calls their benchmark again with a new
// iteration count, so main prints the last run's value. Zero means the benchmark set no figure,
// for example because a filter left it out.
double bareNanosecondsPerRoundTrip = 0;
double ioctlNanosecondsPerRoundTrip = 0;

// Joins the first three fields of the file, the 1, 5 and 15 minute averages. If the file cannot be
// read, the strings stay empty and only the two spaces come back.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string buildBin()
{
    char self[4096];
    // readlink adds no terminating zero, so its return value is the only source of the length.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    // For a program at /x/bench/prog this gives /x/bench/../bin/, whatever the current directory
    // is.
    return path.substr(0, path.rfind('/')) + "/../bin/";
}

// The list must not be empty, since its first element is read to choose the flag. True needs both
// a call that succeeded and an exit code of 0.
bool hostCommand(const std::vector<std::string>& arguments, std::string* output)
{
    // The code starts at 1 so that a call that never sets it does not pass for success.
    uint32_t code = 1, error = 0;
    return platform::runKernelHostCommand(arguments, arguments[0] != "stop", &code, output, &error) && code == 0;
}

void BM_BareUnixSocketRoundTrip(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = fds[1]] {
        char buffer[kPayload];
        for (;;) {
            size_t got = 0;
            // A stream socket may hand over fewer than 64 bytes at once, so both sides gather a
            // full payload before going on.
            while (got < kPayload) {
                ssize_t n = ::read(fd, buffer + got, kPayload - got);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            if (::write(fd, buffer, kPayload) != static_cast<ssize_t>(kPayload)) return;
        }
    });
    char buffer[kPayload] = {};
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (::write(fds[0], buffer, kPayload) != static_cast<ssize_t>(kPayload)) break;
        size_t got = 0;
        while (got < kPayload) {
            ssize_t n = ::read(fds[0], buffer + got, kPayload - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    bareNanosecondsPerRoundTrip =
        std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown makes the echo thread's blocked read return 0, which ends it. The descriptors
    // are closed only after the join, so the thread never uses a closed one.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
// Benchmarks run in the order of registration, so this baseline is ready when the I/O control
// benchmark computes its ratio.
BENCHMARK(BM_BareUnixSocketRoundTrip);

void BM_IoctlRoundTripThroughKernelHost(benchmark::State& state)
{
    uint32_t error = 0;
    auto list = platform::DeviceInterfaceList::query(kInterfaceClass, true, &error);
    if (!list || list->count() == 0) {
        state.SkipWithError("the test driver's interface is not there");
        return;
    }
    auto handle = platform::DeviceHandle::open(list->paths()[0], &error);
    // One operation serves all iterations, which works because each request is finished before the
    // next one starts.
    auto operation = platform::OverlappedIo::create(&error);
    if (!handle || !operation) {
        state.SkipWithError("cannot open the test driver");
        return;
    }
    char input[kPayload] = {1};
    char output[kPayload];
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        size_t bytes = 0;
        // The order of the conditions matters: the request is started, then its result is
        // collected into bytes, then the count is compared with 64. Any status but pending from
        // the start counts as a failure.
        if (handle->ioControl(kIoctlEcho, input, kPayload, output, kPayload, operation.get()) != platform::kErrorIoPending ||
            operation->result(&bytes, true) != platform::kErrorSuccess || bytes != kPayload) {
            state.SkipWithError("an I/O control failed");
            return;
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    double perRoundTrip =
        std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
    ioctlNanosecondsPerRoundTrip = perRoundTrip;
    // Without a baseline the counter is left out. With 15000 ns bare and 30000 ns here it is 2.0.
    if (bareNanosecondsPerRoundTrip > 0) {
        state.counters["ratio_to_bare_socket"] = perRoundTrip / bareNanosecondsPerRoundTrip;
    }
}
BENCHMARK(BM_IoctlRoundTripThroughKernelHost);

}  // namespace

int main(int argc, char** argv)
{
    std::string machine;
    // The folder name stays empty when the caller chose the machine folder, and the cleanup at the
    // end then leaves that folder alone.
    if (!std::getenv("QOCL_SYSROOT")) {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/qocl-bench.XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        machine = pattern;
        ::setenv("QOCL_SYSROOT", machine.c_str(), 1);
    }
    const std::string bin = buildBin();
    if (!std::getenv("QOCL_KERNELHOST")) ::setenv("QOCL_KERNELHOST", (bin + "kernelhost").c_str(), 1);
    std::string output;
    // If create-root fails, wait-idle is not sent. A failure is only printed: the bare benchmark
    // can still run, and the other one skips itself when it finds no interface.
    if (!hostCommand({"create-root", "ROOT\\QOTESTDRIVER", bin + "testdriver.sys", "benchdriver"}, &output) ||
        !hostCommand({"wait-idle", "10000"}, &output)) {
        std::fprintf(stderr, "cannot load the test driver in kernelhost (%s)\n", output.c_str());
    }
    const std::string loadBefore = loadAverage();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nload average at the start %s, at the end %s\n", loadBefore.c_str(), loadAverage().c_str());
    std::printf("%-44s %9.1f us, bare Unix socket %6.1f us, ratio %.2f (target <= 2)\n",
                "I/O control round trip through kernelhost", ioctlNanosecondsPerRoundTrip / 1e3,
                bareNanosecondsPerRoundTrip / 1e3,
                bareNanosecondsPerRoundTrip > 0 ? ioctlNanosecondsPerRoundTrip / bareNanosecondsPerRoundTrip : 0.0);
    // The host works on the machine folder, so it is stopped before that folder is removed.
    hostCommand({"stop"}, &output);
    if (!machine.empty()) {
        std::string remove = "rm -rf '" + machine + "'";
        [[maybe_unused]] int rc = std::system(remove.c_str());
    }
    return 0;
}
