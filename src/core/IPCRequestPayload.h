#pragma once

#include <wx/object.h>
#include <wx/string.h>

class SyncClass;

// One pipe request for the command interpreter. The pipe thread that read it owns the
// waiting object and sleeps on it until the interpreter answers through it.
class IPCRequestPayload : public wxObject {
public:
    IPCRequestPayload() = default;

    SyncClass* syncObject = nullptr;  // the waiting pipe thread's reply slot, not owned
    wxString request;                 // the request text
};
