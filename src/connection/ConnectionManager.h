#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>
#include <wx/event.h>
#include <wx/object.h>

#include "core/ServerConnections.h"
#include "core/ThreadEventBindings.h"

class Application;
class Connection;
class Transport;

// Owns every server connection and every lookup service. Each server a lookup reports
// becomes a Connection under a fresh 16-bit id unless it is connected already; a connection
// that finds at its login that it reached, under another name, a server that another
// connection serves is closed again; a connection is deleted once it reports itself closed. The manager asks the lookups to refresh at a
// fixed period, closes every connection on suspend, and runs the connections' part of the
// program's shutdown (EVT_SHUTDOWN_CONNECTIONS, then EVT_CONNECTIONS_CLOSED, then
// EVT_SHUTDOWN_FINISH).
//
// The handlers and the construction run on the main thread; the queries and
// sendMsgToConnection may be called from any thread and hold the map's lock for the whole
// call, so a connection is never deleted while one of them uses it.
class ConnectionManager : public wxObject, public ServerConnections {
public:
    // Main thread. Starts the socket library, names the TLS CA file when one is set, and binds
    // the manager's handlers.
    ConnectionManager(Application* app, ClientDriverSlot& clientDriver);
    // Only after the shutdown has finished (or when it never began: the refresh is stopped
    // and every connection still there is closed here).
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    void addLookupService(LookupService* service) override;
    void startAutoRefresh() override;
    wxString getConnectionPeerAddress(uint16_t connectionId) override;
    wxString getConnectionCertificateDetails(uint16_t connectionId) override;
    bool getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) override;
    bool sendMsgToConnection(uint16_t connectionId, MessageHeader* message) override;

    // Asks every connection to close (EVT_CLOSE_CONNECTION with -1).
    void closeAllConnections();
    // The number of connections in the map. Any thread.
    size_t connectionCount() const override;

    // The first id, counting up from start and wrapping from 65535 to 1, that inUse does not
    // claim; 0 is never given. Nothing when every id is in use.
    static std::optional<uint16_t> firstFreeId(uint16_t start, const std::function<bool(uint16_t)>& inUse);

    // Thread-event handlers, main thread.
    void onLookupStateChange(wxThreadEvent& event);
    void onDisconnectHostPort(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onShutdownStart(wxThreadEvent& event);
    void onRefreshLookup(wxThreadEvent& event);
    void onCloseAll(wxThreadEvent& event);
    void onShutdown(wxThreadEvent& event);
    void onPause(wxThreadEvent& event);
    void onResume(wxThreadEvent& event);

private:
    void autoRefreshThreadRoutine();
    void shutdownThreadRoutine();
    void stopRefresh();
    // The check each dialled connection makes at its login (Connection::setServedElsewhere):
    // another dialled connection, logged in and not closing, reached the same address and
    // port. That one keeps the server and takes the candidate's host and port as another name.
    bool servedElsewhere(const Connection& candidate);
    // A found server that becomes no connection: its socket is closed and its TLS state freed.
    static void discardTransport(Transport* transport);

    std::thread refreshThread_;
    std::thread shutdownThread_;
    mutable std::mutex mutex_;  // guards connections_ and nextId_
    std::vector<LookupService*> lookupServices_;
    std::atomic<bool> refreshStop_{false};
    bool paused_ = false;        // main thread only
    bool shuttingDown_ = false;  // main thread only
    ClientDriverSlot& clientDriver_;
    Application* app_;
    std::unordered_map<uint16_t, std::unique_ptr<Connection>> connections_;
    uint16_t nextId_ = 1;
    ThreadEventBindings bindings_;
};
