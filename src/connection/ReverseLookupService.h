#pragma once

#include "connection/LookupService.h"
#include "core/ConfigKeys.h"
#include "platform/win32/Socket.h"

// Listens for servers that open the connection to us, on "/General/ReverseLookupPort" of
// every local address. Every accepted connection becomes a transport that already has its
// socket, reported under the server's numeric address; the connection manager adopts it
// without connecting. Start and stop run on the event-loop thread; stop returns within about
// a second.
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

    const Variant& variant_;
};
