#pragma once

#include <wx/event.h>

// A way of finding servers. The connection manager owns every lookup service, keeps them in
// the order they were added, and at the end of its shutdown calls shutdown() on each and
// deletes it. The services themselves report what they find as EVT_SERVER_FOUND.
class LookupService : public wxEvtHandler {
public:
    ~LookupService() override = default;

    // Unbinds every thread-event handler the service bound. Main thread, once, before deletion.
    virtual void shutdown() = 0;
    // Begins, ends and repeats looking up. Main thread.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;
};
