#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <wx/event.h>
#include <wx/string.h>

#include "core/LoggingThread.h"
#include "connection/ConnectionFlags.h"
#include "connection/IsoRequests.h"
#include "connection/Message.h"
#include "core/ServerConnections.h"
#include "core/ThreadEventBindings.h"
#include "platform/win32/WorkCondition.h"

class Application;
class ProtocolHandler;
class Transport;
struct LoginAck;

// The client's side of one server connection. The connection manager makes it for a found
// server, hands it the server's transport and deletes it once it has reported itself closed
// (state 8). It connects the transport when needed, runs a send, a receive and a ping thread,
// logs in, hands the server's messages to its protocol handler once the login is answered,
// keeps the link alive with pings and closes it on request. Each change of its state or of
// the server's record is posted as EVT_CONNECTION_STATE with a ConnectionEvent.
//
// States: -2 made, 4 connecting, 1 connected, 3 logged in (bit value 2 added to 1), 8 closed.
// There is no reconnection: a closed connection is deleted, and the server comes back as a
// new connection when a lookup reports it again.
class Connection : public wxEvtHandler {
public:
    static constexpr int32_t kCreated = -2;
    static constexpr int32_t kConnecting = 4;
    static constexpr int32_t kConnected = 1;
    static constexpr int32_t kLoggedInBit = 2;
    static constexpr int32_t kClosed = 8;

    // The server's record, as the login answer and later settings changes give it.
    struct ServerRecord {
        wxString serverName;
        wxString serverSerial;
        wxString hostname;
        wxString interfaceName;
        uint8_t serverMajor = 0, serverMinor = 0, serverRevision = 0;
        bool lumacastAvailable = false, lumacastEnabled = false;
        std::array<uint8_t, 16> lumacastId{};
        uint32_t lumacastPin = 0;
        uint8_t lumacastAuthorized = 0;
        bool serverSupportsUasp = false;
        bool remoteAdmin = false;
        std::array<uint8_t, 16> uuid{};
    };

    // Main thread. Takes the transport over (it points back to this connection from now on),
    // reads "/Transport/PingInterval" and "/Transport/PingTimeout", and binds the handlers of
    // EVT_CLOSE_CONNECTION, EVT_SERVER_CONFIG_CHANGED, EVT_SERVER_DEBUG_LEVEL and
    // EVT_SERVER_HELLO. lookupName is the server's serial until the login says otherwise.
    Connection(uint16_t id, Transport* transport, const wxString& lookupName, ClientDriverSlot& clientDriver,
               Application* app);
    // Main thread, only after state 8 was reported (a connection that was never closed is
    // closed here first, without a report). Deletes the transport and every queued message.
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Main thread, once: starts the connect thread, or, for a transport that already has its
    // socket, goes straight to connected on this thread.
    void start();
    // True when the transport's port is port and its host text is host, in any case.
    bool transportMatches(const wxString& host, int32_t port) const;
    // Main thread. transportMatches, or host and port are another name under which this
    // connection's server was reached (addOtherName).
    bool answersTo(const wxString& host, int32_t port) const;
    void addOtherName(const wxString& host, int32_t port);

    // Asked on the main thread when the login is to be taken over: true when another connection
    // serves this one's server already, which this one then leaves to it and closes. Set by
    // the manager before start.
    using ServedElsewhere = std::function<bool(const Connection&)>;
    void setServedElsewhere(ServedElsewhere check) { servedElsewhere_ = std::move(check); }

    // Appends a message to the send queue, which owns it from then on; null stops the send
    // thread. Never refuses and never blocks beyond the lock. Any thread. An isochronous
    // transfer is entered in isoRequests first, so that its answer cannot come before it.
    void queueMsg(MessageHeader* msg);
    // Posts EVT_CONNECTION_STATE with the current record. Any thread; never blocks.
    void postConnectionEvent();

    // Thread-event handlers, main thread.
    void onClose(wxThreadEvent& event);
    void onServerConfigChanged(wxThreadEvent& event);
    void onSetDebugLevel(wxThreadEvent& event);
    void onBindToProtocolHandler(wxThreadEvent& event);

    uint16_t id() const { return id_; }
    int32_t state() const { return state_; }
    bool error() const { return flags_.error; }
    Transport* transport() const { return transport_; }
    // A copy of the server's record, taken under its lock. Any thread.
    ServerRecord record() const;
    wxString serverSerial() const;
    bool serverSupportsUasp() const;
    // The server's version from its record, without copying the rest: the bridge asks for it
    // with every isochronous transfer and reset it renumbers.
    void serverVersion(uint8_t* major, uint8_t* minor, uint8_t* revision) const;
    ProtocolHandler* protocolHandler() const { return protocolHandler_; }
    // The isochronous transfers sent on this connection and not answered yet.
    IsoRequests& isoRequests() { return isoRequests_; }
    // True when this connection connected its transport itself (not a socket a server opened).
    bool dialled() const { return dialled_; }
    // The name the lookup found the server under, which the login does not change.
    const wxString& lookupName() const { return lookupName_; }
    // The server's numeric address, once connected; empty before. Any thread.
    wxString peerAddress() const;
    bool closeRequested() const { return closeRequested_; }

private:
    using Clock = std::chrono::steady_clock;

    void connectThreadRoutine();
    void txThreadRoutine();
    void rxThreadRoutine();
    void serverPingThreadRoutine();
    void closeThreadRoutine();
    static void postCloseThreadRoutine(uint16_t id);

    // Runs with the state mutex held.
    void onConnected();
    void closeOnConnectError(const wxString& error);
    // The close steps; the state mutex is taken here. Posts the closed state when report is set.
    void runClose(bool report);
    // Logs that a thread of this connection could not start, and has the connection closed.
    void closeForWantOfThreads(const std::system_error& e);
    // The destructor's close: runClose(false) on a thread of its own, waited for.
    void closeOnOwnThread();
    // Receive thread: the first login answer.
    void bindToProtocolHandler(const MessageHeader& ack);
    void applyLoginAck(const LoginAck& ack);
    void handlePingAck();
    void handleServerPing();
    // Queues a message just built; a message that could not be made is left out.
    void queueBuilt(MessagePtr msg);
    // Waits one ping interval in one-second steps; false when the ping thread is to stop.
    bool waitPingInterval();
    void queuePing();

    ServerRecord record_;             // guarded by recordLock_
    const uint16_t id_;
    Clock::time_point lastReceived_;  // guarded by lastReceivedMutex_
    int32_t pingInterval_;
    int32_t pingTimeout_;
    std::atomic<int64_t> connectedTime_{0};
    ConnectionFlags flags_;           // rx-stop, rx-finished, tx-finished, the error flag
    std::atomic<bool> pingStop_{false};

    std::mutex sendQueueMutex_;
    platform::WorkCondition sendQueueCondition_;
    std::mutex stateMutex_;
    std::mutex helloMutex_;
    std::condition_variable helloCondition_;
    std::mutex lastReceivedMutex_;
    std::mutex pingSentMutex_;
    std::mutex pingWaitMutex_;
    std::condition_variable pingWaitCondition_;
    mutable std::mutex recordLock_;

    LoggingThread sendThread_;
    LoggingThread receiveThread_;
    LoggingThread connectThread_;
    LoggingThread pingThread_;
    LoggingThread closeThread_;  // joined by the destructor, after it has reported state 8

    std::deque<MessageHeader*> sendQueue_;  // guarded by sendQueueMutex_
    IsoRequests isoRequests_;
    std::atomic<ProtocolHandler*> protocolHandler_{nullptr};
    ClientDriverSlot& clientDriver_;
    Application* app_;
    Transport* transport_;
    std::atomic<int32_t> state_{kCreated};
    Clock::time_point lastPingSent_;  // guarded by pingSentMutex_

    // Close bookkeeping. closeRequested_ is set on the main thread when a close is asked for;
    // a login hand-over still waiting then gives up. helloAbandoned_ (under helloMutex_) tells
    // the main thread's hand-over that the receive thread no longer waits for it.
    std::atomic<bool> closeRequested_{false};
    bool closeStarted_ = false;  // main thread only
    bool helloAbandoned_ = false;
    // Set with helloAbandoned_ when the server is served by another connection: the login
    // then shows no server of its own before the close.
    std::atomic<bool> servedElsewhereFound_{false};
    ServedElsewhere servedElsewhere_;
    bool dialled_ = false;                                   // set by start
    const wxString lookupName_;
    std::vector<std::pair<wxString, int32_t>> otherNames_;  // main thread only
    wxString peerAddress_;                                   // guarded by recordLock_
    ThreadEventBindings bindings_;
};
