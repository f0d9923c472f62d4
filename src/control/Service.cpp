#include "control/Service.h"

#include "control/ConsoleApplication.h"
#include "core/AppExitRequestPayload.h"
#include "core/ProcessEntry.h"
#include "core/SharedHelpers.h"
#include "core/ThreadEventBus.h"
#include "core/Version.h"
#include "platform/win32/EventLog.h"
#include "platform/win32/ServiceDispatcher.h"
#include "platform/win32/SetupDeviceTree.h"
#include "platform/win32/WinError.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <wx/init.h>

namespace {

// The service's process-wide state: its status handle, the check-point counter, and the
// event the worker signals when the application has returned.
struct ServiceState {
    uintptr_t statusHandle = 0;
    std::atomic<uint32_t> checkPoint{1};
    std::mutex mutex;
    std::condition_variable finishedCondition;
    bool finished = false;
    // Set once the application's main loop has ended: the control handler's threads then
    // post nothing into a loop that is being destroyed. Posts take the lock.
    std::mutex postMutex;
    bool applicationEnded = false;
};

ServiceState& serviceState()
{
    static ServiceState state;
    return state;
}

void writeEventLog(const char* format, uint32_t error)
{
    char text[255];
    std::snprintf(text, sizeof text, format, static_cast<int>(error));
    platform::EventSource source(core::kServiceDisplayName);
    source.report(platform::EventType::Error, 0, 1, {text});
}

// One complete status report, as the table of the service's states gives it: pending
// states take the next check point, start pending hints 3000 ms, running and the states
// after it accept stop and power events.
void reportStatus(platform::ServiceState state)
{
    platform::ServiceStatus status;
    status.state = state;
    if (state != platform::kServiceStartPending)
        status.controlsAccepted = platform::kServiceAcceptStop | platform::kServiceAcceptPowerEvent;
    if (state == platform::kServiceStartPending || state == platform::kServiceStopPending)
        status.checkPoint = serviceState().checkPoint++;
    if (state == platform::kServiceStartPending) status.waitHint = 3000;
    platform::setServiceStatus(serviceState().statusHandle, status);
}

std::function<platform::DeviceTree*()>& deviceTreeSource()
{
    static std::function<platform::DeviceTree*()> source;
    return source;
}

// The service worker: creates the console application and runs the framework on it.
void serviceThreadRoutine()
{
    auto* app = new ConsoleApplication();
    wxApp::SetInstance(app);
    core::ProcessState& process = core::processState();
    wxEntry(process.argc, process.argv);
    {
        std::lock_guard<std::mutex> lock(serviceState().mutex);
        serviceState().finished = true;
    }
    serviceState().finishedCondition.notify_all();
}

}  // namespace

uintptr_t serviceStatusHandle() { return serviceState().statusHandle; }

void setServiceDeviceTreeSource(std::function<platform::DeviceTree*()> source)
{
    deviceTreeSource() = std::move(source);
}

void serviceApplicationEnded()
{
    ServiceState& state = serviceState();
    std::lock_guard<std::mutex> lock(state.postMutex);
    state.applicationEnded = true;
}

namespace {

// Runs `post` while the application takes events; once its main loop has ended, a control
// finds nobody to tell (the service is ending anyway).
template <typename Post>
void postToApplication(Post&& post)
{
    ServiceState& state = serviceState();
    std::lock_guard<std::mutex> lock(state.postMutex);
    if (!state.applicationEnded) post();
}

}  // namespace

uint32_t serviceControlHandler(uint32_t control, uint32_t eventType, const platform::DeviceNotification* eventData)
{
    switch (control) {
    case platform::kServiceControlStop:
        reportStatus(platform::kServiceStopPending);
        postToApplication([] {
            AppExitRequestPayload payload;
            payload.askConfirmation = false;
            ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, payload);
        });
        return 0;
    case platform::kServiceControlInterrogate:
        return 0;
    case platform::kServiceControlDeviceEvent:
        if (eventType == platform::kDeviceEventArrival && eventData != nullptr) {
            postToApplication([eventData] {
                if (deviceTreeSource()) {
                    checkComPortAdded(*eventData, deviceTreeSource()());
                } else {
                    // Control threads may run at once: each arrival reads the tree on its own.
                    platform::SetupDeviceTree tree;
                    checkComPortAdded(*eventData, &tree);
                }
            });
        }
        return 0;
    case platform::kServiceControlPowerEvent:
        if (eventType == platform::kPowerSuspend) postToApplication([] { ThreadEventBus::post(EVT_SYSTEM_SUSPEND); });
        return 0;
    default:
        return platform::kErrorCallNotImplemented;
    }
}

void serviceMain()
{
    ServiceState& state = serviceState();
    state.statusHandle = platform::registerServiceControlHandler(core::kServiceName, serviceControlHandler);
    if (!state.statusHandle) {
        writeEventLog("RegisterServiceCtrlHandler (serviceMain) failed, error %d", 1063);
        return;
    }
    reportStatus(platform::kServiceStartPending);
    // COM ports that appear from now on reach the control handler as device arrivals; without
    // the registration the service simply hears of none.
    uint32_t error = 0;
    std::unique_ptr<platform::DeviceInterfaceWatcher> comPorts =
        platform::registerServiceDeviceNotification(state.statusHandle, platform::kComPortInterfaceClass, &error);

    std::thread worker;
    try {
        worker = std::thread(serviceThreadRoutine);
    } catch (const std::system_error& e) {
        writeEventLog("CreateThread (serviceMain) failed, error %d", static_cast<uint32_t>(e.code().value()));
        reportStatus(platform::kServiceStopped);
        comPorts.reset();
        return;
    }
    reportStatus(platform::kServiceRunning);
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.finishedCondition.wait(lock, [&] { return state.finished; });
    }
    reportStatus(platform::kServiceStopped);
    worker.join();
    comPorts.reset();
}
