/*
 * Supplies the table of functions through which the core reaches drivers, service, pipe and
 * connections. The first call of coreComponents builds it with defaults, and later calls return
 * the same object, so a function assigned there replaces its default for every later caller. The
 * driver and service defaults report through unavailable and return false, while the creators
 * return null.
 */
#include "core/CoreComponents.h"

#include "core/LocalApplication.h"
#include "core/ProcessEntry.h"

#include <wx/log.h>

namespace {

// What an action reports while its component is not part of the program.
void unavailable(LocalApplication& app, const char* what)
{
    app.responseOutputter(wxString::Format("%s is not available in this build", what));
    // The exit code belongs to the process, so the failure stays recorded even if a caller drops
    // the false result.
    core::processState().exitCode = 1;
}

CoreComponents makeDefaults()
{
    CoreComponents c;
    c.quietExtractAndInstallDrivers = [](LocalApplication& a) {
        unavailable(a, "Installing the drivers");
        return false;
    };
    c.uninstallDrivers = [](LocalApplication& a) {
        unavailable(a, "Uninstalling the drivers");
        return false;
    };
    c.extractDrivers = [](LocalApplication& a) {
        unavailable(a, "Extracting the drivers");
        return false;
    };
    c.installService = [](LocalApplication& a) {
        unavailable(a, "Installing the service");
        return false;
    };
    c.removeService = [](LocalApplication& a) {
        unavailable(a, "Removing the service");
        return false;
    };
    c.startService = [](LocalApplication& a) {
        unavailable(a, "Starting the service");
        return false;
    };
    c.stopService = [](LocalApplication& a) {
        unavailable(a, "Stopping the service");
        return false;
    };
    // Unlike its neighbours this default does real work, forwarding to the application's own
    // restart.
    c.restartClientAsync = [](LocalApplication& a, const std::vector<wxString>& arguments) {
        a.restartClientAsync(arguments);
    };
    c.createIPCServer = [](Application*, bool) -> PipeServer* { return nullptr; };
    c.createController = [](const wxString&, Application*, bool, bool) -> Controller* { return nullptr; };
    c.createClientDriver = [](LocalApplication&, bool) -> ClientDriver* {
        wxLogError("The USB device bridge is not part of this build: no device can be used");
        return nullptr;
    };
    c.createConnectionManager = [](Application*, ClientDriverSlot&) -> ServerConnections* { return nullptr; };
    c.addLookupServices = [](Application*, ServerConnections&) {};
    // Fails with the text for a client that is not running and leaves reply untouched.
    c.sendIPCCommand = [](const wxString&, wxString&, wxString& error) {
        error = "ERROR: An existing client is not running. Start the client first so it can be connected to";
        return false;
    };
    return c;
}

}  // namespace

CoreComponents& coreComponents()
{
    // Initialisation of the static is thread-safe, but later assignments to its members are not
    // synchronised.
    static CoreComponents components = makeDefaults();
    return components;
}
