#pragma once

#include <wx/event.h>
#include <wx/object.h>
#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/LoggingThread.h"
#include "connection/Message.h"
#include "core/ServerConnections.h"
#include "core/ThreadEventBindings.h"
#include "platform/win32/WorkCondition.h"

class Connection;

// The logged-in side of one connection.
//
// Server to program: it takes every server message but the pings off the connection's receive
// thread and handles them, one after the other in the order the server sent them, on a
// dispatch thread of its own. Each type with a handler becomes a thread event, or goes on to
// the client driver's queue (which then owns it), or both; a message shorter than its type's
// minimum is released without effect, and a type without a handler is logged (once per type and
// connection) and released.
//
// Program to server: it binds, on the bus, the handlers of the requests that name a device
// of its connection or its server, builds the request message and queues it on its
// connection. A request for another connection is passed on to the next connection's handler.
//
// It also keeps the set of its server's present mass-storage devices, from the device-state
// events, for the rewrite that keeps a server without UAS support from having its devices
// driven by the local UAS driver.
//
// A server shows at most kMaxDevicesPerServer devices at once: an announcement of one more is
// left out (with one log line per connection), so that a server announcing devices without
// end cannot have the client keep and search them all.
//
// A server's bind answer puts its device on this machine's USB stack, and the acceptance of a
// device password makes the client ask for the device: each is taken only as the answer to a
// request this client sent on the connection (a use request, a password, a claimed port). An
// answer nobody asked for is dropped, so that no server can plug a device of its choosing (a
// keyboard, a disk) into this machine; the first of each kind on a connection is logged. So is
// an administration bundle taken only as the answer to this client's request for it: unasked,
// it would open a password prompt the user did not ask for, where a server that passes on
// another server's bundle, under that server's name, could have the user administer the other
// server through it.
//
// A packed isochronous answer is unpacked for the driver only as the answer to an isochronous
// transfer this client sent on the connection (Connection::isoRequests), and only as far as
// that transfer had room: unpacking makes room for every packet the answer names, and a server
// naming packets without end would have the client fill its memory with zeros for the driver.
// Any other is dropped, the first on a connection logged.
//
// A notice or a server message is shown to a person (a message box, or a log record where no
// window is): only its first kMaxShownServerTextBytes are taken, with a log line the first time
// there was more. A frame may hold 50 MiB, which LZ4 carries in a few hundred kilobytes: whole, one such
// message froze the graphical client for a minute and filled the service's log at hundreds of
// times the rate the server sent.
class ProtocolHandler : public wxObject {
public:
    // Far beyond what a server's USB buses can hold at once.
    static constexpr size_t kMaxDevicesPerServer = 4096;
    // A page of text, more than a message meant for a person holds.
    static constexpr uint32_t kMaxShownServerTextBytes = 4096;

    // Main thread, during the connection's hand-over. Fills the message table and binds the
    // handler's thread events.
    ProtocolHandler(Connection* connection, ClientDriverSlot& clientDriver);
    // After the dispatch thread has ended (the owner queues null and calls join first).
    // Releases whatever is still queued.
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Starts the dispatch thread. Main thread, once.
    void start();
    // Waits for the dispatch thread to end; it ends at the null message.
    void join();
    // Unbinds every thread-event handler the construction bound. Main thread.
    void unbindHandlers();

    // Appends a message (or null, the stop request) to the queue, which owns it from then on.
    // Never blocks beyond the lock. Any thread.
    void queueRxMessage(MessageHeader* msg);

    // Handles one message on the calling thread, exactly as the dispatch thread does with the
    // messages it takes off the queue. The message is the handler's from then on. Any thread;
    // calls for one connection must not overlap if their order matters.
    void dispatch(MessagePtr msg);

    Connection* connection() const { return connection_; }

private:
    using MessageHandler = void (ProtocolHandler::*)(MessagePtr);

    void rxThreadRoutine();
    void fillHandlerTable();
    void bindRequestHandlers();

    // Hands the message to the client driver, which owns it from then on; without a driver
    // the message is released.
    void forwardToDriver(MessagePtr msg);
    // The same for an answer to the driver about one device, which goes only when the device
    // is used here: forwarded, an answer for any other would take one of the driver bridge's
    // few local device addresses until the connection ends, and a server answering for ever
    // new addresses would leave none for the devices of every other server.
    void forwardDeviceAnswer(MessagePtr msg);
    // Whether the message names no device or one used here; the first that names another is
    // logged (once per connection).
    bool isForDeviceHere(const MessageHeader& msg);

    // Server messages (dispatch thread). Each is called only with a message whose payload
    // reaches its type's minimum.
    void handleDeviceUnbind(MessagePtr msg);
    void handleCtrlTransferAck(MessagePtr msg);
    void handleDeviceEvent(MessagePtr msg);
    void handleServerNotice(MessagePtr msg);
    // The 8-bit text at offset, cut to what is shown (see the class comment).
    wxString shownServerText(const MessageHeader& msg, uint32_t offset, const char* what);
    void handleDeviceBind(MessagePtr msg);
    void handleServerConfigChanged(MessagePtr msg);
    void handleServerMessage(MessagePtr msg);
    void handlePowerPortAck(MessagePtr msg);
    void handleServerAdminScript(MessagePtr msg);
    void handleRemoteExecResponse(MessagePtr msg);
    void handleListReverseClientsAck(MessagePtr msg);
    void handleDevicePasswordAck(MessagePtr msg);
    // An unpacked isochronous answer goes as it came; its transfer is no longer open.
    void handleIsoTransferAck(MessagePtr msg);
    // A packed one is unpacked only as far as the transfer it answers had room.
    void handleIsoTransferPackedAck(MessagePtr msg);
    void handleListIgnoredDevicesAck(MessagePtr msg);
    void handleGetTimeInUseAck(MessagePtr msg);
    // Lets go of a device used here that its server announced gone, as its unbind would.
    void releaseGoneDevice(uint32_t address);

    // The UAS rewrite of a configuration descriptor answer, in place.
    void rewriteUasInterfaces(MessageHeader& msg);
    bool isMassStorageDevice(uint32_t address) const;

    // Device-state events (main thread): keeps the mass-storage set. Always passed on.
    void onDeviceState(wxThreadEvent& event);

    // Requests (main thread); each acts only for its own connection or server.
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void onRenameServer(wxThreadEvent& event);
    void onRenameServerByAddress(wxThreadEvent& event);
    void onSetDeviceNickname(wxThreadEvent& event);
    void onCustomEvent(wxThreadEvent& event);
    void onPortPower(wxThreadEvent& event);
    void onStartServerAdmin(wxThreadEvent& event);
    void onRemoteExec(wxThreadEvent& event);
    void onSetAdminPassword(wxThreadEvent& event);
    void onIgnoreDevice(wxThreadEvent& event);
    void onAddReverseClient(wxThreadEvent& event);
    void onRemoveReverseClient(wxThreadEvent& event);
    void onUnignoreDevice(wxThreadEvent& event);
    void onListReverseClients(wxThreadEvent& event);
    void onListIgnoredDevices(wxThreadEvent& event);
    void onGetTimeInUse(wxThreadEvent& event);
    void onUseDeviceWithPassword(wxThreadEvent& event);
    void onToggleLumacast(wxThreadEvent& event);
    void onClaimPort(wxThreadEvent& event);
    void onReleasePort(wxThreadEvent& event);

    // Request helpers.
    bool isOwnConnection(uint16_t connectionId) const;
    bool isOwnServer(const wxString& serverSerial) const;
    // Queues a built request on the connection; a request that could not be built is dropped.
    void send(MessagePtr msg);
    // The requests that carry only a device (QualifiedAddressPayload): a message of the type
    // with the device in its address, for this connection. Always passes the event on.
    // With asked, the device is entered there (under askedLock_) before the request leaves, so
    // that its answer cannot come first.
    void sendForDevice(wxThreadEvent& event, uint8_t type, std::multiset<uint32_t>* asked = nullptr);
    // Whether address is in asked, taking one entry of it out when take is set. Any thread.
    bool wasAsked(std::multiset<uint32_t>& asked, uint32_t address, bool take);
    // The requests that carry an encrypted block (EncryptedRequest) for this connection.
    void sendEncrypted(wxThreadEvent& event, uint8_t type);
    // The requests that name a client address for this server (ReversePayload).
    void sendReverseClient(wxThreadEvent& event, uint8_t type);

    std::array<MessageHandler, 256> handlers_{};
    platform::WorkCondition rxCondition_;
    std::mutex rxLock_;
    std::deque<MessageHeader*> rxQueue_;
    ClientDriverSlot& clientDriver_;
    Connection* connection_;
    LoggingThread thread_;
    mutable std::mutex massStorageLock_;
    std::set<uint32_t> massStorage_;  // guarded by massStorageLock_
    // Devices whose bind went to the driver and whose unbind has not; dispatch thread only.
    std::set<uint32_t> usedHere_;
    // The devices this server has announced present (dispatch thread only).
    std::set<uint32_t> shownDevices_;
    bool deviceBoundLogged_ = false;
    bool strayAnswerLogged_ = false;  // dispatch thread only
    // Kinds of a server's messages that were logged once on this connection and are dropped
    // without a line since (dispatch thread only): a server can send them at any rate, and
    // every warning brings the graphical client's log window up again.
    std::bitset<256> unhandledTypeLogged_;
    bool unaskedBindLogged_ = false;
    bool unaskedPasswordLogged_ = false;
    bool unaskedBundleLogged_ = false;
    bool longTextLogged_ = false;
    bool refusedIsoLogged_ = false;
    // What this client asked its server for and the server has not answered yet, by device
    // address: use requests, device passwords; and the ports it claimed until it releases them.
    // One entry per request sent: two uses of a device in flight at once (two users, or a use,
    // a stop and a use) are two binds, and the last of them says where the device is.
    std::mutex askedLock_;
    std::multiset<uint32_t> usesAsked_;      // guarded by askedLock_
    std::multiset<uint32_t> passwordsSent_;  // guarded by askedLock_
    std::multiset<uint32_t> portsClaimed_;   // guarded by askedLock_
    unsigned adminAsked_ = 0;                // bundles asked for and not yet come; guarded by askedLock_
    ThreadEventBindings bindings_;
};
