#include "core/ThreadLogFlusher.h"

#include <wx/event.h>
#include <wx/log.h>
#include <wx/thread.h>

ThreadLogFlusher::~ThreadLogFlusher()
{
    remove();
}

void ThreadLogFlusher::install()
{
    if (installed_) return;
    wxEvtHandler::AddFilter(this);
    installed_ = true;
}

void ThreadLogFlusher::remove()
{
    if (!installed_) return;
    wxEvtHandler::RemoveFilter(this);
    installed_ = false;
}

int ThreadLogFlusher::FilterEvent(wxEvent& event)
{
    // Held records are handed over on the loop's thread only; an event processed directly on
    // a worker leaves them where they are.
    if (event.GetEventType() == wxEVT_THREAD && wxThread::IsMain()) wxLog::FlushActive();
    return Event_Skip;
}
