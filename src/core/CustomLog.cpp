/*
 * Routes clear-log events from the bus to the target's own clearLog.
 */
#include "core/CustomLog.h"

#include "core/ThreadEventIds.h"

void CustomLog::bindClearRequests()
{
    bindings_.bind(EVT_CLEAR_LOG, &CustomLog::onClearLog, this);
}

void CustomLog::onClearLog(wxThreadEvent&)
{
    clearLog();
}
