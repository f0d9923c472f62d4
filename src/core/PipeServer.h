#pragma once

#include <wx/string.h>

// What the core asks of the pipe server it owns (the server itself is the command-control
// component's IPCServer): start accepting clients, and stop before it is deleted.
class PipeServer {
public:
    // The reply to a request whose bytes are not UTF-8; decoded shows the request with each
    // ill-formed sequence as U+FFFD. Nothing of such a request is carried out.
    static wxString notUtf8Reply(const wxString& decoded)
    {
        return "ERROR: Request is not valid UTF-8: \"" + decoded + "\"";
    }

    virtual ~PipeServer() = default;
    // True when the server accepts clients.
    virtual bool start() = 0;
    // Stops taking requests; every request still waiting is answered.
    virtual void stop() = 0;
};
