#pragma once

#include "control/IPCServer.h"

#include <memory>

namespace platform {
class PipeConnection;
class PipeListener;
}

// The pipe server on the platform's named pipes: a connection thread accepts clients, and
// each client gets a detached thread of its own that serves its requests one after another.
class WindowsIPCServer : public IPCServer {
public:
    WindowsIPCServer(Application* app, bool serviceFlag);
    ~WindowsIPCServer() override;

    bool start() override;
    void stop() override;
    void connectionThreadRoutine() override;

    // Serves one client until it closes its end or the server stops. Runs on its own thread
    // and touches only what it shares with the server.
    static void pipeHandlerThreadRoutine(std::shared_ptr<Shared> shared, std::unique_ptr<platform::PipeConnection> pipe);

protected:
    // Starts the thread that serves one accepted client. Throws std::system_error when the
    // system cannot make one; the connection then closes with the argument.
    virtual void startPipeHandler(std::unique_ptr<platform::PipeConnection> client);

private:
    std::shared_ptr<platform::PipeListener> listener_;
};
