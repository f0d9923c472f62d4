#pragma once

#include "core/ThreadEventBindings.h"

#include <wx/log.h>
#include <wx/object.h>
#include <wx/thread.h>

// Where the program's log records end up: the application core creates exactly one target at
// start and makes it the framework's active log target for the rest of the run. Every
// subsystem logs through the framework's logging calls; the framework hands each record to
// DoLogRecord on the thread of the event loop (records of other threads wait for its next
// idle time, or for the next thread event it handles: see ThreadLogFlusher), so a target sees
// its records and its clearLog calls on that one thread.
class CustomLog : public wxLog, public wxObject {
public:
    CustomLog() = default;
    ~CustomLog() override = default;
    CustomLog(const CustomLog&) = delete;
    CustomLog& operator=(const CustomLog&) = delete;

    // Empties what the target has recorded: the clear-log request of the thread-event bus
    // (the log viewer's clear button, the pipe command "CLEAR LOG"). Runs on the thread of the
    // event loop.
    virtual void clearLog() = 0;

    // Takes the clear-log requests of the bus (EVT_CLEAR_LOG) from now on, until the target
    // goes. Called on the event-loop thread once the target is installed.
    void bindClearRequests();
    void onClearLog(wxThreadEvent& event);

protected:
    // Writes one record; the targets format records themselves.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override = 0;

    // Taken by targets whose work must not interleave with another thread's.
    wxMutex mutex_;

private:
    ThreadEventBindings bindings_;
};
