// The process entry of qocl32: chooses the role and hands over to the framework.

#include "connection/ConnectionManager.h"
#include "control/ConsoleApplication.h"
#include "control/ConsoleController.h"
#include "control/IPCClient.h"
#include "control/Service.h"
#include "control/ServiceGUIApplication.h"
#include "control/WindowsIPCServer.h"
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
    if (process.displayAvailable) return new GUIApplication();
    // Without a display the same core runs on the console framework: one-shot actions and
    // the usage text work from a terminal, and a graphical role reports the missing display.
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
    components.createIPCServer = [](Application* app, bool service) -> IPCServer* {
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
