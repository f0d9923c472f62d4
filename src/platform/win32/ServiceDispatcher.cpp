#include "platform/win32/ServiceDispatcher.h"

#include "platform/win32/MachineFolder.h"
#include "platform/win32/ServiceRegistry.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

struct Dispatcher {
    std::mutex mutex;
    std::string serviceName;
    ServiceControlHandler handler;
    std::atomic<ServiceState> state{kServiceStopped};
    bool active = false;
};

Dispatcher& dispatcher()
{
    static Dispatcher d;
    return d;
}

constexpr uintptr_t kStatusHandle = 0x5e41u;

void deliverControl(uint32_t control)
{
    ServiceControlHandler handler;
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        handler = dispatcher().handler;
    }
    if (handler) handler(control, 0);
}

// Records the report for the service manager of the machine, when the service is installed
// and no other live process is the service that the manager started or knows.
void recordStatus(const std::string& serviceName, const ServiceStatus& status)
{
    ServiceRecord record;
    if (!readServiceRecord(serviceName, &record)) return;
    withServiceRegistryLock(
        [&] {
            ServiceRuntime recorded = currentServiceRuntime(serviceName);
            int self = static_cast<int>(getpid());
            if (recorded.status.state != kServiceStopped && recorded.processId != self) return;
            ServiceRuntime runtime;
            runtime.status = status;
            runtime.processId = self;
            runtime.processStartTime = processStartTime(self);
            writeServiceRuntime(serviceName, runtime, nullptr);
        },
        nullptr);
}

}  // namespace

uint32_t runServiceDispatcher(const std::string& serviceName, const ServiceMain& serviceMain)
{
    std::string forced = machineSetting("service.dispatcher_error", "");
    if (!forced.empty()) {
        unsigned long code = std::strtoul(forced.c_str(), nullptr, 10);
        return code ? static_cast<uint32_t>(code) : 1063u;
    }
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        dispatcher().serviceName = serviceName;
        dispatcher().active = true;
    }

    // The stop signals are taken by the control thread only: block them here, before any
    // other thread exists, so every thread the service starts inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);

    std::atomic<bool> done{false};
    std::thread control([&] {
        while (!done) {
            timespec wait{0, 100 * 1000 * 1000};
            int sig = sigtimedwait(&stopSignals, nullptr, &wait);
            if (sig == SIGTERM || sig == SIGINT) deliverControl(kServiceControlStop);
        }
    });
    std::thread worker(serviceMain);
    worker.join();
    done = true;
    control.join();

    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        dispatcher().handler = nullptr;
        dispatcher().active = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 0;
}

uintptr_t registerServiceControlHandler(const std::string& serviceName, ServiceControlHandler handler)
{
    std::lock_guard<std::mutex> lock(dispatcher().mutex);
    if (!dispatcher().active || dispatcher().serviceName != serviceName) return 0;
    dispatcher().handler = std::move(handler);
    return kStatusHandle;
}

bool setServiceStatus(uintptr_t statusHandle, const ServiceStatus& status)
{
    if (statusHandle != kStatusHandle) return false;
    std::string serviceName;
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        serviceName = dispatcher().serviceName;
    }
    dispatcher().state = status.state;
    recordStatus(serviceName, status);
    return true;
}

bool setServiceStatus(uintptr_t statusHandle, ServiceState state, uint32_t win32ExitCode)
{
    ServiceStatus status;
    status.state = state;
    status.win32ExitCode = win32ExitCode;
    if (state == kServiceRunning || state == kServiceStopPending)
        status.controlsAccepted = kServiceAcceptStop | kServiceAcceptPowerEvent;
    return setServiceStatus(statusHandle, status);
}

ServiceState reportedServiceState() { return dispatcher().state; }

}  // namespace platform
