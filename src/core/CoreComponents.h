#pragma once

#include <functional>
#include <vector>
#include <wx/string.h>

#include "core/ServerConnections.h"

class Application;
class ClientDriver;
class Controller;
class PipeServer;
class LocalApplication;

// The neighbours the application core calls but does not build on: the driver and service
// actions of the command line. The program fills them in before the framework starts; a
// component that is not part of the program reports so and fails, never pretends success.
struct CoreComponents {
    std::function<bool(LocalApplication&)> quietExtractAndInstallDrivers;  // -d
    std::function<bool(LocalApplication&)> uninstallDrivers;               // -y
    std::function<bool(LocalApplication&)> extractDrivers;                 // -x
    std::function<bool(LocalApplication&)> installService;                 // -i, -b
    std::function<bool(LocalApplication&)> removeService;                  // -u
    std::function<bool(LocalApplication&)> startService;
    std::function<bool(LocalApplication&)> stopService;
    // -w, and the restart after exit: relaunches this program with the given arguments.
    std::function<void(LocalApplication&, const std::vector<wxString>& arguments)> restartClientAsync;

    // The pipe server of a running core (not started yet), and its controller: the console
    // controller in the service, the graphical one otherwise. Null when the program has none.
    std::function<PipeServer*(Application* app, bool serviceFlag)> createIPCServer;
    std::function<Controller*(const wxString& logPath, Application* app, bool adminFlag, bool serviceFlag)>
        createController;
    // The owner of the server connections, with access to the core's client-driver slot. Null
    // when the program has none; the core then ends the connections' step of its shutdown
    // chain itself.
    std::function<ServerConnections*(Application* app, ClientDriverSlot& clientDriver)> createConnectionManager;
    // Creates the lookup services, in their order, and hands each to the connection manager.
    std::function<void(Application* app, ServerConnections& manager)> addLookupServices;

    // The client driver of the core (not started yet), made on the first use of a device.
    // Null when the program has no USB device bridge: the use then fails.
    std::function<ClientDriver*(LocalApplication& app, bool serviceFlag)> createClientDriver;

    // Sends one request over the pipe to the running instance (see sendIPCCommand).
    std::function<bool(const wxString& command, wxString& reply, wxString& error)> sendIPCCommand;
};

// The process's components; every member starts with a stand-in that reports the component
// as not available.
CoreComponents& coreComponents();
