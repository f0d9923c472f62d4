#pragma once

#include <vector>
#include <wx/string.h>

#include "connection/Transport.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"

namespace qotest {

// Takes the servers that lookups report, in place of the connection manager: it keeps what
// each transport says and deletes the transport.
class FoundServers {
public:
    struct Found {
        wxString host;
        int32_t port;
        bool useTLS;
        bool needsConnect;
        wxString name;
    };

    FoundServers() { bindings_.bind(EVT_SERVER_FOUND, &FoundServers::onFound, this); }

    std::vector<Found> found;

    bool has(const wxString& name) const
    {
        for (const auto& f : found)
            if (f.name == name) return true;
        return false;
    }

private:
    void onFound(wxThreadEvent& event)
    {
        LookupStateChangePayload payload;
        if (!ThreadEventBus::takePayload(event, payload) || payload.transport == nullptr) return;
        Transport* t = payload.transport;
        found.push_back({t->host(), t->port(), t->useTLS(), t->needsConnect(), payload.name});
        t->close();
        t->freeSSL();
        delete t;
    }
    ThreadEventBindings bindings_;
};

// Posts a lookup control as the rest of the program does.
inline void controlLookup(const wxString& service, int action)
{
    LookupStateControlEvent control;
    control.serviceName = service;
    control.action = action;
    ThreadEventBus::postPayload(EVT_LOOKUP_CONTROL, control);
}

}  // namespace qotest
