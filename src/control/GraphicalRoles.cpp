// The graphical module's entry: the program's console part asks it for the applications and
// the controller of the roles with windows.

#include "core/GraphicalRoles.h"

#include "control/ServiceGUIApplication.h"
#include "gui/GUIApplication.h"
#include "gui/GUIController.h"
#include "platform/win32/SystemInfo.h"

namespace {

wxAppConsole* createClient() { return new GUIApplication(); }

wxAppConsole* createFrontEnd()
{
    auto* app = new ServiceGUIApplication();
    platform::startSockets();
    app->Bind(wxEVT_QUERY_END_SESSION, &ServiceGUIApplication::onQueryEndSession, app);
    return app;
}

Controller* createController(const wxString& logPath, Application* app, bool adminFlag)
{
    return new GUIController(logPath, app, adminFlag);
}

const GraphicalRoles roles{createClient, createFrontEnd, createController};

}  // namespace

extern "C" __attribute__((visibility("default"))) const GraphicalRoles* qoGraphicalRoles() { return &roles; }
