// The process entry of qocl32: chooses the role and hands over to the framework.

#include "bridge/DriverInstaller.h"
#include "bridge/WindowsClientDriver.h"
#include "connection/ConnectionManager.h"
#include "control/ConsoleApplication.h"
#include "control/ConsoleController.h"
#include "control/IPCClient.h"
#include "control/Service.h"
#include "control/ServiceControl.h"
#include "control/ServiceGUIApplication.h"
#include "connection/ManualLookupService.h"
#include "connection/LiteLookupService.h"
#include "connection/ReverseLookupService.h"
#include "connection/SSLReverseLookupService.h"
#include "control/WindowsIPCServer.h"
#include "core/ConfigKeys.h"
#include "core/CoreComponents.h"
#include "core/ProcessEntry.h"
#include "core/Version.h"
#include "gui/GUIApplication.h"
#include "gui/GUIController.h"
#include "platform/win32/NamedMutex.h"
#include "platform/win32/ServiceDispatcher.h"
#include "platform/win32/SystemInfo.h"

#include <cstdlib>
#include <ctime>
#include <wx/app.h>
#include <wx/debug.h>
#include <wx/init.h>

namespace {

wxAppConsole* createApplication()
{
    core::ProcessState& process = core::processState();
    if (process.frontEnd) {
        auto* app = new ServiceGUIApplication();
        platform::startSockets();
        app->Bind(wxEVT_QUERY_END_SESSION, &ServiceGUIApplication::onQueryEndSession, app);
        return app;
    }
    // Help, parse errors and one-shot actions need no windows: they run on the console
    // framework, so that neither a missing nor a broken display can keep a command from
    // being sent. So does everything without a display, where a graphical role then reports
    // that it needs one.
    if (process.displayAvailable && LocalApplication::asksForGraphicalRole(process.argc, process.argv))
        return new GUIApplication();
    return new ConsoleApplication();
}

// Registered before main runs, as the framework's application factory.
const bool factoryRegistered = [] {
    wxApp::SetInitializerFunction(createApplication);
    return true;
}();

}  // namespace

int main(int argc, char** argv)
{
    (void)factoryRegistered;
    platform::hardenLibrarySearchPath();
    platform::ignoreBrokenPipeSignal();
    wxSetAssertHandler(core::assertHandler);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    core::resetProcessState(argc, argv);
    CoreComponents& components = coreComponents();
    components.sendIPCCommand = sendIPCCommand;
    components.installService = installService;
    components.removeService = removeService;
    components.startService = startService;
    components.stopService = stopService;
    components.createIPCServer = [](Application* app, bool service) -> PipeServer* {
        return new WindowsIPCServer(app, service);
    };
    components.createController = [](const wxString& logPath, Application* app, bool admin,
                                      bool service) -> Controller* {
        if (service) return new ConsoleController(logPath, app, admin);
        return new GUIController(logPath, app, admin);
    };
    components.createConnectionManager = [](Application* app, ClientDriverSlot& clientDriver) -> ServerConnections* {
        return new ConnectionManager(app, clientDriver);
    };
    components.quietExtractAndInstallDrivers = driverinstall::quietExtractAndInstallDrivers;
    components.uninstallDrivers = driverinstall::uninstallDrivers;
    components.extractDrivers = driverinstall::extractDrivers;
    components.createClientDriver = [](LocalApplication& app, bool service) -> ClientDriver* {
        return new WindowsClientDriver(app, service);
    };
    components.addLookupServices = [](Application* app, ServerConnections& manager) {
        // The multicast lookups decide themselves, from "/General/AutoFind", whether to search.
        manager.addLookupService(new LiteLookupService(app, "Bonjour", "Bonjour", "_qousb._tcp"));
        manager.addLookupService(new LiteLookupService(app, "Bonjour SSL", "Bonjour SSL", "_ssl_qousb._tcp"));
        manager.addLookupService(new ManualLookupService(app));
        auto* reverse = new ReverseLookupService(app);
        manager.addLookupService(reverse);
        if (configValue(*app, ConfigKeys::ReverseLookup)) reverse->start();
        auto* sslReverse = new SSLReverseLookupService(app);
        manager.addLookupService(sslReverse);
        if (configValue(*app, ConfigKeys::SSLReverseLookup)) sslReverse->start();
    };
    core::ProcessState& process = core::processState();
    process.displayAvailable = platform::displayAvailable();

    if (argc == 1) {
        // With no arguments, a running service makes this process its graphical front end.
        wxString reply, error;
        if (sendIPCCommand("IS SERVICE", reply, error) && reply == "TRUE") {
            process.frontEnd = true;
            bool alreadyExisted = false;
            process.frontEndMutex = platform::NamedMutex::create("TWCLIENT_SERVICE_GUI_RUNNING", &alreadyExisted);
            if (process.frontEndMutex && alreadyExisted) return 0;
        }
        wxEntry(argc, argv);
    } else if (core::hasServiceSwitch(argc, argv)) {
        uint32_t error = platform::runServiceDispatcher(core::kServiceName, serviceMain);
        if (error != 0) core::reportDispatcherFailure(error);
    } else {
        wxEntry(argc, argv);
    }

    if (process.frontEnd) process.frontEndMutex.reset();
    return process.exitCode;
}
