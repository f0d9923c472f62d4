// The protocol handler's life cycle and its dispatch of the server's messages.

#include "connection/ProtocolHandler.h"

#include <wx/defs.h>
#include <wx/log.h>
#include <cstring>
#include <optional>
#include <utility>

#include "bridge/ClientDriver.h"
#include "connection/Connection.h"
#include "connection/FrameHeader.h"
#include "connection/MessageLayout.h"
#include "connection/MessageType.h"
#include "connection/ServerText.h"
#include "connection/Transport.h"
#include "core/BindAckEvent.h"
#include "core/DeviceEvent.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RemoteExecResponse.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/StartServerAdminPayload.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "core/UnbindAckEvent.h"

namespace {

constexpr int32_t kErrorBoxStyle = wxOK | wxICON_ERROR;
constexpr int32_t kInformationBoxStyle = wxOK | wxICON_INFORMATION;
// In wxWidgets terms these are 4 + 512 and 4 + 2048.
static_assert(kErrorBoxStyle == 516 && kInformationBoxStyle == 2052);

constexpr uint32_t kHeader = kMessageHeaderSize;

// The descriptor values the UAS rewrite looks for.
constexpr uint8_t kDeviceToHostStandardDevice = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kConfigurationDescriptor = 2;
constexpr uint8_t kInterfaceDescriptor = 4;
constexpr uint8_t kMassStorageClass = 8;
constexpr uint8_t kUasProtocol = 0x62;
constexpr uint8_t kBulkOnlyProtocol = 0x50;

// The number of bytes comes from the destination array, so its size must match the width in the
// layout. The caller must already know that the field is present, either from the minimum that
// dispatch checks or from a tail threshold.
template <size_t N>
void copyField(const MessageHeader& msg, uint32_t offset, std::array<uint8_t, N>& out)
{
    for (size_t i = 0; i < N; ++i) out[i] = messageU8(msg, offset + static_cast<uint32_t>(i));
}

// The width limits the read and is also given to the conversion. The two list handlers pass 0, as
// their text has no fixed width.
wxString utf8Field(const MessageHeader& msg, uint32_t offset, uint32_t width)
{
    return fromServerUtf8Field(messageText(msg, offset, width), width);
}

void postMessageBox(int id, const wxString& text, int32_t style)
{
    ThreadEventBus::postPayload(id, MessageBoxEvent(text, style));
}

// Device addresses come from the servers, so two connections may use the same one; the connection
// id goes along to tell them apart.
void postForDevice(int id, uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload device;
    device.address = address;
    device.connectionId = connectionId;
    ThreadEventBus::postPayload(id, device);
}

// The code that a bind answer's result gives the core.
int32_t bindCode(int32_t result)
{
    // Results without a case of their own, such as 0 or -4, become 4. The result -6 has no case
    // because handleDeviceBind answers it with a separate event before it calls this. The numbers
    // do not follow a formula: -3 gives 3, but -7 gives 6.
    switch (result) {
        case 1:
            return 0;
        case -1:
            return 1;
        case -2:
            return 2;
        case -3:
            return 3;
        case -7:
            return 6;
        case -8:
            return 7;
        default:
            return 4;
    }
}

// Turns a packed isochronous answer into the unpacked layout in place: every packet gets a
// slot of its full length, its received bytes at the slot's start. False, the message left as
// it is, when the answer does not hold together, names more packets or more room than its
// request asked for, or the result would be too big to carry.
bool expandPackedIsoAck(MessagePtr& msg, const IsoRequests::Asked& asked)
{
    using namespace layout::IsoTransferPackedAck;
    // The packet count is not in the message but follows from its size. With a result of 280 and a
    // payload of 328, 328 - 12 - 280 leaves 36 bytes, which is three entries of 12.
    const uint64_t payload = msg->payloadLength;
    const int32_t result = messageI32(*msg, kResult);
    // A negative result is an error code and stands for no data bytes.
    const uint64_t dataBytes = result > 0 ? static_cast<uint64_t>(result) : 0;
    // Without this test the unsigned subtraction below would wrap round to a huge packet count.
    if (payload < kMinPayload + dataBytes) return false;
    const uint64_t count = (payload - kMinPayload - dataBytes) / kEntrySize;

    // Sums in 64 bits: a server's lengths can add up to more than 32 bits hold.
    const uint8_t* bytes = messageBytes(msg.get());
    uint64_t slots = 0;
    uint64_t received = 0;
    // Tested before the loop, so a server cannot make it run over more packets than the request
    // had.
    if (count > asked.packets) return false;
    for (uint64_t k = 0; k < count; ++k) {
        const uint32_t entry = static_cast<uint32_t>(kEntries + k * kEntrySize);
        uint32_t length = 0, actual = 0;
        // The entries begin at offset 45, so their 32-bit values need not be aligned; they are
        // copied out, not read through a cast pointer.
        std::memcpy(&length, bytes + entry + kEntryLength, sizeof length);
        std::memcpy(&actual, bytes + entry + kEntryActualLength, sizeof actual);
        // More received bytes than the slot holds would spill into the next packet's slot.
        if (actual > length) return false;
        slots += length;
        received += actual;
    }
    // The first test keeps the moves below within the data the message really has, the second
    // keeps the result within the room the driver asked for.
    if (received > dataBytes || slots > asked.room) return false;
    // Still in 64 bits, so the limit is tested before the length is narrowed. Three packets of
    // length 192 give 45 + 36 + 576 = 657 bytes and a new payload of 624.
    const uint64_t unpackedLength = kEntries + kEntrySize * count + slots;
    if (unpackedLength > kFrameSizeLimit) return false;

    const uint64_t dataStart = kEntries + kEntrySize * count;
    const uint64_t oldLength = messageLength(*msg);
    const uint32_t newPayload = static_cast<uint32_t>(unpackedLength - kHeader);
    // Growing must come before the moves, which write past the old end. The resize works on msg
    // itself, so the pointers used below are taken from it afresh and "bytes" is not used again.
    if (unpackedLength > oldLength && !resizeMessage(msg, newPayload)) return false;

    // From the last packet to the first: a slot never starts before the packed bytes of its
    // packet, so a packet's bytes are moved before any later move can reach them.
    uint8_t* data = messageBytes(msg.get()) + dataStart;
    // Both ends start behind the last packet and walk back together. With lengths of 192 and
    // received bytes of 100, 0 and 180, the last packet moves from 100 to 384, the empty one needs
    // no move, and the first already lies at 0.
    uint64_t packedEnd = received;
    uint64_t slotEnd = slots;
    for (uint64_t k = count; k-- > 0;) {
        // The moves write only from dataStart on, so the entries can still be read here.
        const uint8_t* entry = messageBytes(msg.get()) + kEntries + k * kEntrySize;
        uint32_t length = 0, actual = 0;
        std::memcpy(&length, entry + kEntryLength, sizeof length);
        std::memcpy(&actual, entry + kEntryActualLength, sizeof actual);
        packedEnd -= actual;
        slotEnd -= length;
        // The old and new places of a packet can overlap, which memmove allows and memcpy does
        // not.
        if (slotEnd != packedEnd && actual != 0) std::memmove(data + slotEnd, data + packedEnd, actual);
    }

    // A shorter result (the packed bytes left room the slots do not need) gives the rest back;
    // should that fail, the message merely keeps unused bytes at its end.
    if (unpackedLength < oldLength) resizeMessage(msg, newPayload);
    // From here on the message is an ordinary unpacked answer, the form in which it goes to the
    // driver. The length is set here too because no resize runs when the old and new lengths are
    // equal, and one that fails may leave it as it was.
    msg->type = MSG_ISO_TRANSFER_ACK;
    msg->payloadLength = newPayload;
    return true;
}

}  // namespace

// The connection is held as a plain pointer and used by the handlers on the receive thread, so it
// must outlive that thread. No message is processed before start() is called.
ProtocolHandler::ProtocolHandler(Connection* connection, ClientDriverSlot& clientDriver)
    : clientDriver_(clientDriver), connection_(connection)
{
    fillHandlerTable();
    bindRequestHandlers();
}

// The null message goes to the end of the queue, so messages already waiting are still dispatched
// before the thread ends. Only after the join is it certain that no handler runs, and the queue
// can then be emptied without its lock. What is left in it was queued behind the null or never had
// a thread to take it.
ProtocolHandler::~ProtocolHandler()
{
    if (thread_.joinable()) {
        queueRxMessage(nullptr);
        thread_.join();
    }
    bindings_.unbindAll();
    for (MessageHeader* msg : rxQueue_) releaseMessage(msg);
}

void ProtocolHandler::fillHandlerTable()
{
    // A type left null here is logged and dropped by dispatch.
    handlers_.fill(nullptr);
    handlers_[MSG_DEVICE_UNBIND] = &ProtocolHandler::handleDeviceUnbind;
    handlers_[MSG_CONTROL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    handlers_[MSG_DEVICE_EVENT] = &ProtocolHandler::handleDeviceEvent;
    // These answers are not looked into: they go to the driver unchanged, provided that their
    // device is used here.
    for (uint8_t type : {MSG_BULK_INTERRUPT_TRANSFER_ACK, MSG_GET_PORT_STATUS_ACK, MSG_RESET_DEVICE_ACK,
                         MSG_CLEAR_STALL_ACK, MSG_RESET_PIPE_ACK, MSG_ABORT_PIPE_ACK, MSG_RELAY_32, MSG_RELAY_34,
                         MSG_RELAY_60, MSG_STREAMS_ENABLE_ACK, MSG_STREAMS_DISABLE_ACK})
        handlers_[type] = &ProtocolHandler::forwardDeviceAnswer;
    handlers_[MSG_SERVER_NOTICE] = &ProtocolHandler::handleServerNotice;
    handlers_[MSG_DEVICE_BIND] = &ProtocolHandler::handleDeviceBind;
    handlers_[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChanged;
    handlers_[MSG_SERVER_MESSAGE] = &ProtocolHandler::handleServerMessage;
    handlers_[MSG_PORT_POWER_ACK] = &ProtocolHandler::handlePowerPortAck;
    handlers_[MSG_SERVER_ADMIN_SCRIPT] = &ProtocolHandler::handleServerAdminScript;
    handlers_[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponse;
    handlers_[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAck;
    handlers_[MSG_DEVICE_PASSWORD_ACK] = &ProtocolHandler::handleDevicePasswordAck;
    handlers_[MSG_ISO_TRANSFER_ACK] = &ProtocolHandler::handleIsoTransferAck;
    handlers_[MSG_ISO_TRANSFER_PACKED_ACK] = &ProtocolHandler::handleIsoTransferPackedAck;
    handlers_[MSG_LIST_IGNORED_DEVICES_ACK] = &ProtocolHandler::handleListIgnoredDevicesAck;
    handlers_[MSG_GET_TIME_IN_USE_ACK] = &ProtocolHandler::handleGetTimeInUseAck;
}

void ProtocolHandler::start()
{
    thread_ = LoggingThread([this] { rxThreadRoutine(); });
}

// Waits but does not ask the thread to stop. A null message must have been queued before, or this
// call does not return.
void ProtocolHandler::join()
{
    if (thread_.joinable()) thread_.join();
}

void ProtocolHandler::unbindHandlers()
{
    bindings_.unbindAll();
}

// Takes over the message, which from here on belongs to the queue. Null is allowed and tells the
// receive thread to end.
void ProtocolHandler::queueRxMessage(MessageHeader* msg)
{
    {
        std::lock_guard<std::mutex> lock(rxLock_);
        rxQueue_.push_back(msg);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a lock
    // that is still held.
    rxCondition_.notifyOne();
}

void ProtocolHandler::rxThreadRoutine()
{
    for (;;) {
        MessageHeader* msg = nullptr;
        {
            std::unique_lock<std::mutex> lock(rxLock_);
            // The condition is tested before sleeping and after every wake-up, which covers a
            // message queued before the wait began as well as a wake-up without cause.
            rxCondition_.wait(lock, [this] { return !rxQueue_.empty(); });
            msg = rxQueue_.front();
            rxQueue_.pop_front();
        }
        // Ends the thread even if more messages stand behind the null; the destructor releases
        // those.
        if (msg == nullptr) return;
        // Runs outside the lock, so a slow handler does not hold up the threads that queue
        // messages. The MessagePtr now owns the message and frees it unless a handler passes it
        // on.
        dispatch(MessagePtr(msg));
    }
}

// Runs on the receive thread for queued messages. Since short messages are dropped here, handlers
// may read the fields within their type's minimum without a test of their own; they must test for
// optional tails. handleCtrlTransferAck is the exception and checks its length itself.
void ProtocolHandler::dispatch(MessagePtr msg)
{
    if (!msg) return;
    const MessageHandler handler = handlers_[msg->type];
    if (handler == nullptr) {
        // Reported when a type first turns up, so a server that keeps sending it does not fill the
        // log.
        if (!unhandledTypeLogged_.test(msg->type))
            wxLogError("(TProtocolHandler) no handler function for msg %d", static_cast<int>(msg->type));
        unhandledTypeLogged_.set(msg->type);
        return;
    }
    // A control-transfer answer too short to look at still goes to the driver, unread.
    if (!hasMinimumPayload(*msg) && msg->type != MSG_CONTROL_TRANSFER_ACK) return;
    (this->*handler)(std::move(msg));
}

void ProtocolHandler::forwardToDriver(MessagePtr msg)
{
    // The driver pointer is loaded once, so the test and the call see the same value. With a
    // driver, release() hands the message over to its queue; without one, the message is freed
    // when this method returns.
    if (ClientDriver* driver = clientDriver_.load()) driver->queueDriverMsg(msg.release(), connection_->id());
}

// Tells whether an answer may go to the driver. usedHere_ gains an address when a bind succeeds
// and loses it at the unbind, so a server cannot reach the driver with answers for devices this
// client does not hold. Address 0 passes without a lookup.
bool ProtocolHandler::isForDeviceHere(const MessageHeader& msg)
{
    const uint32_t address = msg.address;
    if (address == 0 || usedHere_.count(address) != 0) return true;
    if (!strayAnswerLogged_)
        wxLogWarning("(TProtocolHandler) connection %u: the server sent message %d for device %u, which is not used "
                     "here; such messages are dropped",
                     unsigned(connection_->id()), int(msg.type), unsigned(address));
    strayAnswerLogged_ = true;
    return false;
}

void ProtocolHandler::forwardDeviceAnswer(MessagePtr msg)
{
    if (isForDeviceHere(*msg)) forwardToDriver(std::move(msg));
}

void ProtocolHandler::handleDeviceUnbind(MessagePtr msg)
{
    const int32_t result = messageI32(*msg, layout::DeviceUnbind::kResult);
    // After a failed unbind the device stays in usedHere_, and its answers keep flowing to the
    // driver.
    if (result < 0) {
        postMessageBox(EVT_MESSAGE_BOX_COALESCABLE, "There was an error unsharing this device", kErrorBoxStyle);
        return;
    }
    // The header is packed: its fields are copied, never bound to a reference.
    const bool wasHere = usedHere_.erase(uint32_t{msg->address}) != 0;
    // The transfers of this device are over, so an isochronous answer that arrives late should
    // find no request to match.
    connection_->isoRequests().forgetDevice(msg->address);
    // Filled in before the message is forwarded, as msg may no longer be read after the move.
    UnbindAckEvent ack;
    ack.address = msg->address;
    ack.connectionId = connection_->id();
    ack.code = result;
    // The address has just left usedHere_, so isForDeviceHere alone would call this a stray
    // answer; wasHere remembers the state before. The event is posted even when nothing is
    // forwarded.
    if (wasHere || isForDeviceHere(*msg)) forwardToDriver(std::move(msg));
    ThreadEventBus::postPayload(EVT_UNBIND_ACK, ack);
}

void ProtocolHandler::handleCtrlTransferAck(MessagePtr msg)
{
    using namespace layout::ControlTransferAck;
    // The length test must stand first: dispatch lets short answers of this type through, and the
    // other conditions read the payload. The rewrite is meant for a successful read of the
    // configuration descriptor of a mass storage device whose server cannot carry UASP. Any other
    // answer is forwarded untouched.
    if (msg->payloadLength >= kMinPayload && messageI32(*msg, kResult) >= 0 &&
        messageU8(*msg, kBmRequestType) == kDeviceToHostStandardDevice &&
        messageU8(*msg, kBRequest) == kGetDescriptor && messageU8(*msg, kDescriptorType) == kConfigurationDescriptor &&
        isMassStorageDevice(msg->address) && !connection_->serverSupportsUasp())
        rewriteUasInterfaces(*msg);
    forwardDeviceAnswer(std::move(msg));
}

void ProtocolHandler::rewriteUasInterfaces(MessageHeader& msg)
{
    using namespace layout::ControlTransferAck;
    // Cannot wrap, since the caller has made sure of the 16 fixed bytes.
    const uint64_t room = msg.payloadLength - uint64_t{kMinPayload};
    // The server's stated length counts only as far as bytes are present: 512 stated in a payload
    // of 48 gives 32. A negative length, read as unsigned, is cut down in the same way.
    const uint64_t n = std::min<uint64_t>(messageU32(msg, kActualLength), room);
    uint8_t* data = messageBytes(&msg) + kData;
    const unsigned address = msg.address;
    // A server's descriptor bytes may be cut or garbled: the walk never reads past the data it
    // got, and the device gets them as they came, with a line saying where they went wrong.
    const char* fault = nullptr;
    uint64_t at = 0;
    // Each descriptor starts with its length and its type, so both bytes must lie within n. After
    // a configuration descriptor of 9 bytes, an interface descriptor at 9 has its class at 14 and
    // its protocol at 16.
    for (uint64_t i = 0; i + 1 < n;) {
        const uint8_t length = data[i];
        if (data[i + 1] == kInterfaceDescriptor) {
            // A read of fewer bytes than the whole set (its head) ends inside a descriptor.
            if (i + 7 >= n) break;
            // An interface descriptor shorter than its nine bytes has no protocol byte of its
            // own: the byte there belongs to the next descriptor and stays as it is.
            if (length >= 9 && data[i + 5] == kMassStorageClass && data[i + 7] == kUasProtocol) {
                wxLogMessage("Skipping UASP for device %u because server doesnt support it", address);
                // One byte changes and no length does, so the rest of the descriptor set stays
                // valid and the message keeps its size. The local system then sees a bulk-only
                // device.
                data[i + 7] = kBulkOnlyProtocol;
            } else if (length < 9 && !fault) {
                // Only the first short descriptor is noted, and the walk goes on by the length it
                // states.
                fault = "an interface descriptor is shorter than nine bytes";
                at = i;
            }
        }
        // A step of 0 would keep the loop at the same place for ever. This fault replaces one
        // noted earlier, as it is the one that ends the walk.
        if (length == 0) {
            fault = "a descriptor has length 0";
            at = i;
            break;
        }
        i += length;
    }
    if (fault)
        wxLogWarning("(TProtocolHandler) configuration descriptor of device %u is malformed at byte %u: %s", address,
                     static_cast<unsigned>(at), fault);
}

bool ProtocolHandler::isMassStorageDevice(uint32_t address) const
{
    // onDeviceState changes the set from event handling while the receive thread asks here, hence
    // the lock.
    std::lock_guard<std::mutex> lock(massStorageLock_);
    return massStorage_.count(address) != 0;
}

// Learns which devices are mass storage from the same event that handleDeviceEvent posts, so the
// knowledge reaches the receive thread by way of the event bus.
void ProtocolHandler::onDeviceState(wxThreadEvent& event)
{
    event.Skip();  // every protocol handler, the core and the windows see it
    DeviceEvent device;
    if (!ThreadEventBus::takePayload(event, device)) return;
    // Events of all connections arrive here, so those of others are passed over. Only devices with
    // a single configuration whose first interface is mass storage are recorded.
    if (device.connectionId != connection_->id() || device.numConfigurations != 1 ||
        device.firstInterfaceClass != kMassStorageClass)
        return;
    std::lock_guard<std::mutex> lock(massStorageLock_);
    if (device.state != 0)
        massStorage_.insert(device.address);
    else
        massStorage_.erase(device.address);
}

// Turns a server's announcement into an event for the rest of the client. The fixed part is
// present by the minimum length; the tails are read by their thresholds, and what is missing keeps
// the value the event object was made with.
void ProtocolHandler::handleDeviceEvent(MessagePtr msg)
{
    using namespace layout::DeviceEvent;
    const MessageHeader& m = *msg;
    const uint32_t n = m.payloadLength;
    DeviceEvent device;
    device.idVendor = messageU16(m, kIdVendor);
    device.idProduct = messageU16(m, kIdProduct);
    device.vendor = utf8Field(m, kVendor, kTextWidth);
    device.product = utf8Field(m, kProduct, kTextWidth);
    device.address = messageU32(m, kAddress);
    // Only the two low bits are the state here: a byte of 0x06 gives 2, and 0x04 gives 0, which
    // counts as gone.
    device.state = messageU8(m, kState) & 0x03;
    // A device that goes frees its place in the count. One already known may still change state
    // when the limit is reached; only new ones are turned away, before any event about them is
    // posted.
    if (device.state == 0) {
        shownDevices_.erase(device.address);
    } else if (!shownDevices_.count(device.address)) {
        if (shownDevices_.size() >= kMaxDevicesPerServer) {
            if (!deviceBoundLogged_)
                wxLogError("(TProtocolHandler) connection %u: the server announces more than %u devices; the others "
                           "are not shown",
                           unsigned(connection_->id()), unsigned(kMaxDevicesPerServer));
            deviceBoundLogged_ = true;
            return;
        }
        shownDevices_.insert(device.address);
    }
    copyField(m, kBoundConnectionUUID, device.boundConnectionUUID);
    copyField(m, kBoundConnectionIp, device.boundConnectionIp);
    device.nickname = utf8Field(m, kNickname, kTextWidth);
    device.numConfigurations = messageU8(m, kNumConfigurations);
    device.numInterfacesInFirstConfiguration = messageU8(m, kNumInterfacesInFirstConfiguration);
    device.firstInterfaceClass = messageU8(m, kFirstInterfaceClass);
    device.firstInterfaceSubClass = messageU8(m, kFirstInterfaceSubClass);
    device.firstInterfaceProtocol = messageU8(m, kFirstInterfaceProtocol);
    // The thresholds rise, so a longer payload includes the earlier tails. A payloadLength of 434
    // brings the client id, the IPv6 address and the serial, but not the hostname.
    if (n >= kClientIdFrom) device.clientId = utf8Field(m, kClientId, kTextWidth);
    if (n >= kIp6From) copyField(m, kBoundConnectionIp6, device.boundConnectionIp6);
    if (n >= kSerialFrom) device.deviceSerial = utf8Field(m, kDeviceSerial, kSerialWidth);
    if (n >= kHostnameFrom) device.boundClientHostname = utf8Field(m, kBoundClientHostname, kTextWidth);
    if (n >= kHideClientInfoFrom) device.hideClientInfo = messageU8(m, kHideClientInfo) != 0;

    // Read once into a local, so the four server fields below come from the same record.
    const Connection::ServerRecord server = connection_->record();
    device.connectionId = connection_->id();
    device.serverSerial = server.serverSerial;
    device.serverName = server.serverName;
    device.serverInterfaceName = server.interfaceName;
    device.connectionUUID = server.uuid;
    if (device.state == 0 && usedHere_.count(device.address)) releaseGoneDevice(device.address);
    ThreadEventBus::postPayload(EVT_DEVICE_STATE, device);
}

void ProtocolHandler::releaseGoneDevice(uint32_t address)
{
    // A server may drop a device it has given us without unbinding it first. Left alone, the
    // local node would stay with its transfers waiting for answers that never come; it goes the
    // way the server's own unbind takes it, before the announcement removes the device.
    wxLogMessage("Device %u of connection %u has gone from its server while in use here; it is released",
                 static_cast<unsigned>(address), static_cast<unsigned>(connection_->id()));
    MessagePtr unbind(newMessage(sizeof(int32_t)));
    // Without memory for the message the release is skipped, and the announcement still goes out.
    if (!unbind) return;
    unbind->type = MSG_DEVICE_UNBIND;
    unbind->address = address;
    // Called directly and not queued, so the unbind is finished before handleDeviceEvent posts the
    // device's new state. The four payload bytes asked for above hold the result that the handler
    // reads.
    handleDeviceUnbind(std::move(unbind));
}

// Used for both notices and messages, which share one flag: only the first overlong text of either
// kind is logged, with "what" naming which it was.
wxString ProtocolHandler::shownServerText(const MessageHeader& msg, uint32_t offset, const char* what)
{
    // One byte more than the limit is asked for, so that a text of exactly the limit can be told
    // from a longer one.
    std::string text = messageText(msg, offset, kMaxShownServerTextBytes + 1);
    if (text.size() > kMaxShownServerTextBytes) {
        text.resize(kMaxShownServerTextBytes);
        if (!std::exchange(longTextLogged_, true))
            wxLogWarning(
                "(TProtocolHandler) connection %u: the server's %s is longer than %u bytes; only its first %u are "
                "shown",
                unsigned(connection_->id()), what, unsigned(kMaxShownServerTextBytes),
                unsigned(kMaxShownServerTextBytes));
    }
    return fromServerCodePage(text);
}

void ProtocolHandler::handleServerNotice(MessagePtr msg)
{
    const wxString notice = shownServerText(*msg, layout::ServerNotice::kText, "notice");
    const Transport* transport = connection_->transport();
    postMessageBox(EVT_MESSAGE_BOX_COALESCABLE,
                   wxString::Format("%s (%s:%d)", translate(notice), transport->host(), transport->port()),
                   kInformationBoxStyle);
}

// Handles the answer to a use request in a fixed order: was it asked for, is the device busy, tell
// the core, and only for a success hand the device to the driver.
void ProtocolHandler::handleDeviceBind(MessagePtr msg)
{
    const int32_t result = messageI32(*msg, layout::DeviceBind::kResult);
    const uint32_t address = msg->address;
    // An answer is accepted when its address is found in usesAsked_ or, failing that, in
    // portsClaimed_. Otherwise a server could place a device on this machine unasked.
    if (!wasAsked(usesAsked_, address, true) && !wasAsked(portsClaimed_, address, false)) {
        if (!std::exchange(unaskedBindLogged_, true))
            wxLogWarning(
                "(TProtocolHandler) connection %u: the server answered a use of device %u (result %d) that this "
                "client did not ask for; the device is not used here",
                unsigned(connection_->id()), unsigned(address), int(result));
        return;
    }
    // A busy device gets its own event in place of a bind answer, so no EVT_BIND_ACK follows.
    if (result == -6) {
        postForDevice(EVT_DEVICE_BUSY, msg->address, connection_->id());
        return;
    }
    BindAckEvent ack;
    ack.address = msg->address;
    ack.connectionId = connection_->id();
    // Failures are reported as well as the success; only a result of 1 goes any further than this
    // event.
    ack.code = bindCode(result);
    ThreadEventBus::postPayload(EVT_BIND_ACK, ack);
    // The driver makes the local device from the bind record.
    if (result != 1) return;
    // Entered before the bind record is forwarded, so that later answers for this device pass
    // isForDeviceHere.
    usedHere_.insert(uint32_t{msg->address});
    if (!clientDriver_.load()) {
        // The driver channel ended while the use was on its way: the device cannot come here,
        // and the server would hold it for us, shown as used here, until someone released it.
        wxLogMessage("Device %u of connection %u was bound while no driver channel was open; it is given back to "
                     "its server",
                     static_cast<unsigned>(address), unsigned(connection_->id()));
        // The address stays in usedHere_ until the server confirms the unbind, and
        // handleDeviceUnbind then takes it for a device of this client.
        postForDevice(EVT_STOP_USING_DEVICE, address, connection_->id());
        return;
    }
    forwardToDriver(std::move(msg));
}

// The server name is read as UTF-8, the second text in the server's code page.
void ProtocolHandler::handleServerConfigChanged(MessagePtr msg)
{
    using namespace layout::ServerConfigChanged;
    const MessageHeader& m = *msg;
    ServerConfigChangedEvent change;
    change.connectionId = connection_->id();
    change.serverName = utf8Field(m, kServerName, kServerNameWidth);
    change.secondText = fromServerCodePage(messageText(m, kSecondText, kSecondTextWidth));
    // The relay details come in two steps. A payloadLength of 190 is enough for the two flags and
    // the identity (187) but not for the pin and the authorisation (192), which then keep their
    // initial values.
    if (m.payloadLength >= kRelayFrom) {
        change.lumacastAvailable = messageU8(m, kRelayAvailable) != 0;
        change.lumacastEnabled = messageU8(m, kRelayEnabled) != 0;
        copyField(m, kRelayIdentity, change.lumacastId);
    }
    if (m.payloadLength >= kRelayPinFrom) {
        change.lumacastPin = messageU32(m, kRelayPin);
        change.lumacastAuthorized = messageU8(m, kRelayAuthorised) != 0;
    }
    ThreadEventBus::postPayload(EVT_SERVER_CONFIG_CHANGED, change);
}

void ProtocolHandler::handleServerMessage(MessagePtr msg)
{
    // Unlike a notice, this goes out under the plain message box id and without the server's host
    // and port.
    postMessageBox(EVT_MESSAGE_BOX, shownServerText(*msg, layout::ServerMessage::kText, "message"),
                   kInformationBoxStyle);
}

void ProtocolHandler::handlePowerPortAck(MessagePtr msg)
{
    // The result is only logged; no event tells the rest of the client about it.
    wxLogMessage("Change port power returned %d", static_cast<int>(messageI32(*msg, layout::PortPowerAck::kResult)));
}

// Accepts an administration bundle only against an earlier request. adminAsked_ counts the
// requests still open and each bundle uses one up, so after one request a second bundle is
// ignored.
void ProtocolHandler::handleServerAdminScript(MessagePtr msg)
{
    bool asked = false;
    {
        // The lock covers just the test and the decrement, which must happen as one step; logging
        // and posting are done after it is released.
        std::lock_guard<std::mutex> lock(askedLock_);
        asked = adminAsked_ != 0;
        if (asked) --adminAsked_;
    }
    if (!asked) {
        if (!std::exchange(unaskedBundleLogged_, true))
            wxLogWarning("(TProtocolHandler) connection %u: the server sent an administration bundle that this client "
                         "did not ask for; it is ignored",
                         unsigned(connection_->id()));
        return;
    }
    StartServerAdminPayload script;
    // The whole payload is the bundle. The type has no minimum, so its length can be 0.
    script.assign(messageBytes(msg.get()) + kHeader, msg->payloadLength);
    script.connectionId = connection_->id();
    script.serverName = connection_->record().serverName;
    ThreadEventBus::postPayload(EVT_SERVER_ADMIN_SCRIPT, script);
}

void ProtocolHandler::handleRemoteExecResponse(MessagePtr msg)
{
    RemoteExecResponse response;
    // The payload is passed on as raw bytes of any length; nothing in it is interpreted here.
    response.assign(messageBytes(msg.get()) + kHeader, msg->payloadLength);
    response.connectionId = connection_->id();
    ThreadEventBus::postPayload(EVT_REMOTE_EXEC_RESPONSE, response);
}

void ProtocolHandler::handleListReverseClientsAck(MessagePtr msg)
{
    ListReverseClientsAckPayload list;
    // This list is tied to the server's serial, where the other payloads carry the connection id.
    list.serverSerial = connection_->serverSerial();
    list.clientList = utf8Field(*msg, layout::ListAck::kText, 0);
    ThreadEventBus::postPayload(EVT_REVERSE_CLIENTS_LIST, list);
}

void ProtocolHandler::handleDevicePasswordAck(MessagePtr msg)
{
    // Taken at its word, it would have the client ask for a device nobody wanted.
    if (!wasAsked(passwordsSent_, msg->address, true)) {
        if (!std::exchange(unaskedPasswordLogged_, true))
            wxLogWarning(
                "(TProtocolHandler) connection %u: the server accepted a password for device %u that this client "
                "did not send; it is ignored",
                unsigned(connection_->id()), unsigned(msg->address));
        return;
    }
    // An accepted password leads straight to a request for the device, so the user need not ask
    // again.
    postForDevice(EVT_USE_DEVICE_REQUEST, msg->address, connection_->id());
}

void ProtocolHandler::handleIsoTransferAck(MessagePtr msg)
{
    // The answer is already in the driver's layout, so the request's sizes are not needed and the
    // return value is ignored.
    connection_->isoRequests().take(msg->address, msg->requestId);
    forwardDeviceAnswer(std::move(msg));
}

void ProtocolHandler::handleIsoTransferPackedAck(MessagePtr msg)
{
    // The packet count and room of the original request limit what the expansion accepts; without
    // a matching request there is nothing to check the answer against.
    const std::optional<IsoRequests::Asked> asked = connection_->isoRequests().take(msg->address, msg->requestId);
    if (asked && expandPackedIsoAck(msg, *asked)) {
        forwardDeviceAnswer(std::move(msg));
        return;
    }
    // A failed expansion leaves the message as it came, so the sizes logged are those the server
    // sent. The message is freed on return, and the driver does not see it.
    if (!std::exchange(refusedIsoLogged_, true))
        wxLogWarning("(TProtocolHandler) connection %u: the server's packed isochronous answer for device %u "
                     "(request %u, %u bytes) %s; such answers are dropped",
                     unsigned(connection_->id()), unsigned(msg->address), unsigned(msg->requestId),
                     unsigned(msg->payloadLength),
                     asked ? "does not fit the transfer it answers" : "answers no transfer this client sent");
}

void ProtocolHandler::handleListIgnoredDevicesAck(MessagePtr msg)
{
    // Posted as a bare string, so the receiver is not told which connection it came from.
    ThreadEventBus::postString(EVT_IGNORED_DEVICES_LIST, utf8Field(*msg, layout::ListAck::kText, 0));
}

void ProtocolHandler::handleGetTimeInUseAck(MessagePtr msg)
{
    using namespace layout::GetTimeInUseAck;
    GetTimeInUseAckPayload time;
    time.address = msg->address;
    time.connectionId = connection_->id();
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A high half of 1 and a low half of 5 give 4294967301.
    const uint64_t value = (uint64_t{messageU32(*msg, kHigh)} << 32) | messageU32(*msg, kLow);
    time.secondsInUse = static_cast<int64_t>(value);
    ThreadEventBus::postPayload(EVT_TIME_IN_USE, time);
}
