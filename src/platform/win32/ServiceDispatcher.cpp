#include "platform/win32/ServiceDispatcher.h"

#include "platform/win32/MachineFolder.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <thread>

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

bool setServiceStatus(uintptr_t statusHandle, ServiceState state, uint32_t)
{
    if (statusHandle != kStatusHandle) return false;
    dispatcher().state = state;
    return true;
}

ServiceState reportedServiceState() { return dispatcher().state; }

}  // namespace platform
