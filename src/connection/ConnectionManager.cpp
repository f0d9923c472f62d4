#include "connection/ConnectionManager.h"

#include <wx/log.h>

#include <chrono>

#include "connection/Connection.h"
#include "connection/LookupService.h"
#include "connection/Transport.h"
#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/HostPortPayload.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/ThreadEventBus.h"
#include "platform/win32/SystemInfo.h"

namespace {

using namespace std::chrono_literals;

// The shutdown waits this long for the connections to close. Each close ends on its own
// well before; past it, the shutdown goes on and leaves what is still closing to the
// process end rather than hang the exit.
constexpr auto kCloseWaitLimit = 30s;

void postLookupControl(int32_t action)
{
    LookupStateControlEvent control;
    control.action = action;  // an empty service name: every lookup service
    ThreadEventBus::postPayload(EVT_LOOKUP_CONTROL, control);
}

}  // namespace

ConnectionManager::ConnectionManager(Application* app, ClientDriverSlot& clientDriver)
    : clientDriver_(clientDriver), app_(app)
{
    connections_.max_load_factor(1.0f);
    if (platform::startSockets() != 0) wxLogError("Failed to start winsock");
    const wxString caFile = app_->configReadString("/General/SSLCAFile", wxString());
    if (!caFile.empty()) wxLogMessage("Using SSL CA File %s", caFile);

    bindings_.bind(EVT_SERVER_FOUND, &ConnectionManager::onLookupStateChange, this);
    bindings_.bind(EVT_MANUAL_HUB_REMOVE, &ConnectionManager::onDisconnectHostPort, this);
    bindings_.bind(EVT_CONNECTION_STATE, &ConnectionManager::onConnectionEvent, this);
    bindings_.bind(EVT_SHUTDOWN_CONNECTIONS, &ConnectionManager::onShutdownStart, this);
    bindings_.bind(EVT_REFRESH_LOOKUPS, &ConnectionManager::onRefreshLookup, this);
    bindings_.bind(EVT_SYSTEM_SUSPEND, &ConnectionManager::onCloseAll, this);
    bindings_.bind(EVT_CONNECTIONS_CLOSED, &ConnectionManager::onShutdown, this);
    bindings_.bind(EVT_PAUSE_CONNECTING, &ConnectionManager::onPause, this);
    bindings_.bind(EVT_RESUME_CONNECTING, &ConnectionManager::onResume, this);
}

ConnectionManager::~ConnectionManager()
{
    bindings_.unbindAll();
    if (shutdownThread_.joinable()) shutdownThread_.join();
    stopRefresh();
    std::unordered_map<uint16_t, std::unique_ptr<Connection>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(connections_);
    }
    for (auto& [id, connection] : left) {
        // Still closing after the shutdown's wait: its threads may still use it.
        if (shuttingDown_ && connection->state() != Connection::kClosed)
            (void)connection.release();
    }
    left.clear();  // the others close here, without a report
    for (LookupService* service : lookupServices_) {
        service->shutdown();
        delete service;
    }
}

void ConnectionManager::addLookupService(LookupService* service) { lookupServices_.push_back(service); }

void ConnectionManager::startAutoRefresh()
{
    if (!refreshThread_.joinable()) refreshThread_ = std::thread(&ConnectionManager::autoRefreshThreadRoutine, this);
}

void ConnectionManager::stopRefresh()
{
    refreshStop_ = true;
    if (refreshThread_.joinable()) refreshThread_.join();
}

wxString ConnectionManager::getConnectionPeerAddress(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? wxString() : it->second->transport()->getPeerAddressString();
}

wxString ConnectionManager::getConnectionCertificateDetails(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? wxString() : it->second->transport()->getPeerCertificateDetails();
}

bool ConnectionManager::getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    if (it == connections_.end()) return false;
    it->second->serverVersion(&major, &minor, &revision);
    return true;
}

bool ConnectionManager::sendMsgToConnection(uint16_t connectionId, MessageHeader* message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    if (it == connections_.end()) return false;
    it->second->queueMsg(message);
    return true;
}

void ConnectionManager::closeAllConnections() { ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, -1); }

size_t ConnectionManager::connectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

std::optional<uint16_t> ConnectionManager::firstFreeId(uint16_t start, const std::function<bool(uint16_t)>& inUse)
{
    uint16_t id = start == 0 ? 1 : start;
    for (uint32_t tried = 0; tried < 65535; ++tried) {
        if (!inUse(id)) return id;
        id = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
    }
    return std::nullopt;
}

void ConnectionManager::discardTransport(Transport* transport)
{
    if (transport == nullptr) return;
    transport->close();
    transport->freeSSL();
    delete transport;
}

void ConnectionManager::onLookupStateChange(wxThreadEvent& event)
{
    LookupStateChangePayload found;
    if (!ThreadEventBus::takePayload(event, found)) return;
    Transport* transport = found.transport;
    if (transport == nullptr) return;
    if (paused_ || shuttingDown_) {
        discardTransport(transport);
        return;
    }
    // The name tells a server apart only when there is one (multicast DNS names a server by its
    // TXT text, which a server may leave out: every connection to such a server holds the empty
    // name until its login), and not for a server that connected in, a session of its own: the
    // reverse lookups name it by its peer's address, which the servers of one host (or behind
    // one router) share until their logins give their serials. Nor is a name matched before
    // the connection that holds it has logged in: until then it holds the name it was found
    // under, and servers may publish one TXT text for all of them (a version or a model); the
    // servers found together would then be connected one per lookup pass. A connection found
    // under a name that is a logged-in server's serial is closed at its login (servedElsewhere).
    const bool byName = !found.name.empty() && transport->needsConnect();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, connection] : connections_) {
        if ((byName && connection->protocolHandler() != nullptr && connection->serverSerial() == found.name) ||
            connection->answersTo(transport->host(), transport->port())) {
            discardTransport(transport);
            return;
        }
    }
    const std::optional<uint16_t> id =
        firstFreeId(nextId_, [this](uint16_t candidate) { return connections_.count(candidate) != 0; });
    if (!id) {
        discardTransport(transport);
        return;
    }
    auto connection = std::make_unique<Connection>(*id, transport, found.name, clientDriver_, app_);
    connection->setServedElsewhere([this](const Connection& candidate) { return servedElsewhere(candidate); });
    connection->start();
    connections_.emplace(*id, std::move(connection));
    nextId_ = *id == 65535 ? 1 : static_cast<uint16_t>(*id + 1);
}

bool ConnectionManager::servedElsewhere(const Connection& candidate)
{
    // A server that connected in is left alone: its peer's port is its own, and nothing but
    // the server's word would tell that it is one already connected.
    if (!candidate.dialled()) return false;
    const wxString address = candidate.peerAddress();
    const int32_t port = candidate.transport()->port();
    // A server is also known by the serial its login gave at the port it was reached at, whatever
    // its address: a host with an IPv4 and an IPv6 address (or on two networks) is reached at
    // another address under another name. A connection over TLS and a plain one are not taken
    // for each other.
    // And a server found under a name that is a connected server's serial is that server, as
    // when it is reported after that server's login.
    const wxString serial = candidate.serverSerial();
    const wxString& foundAs = candidate.lookupName();
    const bool tls = candidate.transport()->useTLS();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, other] : connections_) {
        if (other.get() == &candidate || other->protocolHandler() == nullptr || other->closeRequested()) continue;
        const bool samePort = other->dialled() && other->transport()->port() == port;
        const bool sameAddress = samePort && !address.empty() && other->peerAddress() == address;
        const bool sameSerial = samePort && !serial.empty() && other->transport()->useTLS() == tls &&
                                other->serverSerial() == serial;
        const bool foundUnderItsSerial = !foundAs.empty() && other->serverSerial() == foundAs;
        if (!sameAddress && !sameSerial && !foundUnderItsSerial) continue;
        other->addOtherName(candidate.transport()->host(), port);
        wxLogMessage("Connection %u reaches the server of connection %u again, closing it", unsigned{candidate.id()},
                     unsigned{id});
        return true;
    }
    return false;
}

void ConnectionManager::onDisconnectHostPort(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (!ThreadEventBus::takePayload(event, hub)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, connection] : connections_) {
        if (connection->transportMatches(hub.host, hub.port)) {
            ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, id);
            return;
        }
    }
}

void ConnectionManager::onConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    if (!ThreadEventBus::holds<ConnectionEvent>(event)) return;
    ConnectionEvent state;
    ThreadEventBus::takePayload(event, state);
    if (state.state != Connection::kClosed) return;
    std::unique_ptr<Connection> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(state.connectionId);
        if (it == connections_.end()) return;
        closed = std::move(it->second);
        connections_.erase(it);
    }
    closed.reset();  // outside the lock
}

void ConnectionManager::onShutdownStart(wxThreadEvent&)
{
    shuttingDown_ = true;
    if (!shutdownThread_.joinable()) shutdownThread_ = std::thread(&ConnectionManager::shutdownThreadRoutine, this);
}

void ConnectionManager::onRefreshLookup(wxThreadEvent&) { postLookupControl(2); }

void ConnectionManager::onCloseAll(wxThreadEvent&) { closeAllConnections(); }

void ConnectionManager::onShutdown(wxThreadEvent&)
{
    bindings_.unbindAll();
    for (LookupService* service : lookupServices_) {
        service->shutdown();
        delete service;
    }
    lookupServices_.clear();
    ThreadEventBus::post(EVT_SHUTDOWN_FINISH);
}

void ConnectionManager::onPause(wxThreadEvent& event)
{
    event.Skip();
    paused_ = true;
}

void ConnectionManager::onResume(wxThreadEvent& event)
{
    event.Skip();
    paused_ = false;
}

void ConnectionManager::autoRefreshThreadRoutine()
{
    long period = app_->configReadLong("/General/AutoRefreshLookupPeriod", 30);
    if (period <= 0) period = 10;
    while (!refreshStop_) {
        for (long step = 0; step < 2 * period; ++step) {
            if (refreshStop_) return;
            std::this_thread::sleep_for(500ms);
        }
        if (refreshStop_) return;
        ThreadEventBus::post(EVT_REFRESH_LOOKUPS);
    }
}

void ConnectionManager::shutdownThreadRoutine()
{
    stopRefresh();
    postLookupControl(1);
    closeAllConnections();
    const auto giveUp = std::chrono::steady_clock::now() + kCloseWaitLimit;
    for (;;) {
        const size_t left = connectionCount();
        if (left == 0) break;
        if (std::chrono::steady_clock::now() >= giveUp) {
            wxLogError("%u connections were still closing at shutdown", static_cast<unsigned>(left));
            break;
        }
        std::this_thread::sleep_for(300ms);
    }
    ThreadEventBus::post(EVT_CONNECTIONS_CLOSED);
}
