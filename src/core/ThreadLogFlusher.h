#pragma once

#include <wx/eventfilter.h>

// Writes the records other threads have logged before the event loop handles a thread event.
//
// The framework holds a record logged off the loop's thread until the loop is next idle, and
// the file log stamps a record when it writes it. A loop kept busy by a run of thread events,
// or by one long handler, is not idle for a while: a worker's record then lands behind the
// records of events the worker posted after it, stamped late. Thread events are how workers
// hand their work to the loop, so writing what is held before each of them keeps every record
// ahead of what followed it, with the time of the loop's next turn at the latest.
class ThreadLogFlusher : public wxEventFilter {
public:
    ThreadLogFlusher() = default;
    ~ThreadLogFlusher() override;
    ThreadLogFlusher(const ThreadLogFlusher&) = delete;
    ThreadLogFlusher& operator=(const ThreadLogFlusher&) = delete;

    // From now on until destruction (or remove); installing twice changes nothing. Only on the
    // loop's thread.
    void install();
    void remove();

    int FilterEvent(wxEvent& event) override;

private:
    bool installed_ = false;
};
