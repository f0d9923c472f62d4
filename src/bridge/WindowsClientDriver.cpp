/*
 * Carries messages between the local USB driver and the server connections over one device handle.
 * The send thread empties a queue that other code fills; it swaps server addresses for local
 * one-byte addresses and records which binds the driver took. The receive thread reads the
 * driver's messages, swaps the addresses back and dispatches them by type, mostly on to a server.
 * Opening follows a fixed order: hub, pending receive, login, checked answer; closing unbinds,
 * logs out and joins both threads before the handle goes. A message has one owner at a time, and
 * whoever holds it last releases it.
 */
#include "bridge/WindowsClientDriver.h"

#include "bridge/DriverInstaller.h"

#include <algorithm>
#include <cstring>

#include <wx/log.h>

#include "connection/Message.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/Application.h"
#include "core/ComPortAddedPayload.h"
#include "core/ConnectionEvent.h"
#include "core/LocalApplication.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ServerConnections.h"
#include "core/SetDebugLevelPayload.h"
#include "core/ThreadEventBus.h"
#include "core/Version.h"
#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/DeviceIo.h"
#include "platform/win32/WinError.h"
#include "windriver/common/StreamMessages.h"

namespace {

// The connection's protocol handler sends the server the stop-using request.
void askServerToTakeBack(uint32_t serverAddress, uint16_t connectionId)
{
    // Posts an event instead of calling the connection, since this runs on the send thread as well
    // as on threads that queue messages or retire the bridge.
    QualifiedAddressPayload device;
    device.address = serverAddress;
    device.connectionId = connectionId;
    ThreadEventBus::postPayload(EVT_STOP_USING_DEVICE, device);
}

constexpr const char* kHubInterface = "{7D2A91C4-5E08-4B3F-A6D1-C39E84F27B15}";
constexpr const char* kUsb3ControllerInterface = "{A38F5D21-C7E4-4D96-B05A-6F2C81E9D347}";

constexpr uint32_t kIoctlTransmit = 0x2A0002;
constexpr uint32_t kIoctlReceive = 0x2A0006;

// The values travel in the type byte of the message header in both directions, and handlers_ is
// indexed by them, so a number must not change without its counterpart in the driver or server.
enum : uint8_t {
    kHubLogin = 3,
    kHubLoginAck = 4,
    kHubLogout = 5,
    kHubLogoutAck = 6,
    kDeviceUnbind = 7,
    kControlTransfer = 13,
    kBulkInterruptTransfer = 18,
    kGetPortStatus = 20,
    kResetDevice = 22,
    kClearStall = 26,
    kResetPipe = 28,
    kResetPipeAck = 29,
    kAbortPipe = 30,
    kAbortPipeAck = 31,
    kRelay33 = 33,
    kStopUsingDevice = 35,
    kIsoTransfer = 36,
    kConnectionClosed = 38,
    kDeviceBind = 39,
    kSetDebugLevel = 46,
    kResetPipeAndClearStall = 50,
    kResetPort = 51,
    kDriverCommand = 52,
    kDriverPlatform53 = 53,
    kRelay59 = 59,
    kStreamsEnable = 70,
    kStreamsDisable = 72,
    kBulkStreamTransfer = 74,
    kIsoTransferPacked = 77,
};

// The fields of a bind record that the bridge fills in for the driver.
constexpr uint32_t kBindConnectionId = 65713;
constexpr uint32_t kBindServerAddress = 65715;
// Offsets count from the start of the message, header included: two bytes of connection id at
// 65713, four bytes of address at 65715, so the record must reach 65719 bytes. The send thread
// checks this before it writes there.
constexpr uint64_t kBindFieldsEnd = kBindServerAddress + 4;

// Both the first size of the receive block and the floor below which it is not shrunk when the
// system runs out of resources.
constexpr size_t kReceiveBufferStart = 4096;
// A received message from this size on leaves in the receive's own block.
constexpr size_t kHandOverBytes = 16384;
// The largest message the driver can hand up: a frame's largest payload and the header.
constexpr size_t kReceiveBufferMax = 52428800 + kMessageHeaderSize;
constexpr auto kResourceRetryDelay = std::chrono::milliseconds(500);

// The returned pointer stays valid until the same thread calls this again, so use one call per log
// line. The thread-local string keeps the send and receive threads from overwriting each other's
// text.
const char* errorText(uint32_t error)
{
    thread_local std::string text;
    text = platform::winErrorText(error);
    return text.c_str();
}

// The bytes of a text in the local 8-bit code page; characters it cannot hold become "?".
std::string localBytes(const wxString& text)
{
    // Works on code point values: U+00E9 becomes the byte 0xE9, while U+20AC becomes "?". One
    // character gives one byte, so lengths carry over.
    std::string bytes;
    for (wxUniChar c : text) bytes.push_back(c.GetValue() < 256 ? static_cast<char>(c.GetValue()) : '?');
    return bytes;
}

// Versions compare as major, then minor, then revision.
int compareVersion(uint8_t major, uint8_t minor, uint8_t revision, uint8_t toMajor, uint8_t toMinor,
                   uint8_t toRevision)
{
    // Compares numbers, not text: 1.10.0 is newer than 1.8.7 because 10 > 8 decides before the
    // revision is looked at. The result is -1, 0 or 1.
    if (major != toMajor) return major < toMajor ? -1 : 1;
    if (minor != toMinor) return minor < toMinor ? -1 : 1;
    if (revision != toRevision) return revision < toRevision ? -1 : 1;
    return 0;
}

// Servers up to 1.8.1 know the reset-pipe-and-clear-stall request only as clear-stall.
uint8_t renumberResetPipeAndClearStall(uint8_t major, uint8_t minor, uint8_t revision)
{
    // 1.8.1 itself still gets type 26; 1.8.2 is the first to get type 50.
    return compareVersion(major, minor, revision, 1, 8, 1) <= 0 ? kClearStall : kResetPipeAndClearStall;
}

// Servers from 3.8.0 take isochronous transfers in the packed form.
uint8_t renumberIsoTransfer(uint8_t major, uint8_t minor, uint8_t revision)
{
    // The boundary belongs to the new form: 3.8.0 gets type 77, 3.7.9 gets type 36.
    return compareVersion(major, minor, revision, 3, 8, 0) >= 0 ? kIsoTransferPacked : kIsoTransfer;
}

// Servers up to 1.8.7 know the reset-port request only as reset-device.
uint8_t renumberResetPort(uint8_t major, uint8_t minor, uint8_t revision)
{
    // 1.8.7 still gets type 22, 1.8.8 gets type 51.
    return compareVersion(major, minor, revision, 1, 8, 7) <= 0 ? kResetDevice : kResetPort;
}

}  // namespace

// The lambdas keep a reference to the application, which must therefore outlive this object. The
// connection manager is looked up at each use, so the forwarding methods have to cope with a null
// one.
WindowsClientDriver::WindowsClientDriver(LocalApplication& app, bool)
    : WindowsClientDriver(Host{&app, [&app] { return app.connectionManager(); },
                               [&app] { return app.messageTrace.load(); }, app.windows10})
{
}

WindowsClientDriver::WindowsClientDriver(Host host) : host_(std::move(host))
{
    // Read once here, so a changed setting takes effect with the next object. It decides whether
    // forwardPipeRequest answers the driver itself.
    localAck_ = host_.config && host_.config->configReadBool("/General/OptimizeIso", false);
    if (localAck_) wxLogMessage("Optimizing Isochronous transmission set to ON");

    // A type left without an entry is dropped with a warning by handleDriverRxMsg. Types that need
    // no change on their way to the server share forwardToServer; the others have a handler that
    // answers, renumbers or discards.
    handlers_[kHubLoginAck] = &WindowsClientDriver::handleHubLoginAck;
    handlers_[kHubLogoutAck] = &WindowsClientDriver::discardMessage;
    for (uint8_t type : {kControlTransfer, kBulkInterruptTransfer, kGetPortStatus, kResetDevice, kClearStall, kRelay33,
                         kStopUsingDevice, kRelay59, kStreamsEnable, kStreamsDisable, kBulkStreamTransfer})
        handlers_[type] = &WindowsClientDriver::forwardToServer;
    handlers_[kResetPipe] = &WindowsClientDriver::forwardPipeRequest;
    handlers_[kAbortPipe] = &WindowsClientDriver::forwardPipeRequest;
    handlers_[kIsoTransfer] = &WindowsClientDriver::forwardIsoTransfer;
    handlers_[kResetPipeAndClearStall] = &WindowsClientDriver::forwardResetPipeAndClearStall;
    handlers_[kResetPort] = &WindowsClientDriver::forwardResetPort;
    handlers_[kDriverPlatform53] = &WindowsClientDriver::handlePlatformMessage;

    // Comes last, so that an event finds the settings and the handler table complete.
    bindEvents();
}

WindowsClientDriver::~WindowsClientDriver()
{
    // Events go first, so that no handler queues more work while the channel closes. Once close
    // has joined the threads, nobody takes from the queue any more, and the messages left in it
    // must be released here.
    unbindEvents();
    close();
    std::lock_guard<std::mutex> lock(sendQueueMutex_);
    for (TxEntry& entry : sendQueue_) releaseMessage(entry.message);
    sendQueue_.clear();
}

void WindowsClientDriver::bindEvents()
{
    bindings_.bind(EVT_SHUTDOWN_DRIVER, &WindowsClientDriver::onShutdown, this);
    bindings_.bind(EVT_CONNECTION_STATE, &WindowsClientDriver::onConnectionEvent, this);
    bindings_.bind(EVT_DRIVER_DEBUG_LEVEL, &WindowsClientDriver::onSetDebugLevel, this);
    bindings_.bind(EVT_DRIVER_COMMAND, &WindowsClientDriver::onDriverCommand, this);
    bindings_.bind(EVT_COM_PORT_ADDED, &WindowsClientDriver::onComPortAdded, this);
}

void WindowsClientDriver::unbindEvents() { bindings_.unbindAll(); }

bool WindowsClientDriver::start(LocalApplication& app)
{
    // The drivers are checked, and installed or upgraded when needed, before the hub is
    // first opened; whatever the installation reported, the opening decides. The wait notice
    // comes first, so that it shows while an installation runs.
    ThreadEventBus::postString(EVT_STATUS_TEXT, "(Please wait, loading driver...)");
    if (driverinstall::checkDrivers(app, host_.usb3Mode) == driverinstall::CheckOutcome::Failed) {
        // Takes the wait notice away again, which openAndLogIn does at its own end on the other
        // path.
        ThreadEventBus::postString(EVT_STATUS_TEXT, "");
        return false;
    }
    return openAndLogIn();
}

// The same opening without the check of the installed drivers; a missing driver then shows as a
// hub that cannot be opened.
bool WindowsClientDriver::start()
{
    ThreadEventBus::postString(EVT_STATUS_TEXT, "(Please wait, loading driver...)");
    return openAndLogIn();
}

// Once the threads run, each failing branch must go through close(), which joins them; a
// std::thread still joinable when it is destroyed or assigned to ends the program.
bool WindowsClientDriver::openAndLogIn()
{
    uint32_t result = openHub();
    if (result != 0) {
        wxLogError("Hub failed to open error, %s (0x%08x)", errorText(result), result);
    } else {
        // Reset before the thread starts: an earlier run leaves rxEnded_ and perhaps stopping_
        // set, which would end the wait below or the new receive loop at once.
        stopping_ = false;
        rxEnded_ = false;
        rxIssued_ = false;
        rxThread_ = std::thread(&WindowsClientDriver::rxThreadRoutine, this);
        {
            // The driver should hold a receive request before the login reaches it.
            std::unique_lock<std::mutex> lock(rxEndMutex_);
            // Ends early when the receive thread has already given up. After five seconds the
            // login is sent regardless, and a missing answer then shows as a login timeout.
            rxEndCondition_.wait_for(lock, std::chrono::seconds(5), [this] { return rxIssued_ || rxEnded_; });
        }
        txThread_ = std::thread(&WindowsClientDriver::txThreadRoutine, this);
        if (!waitForLogin()) {
            wxLogError("The driver did not answer the login within %lld ms",
                       static_cast<long long>(host_.loginTimeout.count()));
            // Logs out and joins the threads even though no answer came, since the driver may have
            // taken the login all the same.
            close();
            result = platform::kErrorTimeout;
        } else if (interfaceVersion_ != kInterfaceVersion) {
            wxLogError("Driver <-> Client mismatch. Installed driver is version %u, this client supports version %d "
                       "only. Please restart this client and drivers should upgrade automatically",
                       unsigned{interfaceVersion_.load()}, int{kInterfaceVersion});
            close();
            result = kErrorVersionMismatch;
        } else if (loginStatus_ != 0) {
            // The driver took the login request but has no login for this client: every
            // device request would be refused.
            wxLogError("The driver refused the login (status %u)", unsigned{loginStatus_});
            close();
            result = platform::kErrorAccessDenied;
        } else if (host_.config && host_.config->configReadBool("/General/SetAddressInstanceId", false)) {
            // The added zero byte is part of the payload: 22 characters and the terminator make 23
            // bytes.
            queueOwnMessage(kDriverCommand, 0, std::string("SET ADDRESS_INSTANCEID") + '\0');
        }
    }
    // Reached on success and failure alike, so the wait notice does not stay on screen.
    ThreadEventBus::postString(EVT_STATUS_TEXT, "");
    return result == 0;
}

bool WindowsClientDriver::waitForLogin()
{
    // The lock is held while the login is queued, so handleHubLoginAck cannot publish its values
    // before the wait begins. Here loginMutex_ is taken before sendQueueMutex_; the opposite order
    // elsewhere could deadlock. False means the timeout passed.
    std::unique_lock<std::mutex> lock(loginMutex_);
    queueOwnMessage(kHubLogin, 0);
    return loginCondition_.wait_for(lock, host_.loginTimeout, [this] { return interfaceVersion_ != kNoVersion; });
}

// Finds the driver's device interface, asks for its path and opens it. On 0 device_ holds the open
// handle; on an error device_ is empty. Only the first interface, index 0, is considered.
uint32_t WindowsClientDriver::openHub()
{
    device_.reset();
    uint32_t error = 0;
    // The interface searched for depends on the mode: the USB 3 controller's or the hub's. With
    // neither driver present the search ends here or at interfaceAt.
    auto list = platform::DeviceInterfaceList::query(host_.usb3Mode ? kUsb3ControllerInterface : kHubInterface, true,
                                                     &error);
    if (!list) {
        wxLogMessage("SetupDiGetClassDevs failed");
        return error;
    }
    size_t detailBytes = 0;
    std::string path;
    if ((error = list->interfaceAt(0)) != 0) {
        wxLogMessage("SetupDiEnumDeviceInterfaces failed");
    } else if ((error = list->detailSize(0, &detailBytes)) != platform::kErrorInsufficientBuffer) {
        wxLogMessage("SetupDiGetDeviceInterfaceDetail 1 failed");
        // The size query is meant to end with "insufficient buffer", which comes with the size
        // needed. A plain 0 brings no usable size and must not pass for success, so it is turned
        // into an error.
        if (error == 0) error = platform::kErrorInvalidParameter;
    } else if ((error = list->detail(0, detailBytes, &path)) != 0) {
        wxLogMessage("SetupDiGetDeviceInterfaceDetail 2 failed");
    } else {
        device_ = platform::DeviceHandle::open(path, &error);
        if (!device_) {
            wxLogMessage("CreateFile failed");
        } else {
            error = 0;
        }
    }
    const uint32_t released = list->release();
    if (released != 0) {
        wxLogMessage("SetupDiDestroyDeviceInfoList failed");
        // A failed release counts only when nothing failed before it, so the first error is the
        // one reported. It then also discards a handle that was opened, in the line after next.
        if (error == 0) error = released;
    }
    if (error != 0) device_.reset();
    return error;
}

// Releases the bound devices and closes the channel. The queue is first in, first out, so the
// unbinds queued here reach the driver ahead of the logout that close() adds.
void WindowsClientDriver::stop()
{
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        // Takes sendQueueMutex_ while mapMutex_ is held; onConnectionEvent uses the same order.
        // Code holding the queue lock must therefore not ask for the map lock.
        for (const auto& [key, port] : boundDevices_) queueUnbind(key);
        boundDevices_.clear();
    }
    close();
    // The logout removed every child at the hub, also one whose bind was still in flight.
    std::lock_guard<std::mutex> lock(mapMutex_);
    boundDevices_.clear();
}

// Can be called on a channel that was never opened or has partly failed: a thread that is not
// joinable is skipped. It blocks until both threads have ended.
void WindowsClientDriver::close()
{
    // Makes channelThreadEnded ignore threads that end because of this close.
    closing_ = true;
    if (txThread_.joinable()) {
        // The send thread waits without a time limit and has no stop flag, so the logout message
        // is what ends it. If it had already ended after an error, the join returns at once and
        // the message stays in the queue.
        queueOwnMessage(kHubLogout, 0);
        txThread_.join();
    }
    if (rxThread_.joinable()) {
        // The receive thread ends with the driver's logout answer. Without one (the send
        // thread failed, or the driver is gone) its pending receive is cancelled.
        std::unique_lock<std::mutex> lock(rxEndMutex_);
        if (!rxEndCondition_.wait_for(lock, std::chrono::seconds(5), [this] { return rxEnded_; })) {
            stopping_ = true;
            // Repeated every 100 ms because one cancel may fall between two receives and hit
            // nothing. The lock is let go meanwhile, as the receive thread needs it to set
            // rxEnded_.
            while (!rxEnded_) {
                lock.unlock();
                uint32_t ignored = 0;
                device_->cancel(nullptr, &ignored);
                lock.lock();
                rxEndCondition_.wait_for(lock, std::chrono::milliseconds(100), [this] { return rxEnded_; });
            }
        }
        lock.unlock();
        rxThread_.join();
    }
    // Both threads use device_ without a lock, so the handle may go only after both have been
    // joined.
    device_.reset();
    closing_ = false;
}

void WindowsClientDriver::channelThreadEnded(const char* thread)
{
    // closing_ is tested first, so an ordinary close leaves channelEnded_ untouched. When both
    // threads fail, the exchange lets one of them through, giving one error line and one event.
    if (closing_ || channelEnded_.exchange(true)) return;
    wxLogError("The driver channel ended (%s thread): the devices used here are released", thread);
    ThreadEventBus::post(EVT_DRIVER_CHANNEL_ENDED);
}

// Returns a copy taken under the lock; the send thread may bind or unbind devices as soon as it is
// returned.
std::vector<BoundDeviceKey> WindowsClientDriver::boundDevices() const
{
    std::lock_guard<std::mutex> lock(mapMutex_);
    std::vector<BoundDeviceKey> keys;
    for (const auto& [key, port] : boundDevices_) keys.push_back(key);
    return keys;
}

// Ends this bridge for good: stops the channel, then turns away whatever is still queued or queued
// later. Binds among it are given back, because their servers count the devices as used here.
void WindowsClientDriver::retire()
{
    unbindEvents();
    stop();
    std::vector<BoundDeviceKey> undelivered;
    {
        std::lock_guard<std::mutex> lock(sendQueueMutex_);
        // Set under the queue's own lock, so a concurrent queueDriverMsg either gets its message
        // in before the sweep below or sees the flag and disposes of the message itself.
        retired_ = true;
        for (TxEntry& entry : sendQueue_) {
            // A queued message still carries the server's address; the send thread replaces it
            // only after taking the message out. So it can be used as the key here.
            if (entry.message->type == kDeviceBind) undelivered.push_back({entry.message->address, entry.connectionId});
            releaseMessage(entry.message);
        }
        sendQueue_.clear();
    }
    // Done after the queue lock is released, so that logging and posting do not run under it.
    for (const BoundDeviceKey& key : undelivered) giveBackUndelivered(key.serverAddress, key.connectionId);
}

size_t WindowsClientDriver::boundDeviceCount() const
{
    std::lock_guard<std::mutex> lock(mapMutex_);
    return boundDevices_.size();
}

// Looks up the value recorded when the driver took the bind. On false, *rootPort is left as it
// was.
bool WindowsClientDriver::boundRootPort(uint32_t serverAddress, uint16_t connectionId, uint16_t* rootPort) const
{
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto it = boundDevices_.find({serverAddress, connectionId});
    if (it == boundDevices_.end()) return false;
    *rootPort = it->second;
    return true;
}

// Takes over the message in every case: queued for the send thread, or released once the bridge is
// retired. The address must be the server's, with the connection it belongs to, because the send
// thread derives the local address from the pair.
void WindowsClientDriver::queueDriverMsg(MessageHeader* message, uint16_t connectionId)
{
    if (!message) return;
    {
        std::lock_guard<std::mutex> lock(sendQueueMutex_);
        if (!retired_) {
            sendQueue_.push_back({message, connectionId});
            sendCondition_.notifyOne();
            return;
        }
    }
    // Both values are read before the release, as the message is gone afterwards.
    const bool bind = message->type == kDeviceBind;
    const uint32_t serverAddress = message->address;
    releaseMessage(message);
    if (bind) giveBackUndelivered(serverAddress, connectionId);
}

// Builds a message of the client's own, tied to no connection. Address 0 is passed to the driver
// untranslated. Without memory the message is logged and dropped, and the caller is not told.
void WindowsClientDriver::queueOwnMessage(uint8_t type, uint32_t address, const std::string& payload)
{
    MessageHeader* message = newMessage(static_cast<uint32_t>(payload.size()));
    if (!message) {
        wxLogError("Out of memory building driver message %d", int{type});
        return;
    }
    message->type = type;
    message->address = address;
    if (!payload.empty()) std::memcpy(messageBytes(message) + kMessageHeaderSize, payload.data(), payload.size());
    queueDriverMsg(message, kNoConnection);
}

// The entry in boundDevices_ is left to the caller, which holds mapMutex_ and may be iterating
// over the map.
void WindowsClientDriver::queueUnbind(const BoundDeviceKey& key)
{
    MessageHeader* message = newMessage(0);
    if (!message) return;
    message->type = kDeviceUnbind;
    message->address = key.serverAddress;
    queueDriverMsg(message, key.connectionId);
}

// Dispatch of the driver's messages.

void WindowsClientDriver::handleDriverRxMsg(MessageHeader* message, uint16_t connectionId)
{
    // The handler becomes the message's owner and must release it or hand it on; here it is
    // released only when there is no handler.
    const Handler handler = handlers_[message->type];
    if (!handler) {
        wxLogWarning("ClientDriver no handler function for msg %d", int{message->type});
        releaseMessage(message);
        return;
    }
    if (traceOn()) wxLogMessage("d->u:%02d %02d", int{message->type}, static_cast<int>(message->address));
    (this->*handler)(message, connectionId);
}

void WindowsClientDriver::handleHubLoginAck(MessageHeader* message, uint16_t)
{
    const uint8_t version = messageU8(*message, 34);
    wxLogInfo("Connected to the %s Driver (Version %d)", core::kProductDisplayName, int{version});
    {
        // Status and version are set under one lock before the waiter wakes, so openAndLogIn
        // judges a status that belongs to the version it sees.
        std::lock_guard<std::mutex> lock(loginMutex_);
        loginStatus_ = messageU8(*message, 33);
        interfaceVersion_ = version;
        loginCondition_.notify_all();
    }
    releaseMessage(message);
}

// For the logout answer, whose whole effect is in dispatchReceived: its type ends the receive
// loop.
void WindowsClientDriver::discardMessage(MessageHeader* message, uint16_t) { releaseMessage(message); }

void WindowsClientDriver::forwardToServer(MessageHeader* message, uint16_t connectionId)
{
    // When sendMsgToConnection returns true the message is no longer ours; with no manager or a
    // refused send it still is, and must be released here.
    ServerConnections* connections = host_.connections ? host_.connections() : nullptr;
    if (!connections || !connections->sendMsgToConnection(connectionId, message)) releaseMessage(message);
}

// Sends a reset-pipe or abort-pipe request to the server. With localAck_ it also queues the
// matching answer for the driver right away, without waiting for the server. If no memory is left
// for that answer, the request still goes out.
void WindowsClientDriver::forwardPipeRequest(MessageHeader* message, uint16_t connectionId)
{
    if (!localAck_) {
        forwardToServer(message, connectionId);
        return;
    }
    MessageHeader* ack = newMessage(4);
    if (ack) {
        // Copies bytes 5 to 28 of the request's header, so that the answer matches it. This has to
        // happen before the send, after which the request may no longer be touched.
        std::memcpy(messageBytes(ack) + 5, messageBytes(message) + 5, 24);
        ack->type = message->type == kResetPipe ? kResetPipeAck : kAbortPipeAck;
    }
    ServerConnections* connections = host_.connections ? host_.connections() : nullptr;
    if (!connections || !connections->sendMsgToConnection(connectionId, message)) {
        releaseMessage(message);
        if (ack) {
            // The request reached no server, so the answer carries a failure at the start of its
            // payload instead of promising a reset that nobody performs.
            const int32_t result = -19;
            std::memcpy(messageBytes(ack) + kMessageHeaderSize, &result, sizeof result);
        }
    }
    if (ack) queueDriverMsg(ack, connectionId);
}

// Sets the type number that the connection's server knows, then forwards the message. It is
// dropped when the version cannot be had, since the right number is then unknown.
void WindowsClientDriver::forwardRenumbered(MessageHeader* message, uint16_t connectionId,
                                            uint8_t (*renumber)(uint8_t, uint8_t, uint8_t))
{
    ServerConnections* connections = host_.connections ? host_.connections() : nullptr;
    uint8_t major = 0, minor = 0, revision = 0;
    if (!connections || !connections->getServerVersion(connectionId, major, minor, revision)) {
        releaseMessage(message);
        return;
    }
    message->type = renumber(major, minor, revision);
    if (!connections->sendMsgToConnection(connectionId, message)) releaseMessage(message);
}

void WindowsClientDriver::forwardIsoTransfer(MessageHeader* message, uint16_t connectionId)
{
    forwardRenumbered(message, connectionId, renumberIsoTransfer);
}

void WindowsClientDriver::forwardResetPipeAndClearStall(MessageHeader* message, uint16_t connectionId)
{
    forwardRenumbered(message, connectionId, renumberResetPipeAndClearStall);
}

void WindowsClientDriver::forwardResetPort(MessageHeader* message, uint16_t connectionId)
{
    forwardRenumbered(message, connectionId, renumberResetPort);
}

// Registered so that this type is consumed quietly; without an entry each such message would log a
// warning.
void WindowsClientDriver::handlePlatformMessage(MessageHeader* message, uint16_t) { releaseMessage(message); }

// Thread events.

void WindowsClientDriver::onShutdown(wxThreadEvent&)
{
    // No further event may queue work once the driver is stopping. The connections are told to
    // shut down last, after stop() has unbound the devices and joined the threads.
    unbindEvents();
    stop();
    ThreadEventBus::post(EVT_SHUTDOWN_CONNECTIONS);
}

void WindowsClientDriver::onConnectionEvent(wxThreadEvent& event)
{
    // Lets other handlers bound to the same event see it too.
    event.Skip();
    ConnectionEvent connection;
    if (!ThreadEventBus::takePayload(event, connection) || connection.state != 8) return;
    std::lock_guard<std::mutex> lock(mapMutex_);
    // Forgets the marks of this connection, so a later one that gets the same id starts without
    // them.
    for (auto* list : {&givenBack_, &unattached_})
        std::erase_if(*list, [&](const BoundDeviceKey& key) { return key.connectionId == connection.connectionId; });
    for (auto it = boundDevices_.begin(); it != boundDevices_.end();) {
        if (it->first.connectionId == connection.connectionId) {
            // Queued before the closed message below: the unbinds need the connection's address
            // mapping, which the send thread frees when it reaches that message.
            queueUnbind(it->first);
            it = boundDevices_.erase(it);
        } else {
            ++it;
        }
    }
    MessageHeader* closed = newMessage(0);
    if (!closed) return;
    closed->type = kConnectionClosed;
    // The address field holds the connection id here, not a device address. The message is a
    // marker for the send thread, which consumes it and does not pass it to the driver.
    closed->address = connection.connectionId;
    queueDriverMsg(closed, connection.connectionId);
}

void WindowsClientDriver::onSetDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    // A fixed block: the level in byte 0, then 32 bytes of text padded with zeros.
    std::string payload(33, '\0');
    payload[0] = static_cast<char>(request.level);
    const std::string text = localBytes(request.text);
    // Replaces as many bytes as it inserts, so the payload stays 33 bytes long: "abc" fills bytes
    // 1 to 3, and a text of 40 characters is cut to 32.
    payload.replace(1, std::min<size_t>(text.size(), 32), text.substr(0, 32));
    queueOwnMessage(kSetDebugLevel, 0, payload);
}

void WindowsClientDriver::onDriverCommand(wxThreadEvent& event)
{
    const wxString command = event.GetString();
    // This one command is remembered, and openAndLogIn sends it again after each later login.
    // Others go to the driver once.
    if (command == "SET ADDRESS_INSTANCEID" && host_.config)
        host_.config->configWriteBool("/General/SetAddressInstanceId", true);
    queueOwnMessage(kDriverCommand, 0, localBytes(command) + '\0');
}

void WindowsClientDriver::onComPortAdded(wxThreadEvent& event)
{
    ComPortAddedPayload port;
    if (!ThreadEventBus::takePayload(event, port)) return;
    std::lock_guard<std::mutex> lock(mapMutex_);
    for (const auto& [key, rootPort] : boundDevices_) {
        // The event's address is a root port number, compared with the port recorded at the bind.
        // The first match is reported under its server address and connection; without a match
        // nothing is posted.
        if (rootPort != port.address) continue;
        AddressConnIdStringPayload found;
        found.address = key.serverAddress;
        found.connectionId = key.connectionId;
        found.string = port.portName;
        ThreadEventBus::postPayload(EVT_DEVICE_COM_PORT, found);
        return;
    }
}

// The channel threads.

WindowsClientDriver::TxEntry WindowsClientDriver::driverTxBlockingTake()
{
    // Blocks until there is a message, with no way to be stopped other than queueing one. The
    // taken message then belongs to the caller.
    std::unique_lock<std::mutex> lock(sendQueueMutex_);
    sendCondition_.wait(lock, [this] { return !sendQueue_.empty(); });
    TxEntry entry = sendQueue_.front();
    sendQueue_.pop_front();
    return entry;
}

// The outer loop makes one overlapped operation per message; the inner loop issues the receive
// again with it until a message arrives or the thread has to end.
void WindowsClientDriver::rxThreadRoutine()
{
    // The driver's messages arrive in a block of the allocator's: one that fills a good part of
    // it leaves as the message itself (shortened to it) and the next receive gets a new block,
    // so that a large transfer is not copied once more here. What the driver does not send is
    // never read, so no block is cleared.
    using Block = std::unique_ptr<uint8_t, decltype(&std::free)>;
    auto newBlock = [](size_t size) { return Block(static_cast<uint8_t*>(std::malloc(size)), &std::free); };
    Block buffer = newBlock(kReceiveBufferStart);
    size_t bufferSize = buffer ? kReceiveBufferStart : 0;
    receiveBufferSize_ = bufferSize;
    // Replaces the block without keeping its contents, which is fine because the receive is issued
    // anew afterwards. On failure the old block and size stay in place.
    auto resize = [&](size_t size) {
        Block resized = newBlock(size);
        if (!resized) return false;
        buffer = std::move(resized);
        bufferSize = size;
        receiveBufferSize_ = size;
        return true;
    };
    // The message in the block (`header` its header): the block itself when the message fills
    // a good part of it and a block for the next receive can be had, else a copy; null when
    // the memory cannot be had.
    auto takeMessage = [&](const MessageHeader& header) {
        const size_t length = static_cast<size_t>(messageLength(header));
        // The new block is obtained before the old one is given away, so the loop is not left
        // without a buffer. With a 65536-byte block, a message of 20000 bytes leaves in the block
        // itself, while one of 500 bytes is copied and the block stays.
        Block next = length >= kHandOverBytes ? newBlock(bufferSize) : Block(nullptr, &std::free);
        if (!next) return copyReceived(buffer.get(), header);
        uint8_t* block = buffer.release();
        buffer = std::move(next);
        // Shortening a block gives its tail back in place; should it fail, the block stays whole.
        void* shortened = std::realloc(block, length);
        return static_cast<MessageHeader*>(shortened ? shortened : block);
    };
    if (!buffer) wxLogError("Out of memory reallocing rx driver buffer");
    bool running = buffer != nullptr;
    while (running && !stopping_) {
        uint32_t error = 0;
        auto operation = platform::OverlappedIo::create(&error);
        if (!operation) {
            wxLogError("rxThread overlapped.hEvent failed, %s (0x%08x)", errorText(error), error);
            break;
        }
        for (;;) {
            if (stopping_) {
                running = false;
                break;
            }
            // The driver writes into this block until the operation completes, so the block must
            // not be replaced or freed before result() below has returned.
            error = device_->ioControl(kIoctlReceive, nullptr, 0, buffer.get(), bufferSize, operation.get());
            // An operation that completed at once is not waiting in the driver, so it does not
            // count as issued; a later one will.
            if (!rxIssued_ && error == platform::kErrorIoPending && !operation->isComplete()) {
                // The request waits in the driver: start may send the login now.
                std::lock_guard<std::mutex> lock(rxEndMutex_);
                rxIssued_ = true;
                rxEndCondition_.notify_all();
            }
            if (error == platform::kErrorNoSystemResources) {
                std::this_thread::sleep_for(kResourceRetryDelay);
                wxLogMessage("Warning driver rx (deviceIo) resources exhausted!");
                continue;
            }
            if (error != 0 && error != platform::kErrorIoPending) {
                wxLogError("Failed to send rxtxbuffer to driver, %s (0x%08x)", errorText(error), error);
                running = false;
                break;
            }
            size_t bytes = 0;
            // Waits here, possibly for long, until the driver has a message or close() cancels the
            // request.
            error = operation->result(&bytes, true);
            if (error == 0) {
                MessageHeader header;
                // The reported byte count is capped at the block's size, so the check cannot look
                // past its end.
                if (receivedHeader(buffer.get(), std::min(bytes, bufferSize), &header)) {
                    MessageHeader* message = takeMessage(header);
                    // A message lost for want of memory leaves the thread running; the logout
                    // answer makes dispatchReceived return false and ends it.
                    if (message) running = dispatchReceived(message);
                }
                break;
            }
            // The failed receive reports the size it needs: with a 4096-byte block and 10000
            // reported, the block grows to 10000 and the receive is repeated. A size above the
            // maximum falls through to the error at the end and stops the thread.
            if (error == platform::kErrorInsufficientBuffer && bytes > bufferSize && bytes <= kReceiveBufferMax) {
                if (!resize(bytes)) {
                    wxLogError("Out of memory reallocing rx driver buffer");
                    running = false;
                    break;
                }
                continue;
            }
            if (error == platform::kErrorNoSystemResources) {
                const size_t old = bufferSize;
                // Halves the block but keeps it at 4096 or more: 20000 becomes 10000, and 6000
                // becomes 4096, not 3000.
                const size_t shrunk = old < 2 * kReceiveBufferStart ? kReceiveBufferStart : old / 2;
                if (!resize(shrunk)) {
                    wxLogError("Out of memory reallocing rx driver buffer when resources exhausted");
                    running = false;
                    break;
                }
                wxLogMessage("Warning driver rx (Overlapped) resources exhausted, shrinking buffer %d -> %d",
                             static_cast<int>(old), static_cast<int>(shrunk));
                continue;
            }
            // An aborted receive is expected while close() is cancelling, so it is not logged as
            // an error.
            if (!(stopping_ && error == platform::kErrorOperationAborted))
                wxLogError("rx GetOverlappedResult failed, %s (0x%08x)", errorText(error), error);
            running = false;
            break;
        }
    }
    {
        // Every way out of the loop passes here, including a first block that could not be had, so
        // openAndLogIn and close() do not wait out their time.
        std::lock_guard<std::mutex> lock(rxEndMutex_);
        rxEnded_ = true;
        rxEndCondition_.notify_all();
    }
    // An orderly logout also arrives here with stopping_ still false; closing_ then keeps
    // channelThreadEnded quiet.
    if (!stopping_) channelThreadEnded("receive");
}

// Accepts a message when the bytes that arrived hold the header and the whole length it states;
// surplus bytes behind it are ignored.
bool WindowsClientDriver::receivedHeader(const uint8_t* bytes, size_t count, MessageHeader* header)
{
    if (count < kMessageHeaderSize) {
        wxLogWarning("Dropped a driver message of %u bytes, shorter than its header", static_cast<unsigned>(count));
        return false;
    }
    std::memcpy(header, bytes, kMessageHeaderSize);
    if (messageLength(*header) > count) {
        wxLogWarning("Dropped driver message %d: %u bytes of %llu arrived", int{header->type},
                     static_cast<unsigned>(count), static_cast<unsigned long long>(messageLength(*header)));
        return false;
    }
    return true;
}

MessageHeader* WindowsClientDriver::copyReceived(const uint8_t* bytes, const MessageHeader& header)
{
    const uint64_t length = messageLength(header);
    // The length is 64 bits wide; without the check the cast could cut it down and the copy below
    // would overrun the smaller block.
    MessageHeader* message = length <= UINT32_MAX ? newMessageBlock(static_cast<uint32_t>(length)) : nullptr;
    if (!message) {
        wxLogError("Out of memory copying driver message %d", int{header.type});
        return nullptr;
    }
    std::memcpy(message, bytes, static_cast<size_t>(length));
    return message;
}

// Takes one raw message through the same checks and dispatch as the receive thread, but always by
// copy. A message dropped on the way still gives true, meaning go on; the logout answer gives
// false.
bool WindowsClientDriver::deliverReceived(const uint8_t* bytes, size_t count)
{
    MessageHeader header;
    if (!receivedHeader(bytes, count, &header)) return true;
    MessageHeader* message = copyReceived(bytes, header);
    return message ? dispatchReceived(message) : true;
}

bool WindowsClientDriver::dispatchReceived(MessageHeader* message)
{
    // Saved first, because the handler may have released the message by the time the type is
    // needed again.
    const uint8_t type = message->type;
    uint16_t connectionId = kNoConnection;
    if (type != kHubLoginAck && type != kHubLogoutAck) {
        uint32_t serverAddress = 0;
        // The low byte is the local address the send thread assigned with compressAddress.
        // Expanding it yields the server's address and the connection to forward to. The login and
        // logout answers concern no device and skip this.
        addresses_.expandAddress(static_cast<uint8_t>(message->address & 0xFF), &serverAddress, &connectionId);
        message->address = serverAddress;
    }
    handleDriverRxMsg(message, connectionId);
    return type != kHubLogoutAck;
}

// Takes messages one at a time and waits for the driver to finish each, so their order is kept. It
// ends after the logout or after a send failure that makes the channel unusable.
void WindowsClientDriver::txThreadRoutine()
{
    for (;;) {
        TxEntry entry = driverTxBlockingTake();
        MessageHeader* message = entry.message;
        const uint8_t type = message->type;
        if (traceOn()) wxLogMessage("u->d:%02d %02d", int{type}, static_cast<int>(message->address));
        if (type == kConnectionClosed) {
            const uint16_t closed = static_cast<uint16_t>(message->address & 0xFFFF);
            releaseMessage(message);
            if (detachBoundAfterClose(closed) == TxOutcome::Failed) {
                channelThreadEnded("send");
                return;
            }
            // Must follow the late unbinds, which still need the connection's local addresses.
            // Afterwards those addresses can be given to other devices.
            addresses_.freeConnection(closed);
            continue;
        }
        if (streammsg::isStreamsAck(type) && !streammsg::streamsAckResult(messageBytes(message), messageLength(*message))) {
            // The driver would wait on a stream request that no answer can end: the server
            // that sends such an answer is not one to go on with.
            wxLogError("Closing connection %u: malformed stream answer %d (payloadLength %u) for address %u",
                       unsigned{entry.connectionId}, int{type}, static_cast<unsigned>(message->payloadLength),
                       static_cast<unsigned>(message->address));
            ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, entry.connectionId);
            releaseMessage(message);
            continue;
        }
        // The server address is kept, since the message's own field is overwritten next and the
        // bind record, the map and the give-back all need the original. Address 0 marks a message
        // for no device and stays 0.
        const uint32_t serverAddress = message->address;
        if (serverAddress != 0) message->address = addresses_.compressAddress(serverAddress, entry.connectionId);
        if (type == kDeviceBind) {
            // The record must hold the fields the driver reads behind the server's part.
            if (messageLength(*message) < kBindFieldsEnd) {
                wxLogError("Dropped a device bind of %llu bytes from connection %u: too short for a bind record",
                           static_cast<unsigned long long>(messageLength(*message)), unsigned{entry.connectionId});
                releaseMessage(message);
                continue;
            }
            // Written with memcpy because both offsets are odd and not aligned for direct access.
            std::memcpy(messageBytes(message) + kBindConnectionId, &entry.connectionId, 2);
            std::memcpy(messageBytes(message) + kBindServerAddress, &serverAddress, 4);
        }
        size_t bytes = 0;
        const TxOutcome outcome = processTxOverlapped(message, &bytes);
        releaseMessage(message);
        if (outcome == TxOutcome::Failed) {
            // This bind has left the queue and is not in boundDevices_, so neither retire() nor
            // stop() would find it; it has to be given back here.
            if (type == kDeviceBind) giveBackUndelivered(serverAddress, entry.connectionId);
            channelThreadEnded("send");
            return;
        }
        if (outcome == TxOutcome::Dropped) continue;
        // For a bind, the USB 3 controller returns the root port as the completed byte count: 3
        // means port 3, 0 means not attached.
        if (type == kDeviceBind && host_.usb3Mode && bytes == 0) {
            giveBackUnattached(serverAddress, entry.connectionId);
            continue;
        }
        if (type == kDeviceUnbind || type == kDeviceBind) {
            std::lock_guard<std::mutex> lock(mapMutex_);
            // The entry is often gone already, as stop() and onConnectionEvent clear theirs when
            // they queue the unbind; erasing a missing key does nothing.
            if (type == kDeviceUnbind)
                boundDevices_.erase({serverAddress, entry.connectionId});
            else {
                const BoundDeviceKey key{serverAddress, entry.connectionId};
                // A key that is already present keeps its first root port, as emplace does not
                // overwrite.
                boundDevices_.emplace(key, static_cast<uint16_t>(bytes));
                // Once a device attaches, its earlier failure is forgotten, so a new failure is
                // again reported as an error.
                std::erase(unattached_, key);
            }
        }
        if (type == kHubLogout) return;
    }
}

WindowsClientDriver::TxOutcome WindowsClientDriver::detachBoundAfterClose(uint16_t connectionId)
{
    // A bind of the connection still waiting in this queue when its close was handled had no
    // entry to unbind then; it was recorded since. Left bound, its device would stay on the
    // local stack with a local address that the next connection's device is given, and that
    // device's bind would find the old one in its place.
    std::vector<BoundDeviceKey> late;
    {
        // The lock covers the collecting alone; the sends below can wait on the driver, and other
        // threads need the map meanwhile.
        std::lock_guard<std::mutex> lock(mapMutex_);
        for (auto it = boundDevices_.begin(); it != boundDevices_.end();) {
            if (it->first.connectionId == connectionId) {
                late.push_back(it->first);
                it = boundDevices_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const BoundDeviceKey& key : late) {
        MessageHeader* unbind = newMessage(0);
        if (!unbind) {
            wxLogError("Out of memory building driver message %d", int{kDeviceUnbind});
            continue;
        }
        unbind->type = kDeviceUnbind;
        unbind->address = addresses_.compressAddress(key.serverAddress, key.connectionId);
        size_t bytes = 0;
        // Sent directly, not through the queue: a queued unbind would run after the caller has
        // freed the connection's addresses. An unbind the driver refuses is passed over; a failed
        // channel ends the work.
        const TxOutcome outcome = processTxOverlapped(unbind, &bytes);
        releaseMessage(unbind);
        if (outcome == TxOutcome::Failed) return outcome;
    }
    return TxOutcome::HandedOver;
}

void WindowsClientDriver::giveBackUnattached(uint32_t serverAddress, uint16_t connectionId)
{
    // The USB 3 controller names the root port of every device it attached; none means the
    // device is not on this machine (no free root port, no usable descriptors). The server
    // still holds it for us: without this the device would show as used here and be kept from
    // everyone else while nothing could reach it.
    // Said as an error once: a switch tries the device again every few seconds, and every
    // error brings System Messages to the front with the keyboard.
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        const BoundDeviceKey key{serverAddress, connectionId};
        // The two lists live differently: givenBack_ holds a mark until takeGivenBack collects it,
        // while unattached_ keeps the key until a bind succeeds or the connection closes. Neither
        // holds a key twice.
        if (std::find(givenBack_.begin(), givenBack_.end(), key) == givenBack_.end()) givenBack_.push_back(key);
        again = std::find(unattached_.begin(), unattached_.end(), key) != unattached_.end();
        if (!again) unattached_.push_back(key);
    }
    if (again)
        wxLogMessage("Device %u of connection %u could still not be attached to the USB controller; it is given back "
                     "to its server",
                     static_cast<unsigned>(serverAddress), unsigned{connectionId});
    else
        wxLogError("Device %u of connection %u could not be attached to the USB controller; it is given back to its "
                   "server",
                   static_cast<unsigned>(serverAddress), unsigned{connectionId});
    askServerToTakeBack(serverAddress, connectionId);
}

void WindowsClientDriver::giveBackUndelivered(uint32_t serverAddress, uint16_t connectionId)
{
    wxLogMessage("Device %u of connection %u did not reach the USB controller before the driver channel ended; it is "
                 "given back to its server",
                 static_cast<unsigned>(serverAddress), unsigned{connectionId});
    askServerToTakeBack(serverAddress, connectionId);
}

// Collects the mark that giveBackUnattached left. It answers true once per mark; asking again
// gives false until the device has been given back anew.
bool WindowsClientDriver::takeGivenBack(uint32_t serverAddress, uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto it = std::find(givenBack_.begin(), givenBack_.end(), BoundDeviceKey{serverAddress, connectionId});
    if (it == givenBack_.end()) return false;
    givenBack_.erase(it);
    return true;
}

// Sends one message and waits for its completion, so the caller may release it on return.
// HandedOver means the driver took it, Dropped that this message alone was refused, Failed that
// the channel is of no more use.
WindowsClientDriver::TxOutcome WindowsClientDriver::processTxOverlapped(MessageHeader* message, size_t* bytes)
{
    uint32_t error = 0;
    auto operation = platform::OverlappedIo::create(&error);
    if (!operation) {
        wxLogError("tx overlapped.hEvent CreateEvent failed,  %s (0x%08x)", errorText(error), error);
        return TxOutcome::Failed;
    }
    auto refused = [&](uint32_t why) {
        // One malformed message must not stop the traffic of every other device.
        wxLogError("The driver refused message %d for address %u as malformed, %s (0x%08x); dropped",
                   int{message->type}, static_cast<unsigned>(message->address), errorText(why), why);
        return TxOutcome::Dropped;
    };
    for (;;) {
        error = device_->ioControl(kIoctlTransmit, message, static_cast<size_t>(messageLength(*message)), nullptr, 0,
                                   operation.get());
        // A shortage of system resources is taken as passing: the same message is tried again
        // after half a second, with no limit on the attempts. The queue behind it waits meanwhile.
        if (error == platform::kErrorNoSystemResources) {
            std::this_thread::sleep_for(kResourceRetryDelay);
            wxLogMessage("Warning tx (deviceIo) resources exhausted!");
            continue;
        }
        if (error == platform::kErrorInvalidParameter) return refused(error);
        if (error != 0 && error != platform::kErrorIoPending) {
            wxLogError("tx GetLastError() != ERROR_IO_PENDING, error %s (0x%08x)", errorText(error), error);
            return TxOutcome::Failed;
        }
        // The driver can also refuse or run short after accepting the request, so the same cases
        // are handled again on the final result. On success *bytes carries the driver's count,
        // which a USB 3 bind uses for the root port.
        error = operation->result(bytes, true);
        if (error == 0) return TxOutcome::HandedOver;
        if (error == platform::kErrorNoSystemResources) {
            std::this_thread::sleep_for(kResourceRetryDelay);
            wxLogMessage("Warning tx (overlapped) resources exhausted");
            continue;
        }
        if (error == platform::kErrorInvalidParameter) return refused(error);
        wxLogError("tx GetOverlappedResult failed, %s (0x%08x)", errorText(error), error);
        return TxOutcome::Failed;
    }
}
