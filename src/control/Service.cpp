#include "control/Service.h"

#include "control/ConsoleApplication.h"
#include "core/ProcessEntry.h"
#include "core/Version.h"
#include "platform/win32/ServiceDispatcher.h"

#include <atomic>
#include <thread>
#include <wx/init.h>

namespace {

std::atomic<ConsoleApplication*> runningApplication{nullptr};

// The service's control handler: stop ends the application's event loop.
void serviceControlHandler(uint32_t control, uint32_t)
{
    if (control != platform::kServiceControlStop && control != platform::kServiceControlShutdown) return;
    ConsoleApplication* app = runningApplication.load();
    if (app) app->CallAfter([app] { app->ExitMainLoop(); });
}

// The service worker thread: creates the console application and runs the framework on it.
void serviceThreadRoutine()
{
    auto* app = new ConsoleApplication();
    wxApp::SetInstance(app);
    runningApplication = app;
    core::ProcessState& process = core::processState();
    wxEntry(process.argc, process.argv);
    runningApplication = nullptr;
}

}  // namespace

void serviceMain()
{
    uintptr_t status = platform::registerServiceControlHandler(core::kServiceName, serviceControlHandler);
    platform::setServiceStatus(status, platform::kServiceStartPending);
    platform::setServiceStatus(status, platform::kServiceRunning);
    std::thread worker(serviceThreadRoutine);
    worker.join();
    platform::setServiceStatus(status, platform::kServiceStopped);
}
