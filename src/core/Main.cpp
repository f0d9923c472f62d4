// The process entry of qocl32: chooses the role and hands over to the framework.

#include "bridge/DriverInstaller.h"
#include "bridge/WindowsClientDriver.h"
#include "connection/ConnectionManager.h"
#include "control/ConsoleApplication.h"
#include "control/ConsoleController.h"
#include "control/IPCClient.h"
#include "control/Service.h"
#include "control/ServiceControl.h"
#include "connection/ManualLookupService.h"
#include "connection/LiteLookupService.h"
#include "connection/ReverseLookupService.h"
#include "connection/SSLReverseLookupService.h"
#include "control/WindowsIPCServer.h"
#include "core/ConfigKeys.h"
#include "core/CoreComponents.h"
#include "core/GraphicalRoles.h"
#include "core/ProcessEntry.h"
#include "core/Version.h"
#include "platform/win32/HeapSettings.h"
#include "platform/win32/NamedMutex.h"
#include "platform/win32/ProgramModule.h"
#include "platform/win32/ServiceDispatcher.h"
#include "platform/win32/SystemInfo.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <wx/app.h>
#include <wx/debug.h>
#include <wx/init.h>
#include <wx/log.h>

namespace {

// The graphical module, loaded before the framework starts when the role has windows.
const GraphicalRoles* graphicalRoles = nullptr;

// Help, parse errors and one-shot actions need no windows: they run on the console
// framework, so that neither a missing nor a broken display can keep a command from being
// sent, and they never load the toolkit. So does everything without a display, where a
// graphical role then reports that it needs one.
bool runsWithWindows(const core::ProcessState& process)
{
    return process.frontEnd ||
           (process.displayAvailable && LocalApplication::asksForGraphicalRole(process.argc, process.argv));
}

bool loadGraphicalRoles()
{
    std::string error;
    auto entry = reinterpret_cast<GraphicalRolesEntry>(
        platform::loadProgramModuleSymbol(kGraphicalModuleName, kGraphicalRolesEntry, error));
    if (!entry) {
        std::fprintf(stderr, "%s: the graphical client cannot be loaded (%s)\n", core::kProductDisplayName,
                     error.c_str());
        return false;
    }
    graphicalRoles = entry();
    return graphicalRoles != nullptr;
}

// Whether the locale cannot convert the text of the one-shot command (the value after or
// attached to -t or --control), which is read from its bytes and refused on its own, and converts every other
// argument.
bool onlyTheCommandCannotBeConverted(int argc, char** argv)
{
    bool command = false;
    for (int i = 1; i < argc; ++i) {
        if (wxConvLocal.cMB2WC(argv[i])) continue;
        const std::string option = argv[i - 1], argument = argv[i];
        const bool attached =
            argument.rfind("--control=", 0) == 0 || (argument.size() > 2 && argument.rfind("-t", 0) == 0);
        if (option != "-t" && option != "--control" && !attached) return false;
        command = true;
    }
    return command;
}

// Logging muted for the framework's conversion of the arguments (see enterFramework), and
// whether it was on before.
bool argumentWarningsMuted = false;
bool loggingBeforeFramework = true;

void unmuteLogging()
{
    if (!argumentWarningsMuted) return;
    argumentWarningsMuted = false;
    wxLog::EnableLogging(loggingBeforeFramework);
}

wxAppConsole* createApplication()
{
    unmuteLogging();
    const core::ProcessState& process = core::processState();
    if (!graphicalRoles) return new ConsoleApplication();
    return process.frontEnd ? graphicalRoles->createFrontEnd() : graphicalRoles->createClient();
}

// Starts the framework on the application the role needs; false when its module is missing.
bool enterFramework(int argc, char** argv)
{
    if (runsWithWindows(core::processState()) && !loadGraphicalRoles()) return false;
    // Before anything of ours runs, the framework converts the arguments by the locale and
    // warns about each one it cannot convert. When that is only the one-shot command, whose
    // refusal follows, the warning says nothing the refusal does not: logging is off for that
    // step and comes back as the framework asks for the application object.
    if (onlyTheCommandCannotBeConverted(argc, argv)) {
        argumentWarningsMuted = true;
        loggingBeforeFramework = wxLog::EnableLogging(false);
    }
    wxEntry(argc, argv);
    unmuteLogging();
    return true;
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
    platform::keepTransferBuffersInHeap();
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
        return graphicalRoles ? graphicalRoles->createController(logPath, app, admin) : nullptr;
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
        if (!enterFramework(argc, argv)) process.exitCode = 1;
    } else if (core::hasServiceSwitch(argc, argv)) {
        uint32_t error = platform::runServiceDispatcher(core::kServiceName, serviceMain);
        if (error != 0) core::reportDispatcherFailure(error);
    } else if (!enterFramework(argc, argv)) {
        process.exitCode = 1;
    }

    if (process.frontEnd) process.frontEndMutex.reset();
    return process.exitCode;
}
