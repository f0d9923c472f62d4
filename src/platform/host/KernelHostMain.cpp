// kernelhost: the kernel of one machine folder. It hosts the driver framework, the PnP
// manager (which loads driver modules) and the I/O manager (which serves device handles to
// user-mode processes over "<machine>/Kernel/kernelhost.sock"). One runs per machine folder;
// SIGTERM, SIGINT or "devctl stop" stop it, closing every handle and removing every device
// first. It also stops when its machine folder goes away.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "HostCommands.h"
#include "IoManager.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KernelRegistry.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/usbstack/GenericUsbDriver.h"
#include "platform/usbstack/LocalSerialDriver.h"
#include "platform/usbstack/UsbSerialDriver.h"
#include "platform/win32/HeapSettings.h"
#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/KernelHostProtocol.h"
#include "platform/win32/LockFile.h"

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    char c = 's';
    [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &c, 1);
}

// A host that is stopping has closed its socket but holds the lock until its devices have
// gone. A host started in that moment (by the first program after a `devctl stop`: a service
// whose driver channel just ended, a devctl) waits for it to go, as a reboot waits for the
// machine to go down, instead of leaving its program waiting for a host that never comes. A
// holder that serves, or starts and then serves, keeps the machine: false.
bool takeMachineLock(int lock)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (const int serving = platform::connectRunningKernelHost(); serving >= 0) {
            ::close(serving);
            return false;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

int main(int argc, char**)
{
    if (argc > 1) {
        std::fprintf(stderr, "usage: kernelhost (the machine folder is $QOCL_SYSROOT)\n");
        return 2;
    }
    // Request buffers are not cleared when they are allocated (see Request.h), so a large
    // receive buffer in the heap costs nothing for a short message.
    platform::keepTransferBuffersInHeap();
    const std::string folder = platform::kernelhost::kernelFolder();
    const std::string lockPath = folder + "/kernelhost.lock";
    // Closed to other users, who could otherwise hold it and keep every kernelhost from starting.
    int lock = platform::openLockFile(lockPath);
    if (lock < 0 || !takeMachineLock(lock)) {
        std::fprintf(stderr, "kernelhost: another kernelhost serves %s\n", folder.c_str());
        return 1;
    }
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) return 1;
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    kernel::setKernelLogFile(folder + "/kernel.log");
    kernel::KernelRegistry::instance().setBackingFile(folder + "/registry.dat");
    // USB devices that no other driver claims get the generic function driver.
    kernel::PnpManager::instance().registerService(usbstack::kGenericServiceName, {"", usbstack::genericDriverEntry},
                                                   kernel::kGuidDeviceClassUsb);
    kernel::PnpManager::instance().bindCompatibleIdPrefix(usbstack::kGenericCompatiblePrefix,
                                                          usbstack::kGenericServiceName);
    // Serial devices get a COM port: USB ones of the communication class, and local adapters.
    kernel::PnpManager::instance().registerService(usbstack::kUsbSerialServiceName, {"", usbstack::usbSerialDriverEntry},
                                                   kernel::kGuidDeviceClassPorts);
    for (const char16_t* id : usbstack::kUsbSerialCompatibleIds) {
        kernel::PnpManager::instance().bindHardwareId(id, usbstack::kUsbSerialServiceName);
    }
    kernel::PnpManager::instance().registerService(usbstack::kLocalSerialServiceName,
                                                   {"", usbstack::localSerialDriverEntry}, kernel::kGuidDeviceClassPorts);
    kernel::PnpManager::instance().bindHardwareId(usbstack::kLocalSerialHardwareId, usbstack::kLocalSerialServiceName);
    HostCommands commands(folder);
    commands.loadServices();
    commands.loadDriverStore();
    // The machine's own devices (the root nodes kept from before) are up on their drivers
    // before any program is served, as at a boot: a program that starts the kernel and asks
    // at once for a controller's interface finds it.
    if (!kernel::PnpManager::instance().waitIdle(std::chrono::seconds(60))) {
        kernel::kernelPrint("kernelhost: the kept root nodes were still starting after 60 s");
    }

    IoManager io(
        [&commands](const std::vector<std::string>& arguments, uint32_t callerId, std::string* output,
                    bool* stopAfterReply) { return commands.run(arguments, callerId, output, stopAfterReply); },
        [] { onStopSignal(0); });
    std::string error;
    if (!io.listen(platform::kernelhost::socketPath(), &error)) {
        std::fprintf(stderr, "kernelhost: %s\n", error.c_str());
        return 1;
    }
    const std::string pidPath = folder + "/kernelhost.pid";
    if (FILE* pid = std::fopen(pidPath.c_str(), "w")) {
        std::fprintf(pid, "%d\n", static_cast<int>(::getpid()));
        std::fclose(pid);
    }
    kernel::kernelPrint("kernelhost: serving %s (process %d)", folder.c_str(), static_cast<int>(::getpid()));

    io.run(stopPipe[0]);

    kernel::kernelPrint("kernelhost: stopping");
    usbstack::cancelAllTransfers();  // a devctl waiting for a transfer gets its answer
    io.stop();
    kernel::PnpManager::instance().shutdown();
    kernel::kernelPrint("kernelhost: stopped");
    ::unlink(pidPath.c_str());
    return 0;
}
