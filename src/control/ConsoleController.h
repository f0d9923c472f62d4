#pragma once

#include "core/Controller.h"
#include "core/ThreadEventBindings.h"

class wxThreadEvent;

// The controller of the service: there are no windows, so every message box that the core
// or a connection asks for becomes a log line.
class ConsoleController : public Controller {
public:
    // Binds the two message-box events on the application object.
    ConsoleController(const wxString& logPath, Application* app, bool adminFlag);
    ~ConsoleController() override;

    void run() override {}
    void shutdown() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);

private:
    ThreadEventBindings bindings_;
};
