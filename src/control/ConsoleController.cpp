/*
 * Turns message-box events into log lines, from construction until shutdown() removes the
 * bindings.
 */
#include "control/ConsoleController.h"

#include "core/MessageBoxEvent.h"
#include "core/ThreadEventBus.h"

#include <wx/log.h>

ConsoleController::ConsoleController(const wxString& logPath, Application* app, bool adminFlag)
    : Controller(logPath, app, adminFlag)
{
    bindings_.bind(EVT_MESSAGE_BOX, &ConsoleController::handleDisplaySingleMessageBox, this);
    bindings_.bind(EVT_MESSAGE_BOX_COALESCABLE, &ConsoleController::handleDisplayCoalescableMessageBox, this);
}

ConsoleController::~ConsoleController()
{
    // The handlers are bound to this object, so they must be gone before it is. This may be the
    // second call after an explicit shutdown().
    shutdown();
}

void ConsoleController::shutdown()
{
    bindings_.unbindAll();
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent box;
    if (!ThreadEventBus::takePayload(event, box)) return;
    // The text goes through "%s" so that percent signs in it are not read as format directives.
    wxLogMessage("%s", box.message);
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent box;
    // An event without a payload to take is dropped. Nothing is merged here: each event taken
    // gives its own line.
    if (!ThreadEventBus::takePayload(event, box)) return;
    wxLogMessage("%s", box.message);
}
