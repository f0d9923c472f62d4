#include "connection/Connection.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <ctime>
#include <system_error>

#include "connection/ConnectionMessages.h"
#include "connection/MessageType.h"
#include "connection/ProtocolHandler.h"
#include "connection/ServerText.h"
#include "connection/Transport.h"
#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/ConnectionLatencyStatisticPayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/SetDebugLevelPayload.h"
#include "core/SharedHelpers.h"
#include "core/ThreadEventBus.h"

namespace {

using namespace std::chrono_literals;

// How long the receive thread waits for the main thread to take a login over. The main
// thread answers at once while its event loop runs; the limit only keeps the receive thread
// (and a close waiting behind it) from waiting on a loop that has stopped.
constexpr auto kHelloLimit = 30s;
// How often a waiting receive thread looks whether the connection is being closed.
constexpr auto kCloseCheckStep = 50ms;
// How long the receive thread pauses between two tries of the state mutex.
constexpr auto kLockRetryStep = 5ms;

int64_t wholeSeconds(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Connection::Connection(uint16_t id, Transport* transport, const wxString& lookupName, ClientDriverSlot& clientDriver,
                       Application* app)
    : id_(id), lastReceived_(Clock::now()), clientDriver_(clientDriver), app_(app), transport_(transport),
      lookupName_(lookupName)
{
    record_.serverSerial = lookupName;
    flags_.id = id;
    transport_->setConnection(this, &flags_);
    pingInterval_ = app_->configReadInt("/Transport/PingInterval", 3);
    pingTimeout_ = app_->configReadInt("/Transport/PingTimeout", 10);
    bindings_.bind(EVT_CLOSE_CONNECTION, &Connection::onClose, this);
    bindings_.bind(EVT_SERVER_CONFIG_CHANGED, &Connection::onServerConfigChanged, this);
    bindings_.bind(EVT_SERVER_DEBUG_LEVEL, &Connection::onSetDebugLevel, this);
    bindings_.bind(EVT_SERVER_HELLO, &Connection::onBindToProtocolHandler, this);
}

Connection::~Connection()
{
    if (closeThread_.joinable()) {
        // It has reported state 8 (that is why we are here) and touches nothing of ours after.
        closeThread_.join();
    } else if (state_ != kClosed) {
        closeRequested_ = true;
        if (ProtocolHandler* handler = protocolHandler_) handler->unbindHandlers();
        closeOnOwnThread();
    }
    bindings_.unbindAll();
    delete transport_;
    for (MessageHeader* msg : sendQueue_) releaseMessage(msg);
}

void Connection::start()
{
    dialled_ = transport_->needsConnect();
    if (dialled_) {
        try {
            connectThread_ = LoggingThread([this] { connectThreadRoutine(); });
        } catch (const std::system_error& e) {
            closeForWantOfThreads(e);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    onConnected();
}

void Connection::closeForWantOfThreads(const std::system_error& e)
{
    // Out of threads (many servers connecting in at once, say): this connection closes the
    // usual way, and the program and the other connections go on.
    wxLogMessage("Connection %u cannot start a thread (%s), shutting down connection...", unsigned{id_},
                 wxString::FromUTF8(e.what()));
    flags_.error = true;
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, id_);
}

bool Connection::transportMatches(const wxString& host, int32_t port) const
{
    // Host names are the same in any case, and the manual list keeps its entries in lower case
    // while the first report of an entry keeps the user's spelling: an exact comparison would
    // connect that hub a second time at the next refresh, and leave one connection behind
    // when the entry is removed.
    return transport_->port() == port && transport_->host().IsSameAs(host, false);
}

bool Connection::answersTo(const wxString& host, int32_t port) const
{
    if (transportMatches(host, port)) return true;
    for (const auto& [otherHost, otherPort] : otherNames_)
        if (otherPort == port && otherHost.IsSameAs(host, false)) return true;
    return false;
}

void Connection::addOtherName(const wxString& host, int32_t port)
{
    if (!answersTo(host, port)) otherNames_.emplace_back(host, port);
}

wxString Connection::peerAddress() const
{
    std::lock_guard<std::mutex> lock(recordLock_);
    return peerAddress_;
}

void Connection::queueMsg(MessageHeader* msg)
{
    if (msg && (msg->type == MSG_ISO_TRANSFER || msg->type == MSG_ISO_TRANSFER_PACKED)) isoRequests_.note(*msg);
    {
        std::lock_guard<std::mutex> lock(sendQueueMutex_);
        sendQueue_.push_back(msg);
    }
    sendQueueCondition_.notifyOne();
}

void Connection::queueBuilt(MessagePtr msg)
{
    if (msg) queueMsg(msg.release());
}

Connection::ServerRecord Connection::record() const
{
    std::lock_guard<std::mutex> lock(recordLock_);
    return record_;
}

wxString Connection::serverSerial() const
{
    std::lock_guard<std::mutex> lock(recordLock_);
    return record_.serverSerial;
}

bool Connection::serverSupportsUasp() const
{
    std::lock_guard<std::mutex> lock(recordLock_);
    return record_.serverSupportsUasp;
}

void Connection::serverVersion(uint8_t* major, uint8_t* minor, uint8_t* revision) const
{
    std::lock_guard<std::mutex> lock(recordLock_);
    *major = record_.serverMajor;
    *minor = record_.serverMinor;
    *revision = record_.serverRevision;
}

void Connection::postConnectionEvent()
{
    const ServerRecord r = record();
    ConnectionEvent event;
    event.serverName = r.serverName;
    event.interfaceName = r.interfaceName;
    event.hostname = r.hostname;
    event.host = transport_->host();
    event.serverSerial = r.serverSerial;
    event.serverMajor = r.serverMajor;
    event.serverMinor = r.serverMinor;
    event.serverRevision = r.serverRevision;
    event.remoteAdmin = r.remoteAdmin;
    event.port = transport_->port();
    event.error = flags_.error;
    event.secure = transport_->useTLS();
    event.connectionId = id_;
    event.state = state_;
    event.connectedTime = connectedTime_;
    event.uuid = r.uuid;
    event.lumacastAvailable = r.lumacastAvailable;
    event.lumacastEnabled = r.lumacastEnabled;
    event.lumacastId = r.lumacastId;
    event.lumacastPin = r.lumacastPin;
    event.lumacastAuthorized = r.lumacastAuthorized != 0;
    ThreadEventBus::postPayload(EVT_CONNECTION_STATE, event);
}

void Connection::connectThreadRoutine()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_ = kConnecting;
    postConnectionEvent();
    const wxString error = transport_->connect();
    if (!error.empty())
        closeOnConnectError(error);
    else
        onConnected();
}

void Connection::closeOnConnectError(const wxString& error)
{
    flags_.error = true;
    wxLogMessage("%s", error);
    if (flags_.rxStop) return;  // it failed because it is being closed
    // Given the id, not the connection: the connection may be gone when the thread wakes.
    try {
        std::thread(&Connection::postCloseThreadRoutine, id_).detach();
    } catch (const std::system_error&) {
        ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, id_);  // at once, then
    }
}

void Connection::postCloseThreadRoutine(uint16_t id)
{
    std::this_thread::sleep_for(3s);
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, id);
}

void Connection::onConnected()
{
    {
        const wxString address = transport_->getPeerAddressString();
        std::lock_guard<std::mutex> lock(recordLock_);
        peerAddress_ = address;
    }
    connectedTime_ = wxGetLocalTime();
    state_ = kConnected;
    postConnectionEvent();
    try {
        sendThread_ = LoggingThread([this] { txThreadRoutine(); });
        receiveThread_ = LoggingThread([this] { rxThreadRoutine(); });
        queueBuilt(buildLogin(getUserFullName().utf8_string(), wxGetHostName().utf8_string()));
        // The first ping is queued here rather than by the ping thread, so that it follows the
        // login on the wire even when the server's answer is handed over before that thread runs.
        queuePing();
        pingThread_ = LoggingThread([this] { serverPingThreadRoutine(); });
    } catch (const std::system_error& e) {
        closeForWantOfThreads(e);
    }
}

void Connection::txThreadRoutine()
{
    for (;;) {
        MessageHeader* msg = nullptr;
        {
            std::unique_lock<std::mutex> lock(sendQueueMutex_);
            sendQueueCondition_.wait(lock, [this] { return !sendQueue_.empty(); });
            msg = sendQueue_.front();
            sendQueue_.pop_front();
        }
        if (msg == nullptr) break;
        const bool sent = transport_->sendMsg(msg);
        releaseMessage(msg);
        if (!sent) break;
    }
    flags_.txFinished = true;
}

void Connection::rxThreadRoutine()
{
    while (!flags_.rxStop) {
        MessagePtr msg = transport_->readMsg();
        if (!msg) break;
        {
            std::lock_guard<std::mutex> lock(lastReceivedMutex_);
            lastReceived_ = Clock::now();
        }
        if (msg->type == MSG_PING_ACK) {
            handlePingAck();
        } else if (msg->type == MSG_SERVER_PING) {
            handleServerPing();
        } else if (ProtocolHandler* handler = protocolHandler_) {
            handler->queueRxMessage(msg.release());
        } else if (msg->type == MSG_LOGIN_ACK && (state_ & kLoggedInBit) == 0) {
            bindToProtocolHandler(*msg);
        }
        // Anything else before the hand-over is dropped.
    }
    flags_.rxFinished = true;
}

void Connection::bindToProtocolHandler(const MessageHeader& ackMsg)
{
    // A close holds the state mutex while it waits for this thread to end: give up when it
    // has begun rather than wait for the mutex. (A plain try_lock with a pause rather than a
    // timed lock: the thread checker does not see the clock-based lock of a timed mutex, and
    // then takes every release of it for a release of a mutex that was never taken.)
    std::unique_lock<std::mutex> lock(stateMutex_, std::defer_lock);
    while (!lock.try_lock()) {
        if (flags_.rxStop) return;
        std::this_thread::sleep_for(kLockRetryStep);
    }

    const LoginAck ack = parseLoginAck(ackMsg);
    if (ack.version == kProtocolVersion) {
        applyLoginAck(ack);
        std::unique_lock<std::mutex> hello(helloMutex_);
        ThreadEventBus::postInt(EVT_SERVER_HELLO, id_);
        const auto giveUp = Clock::now() + kHelloLimit;
        while (protocolHandler_ == nullptr && !helloAbandoned_) {
            if (closeRequested_ || flags_.rxStop || Clock::now() >= giveUp) {
                if (!closeRequested_ && !flags_.rxStop)
                    wxLogError("Connection %u: the login was not taken over in time", unsigned{id_});
                helloAbandoned_ = true;
                break;
            }
            helloCondition_.wait_for(hello, kCloseCheckStep);
        }
    } else {
        wxLogError("Protocol version %d is not handled. You need to upgrade your client AND server.",
                   static_cast<int>(ack.version));
    }
    state_ |= kLoggedInBit;
    // A connection that leaves its server to another one is closing: it is not shown.
    if (!servedElsewhereFound_) postConnectionEvent();
}

void Connection::applyLoginAck(const LoginAck& ack)
{
    std::lock_guard<std::mutex> lock(recordLock_);
    ServerRecord& r = record_;
    if (ack.hasSerial) r.serverSerial = fromServerUtf8(ack.serial);
    if (ack.hasUuid) r.uuid = ack.uuid;
    if (ack.hasMajor) r.serverMajor = ack.major;
    if (ack.hasMinor) r.serverMinor = ack.minor;
    if (ack.hasRevision) r.serverRevision = ack.revision;
    if (ack.hasServerName && !ack.serverName.empty()) r.serverName = fromServerUtf8(ack.serverName);
    if (ack.hasRemoteAdmin) r.remoteAdmin = ack.remoteAdmin;
    if (ack.hasHostname) r.hostname = fromServerUtf8(ack.hostname);
    if (ack.hasInterface) r.interfaceName = fromServerUtf8(ack.interfaceName);
    if (ack.hasRelay) {
        r.lumacastAvailable = ack.relayAvailable;
        r.lumacastEnabled = ack.relayEnabled;
        r.lumacastId = ack.relayId;
    }
    if (ack.hasRelayPin) {
        r.lumacastPin = ack.relayPin;
        r.lumacastAuthorized = ack.relayAuthorized;
    }
    if (ack.hasUasp) r.serverSupportsUasp = ack.uasp;
}

void Connection::onBindToProtocolHandler(wxThreadEvent& event)
{
    if (event.GetInt() != id_) {
        event.Skip();
        return;
    }
    // Asked before the hello mutex is taken: the check takes the manager's lock.
    const bool servedElsewhere = servedElsewhere_ && !closeRequested_ && servedElsewhere_(*this);
    std::lock_guard<std::mutex> hello(helloMutex_);
    if (servedElsewhere && !helloAbandoned_ && protocolHandler_ == nullptr) {
        servedElsewhereFound_ = true;
        helloAbandoned_ = true;
        helloCondition_.notify_all();
        ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, id_);
        return;
    }
    if (helloAbandoned_ || closeRequested_ || protocolHandler_ != nullptr) {
        // The receive thread no longer waits, or the connection is closing: no handler is made,
        // so none can be left bound when the close deletes what it finds.
        helloAbandoned_ = true;
        helloCondition_.notify_all();
        return;
    }
    auto* handler = new ProtocolHandler(this, clientDriver_);
    queueBuilt(buildEmpty(MSG_CLIENT_READY));
    try {
        handler->start();
    } catch (const std::system_error& e) {
        delete handler;
        helloAbandoned_ = true;
        helloCondition_.notify_all();
        closeForWantOfThreads(e);
        return;
    }
    protocolHandler_ = handler;
    helloCondition_.notify_all();
}

void Connection::serverPingThreadRoutine()
{
    uint64_t bytesSeen = 0;
    uint64_t takenSeen = 0;
    while (!pingStop_) {
        if (!waitPingInterval() || pingStop_) return;
        // A server that keeps talking keeps the last-received time fresh, but nothing reaches
        // it any more once the send thread has ended: without this the queue grows for good.
        if (flags_.txFinished) {
            wxLogMessage("Connection %u can no longer send, shutting down connection...", unsigned{id_});
            ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, id_);
            return;
        }
        const Clock::time_point now = Clock::now();
        int64_t elapsed = 0;
        {
            std::lock_guard<std::mutex> lock(lastReceivedMutex_);
            // Bytes of a message still on its way count as hearing from the server: its ping
            // answers wait behind a long message on a slow link. Only while the reader takes
            // them: bytes that a reader which stopped leaves in the socket show nothing.
            const uint64_t bytes = transport_->bytesArrived();
            if (bytes != bytesSeen && flags_.bodyArriving) lastReceived_ = now;
            bytesSeen = bytes;
            // The same the other way: the server reads a ping of ours (and answers it) only
            // after the long message queued before it. While it takes that message's bytes it
            // is there; one that stopped reading takes nothing and still times out.
            const Transport::SendProgress sent = transport_->sendProgress();
            if (sent.taken != takenSeen && sent.waiting != 0) lastReceived_ = now;
            takenSeen = sent.taken;
            elapsed = wholeSeconds(now) - wholeSeconds(lastReceived_);
        }
        if (elapsed >= pingTimeout_) {
            wxLogMessage("Server ping timeout, shutting down connection %u...", unsigned{id_});
            ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, id_);
            return;
        }
        queuePing();
    }
}

void Connection::queuePing()
{
    {
        std::lock_guard<std::mutex> lock(pingSentMutex_);
        lastPingSent_ = Clock::now();
    }
    queueBuilt(buildEmpty(MSG_PING));
}

bool Connection::waitPingInterval()
{
    int steps = pingInterval_ & 0xff;
    if (steps == 0) steps = 2;
    std::unique_lock<std::mutex> lock(pingWaitMutex_);
    for (int i = 0; i < steps; ++i)
        if (pingWaitCondition_.wait_for(lock, 1s, [this] { return pingStop_.load(); })) return false;
    return true;
}

void Connection::handlePingAck()
{
    const Clock::time_point now = Clock::now();
    std::chrono::nanoseconds since{};
    {
        std::lock_guard<std::mutex> lock(pingSentMutex_);
        since = now - lastPingSent_;
    }
    ConnectionLatencyStatisticPayload sample;
    sample.connectionId = id_;
    sample.latency = static_cast<float>(static_cast<double>(since.count()) / 1000000.0);
    sample.connectionName = record().serverName;
    ThreadEventBus::postPayload(EVT_LATENCY_SAMPLE, sample);
}

void Connection::handleServerPing() { queueBuilt(buildServerPingAck(static_cast<int64_t>(std::time(nullptr)))); }

void Connection::onClose(wxThreadEvent& event)
{
    event.Skip();  // every connection sees a close of all
    const int target = event.GetInt();
    if (target != -1 && target != id_) return;
    closeRequested_ = true;
    if (closeStarted_) return;  // one close per connection
    closeStarted_ = true;
    if (ProtocolHandler* handler = protocolHandler_) handler->unbindHandlers();
    try {
        closeThread_ = LoggingThread([this] { closeThreadRoutine(); });
    } catch (const std::system_error&) {
        runClose(true);  // no thread to be had: close here rather than not at all
    }
}

void Connection::closeThreadRoutine() { runClose(true); }

void Connection::closeOnOwnThread()
{
    // The main thread holds the framework's GUI mutex, and a join there lets it go for the
    // wait and takes it back after. Joining this connection's threads from the main thread
    // would then take the GUI mutex while holding the state mutex, the reverse of the order
    // everywhere else (the main thread takes the state mutex under the GUI mutex): the close
    // runs on a thread of its own, and the main thread only joins that one, holding nothing.
    try {
        LoggingThread([this] { runClose(false); }).join();
    } catch (const std::system_error&) {
        runClose(false);  // no thread to be had: close here rather than not at all
    }
}

void Connection::runClose(bool report)
{
    // Set before the transport closes, so that the reader gives up without a failure report.
    flags_.rxStop = true;
    // Closed before the state mutex is taken: a connect under way holds it, and a TLS server
    // that sends its handshake a byte now and then would otherwise hold the close (and with it
    // a removed hub's connection and the program's exit) for as long as it likes. The close
    // ends the handshake at its next wait; a plain connect returns within its time limit.
    transport_->close();
    std::unique_lock<std::mutex> lock(stateMutex_);
    if (state_ == kClosed) return;
    transport_->close();  // a socket that the connect opened meanwhile
    if (connectThread_.joinable()) connectThread_.join();
    if (receiveThread_.joinable()) receiveThread_.join();
    if (pingThread_.joinable()) {
        {
            std::lock_guard<std::mutex> wait(pingWaitMutex_);
            pingStop_ = true;
        }
        pingWaitCondition_.notify_all();
        pingThread_.join();
    }
    if (sendThread_.joinable()) {
        queueMsg(nullptr);
        sendThread_.join();
    }
    if (ProtocolHandler* handler = protocolHandler_.exchange(nullptr)) {
        handler->queueRxMessage(nullptr);
        handler->join();
        delete handler;
    }
    transport_->freeSSL();
    state_ = kClosed;
    lock.unlock();
    // The manager deletes this connection once it sees the report: nothing of it is touched
    // after the post.
    if (report) postConnectionEvent();
}

void Connection::onServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    ServerConfigChangedEvent change;
    if (!ThreadEventBus::takePayload(event, change) || change.connectionId != id_) return;
    {
        std::lock_guard<std::mutex> lock(recordLock_);
        record_.serverName = change.serverName;
        record_.lumacastAvailable = change.lumacastAvailable;
        record_.lumacastEnabled = change.lumacastEnabled;
        record_.lumacastId = change.lumacastId;
        record_.lumacastAuthorized = change.lumacastAuthorized ? 1 : 0;
    }
    postConnectionEvent();
}

void Connection::onSetDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    queueBuilt(buildSetDebugLevel(request.level, request.text.utf8_string()));
}
