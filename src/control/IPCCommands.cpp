// The pipe's command language: what each request does and which reply it gets.

#include "control/IPCAccess.h"
#include "control/IPCCommandLine.h"
#include "control/IPCServer.h"
#include "control/IPCVersion.h"
#include "control/ListenFor.h"
#include "control/SyncClass.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/Application.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConfigKeys.h"
#include "core/ConfigStore.h"
#include "core/ConnectionState.h"
#include "core/HostPortPayload.h"
#include "core/LocalApplication.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/ReversePayload.h"
#include "core/SharedHelpers.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"

#include <wx/tokenzr.h>
#include <cstdint>

namespace {

constexpr int32_t kDefaultManualHubPort = 17602;
constexpr int32_t kDefaultReverseClientPort = 17600;

const char* const kInvalidAddress = "ERROR: Invalid address";
const char* const kInvalidAddressLower = "ERROR: invalid address";
const char* const kSpecifyReverse = "ERROR: Specify <server serial>,<client[:port]>";
const char* const kAccessDenied = "ERROR: Access denied";
const char* const kNoConfiguration = "ERROR: No configuration";
const char* const kInvalidKey = "ERROR: Invalid key";
const char* const kNotSaved = "ERROR: The setting could not be saved";

// One request on its way through the table.
struct Call {
    IPCServer& server;
    Application* app;
    const IPCCommandLine& line;
    SyncClass& sync;
    bool privileged;
};

using Handler = wxString (*)(Call&);

QualifiedAddressPayload qualifiedAddress(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload payload;
    payload.address = address;
    payload.connectionId = connectionId;
    return payload;
}

StringPayload stringPayload(const wxString& text)
{
    StringPayload payload;
    payload.string = text;
    return payload;
}

wxString trimmed(wxString text)
{
    return text.Trim(true).Trim(false);
}

// A command's last argument that is free text (a password, a nickname, a server's name, an
// event): the rest of the request after the comma that starts it, so that a comma inside it
// does not cut it short.
wxString freeText(const Call& c, size_t argument)
{
    return c.line.restAfterComma(argument);
}

// "host:port" split at the last ":"; without one, no host and the whole text as the port.
void splitAtLastColon(const wxString& text, wxString& host, int32_t& port)
{
    const int colon = text.Find(':', true);
    host = colon == wxNOT_FOUND ? wxString() : text.Left(colon);
    const long value = IPCCommandLine::parseInt(colon == wxNOT_FOUND ? text : text.Mid(colon + 1));
    port = static_cast<int32_t>(value);
}

// A command that names one device and posts one event for it.
template <int Id, const char* const* Error>
wxString postForDevice(Call& c)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.line.argument(1), address, connectionId)) return *Error;
    ThreadEventBus::postPayload(Id, qualifiedAddress(address, connectionId));
    return "OK";
}

template <int Id>
wxString postPlain(Call&)
{
    ThreadEventBus::post(Id);
    return "OK";
}

// "REVERSE ON"/"OFF" and their TLS forms: toggles only when the switch is not already so.
template <int Id, const ConfigKey<bool>* Key, bool Wanted>
wxString toggleTo(Call& c)
{
    if (!c.app) return kNoConfiguration;
    if (configValue(*c.app, *Key) != Wanted) ThreadEventBus::post(Id);
    return "OK";
}

wxString useDevice(Call& c)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.line.argument(1), address, connectionId)) return kInvalidAddress;
    const wxString password = freeText(c, 2);
    // Registered before the post, so the device event that answers cannot come first.
    c.sync.listenFor = c.server.listenFor(address, connectionId, ListenFor::kInUseByThisClient);
    if (password.empty())
        ThreadEventBus::postPayload(EVT_USE_DEVICE_REQUEST, qualifiedAddress(address, connectionId));
    else
        ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD,
                                    AddressConnIdStringPayload(address, connectionId, password));
    return "OK";
}

wxString stopUsingDevice(Call& c)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.line.argument(1), address, connectionId)) return kInvalidAddressLower;
    c.sync.listenFor = c.server.listenFor(address, connectionId, ListenFor::kNotInUse);
    ThreadEventBus::postPayload(EVT_STOP_USING_DEVICE_REQUEST, qualifiedAddress(address, connectionId));
    return "OK";
}

wxString stopUsingAll(Call& c)
{
    ThreadEventBus::postPayload(EVT_STOP_USING_ALL, stringPayload(c.line.argument(1)));
    return "OK";
}

// A command that names one device and gives it a text.
template <int Id>
wxString postTextForDevice(Call& c)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.line.argument(1), address, connectionId)) return kInvalidAddress;
    ThreadEventBus::postPayload(Id, AddressConnIdStringPayload(address, connectionId, freeText(c, 2)));
    return "OK";
}

wxString customEvent(Call& c)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.line.argument(1), address, connectionId)) return kInvalidAddress;
    const wxString text = freeText(c, 2);
    // A hook-storing event writes a command that this process runs later.
    if (isHookStoringCustomEvent(text) && !c.privileged) return kAccessDenied;
    ThreadEventBus::postPayload(EVT_CUSTOM_EVENT_REQUEST, AddressConnIdStringPayload(address, connectionId, text));
    return "OK";
}

wxString deviceInfo(Call& c)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.line.argument(1), address, connectionId)) return kInvalidAddressLower;
    return c.server.deviceInfo(address, connectionId);
}

wxString listDevices(Call& c)
{
    return c.server.listDevices();
}

wxString clientState(Call& c)
{
    auto* core = dynamic_cast<LocalApplication*>(c.app);
    if (!core) return kNoConfiguration;
    return core->getClientState();
}

wxString forwardedEvent(Call& c)
{
    return IPCServer::postSerializedEvent(c.line.restAfterComma(1), c.privileged);
}

wxString help(Call& c)
{
    return c.server.helpText();
}

wxString isService(Call& c)
{
    return c.server.serviceFlag() ? "TRUE" : "FALSE";
}

wxString exitProgram(Call&)
{
    AppExitRequestPayload payload;
    payload.askConfirmation = false;
    ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, payload);
    return "OK";
}

wxString autoUseHub(Call& c)
{
    ThreadEventBus::postString(EVT_AUTO_USE_HUB_REQUEST, trimmed(freeText(c, 1)));
    return "OK";
}

wxString autoUseClearAll(Call&)
{
    ClearAutoUsePayload payload;
    payload.pattern = "*";
    ThreadEventBus::postPayload(EVT_CLEAR_AUTO_USE, payload);
    return "OK";
}

// "MANUAL HUB ADD" and "MANUAL HUB REMOVE": a relay short address, or host and port. A hub
// to add needs a host and a port the connections can use; a removal of what is not listed
// does nothing anyway.
template <int RelayId, int HubId, bool Validate>
wxString manualHub(Call& c)
{
    const wxString text = trimmed(c.line.argument(1));
    if (isRelayShortAddress(text)) {
        ThreadEventBus::postPayload(RelayId, stringPayload(text));
        return "OK";
    }
    HostPortPayload hub;
    parseHostPort(text, kDefaultManualHubPort, hub.host, hub.port);
    if (Validate && hub.host.empty()) return kInvalidAddress;
    if (Validate && (hub.port < 1 || hub.port > 65535)) return "ERROR: Invalid port";
    ThreadEventBus::postPayload(HubId, hub);
    return "OK";
}

wxString manualHubRemoveAll(Call& c)
{
    if (!c.app) return kNoConfiguration;
    IPCCommandLine entries("," + configValue(*c.app, ConfigKeys::ManualHubs));
    for (size_t i = 1; i < entries.fieldCount(); ++i) {
        const wxString entry = entries.argument(i);
        if (isRelayShortAddress(entry)) {
            ThreadEventBus::postPayload(EVT_LUMACAST_HUB_REMOVE, stringPayload(entry));
            continue;
        }
        HostPortPayload hub;
        splitAtLastColon(entry, hub.host, hub.port);
        ThreadEventBus::postPayload(EVT_MANUAL_HUB_REMOVE, hub);
    }
    return "OK";
}

wxString manualHubList(Call& c)
{
    if (!c.app) return kNoConfiguration;
    IPCCommandLine entries("," + configValue(*c.app, ConfigKeys::ManualHubs));
    wxString list;
    for (size_t i = 1; i < entries.fieldCount(); ++i) list << entries.argument(i) << "\n";
    return list;
}

template <int Id>
wxString reverseClient(Call& c)
{
    const wxString serial = c.line.argument(1);
    const wxString client = c.line.argument(2);
    if (serial.empty() || client.empty()) return kSpecifyReverse;
    ReversePayload payload;
    payload.serverSerial = serial;
    // As the reverse-clients dialog reads it: an IPv6 address, bare or in brackets, is a host
    // and not a host and a port.
    int32_t port = 0;
    parseHostPort(client, kDefaultReverseClientPort, payload.clientHost, port);
    payload.clientPort = static_cast<uint32_t>(port);
    ThreadEventBus::postPayload(Id, payload);
    return "OK";
}

wxString listReverse(Call& c)
{
    const wxString serial = c.line.argument(1);
    auto* entry = new ListenFor(0, 0, ListenFor::kInUseByThisClient);
    entry->key = serial;
    entry->useResult = true;
    c.server.addListener(entry);
    c.sync.listenFor = entry;
    ThreadEventBus::postPayload(EVT_LIST_REVERSE_CLIENTS, stringPayload(serial));
    return "OK";
}

wxString serverInfo(Call& c)
{
    return c.server.serverInfo(trimmed(freeText(c, 1)));
}

wxString serverRename(Call& c)
{
    RenameServerByHostnamePortEvent payload;
    splitAtLastColon(c.line.argument(1), payload.host, payload.port);
    payload.serverName = freeText(c, 2);
    ThreadEventBus::postPayload(EVT_RENAME_SERVER_BY_ADDRESS, payload);
    return "OK";
}

wxString version(Call&)
{
    return kPipeVersionText;
}

// The configuration commands: the pipe form of the Application calls.
wxString configWriteString(Call& c)
{
    if (!c.app) return kNoConfiguration;
    const wxString key = c.line.argument(1);
    if (isPrivilegedWriteKey(key) && !c.privileged) return kAccessDenied;
    if (!ConfigStore::isStorableKey(key)) return kInvalidKey;
    // The file may refuse it (a full disk, a folder not writable): the caller must not read
    // that as stored.
    return c.app->configWriteString(key, c.line.restAfterComma(2)) ? "OK" : kNotSaved;
}

wxString configWriteBool(Call& c)
{
    if (!c.app) return kNoConfiguration;
    const wxString key = c.line.argument(1);
    if (isPrivilegedWriteKey(key) && !c.privileged) return kAccessDenied;
    if (!ConfigStore::isStorableKey(key)) return kInvalidKey;
    return c.app->configWriteBool(key, IPCCommandLine::parseBool(c.line.argument(2))) ? "OK" : kNotSaved;
}

wxString configWriteInt(Call& c)
{
    if (!c.app) return kNoConfiguration;
    const wxString key = c.line.argument(1);
    if (isPrivilegedWriteKey(key) && !c.privileged) return kAccessDenied;
    if (!ConfigStore::isStorableKey(key)) return kInvalidKey;
    const bool written = c.app->configWriteInt(key, IPCCommandLine::parseInt(c.line.argument(2)),
                                               IPCCommandLine::parseBool(c.line.argument(3)));
    return written ? "OK" : kNotSaved;
}

// The reads give a peer that is neither root nor this process's user the values as stored:
// expanded, they would show such a peer this process's environment ("$HOME").
ConfigStore* storeAsStored(Call& c)
{
    auto* core = dynamic_cast<LocalApplication*>(c.app);
    return core && !c.privileged ? &core->configStore() : nullptr;
}

wxString configReadString(Call& c)
{
    if (!c.app) return kNoConfiguration;
    const wxString key = c.line.argument(1);
    if (isPrivilegedReadKey(key) && !c.privileged) return kAccessDenied;
    const wxString fallback = c.line.fieldCount() >= 3 ? c.line.restAfterComma(2) : wxString();
    ConfigStore* store = storeAsStored(c);
    if (!store) return c.app->configReadString(key, fallback);
    wxString value = fallback;
    store->readString(key, value, ConfigStore::Expansion::AsStored);
    return value;
}

// The stored decimal integer of the key, or fallback.
long readLong(Call& c, const wxString& key, long fallback)
{
    ConfigStore* store = storeAsStored(c);
    if (!store) return c.app->configReadLong(key, fallback);
    long value = fallback;
    store->readLong(key, value, ConfigStore::Expansion::AsStored);
    return value;
}

wxString configReadLong(Call& c)
{
    if (!c.app) return kNoConfiguration;
    const wxString key = c.line.argument(1);
    if (isPrivilegedReadKey(key) && !c.privileged) return kAccessDenied;
    return wxString::Format("%ld", readLong(c, key, IPCCommandLine::parseInt(c.line.argument(2))));
}

wxString configReadBool(Call& c)
{
    if (!c.app) return kNoConfiguration;
    const wxString key = c.line.argument(1);
    if (isPrivilegedReadKey(key) && !c.privileged) return kAccessDenied;
    const bool fallback = IPCCommandLine::parseBool(c.line.argument(2));
    const bool value =
        storeAsStored(c) ? readLong(c, key, fallback ? 1 : 0) != 0 : c.app->configReadBool(key, fallback);
    return value ? "TRUE" : "FALSE";
}

uint16_t connectionIdArgument(const Call& c)
{
    return static_cast<uint16_t>(static_cast<unsigned long>(IPCCommandLine::parseInt(c.line.argument(1))) & 0xFFFF);
}

wxString connectionIP(Call& c)
{
    return c.app ? c.app->getConnectionIPAsString(connectionIdArgument(c)) : wxString();
}

wxString sslPeerInfo(Call& c)
{
    return c.app ? c.app->getSSLPeerInfoString(connectionIdArgument(c)) : wxString();
}

// Deleting every setting takes the hooks, the TLS trust and the saved passwords with it: a
// peer that may not change those may not delete them all either.
wxString deleteConfigOnExit(Call& c)
{
    if (!c.app) return kNoConfiguration;
    if (!c.privileged) return kAccessDenied;
    c.app->deleteConfigOnExit = true;
    return "OK";
}

struct Command {
    const char* name;
    Handler handler;
};

// In the order the commands are tried; since names compare exactly, the order only matters
// for precedence.
const Command kCommands[] = {
    {"USE", useDevice},
    {"EXIT", exitProgram},
    {"STOP USING", stopUsingDevice},
    {"STOP USING ALL", stopUsingAll},
    {"STOP USING ALL LOCAL", postPlain<EVT_STOP_USING_ALL_LOCAL>},
    {"DEVICE RENAME", postTextForDevice<EVT_RENAME_DEVICE_REQUEST>},
    {"DEVICE INFO", deviceInfo},
    {"LIST", listDevices},
    {"GET CLIENT STATE", clientState},
    {"HELP", help},
    {"IS SERVICE", isService},
    {"SHOW", postPlain<EVT_SHOW_MAIN_WINDOW>},
    {"AUTOFIND", postPlain<EVT_TOGGLE_AUTOFIND>},
    {"CLEAR LOG", postPlain<EVT_CLEAR_LOG>},
    {"REVERSE", postPlain<EVT_TOGGLE_REVERSE_LOOKUP>},
    {"REVERSE ON", toggleTo<EVT_TOGGLE_REVERSE_LOOKUP, &ConfigKeys::ReverseLookup, true>},
    {"REVERSE OFF", toggleTo<EVT_TOGGLE_REVERSE_LOOKUP, &ConfigKeys::ReverseLookup, false>},
    {"SSLREVERSE", postPlain<EVT_TOGGLE_SSL_REVERSE_LOOKUP>},
    {"SSLREVERSE ON", toggleTo<EVT_TOGGLE_SSL_REVERSE_LOOKUP, &ConfigKeys::SSLReverseLookup, true>},
    {"SSLREVERSE OFF", toggleTo<EVT_TOGGLE_SSL_REVERSE_LOOKUP, &ConfigKeys::SSLReverseLookup, false>},
    {"AUTO USE ALL", postPlain<EVT_TOGGLE_AUTO_USE_ALL>},
    {"AUTO USE HUB", autoUseHub},
    {"AUTO USE PORT", postForDevice<EVT_AUTO_USE_PORT_REQUEST, &kInvalidAddress>},
    {"AUTO USE DEVICE", postForDevice<EVT_AUTO_USE_DEVICE_REQUEST, &kInvalidAddress>},
    {"AUTO USE DEVICE PORT", postForDevice<EVT_AUTO_USE_DEVICE_PORT_REQUEST, &kInvalidAddress>},
    {"AUTO USE CLEAR ALL", autoUseClearAll},
    {"MANUAL HUB ADD", manualHub<EVT_LUMACAST_HUB_ADD, EVT_MANUAL_HUB_ADD, true>},
    {"MANUAL HUB REMOVE", manualHub<EVT_LUMACAST_HUB_REMOVE, EVT_MANUAL_HUB_REMOVE, false>},
    {"MANUAL HUB REMOVE ALL", manualHubRemoveAll},
    {"MANUAL HUB LIST", manualHubList},
    {"ADD REVERSE", reverseClient<EVT_ADD_REVERSE_CLIENT>},
    {"REMOVE REVERSE", reverseClient<EVT_REMOVE_REVERSE_CLIENT>},
    {"LIST REVERSE", listReverse},
    {"CUSTOM EVENT", customEvent},
    {"SERVER INFO", serverInfo},
    {"SERVER RENAME", serverRename},
    {"VERSION", version},
    {"CONFIG_WRITE_STRING", configWriteString},
    {"CONFIG_WRITE_BOOL", configWriteBool},
    {"CONFIG_WRITE_INT", configWriteInt},
    {"CONFIG_READ_STRING", configReadString},
    {"CONFIG_READ_LONG", configReadLong},
    {"CONFIG_READ_INT", configReadLong},
    {"CONFIG_READ_BOOL", configReadBool},
    {"EVT", forwardedEvent},
    {"GET_CONNECTION_IP_AS_STRING", connectionIP},
    {"GET_SSL_PEER_INFO_STRING", sslPeerInfo},
    {"DELETE_CONFIG_ON_EXIT", deleteConfigOnExit},
};

}  // namespace

wxString IPCServer::interpret(const wxString& request, SyncClass& sync)
{
    const IPCCommandLine line(request);
    for (const Command& command : kCommands) {
        if (line.command() != command.name) continue;
        Call call{*this, app_, line, sync, isPrivilegedPeer(sync.peerUid)};
        return command.handler(call);
    }
    return "ERROR: Unknown IPC request \"" + request + "\"";
}

bool IPCServer::parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId) const
{
    const int point = text.Find('.', true);
    if (point == wxNOT_FOUND) {
        // Connection id in the high 32 bits (its low 16 used), device address in the low 32.
        wxString digits(text);
        digits.Trim(false);
        uint64_t value = 0;
        if (!IPCCommandLine::parseDigits(digits, UINT64_MAX, value)) return false;
        address = static_cast<uint32_t>(value & 0xFFFFFFFFu);
        connectionId = static_cast<uint16_t>((value >> 32) & 0xFFFF);
        return true;
    }
    const wxString host = text.Left(point);
    uint64_t value = 0;
    if (host.empty() || !IPCCommandLine::parseDigits(text.Mid(point + 1), UINT32_MAX, value)) return false;
    if (!local_) return false;
    std::lock_guard<std::mutex> lock(local_->connectionStatesMutex);
    // The name as the server gave it, or as the reports print it (cut to 255 characters,
    // control characters as blanks), so that every address a report shows is taken back.
    const ConnectionState* state = local_->connectionByHostName(host);
    if (!state) return false;
    address = static_cast<uint32_t>(value);
    connectionId = state->server.connectionId;
    return true;
}
