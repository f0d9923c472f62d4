// Event hooks around binding and releasing devices, and the custom events of a device.

#include "core/AddressConnIdStringPayload.h"
#include "core/ConfigKeys.h"
#include "core/LocalApplication.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEventBus.h"
#include "platform/win32/ProcessLauncher.h"

#include <wx/log.h>

namespace {

constexpr const char* kElevateMarker = "$ELEVATE$";

// Whether a server's serial may go into a hook command: letters, digits, "-", "_" and ".".
bool isPlainSerial(const wxString& serial)
{
    for (wxUniChar c : serial) {
        const wxUint32 v = c.GetValue();
        const bool plain = (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9') || v == '-' ||
                           v == '_' || v == '.';
        if (!plain) return false;
    }
    return true;
}

// A hook name stays one entry of "/Events": no group separator, no control characters.
bool isEntryName(const wxString& name)
{
    for (wxUniChar c : name)
        if (c == '/' || c.GetValue() < 0x20 || c.GetValue() == 0x7F) return false;
    return true;
}

void replaceDeviceIds(wxString& text, const DeviceEvent& device)
{
    text.Replace("$VENDOR_ID$", wxString::Format("%04x", unsigned(device.idVendor)));
    text.Replace("$PRODUCT_ID$", wxString::Format("%04x", unsigned(device.idProduct)));
}

// Starts a hook that asked to run elevated: the program is the text before the first blank,
// its arguments come from the rest. Not waited for.
void launchElevated(const wxString& command)
{
    platform::LaunchRequest request;
    request.program = command.BeforeFirst(' ').utf8_string();
    if (command.Find(' ') != wxNOT_FOUND)
        request.args = platform::splitCommandLine(command.AfterFirst(' ').utf8_string());
    request.elevated = true;
    platform::launchProcess(request);
}

// Runs a hook command through the system's command processor and waits for it: the
// processor's exit status (127 when the command is not found), or -1 when the processor
// could not be started or did not end normally. Hook texts are the user's own settings (a
// server's serial reaches one only as plain text), so redirections, pipes and quoting are
// theirs to use.
long runAndWait(const wxString& command)
{
    platform::LaunchRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", command.utf8_string()};
    request.wait = true;
    const platform::LaunchResult result = platform::launchProcess(request);
    if (result.error != 0 || !result.exited) return -1;
    return static_cast<int32_t>(result.exitCode);
}

}  // namespace

void LocalApplication::runClientHooks(const wxString& hook, const DeviceEvent& device, const ConnectionEvent& server,
                                      bool runAll)
{
    const wxString serverName = qualifiedServerName(server);
    const wxString keys[] = {
        ConfigKeys::eventHookDevicePort(hook, device.idVendor, device.idProduct, device.address, serverName),
        ConfigKeys::eventHookDevice(hook, device.idVendor, device.idProduct),
        ConfigKeys::eventHookServer(hook, serverName),
    };
    for (const wxString& key : keys) {
        wxString command;
        if (!configReadString(key, command)) continue;
        executeClientHook(key, command);
        if (!runAll) return;
    }
}

void LocalApplication::executeClientHook(const wxString& key, const wxString& command)
{
    wxString run = command;
    long status = 0;
    if (run.Replace(kElevateMarker, "") > 0) {
        run.Trim(true).Trim(false);
        launchElevated(run);  // the prompt's answer is not waited for: always 0
    } else {
        status = runAndWait(run);
    }
    if (wxLog::IsLevelEnabled(wxLOG_Message, wxLOG_COMPONENT))
        wxLogMessage("%s", "Executed " + key + " \"" + run + "\" returned " + wxString::Format("%ld", status));
}

void LocalApplication::onSetClientHook(wxThreadEvent& event)
{
    AddressConnIdStringPayload hook;
    if (!ThreadEventBus::takePayload(event, hook)) return;
    storeEventHook(hook.string);
}

void LocalApplication::storeEventHook(const wxString& text)
{
    const int equals = text.Find('=');
    if (equals == wxNOT_FOUND) return;
    const wxString name = text.Left(equals);
    const wxString value = text.Mid(equals + 1);
    if (!name.Upper().StartsWith("ONCLIENT") || !isEntryName(name)) return;
    const wxString key = "/Events/" + name;
    if (value.IsSameAs("REMOVE", false))
        config_.deleteEntry(key, true, true);
    else
        configWriteString(key, value);
}

void LocalApplication::onCustomEventRequest(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    const uint32_t address = request.address;
    const uint16_t connectionId = request.connectionId;
    const wxString& text = request.string;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(connectionId);
    if (it == connectionStates.end()) return;
    const DeviceEvent* device = it->second->findDevice(address, connectionId);
    if (!device) return;

    static const std::pair<const char*, int> kPortWords[] = {
        {"power_cycle_port", EVT_POWER_CYCLE_PORT},
        {"claim_port", EVT_CLAIM_PORT},
        {"release_port", EVT_RELEASE_PORT},
    };
    for (const auto& [word, id] : kPortWords) {
        if (!text.IsSameAs(word, false)) continue;
        QualifiedAddressPayload port;
        port.address = address;
        port.connectionId = connectionId;
        ThreadEventBus::postPayload(id, port);
        return;
    }
    if (text.IsSameAs("port=on", false) || text.IsSameAs("port=off", false)) {
        PortPowerControlPayload power;
        power.address = address;
        power.connectionId = connectionId;
        power.on = text.IsSameAs("port=on", false);
        ThreadEventBus::postPayload(EVT_PORT_POWER, power);
        return;
    }

    if (text.Upper().StartsWith("ONCLIENT")) {
        const bool hasValue = text.Find('=') != wxNOT_FOUND;
        wxString name = text.BeforeFirst('=');
        wxString command = text.AfterFirst('=');
        // The serial comes from the server: it goes into a command only when it is plain
        // text, and into the name only as the hook keys' server text, so it cannot leave
        // "/Events" and names the key the lookup of the serial's server reads.
        if (command.Contains("$SERVER_SERIAL$") && !isPlainSerial(device->serverSerial)) return;
        // The setting is the name, "=" and the command: a serial holding "=" would end the name
        // and put its rest before the command, as a command of the server's own making.
        const wxString serialKey = ConfigKeys::hookServerText(device->serverSerial);
        if (name.Contains("$SERVER_SERIAL$") && serialKey.Contains("=")) return;
        const wxString addressText = wxString::Format("%u", unsigned(address));
        replaceDeviceIds(name, *device);
        name.Replace("$ADDRESS$", addressText);
        name.Replace("$SERVER_SERIAL$", serialKey);
        replaceDeviceIds(command, *device);
        command.Replace("$ADDRESS$", addressText);
        command.Replace("$SERVER_SERIAL$", device->serverSerial);
        ThreadEventBus::postPayload(
            EVT_SET_CLIENT_HOOK,
            AddressConnIdStringPayload(address, connectionId, hasValue ? name + "=" + command : name));
        return;
    }

    wxString forServer = text;
    replaceDeviceIds(forServer, *device);
    ThreadEventBus::postPayload(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(address, connectionId, forServer));
}
