#pragma once

// What the core asks of the pipe server it owns (the server itself is the command-control
// component's IPCServer): start accepting clients, and stop before it is deleted.
class PipeServer {
public:
    virtual ~PipeServer() = default;
    // True when the server accepts clients.
    virtual bool start() = 0;
    // Stops taking requests; every request still waiting is answered.
    virtual void stop() = 0;
};
