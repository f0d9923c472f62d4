// kernelhost as user-mode programs meet it: started on demand for a machine folder, stopped
// by signal or devctl; a driver module loaded on a root node; its interface found by class,
// opened from other processes; I/O controls with their statuses, byte counts and
// cancellation; several threads waiting on one handle; a handle's end (closed, or its process
// killed) reaching the driver.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "kernelhost/module/TestDriverProtocol.h"
#include "platform/kernel/NtStatus.h"
#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/DeviceIo.h"
#include "platform/win32/DeviceIoFaults.h"
#include "platform/win32/KernelHostProtocol.h"
#include "platform/win32/LockFile.h"
#include "platform/win32/WinError.h"
#include "support/OnTerminal.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

using namespace platform;
using namespace std::chrono_literals;
using qotest::processAlive;

namespace {

// The opener process of the cross-process tests: this program again, started with
// QO_KERNELHOST_HELPER=park. It opens the test driver, leaves a request parked in it, says
// "parked" and waits to be killed (at most a minute).
int runParkingOpener()
{
    uint32_t error = 0;
    auto list = DeviceInterfaceList::query(testdriver::kInterfaceClassText, true, &error);
    if (!list || list->count() == 0) return 3;
    auto handle = DeviceHandle::open(list->paths()[0], &error);
    if (!handle) return 4;
    auto operation = OverlappedIo::create(&error);
    char out[8];
    if (handle->ioControl(testdriver::kIoctlPark, nullptr, 0, out, sizeof out, operation.get()) != kErrorIoPending) {
        return 5;
    }
    std::printf("parked\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
    return 0;
}

const bool helperDone = [] {
    const char* mode = std::getenv("QO_KERNELHOST_HELPER");
    if (mode && std::string(mode) == "park") std::_Exit(runParkingOpener());
    return true;
}();

std::string selfPath()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool fileExists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}


int hostPid()
{
    std::ifstream in(kernelhost::kernelFolder() + "/kernelhost.pid");
    int pid = -1;
    in >> pid;
    return pid;
}

class KernelHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)helperDone;
        ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1);
        clearDeviceIoFaults();
        // The machine folder, and so the log every host of it appends to, is the program's:
        // a case run after others reads only what was logged since it began.
        logStart = qotest::readFile(logPath()).size();
    }
    void TearDown() override
    {
        clearDeviceIoFaults();
        int pid = hostPid();
        devctl({"stop"});
        if (pid > 0 && !qotest::waitUntil([&] { return !processAlive(pid); }, 10s)) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "kernelhost did not stop";
        }
    }
    size_t logStart = 0;
    static qotest::ProcessResult devctl(const std::vector<std::string>& args)
    {
        qotest::ProcessOptions options;
        options.deadline = 20s;
        return qotest::runProcess(qotest::binPath("devctl"), args, options);
    }
    static std::string logPath() { return kernelhost::kernelFolder() + "/kernel.log"; }
    std::string kernelLog() const
    {
        const std::string log = qotest::readFile(logPath());
        return log.size() > logStart ? log.substr(logStart) : std::string();
    }
    bool logShows(const std::string& line) const
    {
        return qotest::waitUntil([&] { return kernelLog().find(line) != std::string::npos; }, 10s);
    }
    // Loads the test driver on a new root node; returns the node's instance path.
    static std::string loadTestDriver()
    {
        auto created = devctl({"create-root", testdriver::kHardwareId, qotest::binPath("testdriver.sys")});
        EXPECT_EQ(created.exitCode, 0) << created.err;
        EXPECT_EQ(devctl({"wait-idle", "10000"}).exitCode, 0);
        std::string path = created.out;
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }
    static std::unique_ptr<DeviceHandle> openTestDriver()
    {
        uint32_t error = 0;
        auto list = DeviceInterfaceList::query(testdriver::kInterfaceClassText, true, &error);
        if (!list || list->count() != 1) return nullptr;
        return DeviceHandle::open(list->paths()[0], &error);
    }
    // Sends one I/O control and waits for it; returns the caller's error and byte count.
    static uint32_t ioControl(DeviceHandle& handle, uint32_t code, const std::string& input, std::string* output,
                              size_t outputLength, size_t* bytes)
    {
        uint32_t error = 0;
        auto operation = OverlappedIo::create(&error);
        output->assign(outputLength, '\0');
        error = handle.ioControl(code, input.data(), input.size(), output->data(), outputLength, operation.get());
        if (error != kErrorIoPending) return error;
        error = operation->result(bytes, true, 10s);
        return error;
    }
};

TEST_F(KernelHostTest, StartsOnDemandForAFreshMachineAndStopsOnSignalOrDevctl)
{
    const std::string socket = kernelhost::socketPath();
    ASSERT_FALSE(fileExists(socket));
    uint32_t error = 0;
    auto list = DeviceInterfaceList::query(testdriver::kInterfaceClassText, true, &error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(list->count(), 0u);
    EXPECT_EQ(list->interfaceAt(0), kErrorNoMoreItems);
    EXPECT_TRUE(fileExists(socket));
    int pid = hostPid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(qotest::waitUntil([&] { return !processAlive(pid); }, 10s));
    EXPECT_FALSE(fileExists(socket));

    // devctl also starts one, and stops it.
    EXPECT_EQ(devctl({"tree"}).exitCode, 0);
    pid = hostPid();
    ASSERT_TRUE(processAlive(pid));
    auto stopped = devctl({"stop"});
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_TRUE(qotest::waitUntil([&] { return !processAlive(pid); }, 10s));
    EXPECT_FALSE(fileExists(socket));
    EXPECT_EQ(devctl({"stop"}).out, "kernelhost is not running\n");
    EXPECT_NE(kernelLog().find("kernelhost: stopped"), std::string::npos);
}

// A host that is stopping no longer listens but still holds the machine's kernel lock while
// its devices leave. The first program after a `devctl stop` (a service whose driver channel
// just ended, a devctl) starts a new host then: it must come up once the old one is gone,
// not give up and leave that program waiting in vain. A host that serves stays the only one.
TEST_F(KernelHostTest, AHostStartedWhileTheLastOneStillStopsComesUpOnceItHasGone)
{
    // This test holds the lock as a stopping host does.
    const int lock = openLockFile(kernelhost::kernelFolder() + "/kernelhost.lock");
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    std::atomic<bool> queried{false};
    uint32_t error = 0;
    std::thread program([&] {
        queried = DeviceInterfaceList::query(testdriver::kInterfaceClassText, true, &error) != nullptr;
    });
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(queried) << "no host can serve while the lock is held";
    ::close(lock);
    program.join();
    EXPECT_TRUE(queried) << "error " << error << "\n" << qotest::readFile(kernelhost::kernelFolder() + "/kernelhost.out");
    const int pid = hostPid();
    ASSERT_TRUE(processAlive(pid));

    // A second host beside one that serves says so and ends at once.
    qotest::ProcessOptions options;
    options.deadline = 20s;
    const qotest::ProcessResult second = qotest::runProcess(qotest::binPath("kernelhost"), {}, options);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("another kernelhost serves"), std::string::npos) << second.err;
    EXPECT_EQ(hostPid(), pid);
    EXPECT_EQ(devctl({"tree"}).exitCode, 0);
}

// A service blocks its stop signals in all its threads; the host it starts must still stop on
// them, for each of SIGTERM and SIGINT.
TEST_F(KernelHostTest, AHostStartedWhileTheStopSignalsAreBlockedStillStopsOnThem)
{
    for (int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stopSignal);
        bool listed = false;
        std::thread starter([&] {
            sigset_t stops;
            sigemptyset(&stops);
            sigaddset(&stops, SIGTERM);
            sigaddset(&stops, SIGINT);
            pthread_sigmask(SIG_BLOCK, &stops, nullptr);
            uint32_t error = 0;
            listed = DeviceInterfaceList::query(testdriver::kInterfaceClassText, true, &error) != nullptr;
        });
        starter.join();
        ASSERT_TRUE(listed);
        const int pid = hostPid();
        ASSERT_GT(pid, 0);
        ::kill(pid, stopSignal);
        EXPECT_TRUE(qotest::waitUntil([&] { return !processAlive(pid); }, 10s));
        EXPECT_FALSE(fileExists(kernelhost::socketPath()));
    }
}

TEST_F(KernelHostTest, DriverModuleOnARootNodeIsSeenByDevctl)
{
    std::string node = loadTestDriver();
    EXPECT_EQ(node, "ROOT\\USB\\0000");
    auto show = devctl({"show", node});
    EXPECT_NE(show.out.find("State: started"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Service: testdriver"), std::string::npos);
    EXPECT_NE(show.out.find("Hardware IDs: ROOT\\QOTESTDRIVER"), std::string::npos);
    EXPECT_NE(show.out.find("Driver key: {36fc9e60-c465-11cf-8056-444553540000}\\0000"), std::string::npos);
    EXPECT_EQ(devctl({"tree"}).out, "ROOT\\USB\\0000 [started] testdriver\n");
    EXPECT_EQ(devctl({"interfaces", testdriver::kInterfaceClassText}).out,
              "\\??\\ROOT#USB#0000#{5f0c1a22-8e4b-4c1d-9a7e-3b2d6c8f1e04}\n");
    EXPECT_NE(devctl({"log"}).out.find("testdriver: loaded as testdriver"), std::string::npos);
    EXPECT_EQ(devctl({"power", node, "D3"}).exitCode, 0);
    EXPECT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_NE(devctl({"show", node}).out.find("Power: D3"), std::string::npos);
    EXPECT_EQ(devctl({"power", node, "D9"}).exitCode, 2);
    EXPECT_EQ(devctl({"show", "ROOT\\USB\\0042"}).exitCode, 1);
    EXPECT_EQ(devctl({"frobnicate"}).exitCode, 2);
    EXPECT_EQ(devctl({"create-root", "X", "relative.sys"}).exitCode, 2);

    // Removing its last device unloads the module; its interface is gone.
    EXPECT_EQ(devctl({"remove", node}).exitCode, 0);
    EXPECT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_TRUE(logShows("testdriver: unloaded"));
    EXPECT_EQ(devctl({"interfaces", testdriver::kInterfaceClassText}).out, "");
    uint32_t error = 0;
    EXPECT_FALSE(DeviceHandle::open("\\\\?\\ROOT#USB#0000#{5f0c1a22-8e4b-4c1d-9a7e-3b2d6c8f1e04}", &error));
    EXPECT_EQ(error, kErrorFileNotFound);
}

// What devctl shows names texts of servers (a remote device's description and strings): on a
// terminal none of their control characters reaches it; a pipe gets the answer as it is.
TEST_F(KernelHostTest, DevctlShowsNoControlCharacterOfADeviceOnATerminal)
{
    const std::string hardwareId = "X\x1b]0;PWNED\x07\x1b[2J\xc2\x9b" "2J";
    auto created = devctl({"create-root", hardwareId});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    std::string node = created.out;
    while (!node.empty() && node.back() == '\n') node.pop_back();
    const std::string piped = devctl({"show", node}).out;
    EXPECT_NE(piped.find("Hardware IDs: X\x1b]0;PWNED\x07\x1b[2J"), std::string::npos) << piped;
    EXPECT_NE(piped.find("\xc2\x9b" "2J\n"), std::string::npos) << piped;

    const std::string program = qotest::binPath("devctl");
    int status = -1;
    const std::string seen = qotest::runOnTerminal(
        [&] { ::execl(program.c_str(), "devctl", "show", node.c_str(), static_cast<char*>(nullptr)); }, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(seen.find("Hardware IDs: X?]0;PWNED??[2J"), std::string::npos) << seen;
    EXPECT_NE(seen.find("?2J\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\x1b'), std::string::npos);
    EXPECT_EQ(seen.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(devctl({"remove", node}).exitCode, 0);
}

TEST_F(KernelHostTest, InterfaceFoundByClassIsOpenedAndAnswersIOControls)
{
    loadTestDriver();
    uint32_t error = 0;
    auto list = DeviceInterfaceList::query(testdriver::kInterfaceClassText, true, &error);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->interfaceAt(0), kErrorSuccess);
    size_t detailBytes = 0;
    ASSERT_EQ(list->detailSize(0, &detailBytes), kErrorInsufficientBuffer);
    std::string path;
    EXPECT_EQ(list->detail(0, detailBytes - 1, &path), kErrorInsufficientBuffer);
    ASSERT_EQ(list->detail(0, detailBytes, &path), kErrorSuccess);
    EXPECT_EQ(path, "\\\\?\\ROOT#USB#0000#{5f0c1a22-8e4b-4c1d-9a7e-3b2d6c8f1e04}");
    EXPECT_EQ(list->release(), kErrorSuccess);

    auto handle = DeviceHandle::open(path, &error);
    ASSERT_TRUE(handle) << error;
    EXPECT_TRUE(logShows("testdriver: create pid=" + std::to_string(::getpid()) + " image=" + selfPath()));

    auto statusInput = [](uint32_t status) { return std::string(reinterpret_cast<const char*>(&status), 4); };
    struct Case {
        const char* what;
        uint32_t code;
        std::string input;
        size_t outputLength;
        uint32_t error;
        size_t bytes;
        std::string output;
    } cases[] = {
        {"echo", testdriver::kIoctlEcho, "hello", 16, kErrorSuccess, 5, "hello"},
        {"buffer too small still tells the size", testdriver::kIoctlEcho, "hello", 2, kErrorInsufficientBuffer, 5, ""},
        {"resources", testdriver::kIoctlFail, statusInput(kernel::kStatusInsufficientResources), 0,
         kErrorNoSystemResources, 7, ""},
        {"access denied", testdriver::kIoctlFail, statusInput(kernel::kStatusAccessDenied), 0, kErrorAccessDenied, 7, ""},
        {"invalid parameter", testdriver::kIoctlFail, statusInput(kernel::kStatusInvalidParameter), 0,
         kErrorInvalidParameter, 7, ""},
        {"unknown code", kernel::ioControlCode(0x8000, 0x8FF, kernel::TransferMethod::Buffered), "x", 0,
         kErrorInvalidFunction, 0, ""},
    };
    for (const Case& c : cases) {
        std::string output;
        size_t bytes = 99;
        EXPECT_EQ(ioControl(*handle, c.code, c.input, &output, c.outputLength, &bytes), c.error) << c.what;
        EXPECT_EQ(bytes, c.bytes) << c.what;
        if (!c.output.empty()) {
            EXPECT_EQ(output.substr(0, bytes), c.output) << c.what;
        }
    }

    // A parked request completes when cancelled; cancelling what is not pending fails.
    auto operation = OverlappedIo::create(&error);
    char out[4];
    ASSERT_EQ(handle->ioControl(testdriver::kIoctlPark, nullptr, 0, out, sizeof out, operation.get()), kErrorIoPending);
    size_t bytes = 0;
    EXPECT_EQ(operation->result(&bytes, false), kErrorIoIncomplete);
    EXPECT_EQ(handle->ioControl(testdriver::kIoctlPark, nullptr, 0, out, sizeof out, operation.get()),
              kErrorInvalidParameter);  // still pending
    ASSERT_TRUE(handle->cancel(operation.get(), &error));
    EXPECT_EQ(operation->result(&bytes, true, 10s), kErrorOperationAborted);
    EXPECT_EQ(operation->status(), kernel::kStatusCancelled);
    EXPECT_FALSE(handle->cancel(operation.get(), &error));
    EXPECT_EQ(error, kErrorNotFound);

    // Closing the handle runs the driver's cleanup.
    handle.reset();
    EXPECT_TRUE(logShows("testdriver: cleanup pid=" + std::to_string(::getpid())));
}

// No thread of the handle reads its completions: each waiting thread reads them itself, one
// at a time, and hands the others theirs. Threads parked for long, threads whose echoes
// complete at once, a poll without any waiter and a close under waiting threads.
TEST_F(KernelHostTest, ThreadsSharingAHandleEachTakeTheirOwnCompletion)
{
    loadTestDriver();
    auto handle = openTestDriver();
    ASSERT_TRUE(handle);
    uint32_t error = 0;
    auto park = [&](OverlappedIo* operation) {
        static char out[4];
        return handle->ioControl(testdriver::kIoctlPark, nullptr, 0, out, sizeof out, operation);
    };
    constexpr int kParked = 3;
    std::unique_ptr<OverlappedIo> parked[kParked];
    std::vector<std::thread> parkers;
    uint32_t parkedResults[kParked] = {};
    for (int i = 0; i < kParked; ++i) {
        parked[i] = OverlappedIo::create(&error);
        ASSERT_EQ(park(parked[i].get()), kErrorIoPending);
        parkers.emplace_back([&, i] {
            size_t bytes = 0;
            parkedResults[i] = parked[i]->result(&bytes, true, 60s);
        });
    }
    // Echoes of sizes around the readers' buffer and far over it, from two threads at once.
    std::vector<std::thread> echoers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 2; ++t) {
        echoers.emplace_back([&, t] {
            const size_t sizes[] = {1, 511, 513, 70000, 1u << 20};
            for (int round = 0; round < 40; ++round) {
                const size_t size = sizes[round % 5];
                std::string input(size, static_cast<char>('a' + t + round));
                std::string output;
                size_t bytes = 0;
                if (ioControl(*handle, testdriver::kIoctlEcho, input, &output, size + 8, &bytes) != kErrorSuccess ||
                    output.substr(0, bytes) != input) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& echoer : echoers) echoer.join();
    EXPECT_EQ(wrong, 0);
    // The parked ones end one by one, each in its own thread.
    for (int i = 0; i < kParked; ++i) {
        EXPECT_FALSE(parked[i]->isComplete());
        ASSERT_TRUE(handle->cancel(parked[i].get(), &error));
        parkers[i].join();
        EXPECT_EQ(parkedResults[i], kErrorOperationAborted) << i;
    }

    // Nobody waits: asking is enough for the completion to be taken.
    auto polled = OverlappedIo::create(&error);
    ASSERT_EQ(park(polled.get()), kErrorIoPending);
    ASSERT_TRUE(handle->cancel(polled.get(), &error));
    EXPECT_TRUE(qotest::waitUntil([&] { return polled->isComplete(); }, 10s));
    EXPECT_EQ(polled->status(), kernel::kStatusCancelled);

    // Closing the handle ends the waits of the threads still waiting on it.
    ASSERT_EQ(park(parked[0].get()), kErrorIoPending);
    ASSERT_EQ(park(parked[1].get()), kErrorIoPending);
    std::thread waiter([&] {
        size_t bytes = 0;
        parkedResults[0] = parked[0]->result(&bytes, true, 60s);
    });
    handle.reset();
    waiter.join();
    size_t bytes = 0;
    EXPECT_EQ(parkedResults[0], kErrorOperationAborted);
    EXPECT_EQ(parked[1]->result(&bytes, true, 10s), kErrorOperationAborted);
    for (auto& parker : parkers) {
        if (parker.joinable()) parker.join();
    }
}

TEST_F(KernelHostTest, KilledOpenerReachesTheDriverAsCleanupAndTheNextOpenerWorksAtOnce)
{
    loadTestDriver();
    qotest::ProcessOptions options;
    options.env["QO_KERNELHOST_HELPER"] = "park";
    qotest::BackgroundProcess opener(selfPath(), {}, options);
    ASSERT_TRUE(qotest::waitUntil([&] { return opener.out().find("parked") != std::string::npos; }, 10s)) << opener.err();
    const std::string pid = std::to_string(opener.pid());
    EXPECT_NE(kernelLog().find("testdriver: create pid=" + pid + " image=" + selfPath()), std::string::npos);
    opener.stop(SIGKILL, 5s);
    // The parked request is cancelled first, then the cleanup runs.
    ASSERT_TRUE(logShows("testdriver: cleanup pid=" + pid));
    std::string log = kernelLog();
    EXPECT_LT(log.find("testdriver: cancel"), log.find("testdriver: cleanup pid=" + pid));

    auto handle = openTestDriver();
    ASSERT_TRUE(handle);
    std::string output;
    size_t bytes = 0;
    EXPECT_EQ(ioControl(*handle, testdriver::kIoctlEcho, "again", &output, 8, &bytes), kErrorSuccess);
    EXPECT_EQ(output.substr(0, bytes), "again");
}

TEST_F(KernelHostTest, HandleOutlivesItsRemovedDeviceAndModule)
{
    std::string node = loadTestDriver();
    auto handle = openTestDriver();
    ASSERT_TRUE(handle);
    uint32_t error = 0;
    auto parked = OverlappedIo::create(&error);
    char out[4];
    ASSERT_EQ(handle->ioControl(testdriver::kIoctlPark, nullptr, 0, out, sizeof out, parked.get()), kErrorIoPending);
    ASSERT_EQ(devctl({"remove", node}).exitCode, 0);
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    size_t bytes = 0;
    EXPECT_EQ(parked->result(&bytes, true, 10s), kErrorOperationAborted);
    ASSERT_TRUE(logShows("testdriver: unloaded"));

    // Its I/O fails, closing it calls nothing of the unloaded driver, the host lives on.
    const int host = hostPid();
    std::string output;
    EXPECT_EQ(ioControl(*handle, testdriver::kIoctlEcho, "x", &output, 4, &bytes), kErrorBadCommand);
    handle.reset();
    EXPECT_EQ(devctl({"tree"}).exitCode, 0);
    EXPECT_EQ(hostPid(), host);
    EXPECT_TRUE(processAlive(host));
    EXPECT_EQ(kernelLog().find("testdriver: cleanup"), std::string::npos);
    EXPECT_TRUE(logShows("PnP: released the code of service testdriver"));
}

TEST_F(KernelHostTest, InjectedFaultsReachTheCallers)
{
    loadTestDriver();
    uint32_t error = 0;
    injectDeviceIoFault(DeviceIoFaultPoint::QueryInterfaces, kErrorNoSystemResources);
    EXPECT_FALSE(DeviceInterfaceList::query(testdriver::kInterfaceClassText, true, &error));
    EXPECT_EQ(error, kErrorNoSystemResources);
    auto list = DeviceInterfaceList::query(testdriver::kInterfaceClassText, true, &error);
    ASSERT_TRUE(list);
    size_t bytes = 0;
    injectDeviceIoFault(DeviceIoFaultPoint::EnumerateInterface, kErrorNoMoreItems);
    EXPECT_EQ(list->interfaceAt(0), kErrorNoMoreItems);
    injectDeviceIoFault(DeviceIoFaultPoint::DetailSize, kErrorInvalidParameter);
    EXPECT_EQ(list->detailSize(0, &bytes), kErrorInvalidParameter);
    injectDeviceIoFault(DeviceIoFaultPoint::Detail, kErrorNotEnoughMemory);
    std::string path;
    EXPECT_EQ(list->detail(0, 1024, &path), kErrorNotEnoughMemory);
    injectDeviceIoFault(DeviceIoFaultPoint::ReleaseList, kErrorInvalidHandle);
    EXPECT_EQ(list->release(), kErrorInvalidHandle);
    injectDeviceIoFault(DeviceIoFaultPoint::Open, kErrorAccessDenied);
    EXPECT_FALSE(DeviceHandle::open(list->paths()[0], &error));
    EXPECT_EQ(error, kErrorAccessDenied);

    auto handle = DeviceHandle::open(list->paths()[0], &error);
    ASSERT_TRUE(handle);
    injectDeviceIoFault(DeviceIoFaultPoint::CreateOperation, kErrorNoSystemResources);
    EXPECT_FALSE(OverlappedIo::create(&error));
    EXPECT_EQ(error, kErrorNoSystemResources);
    std::string output;
    injectDeviceIoFault(DeviceIoFaultPoint::IoControlCall, kErrorNoSystemResources, 2);
    EXPECT_EQ(ioControl(*handle, testdriver::kIoctlEcho, "x", &output, 4, &bytes), kErrorNoSystemResources);
    EXPECT_EQ(ioControl(*handle, testdriver::kIoctlEcho, "x", &output, 4, &bytes), kErrorNoSystemResources);
    injectDeviceIoFault(DeviceIoFaultPoint::IoControlCompletion, kErrorInsufficientBuffer, 1, 8192);
    EXPECT_EQ(ioControl(*handle, testdriver::kIoctlEcho, "x", &output, 4, &bytes), kErrorInsufficientBuffer);
    EXPECT_EQ(bytes, 8192u);
    EXPECT_EQ(ioControl(*handle, testdriver::kIoctlEcho, "x", &output, 4, &bytes), kErrorSuccess);  // faults used up
}

TEST(NtStatusErrorTest, StatusesBecomeTheErrorsCallersCheck)
{
    struct {
        uint32_t status;
        uint32_t error;
    } cases[] = {
        {kernel::kStatusSuccess, kErrorSuccess},
        {kernel::kStatusPending, kErrorIoPending},
        {kernel::kStatusAccessDenied, kErrorAccessDenied},
        {kernel::kStatusInvalidParameter, kErrorInvalidParameter},
        {kernel::kStatusBufferTooSmall, kErrorInsufficientBuffer},
        {kernel::kStatusInsufficientResources, kErrorNoSystemResources},
        {kernel::kStatusCancelled, kErrorOperationAborted},
        {kernel::kStatusObjectNameNotFound, kErrorFileNotFound},
        {kernel::kStatusInternalError, kErrorInternalError},
        {0xC0DE0001, kErrorMrMidNotFound},
    };
    for (const auto& c : cases) EXPECT_EQ(winErrorFromNtStatus(c.status), c.error) << std::hex << c.status;
}

}  // namespace
