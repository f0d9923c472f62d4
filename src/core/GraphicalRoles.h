#pragma once

class Application;
class Controller;
class wxAppConsole;
class wxString;

// What the graphical module gives the program's entry: the framework applications of the
// graphical roles and the windowed controller. The console roles never load the module, so
// they never map the toolkit.
struct GraphicalRoles {
    // The graphical client (the core with its windows).
    wxAppConsole* (*createClient)();
    // The front end of a running service.
    wxAppConsole* (*createFrontEnd)();
    // The controller with windows that the core or the front end runs.
    Controller* (*createController)(const wxString& logPath, Application* app, bool adminFlag);
};

// The module's file, beside the program, and the name of its one exported entry, which
// returns the table above.
inline constexpr const char* kGraphicalModuleName = "qocl32gui.so";
inline constexpr const char* kGraphicalRolesEntry = "qoGraphicalRoles";
using GraphicalRolesEntry = const GraphicalRoles* (*)();
