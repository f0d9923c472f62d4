#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <wx/string.h>

class ClientDriver;
class LookupService;
struct MessageHeader;

// The application's pointer to the driver bridge, as the connections see it: null until the
// use path creates the bridge, and read anew by every thread that forwards a message.
using ClientDriverSlot = std::atomic<ClientDriver*>;

// What the application core asks of the owner of the server connections. The core creates
// the owner at start, hands it the lookup services, starts its refresh and deletes it in the
// last step of the shutdown chain; everything else reaches the connections through thread
// events.
class ServerConnections {
public:
    virtual ~ServerConnections() = default;

    // Takes over a lookup service; services are kept, and shut down, in the order added.
    // Main thread, before the refresh starts.
    virtual void addLookupService(LookupService* service) = 0;
    // Starts the thread that asks the lookup services to refresh at the configured period.
    // Main thread, once.
    virtual void startAutoRefresh() = 0;

    // The numeric address of the server end of the connection; empty for an unknown id.
    // Any thread.
    virtual wxString getConnectionPeerAddress(uint16_t connectionId) = 0;
    // The text the connection's transport gives for its TLS peer certificate; empty for an
    // unknown id or a plain connection. Any thread.
    virtual wxString getConnectionCertificateDetails(uint16_t connectionId) = 0;
    // The server's version (0, 0, 0 before the login); false, outputs untouched, for an
    // unknown id. Any thread.
    virtual bool getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) = 0;
    // The number of connections it holds (connecting, connected or closing). Any thread.
    virtual size_t connectionCount() const = 0;
    // Queues the message on the connection, which then owns it; false for an unknown id, and
    // the message then stays the caller's. Any thread.
    virtual bool sendMsgToConnection(uint16_t connectionId, MessageHeader* message) = 0;
};
