#pragma once

// Reaches a pipe server's command interpreter without the pipe, for tests and fuzzing.

#include "control/IPCServer.h"
#include "control/ListenFor.h"
#include "control/SyncClass.h"

#include <wx/string.h>
#include <algorithm>
#include <mutex>

namespace qotest {

template <class Server>
class InterpreterProbe : public Server {
public:
    using Server::Server;
    // The server's threads call its virtual functions until it stops: stopping only in the base
    // destructor would let them run while this part is already gone.
    ~InterpreterProbe() override { this->stop(); }

    // Interprets one request as sent by the peer uid, on the calling thread. A wait the
    // command registered is dropped at once.
    wxString askAs(const wxString& request, int uid)
    {
        SyncClass sync;
        sync.peerUid = uid;
        wxString reply = this->interpret(request, sync);
        if (sync.listenFor) {
            std::lock_guard<std::mutex> lock(this->shared_->listMutex);
            auto& waiting = this->shared_->waiting;
            waiting.erase(std::remove(waiting.begin(), waiting.end(), sync.listenFor), waiting.end());
            delete sync.listenFor;
        }
        return reply;
    }

    // How many requests wait for an event now, and how many wait for the interpreter: what a
    // test waits for before it sends the event or stops the server.
    size_t waitingCount()
    {
        std::lock_guard<std::mutex> lock(this->shared_->listMutex);
        return this->shared_->waiting.size();
    }
    size_t inFlightCount()
    {
        std::lock_guard<std::mutex> lock(this->shared_->listMutex);
        return this->shared_->inFlight.size();
    }
};

// A pipe server that never opens its pipe: the interpreter alone, for the fuzz targets.
class PipelessServer : public IPCServer {
public:
    using IPCServer::IPCServer;
    bool start() override { return false; }
    void connectionThreadRoutine() override {}
};
using InterpreterOnly = InterpreterProbe<PipelessServer>;

}  // namespace qotest
