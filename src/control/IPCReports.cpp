// The report texts of the pipe commands "HELP", "LIST", "DEVICE INFO" and "SERVER INFO". The
// one-shot command prints them on the user's console, so wording, order and line ends are
// part of the interface.

#include "control/IPCServer.h"
#include "control/IPCVersion.h"
#include "core/Application.h"
#include "core/ConfigKeys.h"
#include "core/ConnectionState.h"
#include "core/LocalApplication.h"
#include "core/ProcessEntry.h"
#include "core/Version.h"

#include <ctime>

namespace {

const char* onOff(bool on)
{
    return on ? "on" : "off";
}

// The action a toggle would take: "on" while the setting is off.
const char* action(bool on)
{
    return on ? "off" : "on";
}

wxString programPath()
{
    const core::ProcessState& process = core::processState();
    // argv may be absent or empty; the examples in the help then show nothing where the program's
    // path would be.
    return process.argc > 0 && process.argv && process.argv[0] ? wxString::FromUTF8(process.argv[0]) : wxString();
}

}  // namespace

// The current settings are read first because four descriptions name the action a toggle would
// take now: with auto-find on, the line reads "Turn auto-find off". Without an application
// auto-find counts as on, as it does in listDevices.
wxString IPCServer::helpText() const
{
    const bool autoUseAll = readBool(ConfigKeys::autoShareAll(), false);
    const bool autoFind = app_ ? configAutoFind(*app_) : true;
    const bool reverse = readBool(ConfigKeys::ReverseLookup.path, ConfigKeys::ReverseLookup.fallback);
    const bool sslReverse = readBool(ConfigKeys::SSLReverseLookup.path, ConfigKeys::SSLReverseLookup.fallback);
    struct Entry {
        wxString description;
        wxString usage;
    };
    const Entry entries[] = {
        {"List devices", "\"LIST\""},
        {"Get the detailed full client state as an XML Document", "GET CLIENT STATE"},
        {"Use a device", "\"USE,<address>[,password]\""},
        {"Stop using a device", "\"STOP USING,<address>\""},
        {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Lumacast address>]\""},
        {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\""},
        {"Device Information", "\"DEVICE INFO,<address>\""},
        {"Server Information", "\"SERVER INFO,<server name>\""},
        {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\""},
        {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\""},
        {wxString::Format("Turn auto-use all devices %s", action(autoUseAll)), "\"AUTO USE ALL\""},
        {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\""},
        {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\""},
        {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\""},
        {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\""},
        {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\""},
        {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Lumacast address>\""},
        {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Lumacast address>\""},
        {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\""},
        {"Add a reverse client to the server", "\"ADD REVERSE,<server serial>,<client address[:port]>\""},
        {"Remove a reverse client from the server", "\"REMOVE REVERSE,<server serial>,<client address[:port]>\""},
        {"List all reverse clients", "\"LIST REVERSE,<server serial>\""},
        {"List manually specified hubs", "\"MANUAL HUB LIST\""},
        {"Clear client log", "\"CLEAR LOG\""},
        {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\""},
        {wxString::Format("Turn auto-find %s", action(autoFind)), "\"AUTOFIND\""},
        {wxString::Format("Turn reverse lookup %s", action(reverse)), "\"REVERSE\""},
        {wxString::Format("Turn reverse SSL lookup %s", action(sslReverse)), "\"SSLREVERSE\""},
        {"Shutdown the client", "\"EXIT\""},
        {"Help", "\"HELP\""},
    };
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     core::kProductDisplayName, kPipeVersionText);
    for (const Entry& e : entries) text << e.description << ":\n    " << e.usage << "\n";
    const wxString program = programPath();
    text << "\nE.g: To get a list of devices, " << program << " -t \"LIST\"";
    // The address in this example is a host name, a dot and the device address, the form that
    // parseAddress splits at the last dot.
    text << "\nE.g: Use a device, " << program << " -t \"USE,MyHub.114\"";
    return text;
}

// Puts the device tree between a fixed heading and the current switches. The switches are reported
// as they are ("on" while on), unlike in helpText, which names the opposite action.
wxString IPCServer::listDevices() const
{
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", core::kProductDisplayName);
    text << "(Value in brackets = address, * = Auto-Use)\n\n";
    // Without a local application the tree is left out, but the heading and the status lines still
    // appear.
    if (local_) text << local_->getDeviceTreeText();
    text << wxString::Format("\nAuto-Find currently %s\n", onOff(app_ ? configAutoFind(*app_) : true));
    text << wxString::Format("Auto-Use All currently %s\n", onOff(readBool(ConfigKeys::autoShareAll(), false)));
    text << wxString::Format("Reverse Lookup currently %s\n",
                             onOff(readBool(ConfigKeys::ReverseLookup.path, ConfigKeys::ReverseLookup.fallback)));
    text << wxString::Format("Reverse SSL Lookup currently %s\n",
                             onOff(readBool(ConfigKeys::SSLReverseLookup.path, ConfigKeys::SSLReverseLookup.fallback)));
    text << wxString::Format("%s %s running as a service", core::kProductDisplayName, serviceFlag_ ? "is" : "not");
    return text;
}

// Describes one device as lines of a label and a value. The text is empty when there is no local
// application, no connection with that id or no such device on it; the caller gets no other sign
// of which it was.
wxString IPCServer::deviceInfo(uint32_t address, uint16_t connectionId) const
{
    if (!local_) return wxString();
    // Held until the return, because it and device refer into the connection states, which must
    // not change while the text is built. Nothing called meanwhile may lock this mutex again, as a
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(local_->connectionStatesMutex);
    auto it = local_->connectionStates.find(connectionId);
    if (it == local_->connectionStates.end()) return wxString();
    const DeviceEvent* device = it->second->findDevice(address, connectionId);
    if (!device) return wxString();

    wxString text;
    text << "ADDRESS: " << local_->reportedAddressText(it->second->server, address) << "\n";
    text << "VENDOR: " << reportLineText(device->vendor) << "\n";
    // Padded to four hexadecimal digits: an id of 18 is printed as 0x0012. The cast gives %x the
    // unsigned int it takes.
    text << wxString::Format("VENDOR ID: 0x%04x\n", unsigned(device->idVendor));
    text << "PRODUCT: " << reportLineText(device->product) << "\n";
    text << wxString::Format("PRODUCT ID: 0x%04x\n", unsigned(device->idProduct));
    // The serial and nickname lines appear only when there is a value, so a reader of the report
    // must find lines by label and not by position.
    if (!device->deviceSerial.empty()) text << "SERIAL: " << reportLineText(device->deviceSerial) << "\n";
    if (!device->nickname.empty()) text << "NICKNAME: " << reportLineText(device->nickname) << "\n";
    text << "IN USE BY: ";
    // The order of the tests decides what is told: a free device first, then this client's own
    // use, which is shown even with hideClientInfo set, and only then another client, named unless
    // its details are hidden.
    if (!isInUseByAnyClient(*device)) {
        text << "NO ONE\n";
    } else if (isInUseHere(*device)) {
        text << "YOU\n";
    } else if (device->hideClientInfo) {
        text << "SOMEONE";
    } else {
        text << reportLineText(device->clientId) << " AT " << boundClientAddressText(*device);
        if (!device->boundClientHostname.empty()) text << " (" << reportLineText(device->boundClientHostname) << ")";
        text << "\n";
    }
    return text;
}

// Finds the server by its exact name, case included, and describes a copy of its connection
// record. An unknown name, or no local application, gives an empty text.
wxString IPCServer::serverInfo(const wxString& serverName) const
{
    if (!local_) return wxString();
    ConnectionEvent server;
    {
        // The lock covers only the search and the copy; found points into the connection states
        // and must not be used after this block.
        std::lock_guard<std::mutex> lock(local_->connectionStatesMutex);
        const ConnectionState* found = nullptr;
        for (const auto& [id, state] : local_->connectionStates) {
            // If two connections bear the same server name, the first in the container's order is
            // reported.
            if (state->server.serverName == serverName) {
                found = state.get();
                break;
            }
        }
        if (!found) return wxString();
        server = found->server;
    }
    // The connection manager's lock is taken only after the snapshot lock is released.
    const wxString certificate = server.secure ? app_->getSSLPeerInfoString(server.connectionId) : wxString();
    const wxString peerAddress = app_->getConnectionIPAsString(server.connectionId);

    wxString text;
    text << "NAME: " << reportLineText(server.serverName) << "\n";
    text << wxString::Format("VERSION: %u.%u.%u\n", unsigned(server.serverMajor), unsigned(server.serverMinor),
                             unsigned(server.serverRevision));
    // States 4 and 1 have their own words; every other value is shown as "Logged in".
    const char* state = server.state == 4 ? "Connecting" : server.state == 1 ? "Connected" : "Logged in";
    text << "STATE: " << state << (server.error ? " (error)" : "") << "\n";
    text << "ADDRESS: " << reportLineText(server.host);
    // certificate is filled only for a secure connection, so a plain one shows just the host and
    // the peer address.
    if (server.secure) text << " (" << reportLineText(certificate) << ")";
    text << " (" << reportLineText(peerAddress) << ")\n";
    text << wxString::Format("PORT: %d\n", int(server.port));
    text << "CONNECTED FOR: ";
    // A connectedTime of 0 leaves the value blank but keeps the label. Otherwise the seconds since
    // then are shown: connected at 1000 and asked at 1090 gives "90 sec".
    if (server.connectedTime != 0)
        text << wxString::Format("%lld sec", static_cast<long long>(std::time(nullptr) - server.connectedTime));
    text << "\n";
    text << wxString::Format("CONNECTION ID: %u\n", unsigned(server.connectionId));
    text << "INTERFACE: " << reportLineText(server.interfaceName) << "\n";
    // Uses the same test as the duration above, so a connection without a connect time shows a
    // blank serial number even if one is stored.
    text << "SERIAL NUMBER: " << (server.connectedTime != 0 ? reportLineText(server.serverSerial) : wxString()) << "\n";
    return text;
}
