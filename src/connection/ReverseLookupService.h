#pragma once

#include "connection/LookupService.h"
#include "core/ConfigKeys.h"
#include "platform/win32/Socket.h"

#include <list>
#include <mutex>
#include <thread>

// Listens for servers that open the connection to us, on "/General/ReverseLookupPort" of
// every local address. Every accepted connection becomes a transport that already has its
// socket, reported under the server's numeric address; the connection manager adopts it
// without connecting. Start and stop run on the event-loop thread; stop returns within about
// a second.
//
// The TLS listener sets up each accepted connection's TLS session on a thread of its own: a
// server that is slow with its half of the set-up keeps neither the next servers waiting nor
// a stop, which ends the set-ups still under way.
class ReverseLookupService : public LookupService {
public:
    explicit ReverseLookupService(Application* app);
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override {}

    // The texts and settings in which the plain and the TLS listener differ.
    struct Variant {
        const char* name;
        const char* description;
        const ConfigKey<long>* portKey;
        bool useTLS;
        const char* addressFailure;
        const char* setupFailure;
        const char* listening;
        const char* peerAddressFailure;
        const char* noDelayFailure;
        const char* acceptFailure;
        const char* selectFailure;
        const char* stopped;
    };

protected:
    ReverseLookupService(Application* app, const Variant& variant);

private:
    void lookupThreadRoutine();
    // Opens the listening socket; kInvalidSocket after logging why not.
    platform::SocketHandle setupTCPServer();
    void serveSockets(platform::SocketHandle listener);
    // Turns one accepted connection into a reported transport, or closes it.
    void acceptConnection(platform::SocketHandle socket, const platform::SocketAddress& peer);
    // The TLS set-up of an accepted socket, then its report, on a thread of its own.
    void startSetUp(platform::SocketHandle socket, const wxString& address, int32_t port);
    // Ends the set-ups still under way (their sockets are shut down) and waits for them all.
    void endSetUps();

    // One set-up of an accepted socket. `done` is set, under setUpsLock_, once the set-up no
    // longer needs the socket; until then the socket is the set-up's own.
    struct SetUp {
        std::thread thread;
        platform::SocketHandle socket;
        bool done = false;
    };

    const Variant& variant_;
    std::mutex setUpsLock_;
    std::list<SetUp> setUps_;
    bool endingSetUps_ = false;
};
