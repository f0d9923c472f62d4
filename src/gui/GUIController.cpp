#include "gui/GUIController.h"

GUIController::GUIController(const wxString& logPath, Application* app, bool adminFlag)
    : Controller(logPath, app, adminFlag)
{
}

GUIController::~GUIController() = default;

// The main window and its dialogs are not part of the program yet: there is nothing to show.
void GUIController::run() {}

void GUIController::shutdown() {}
