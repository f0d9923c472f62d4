#pragma once

#include <wx/object.h>
#include <wx/string.h>

class LookupService;
class Transport;

// A lookup service has found a server and hands over its transport. The receiver takes the
// transport over; no copy of the payload deletes it.
class LookupStateChangePayload : public wxObject {
public:
    LookupStateChangePayload() = default;

    Transport* transport = nullptr;   // owned by the receiver once delivered
    LookupService* source = nullptr;  // the lookup service that found it, not owned
    wxString name;                    // the name under which the server was found
};
