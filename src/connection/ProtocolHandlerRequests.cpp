// The protocol handler's requests: thread events that name a device of its connection, or its
// server, become messages on its connection. Every handler passes on an event that is not for
// its connection, so that the other connections' handlers see it; after acting, a handler
// passes the event on too, unless only one connection may act on it.

#include <wx/defs.h>

#include "connection/Connection.h"
#include "connection/ConnectionMessages.h"
#include "connection/MessageType.h"
#include "connection/ProtocolHandler.h"
#include "connection/RequestMessages.h"
#include "connection/Transport.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/EncryptedRequest.h"
#include "core/IgnoreDevicePayload.h"
#include "core/MessageBoxEvent.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"
#include "core/ToggleLumacastPayload.h"

namespace {

// Text on the wire is built from UTF-8 bytes whatever the locale of the machine, so names with
// characters outside the local code page keep their value. The request handlers pass user text
// through here before handing it to a builder.
std::string utf8(const wxString& text)
{
    return text.utf8_string();
}

// Ignoring devices came with server version 2.4.3.
bool supportsIgnoring(const Connection::ServerRecord& server)
{
    // Each part of the version decides only when the parts before it are equal, so a later part
    // can't outvote an earlier one. 3.0.0 passes at the major number although its revision is
    // below 3, 2.5.0 passes at the minor number, 2.4.3 reaches the last line and passes, and 2.4.2
    // fails there.
    if (server.serverMajor != 2) return server.serverMajor > 2;
    if (server.serverMinor != 4) return server.serverMinor > 4;
    return server.serverRevision >= 3;
}

}  // namespace

// Every binding goes through bindings_, which is what lets unbindHandlers undo them all. A new
// request needs its line here, bound the same way, or its handler is never called.
void ProtocolHandler::bindRequestHandlers()
{
    bindings_.bind(EVT_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice, this);
    bindings_.bind(EVT_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice, this);
    bindings_.bind(EVT_RENAME_SERVER, &ProtocolHandler::onRenameServer, this);
    bindings_.bind(EVT_RENAME_SERVER_BY_ADDRESS, &ProtocolHandler::onRenameServerByAddress, this);
    bindings_.bind(EVT_SET_DEVICE_NICKNAME, &ProtocolHandler::onSetDeviceNickname, this);
    bindings_.bind(EVT_CUSTOM_EVENT, &ProtocolHandler::onCustomEvent, this);
    bindings_.bind(EVT_PORT_POWER, &ProtocolHandler::onPortPower, this);
    bindings_.bind(EVT_START_SERVER_ADMIN, &ProtocolHandler::onStartServerAdmin, this);
    bindings_.bind(EVT_REMOTE_EXEC, &ProtocolHandler::onRemoteExec, this);
    bindings_.bind(EVT_SET_ADMIN_PASSWORD, &ProtocolHandler::onSetAdminPassword, this);
    bindings_.bind(EVT_IGNORE_DEVICE, &ProtocolHandler::onIgnoreDevice, this);
    bindings_.bind(EVT_ADD_REVERSE_CLIENT, &ProtocolHandler::onAddReverseClient, this);
    bindings_.bind(EVT_REMOVE_REVERSE_CLIENT, &ProtocolHandler::onRemoveReverseClient, this);
    bindings_.bind(EVT_UNIGNORE_DEVICE, &ProtocolHandler::onUnignoreDevice, this);
    bindings_.bind(EVT_LIST_REVERSE_CLIENTS, &ProtocolHandler::onListReverseClients, this);
    bindings_.bind(EVT_LIST_IGNORED_DEVICES, &ProtocolHandler::onListIgnoredDevices, this);
    bindings_.bind(EVT_GET_TIME_IN_USE, &ProtocolHandler::onGetTimeInUse, this);
    bindings_.bind(EVT_USE_DEVICE_WITH_PASSWORD, &ProtocolHandler::onUseDeviceWithPassword, this);
    bindings_.bind(EVT_TOGGLE_LUMACAST, &ProtocolHandler::onToggleLumacast, this);
    // Not a request: this one feeds the mass-storage set that the UAS rewrite consults, and sends
    // nothing by its binding here.
    bindings_.bind(EVT_DEVICE_STATE, &ProtocolHandler::onDeviceState, this);
    bindings_.bind(EVT_CLAIM_PORT, &ProtocolHandler::onClaimPort, this);
    bindings_.bind(EVT_RELEASE_PORT, &ProtocolHandler::onReleasePort, this);
}

bool ProtocolHandler::isOwnConnection(uint16_t connectionId) const
{
    return connectionId == connection_->id();
}

// Unlike a connection id, a serial can match in more than one handler, when the same server is
// reached through two connections. Handlers that test it must either accept that both send, or
// stop the event after the first.
bool ProtocolHandler::isOwnServer(const wxString& serverSerial) const
{
    return serverSerial == connection_->serverSerial();
}

void ProtocolHandler::send(MessagePtr msg)
{
    // Ownership leaves the smart pointer here: after release() the connection's queue has the
    // message, and this side must not touch it again. The null test lets handlers pass a builder's
    // result straight in without checking it themselves.
    if (msg) connection_->queueMsg(msg.release());
}

void ProtocolHandler::sendForDevice(wxThreadEvent& event, uint8_t type, std::multiset<uint32_t>* asked)
{
    // Skip() comes first so that both early returns, for a payload that doesn't fit and for
    // another connection's device, leave the event travelling to the next handler. The other
    // handlers here open in the same way.
    event.Skip();
    QualifiedAddressPayload device;
    if (!ThreadEventBus::takePayload(event, device) || !isOwnConnection(device.connectionId)) return;
    // The lock covers only the insertion and is gone before the message is built and queued, so
    // the dispatch thread, which takes the same lock, doesn't wait on the sending.
    if (asked) {
        std::lock_guard<std::mutex> lock(askedLock_);
        asked->insert(device.address);
    }
    send(buildDeviceRequest(type, device.address));
}

bool ProtocolHandler::wasAsked(std::multiset<uint32_t>& asked, uint32_t address, bool take)
{
    std::lock_guard<std::mutex> lock(askedLock_);
    const auto entry = asked.find(address);
    if (entry == asked.end()) return false;
    // Erasing by iterator removes a single entry, where erasing by address would remove all equal
    // ones. With two uses of one device in flight the set holds its address twice: the first
    // answer takes one entry and the second still finds the other.
    if (take) asked.erase(entry);
    return true;
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    sendForDevice(event, MSG_USE_DEVICE, &usesAsked_);
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    sendForDevice(event, MSG_STOP_USING_DEVICE);
}

// A claimed port is a standing request for what the server puts on it.
void ProtocolHandler::onClaimPort(wxThreadEvent& event)
{
    sendForDevice(event, MSG_CLAIM_PORT, &portsClaimed_);
}

void ProtocolHandler::onReleasePort(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (ThreadEventBus::takePayload(event, device) && isOwnConnection(device.connectionId)) {
        // However often it was claimed, one release ends the claim.
        std::lock_guard<std::mutex> lock(askedLock_);
        // Erasing by value removes every equal entry, so a port claimed three times is left with
        // none. The claim ends before the release request is queued, and the lock's scope closes
        // before sendForDevice runs.
        portsClaimed_.erase(device.address);
    }
    sendForDevice(event, MSG_RELEASE_PORT);
}

void ProtocolHandler::onGetTimeInUse(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload device;
    if (!ThreadEventBus::takePayload(event, device) || !isOwnConnection(device.connectionId)) return;
    send(buildDeviceRequest(MSG_GET_TIME_IN_USE, device.address));
    // Reached only by the handler that sent the request; it reverses the Skip() above, so the
    // event stops here and no later handler sees it.
    event.Skip(false);
}

void ProtocolHandler::onRenameServer(wxThreadEvent& event)
{
    event.Skip();
    RenameServerPayload rename;
    if (!ThreadEventBus::takePayload(event, rename) || !isOwnServer(rename.serverSerial)) return;
    // The event stays skipped, so a second connection to the same server sends the same new name
    // as well.
    send(buildRenameServer(utf8(rename.serverName)));
}

void ProtocolHandler::onRenameServerByAddress(wxThreadEvent& event)
{
    event.Skip();
    RenameServerByHostnamePortEvent rename;
    if (!ThreadEventBus::takePayload(event, rename)) return;
    Transport* transport = connection_->transport();
    // The port is compared first and must match in every case; the host alone can't tell apart two
    // servers reached at one address.
    if (rename.port != transport->port()) return;
    // A server that names itself is known by that name or by the address it answers from;
    // one that does not, by the address it was reached at.
    const wxString hostname = connection_->record().hostname;
    // The conditional binds more loosely than the || inside it, so the choice is between two whole
    // tests. With a hostname recorded, either that name or the peer address may match, and the
    // host the connection was opened with isn't consulted; with none recorded, only that host
    // counts.
    const bool hostMatches = !hostname.empty()
                                 ? hostname == rename.host || transport->getPeerAddressString() == rename.host
                                 : transport->host() == rename.host;
    if (hostMatches) send(buildRenameServer(utf8(rename.serverName)));
}

void ProtocolHandler::onSetDeviceNickname(wxThreadEvent& event)
{
    event.Skip();
    SetDeviceNicknamePayload nickname;
    if (!ThreadEventBus::takePayload(event, nickname) || !isOwnConnection(nickname.connectionId)) return;
    send(buildSetDeviceNickname(nickname.idVendor, nickname.idProduct, nickname.address, utf8(nickname.nickname),
                                utf8(nickname.deviceSerial)));
}

void ProtocolHandler::onCustomEvent(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload custom;
    if (!ThreadEventBus::takePayload(event, custom) || !isOwnConnection(custom.connectionId)) return;
    // The text names the device; the header's address stays 0.
    send(buildTerminatedText(MSG_CUSTOM_EVENT, utf8(custom.string)));
}

void ProtocolHandler::onPortPower(wxThreadEvent& event)
{
    event.Skip();
    PortPowerControlPayload power;
    if (!ThreadEventBus::takePayload(event, power) || !isOwnConnection(power.connectionId)) return;
    send(buildPortPower(power.address, power.on));
}

void ProtocolHandler::onStartServerAdmin(wxThreadEvent& event)
{
    event.Skip();
    const int connectionId = event.GetInt();
    // The range is tested before the cast because the cast keeps just the low 16 bits: 65537 would
    // become 1 and start administration on the connection with that id.
    if (connectionId < 0 || connectionId > 0xFFFF || !isOwnConnection(static_cast<uint16_t>(connectionId))) return;
    {
        std::lock_guard<std::mutex> lock(askedLock_);
        // Counted before the request is queued, so a quick answer already finds the count raised.
        // It is a count, not a flag, because two requests may be waiting for their bundles at
        // once.
        ++adminAsked_;
    }
    send(buildEmpty(MSG_START_SERVER_ADMIN));
}

void ProtocolHandler::sendEncrypted(wxThreadEvent& event, uint8_t type)
{
    event.Skip();
    EncryptedRequest request;
    if (!ThreadEventBus::takePayload(event, request) || !isOwnConnection(request.connectionId)) return;
    // The block goes out as it came, with its length given explicitly, so zero bytes inside it
    // don't cut it short as they would a terminated text.
    send(buildOpaque(type, request.data, request.length));
}

void ProtocolHandler::onRemoteExec(wxThreadEvent& event)
{
    sendEncrypted(event, MSG_REMOTE_EXEC);
}

void ProtocolHandler::onSetAdminPassword(wxThreadEvent& event)
{
    sendEncrypted(event, MSG_SET_ADMIN_PASSWORD);
}

void ProtocolHandler::onIgnoreDevice(wxThreadEvent& event)
{
    event.Skip();
    IgnoreDevicePayload ignore;
    if (!ThreadEventBus::takePayload(event, ignore) || !isOwnConnection(ignore.connectionId)) return;
    const Connection::ServerRecord server = connection_->record();
    // Checked after the ownership test, so that only the handler of the connection concerned shows
    // the message box, not every connection with an older server. Nothing is sent in that case.
    if (!supportsIgnoring(server)) {
        const wxString text = wxString::Format(
            "Only supported with server version 2.4.3 or later.\n\nThis server is version %u.%u.%u",
            unsigned{server.serverMajor}, unsigned{server.serverMinor}, unsigned{server.serverRevision});
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent(text, wxOK | wxICON_ERROR));
        return;
    }
    send(buildIgnoreDevice(ignore.idVendor, ignore.idProduct, ignore.qualifyBySerial, utf8(ignore.deviceSerial)));
}

void ProtocolHandler::sendReverseClient(wxThreadEvent& event, uint8_t type)
{
    event.Skip();
    ReversePayload reverse;
    if (!ThreadEventBus::takePayload(event, reverse) || !isOwnServer(reverse.serverSerial)) return;
    // Host and port travel as one text: host "desk" with port 7000 becomes "desk:7000". Adding and
    // removing share this line, so both name a client in exactly the same form.
    send(buildTerminatedText(
        type, wxString::Format("%s:%d", reverse.clientHost, static_cast<int>(reverse.clientPort)).utf8_string()));
}

void ProtocolHandler::onAddReverseClient(wxThreadEvent& event)
{
    sendReverseClient(event, MSG_ADD_REVERSE_CLIENT);
}

void ProtocolHandler::onRemoveReverseClient(wxThreadEvent& event)
{
    sendReverseClient(event, MSG_REMOVE_REVERSE_CLIENT);
}

void ProtocolHandler::onUnignoreDevice(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload entry;
    if (!ThreadEventBus::takePayload(event, entry) || !isOwnConnection(entry.connectionId)) return;
    send(buildTerminatedText(MSG_UNIGNORE_DEVICE, utf8(entry.string)));
    // The entry belongs to one connection's server, so the event ends with the handler that sent
    // the request.
    event.Skip(false);
}

void ProtocolHandler::onListReverseClients(wxThreadEvent& event)
{
    event.Skip();
    StringPayload serial;
    if (!ThreadEventBus::takePayload(event, serial) || !isOwnServer(serial.string)) return;
    // One list is enough, even when the server is reached through two connections.
    send(buildEmpty(MSG_LIST_REVERSE_CLIENTS));
    event.Skip(false);
}

void ProtocolHandler::onListIgnoredDevices(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload request;
    if (!ThreadEventBus::takePayload(event, request) || !isOwnConnection(request.connectionId)) return;
    send(buildEmpty(MSG_LIST_IGNORED_DEVICES));
    event.Skip(false);
}

void ProtocolHandler::onUseDeviceWithPassword(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload credentials;
    if (!ThreadEventBus::takePayload(event, credentials) || !isOwnConnection(credentials.connectionId)) return;
    std::string text = utf8(credentials.string);
    {
        std::lock_guard<std::mutex> lock(askedLock_);
        // Each password sent adds its own entry, even for the same device, since each can be
        // answered. It must be in place before the message is queued, because the dispatch thread
        // may handle the answer while this method is still running.
        passwordsSent_.insert(credentials.address);
    }
    send(buildDevicePassword(credentials.address, text));
    std::fill(text.begin(), text.end(), '\0');
    event.Skip(false);
}

void ProtocolHandler::onToggleLumacast(wxThreadEvent& event)
{
    event.Skip();
    ToggleLumacastPayload toggle;
    if (!ThreadEventBus::takePayload(event, toggle) || !isOwnServer(toggle.serverSerial)) return;
    // The request carries the wanted state instead of asking for a flip, so two connections to one
    // server, which both see the event, ask for the same result.
    send(buildToggleLumacast(toggle.on));
}
