// The text form of the core's snapshots that the pipe's reports use.

#include "core/ConfigKeys.h"
#include "core/ConnectionState.h"
#include "core/LocalApplication.h"

#include <arpa/inet.h>
#include <map>

wxString reportLineText(const wxString& text)
{
    wxString line = text;
    for (wxString::iterator it = line.begin(); it != line.end(); ++it) {
        const wxUniChar c = *it;
        if (c < 0x20 || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) *it = ' ';
    }
    return line;
}

wxString qualifiedHostText(const ConnectionEvent& server)
{
    return reportLineText(server.hostname.Left(255));
}

wxString qualifiedAddressText(const ConnectionEvent& server, uint32_t address, bool byHostName)
{
    if (byHostName && !server.hostname.empty()) return wxString::Format("%s.%u", qualifiedHostText(server), unsigned(address));
    const unsigned long long number = (static_cast<unsigned long long>(server.connectionId) << 32) | address;
    return wxString::Format("%llu", number);
}

bool isInUseByAnyClient(const DeviceEvent& device)
{
    return !device.clientId.empty();
}

bool isInUseHere(const DeviceEvent& device)
{
    return isInUseByAnyClient(device) && device.connectionUUID == device.boundConnectionUUID;
}

wxString boundClientAddressText(const DeviceEvent& device)
{
    const IPv4Bytes& v4 = device.boundConnectionIp;
    if (v4 != IPv4Bytes{})
        return wxString::Format("%u.%u.%u.%u", unsigned(v4[0]), unsigned(v4[1]), unsigned(v4[2]), unsigned(v4[3]));
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, device.boundConnectionIp6.data(), text, sizeof text)) return wxString();
    return wxString::FromUTF8(text);
}

const ConnectionState* LocalApplication::connectionByHostName(const wxString& host) const
{
    for (const auto& [id, state] : connectionStates)
        if (state->server.hostname == host || qualifiedHostText(state->server) == host) return state.get();
    return nullptr;
}

wxString LocalApplication::reportedAddressText(const ConnectionEvent& server, uint32_t address) const
{
    const ConnectionState* reached = server.hostname.empty() ? nullptr : connectionByHostName(qualifiedHostText(server));
    return qualifiedAddressText(server, address, reached && reached->server.connectionId == server.connectionId);
}

wxString LocalApplication::getDeviceTreeText()
{
    // The auto-use switches are read once per report, before the snapshot is locked; a key
    // is looked up by its entry name, which the file matches regardless of case.
    const std::map<wxString, wxString> autoShare = config_.readGroup(ConfigKeys::autoShareAll().BeforeLast('/'));
    auto isOn = [&autoShare](const wxString& key) {
        auto entry = autoShare.find(key.AfterLast('/').Lower());
        return entry != autoShare.end() && entry->second == "1";
    };
    wxString tree;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    for (const auto& [id, state] : connectionStates) {
        const ConnectionEvent& server = state->server;
        const wxString qualified = qualifiedServerName(server);
        const bool serverAutoUse = isOn(ConfigKeys::autoShareServer(qualified));
        tree << wxString::Format("%s (%s:%d) %s\n", reportLineText(server.serverName),
                                 reportLineText(server.hostname.empty() ? server.host : server.hostname),
                                 int(server.port),
                                 serverAutoUse ? "*" : "");
        for (const DeviceEvent& device : state->devices) {
            const bool autoUse =
                isOn(ConfigKeys::autoShareAll()) || serverAutoUse ||
                isOn(ConfigKeys::autoShareDevicePort(qualified, device.idProduct, device.idVendor, device.address)) ||
                isOn(ConfigKeys::autoShareDevice(qualified, device.idProduct, device.idVendor)) ||
                isOn(ConfigKeys::autoSharePort(qualified, device.address));
            wxString comPort;
            auto port = state->comPortNames.find(device.address);
            if (port != state->comPortNames.end()) comPort << "(" << reportLineText(port->second) << ") ";
            wxString inUse;
            if (isInUseHere(device))
                inUse = "(In-use by you)";
            else if (isInUseByAnyClient(device) && device.hideClientInfo)
                inUse = "(In-use by someone)";
            else if (isInUseByAnyClient(device))
                inUse << "(In-use by:" << reportLineText(device.clientId) << " at " << boundClientAddressText(device) << ")";
            tree << wxString::Format("  %s--> %s%s (%s) %s\n", autoUse ? "*" : " ", comPort,
                                     reportLineText(device.nickname.empty() ? device.product : device.nickname),
                                     reportedAddressText(server, device.address), inUse);
        }
    }
    return tree;
}
