#pragma once

#include "core/Controller.h"

// The controller of the graphical client: the main window with its tree of servers and
// devices, the menus, the taskbar icon and the dialogs.
class GUIController : public Controller {
public:
    GUIController(const wxString& logPath, Application* app, bool adminFlag);
    ~GUIController() override;

    // Shows the main window unless a minimised start is asked.
    void run() override;
    void shutdown() override;
};
