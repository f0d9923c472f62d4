// The core's further requests: debug mode, typed commands, device renames and ignores, the
// message trace, the TLS key password, the port power cycle and the service installation.

#include "bridge/ClientDriver.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/ConfigKeys.h"
#include "core/DelayedUse.h"
#include "core/Controller.h"
#include "core/GetPasswordPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/LocalApplication.h"
#include "core/LookupStateControlEvent.h"
#include "core/MessageBoxEvent.h"
#include "core/PortPowerControlPayload.h"
#include "core/ProcessEntry.h"
#include "core/Version.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ReplySlot.h"
#include "core/SetDebugLevelPayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <chrono>

namespace {

constexpr int32_t kErrorBoxStyle = 516;  // OK button, error icon

void postPortPower(uint32_t address, uint16_t connectionId, bool on)
{
    PortPowerControlPayload power;
    power.address = address;
    power.connectionId = connectionId;
    power.on = on;
    ThreadEventBus::postPayload(EVT_PORT_POWER, power);
}

// The text after the first "," when text starts with prefix (in any case); nothing otherwise.
bool afterPrefix(const wxString& text, const char* prefix, wxString& rest)
{
    if (!text.Upper().StartsWith(prefix)) return false;
    rest = text.AfterFirst(',');
    return true;
}

}  // namespace

void LocalApplication::onDebugModeRequest(wxThreadEvent&)
{
    const size_t connections = connectionManager_ ? connectionManager_->connectionCount() : 0;
    if (connections != 1) {
        ThreadEventBus::postPayload(
            EVT_MESSAGE_BOX, MessageBoxEvent(connections == 0 ? "Please connect to a server before using Debug Mode"
                                                              : "Please connect to only *one* server before using "
                                                                "Debug Mode",
                                             kErrorBoxStyle));
        return;
    }
    if (!debugMode &&
        askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?",
                    wxICON_QUESTION) != wxYES)
        return;
    prepareClientDriver();  // a driver that did not start leaves the level without a receiver

    debugMode = !debugMode;
    if (debugMode) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        debugText = wxString::Format("%lld", static_cast<long long>(
                                                 std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    }
    SetDebugLevelPayload level;
    level.level = debugMode ? 1 : 0;
    level.text = debugText;
    ThreadEventBus::postPayload(EVT_DRIVER_DEBUG_LEVEL, level);
    if (!debugMode) ThreadEventBus::post(EVT_DEBUG_MODE_STOPPED);
}

void LocalApplication::onDebugModeStopped(wxThreadEvent&) {}

void LocalApplication::onApplyAutoFind(wxThreadEvent&)
{
    configWriteBool(ConfigKeys::AutoFind.path, false);
    for (const char* service : {"Bonjour", "Bonjour SSL"}) {
        LookupStateControlEvent stop;
        stop.serviceName = service;
        stop.action = 1;
        ThreadEventBus::postPayload(EVT_LOOKUP_CONTROL, stop);
    }
}

void LocalApplication::onRenameDeviceRequest(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(request.connectionId);
    if (it == connectionStates.end()) return;
    const DeviceEvent* device = it->second->findDevice(request.address, request.connectionId);
    if (!device) return;
    SetDeviceNicknamePayload nickname;
    nickname.address = device->address;
    nickname.connectionId = request.connectionId;
    nickname.idVendor = device->idVendor;
    nickname.idProduct = device->idProduct;
    if (configValue(*this, ConfigKeys::QualifyNicknameBySerial)) nickname.deviceSerial = device->deviceSerial;
    nickname.nickname = request.string;
    ThreadEventBus::postPayload(EVT_SET_DEVICE_NICKNAME, nickname);
}

void LocalApplication::onCustomCommand(wxThreadEvent& event)
{
    StringPayload command;
    if (!ThreadEventBus::takePayload(event, command)) return;
    wxString rest;
    if (afterPrefix(command.string, "DRIVER,", rest)) {
        if (rest.empty()) return;
        prepareClientDriver();  // the command goes its way even when the driver did not start
        ThreadEventBus::postString(EVT_DRIVER_COMMAND, rest);
    } else if (afterPrefix(command.string, "USER,", rest)) {
        if (!rest.empty()) ThreadEventBus::postString(EVT_SET_TRACE, rest);
    }
}

void LocalApplication::onIgnoreDeviceRequest(wxThreadEvent& event)
{
    IgnoreDevicePayload request;
    if (ThreadEventBus::takePayload(event, request)) ThreadEventBus::postPayload(EVT_IGNORE_DEVICE, request);
}

void LocalApplication::onSetTrace(wxThreadEvent& event)
{
    const wxString text = event.GetString();
    if (text.IsSameAs("traceMsgs=on", false))
        messageTrace = true;
    else if (text.IsSameAs("traceMsgs=off", false))
        messageTrace = false;
}

void LocalApplication::onAskKeyPassword(wxThreadEvent& event)
{
    GetPasswordPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    // Every peer at the TLS reverse port asks once more.
    const auto taken =
        keyPrompts_.take(request, [this](const GetPasswordPayload& shown) { answerKeyPassword(shown); });
    if (taken == OneAtATime<GetPasswordPayload>::Taken::Refused) {
        wxLogWarning("%s -> no password given because %u other prompts are waiting", request.prompt,
                     unsigned(kMaxWaitingKeyPasswordPrompts));
        ReplySlot::answer(request, nullptr);
    }
}

void LocalApplication::answerKeyPassword(const GetPasswordPayload& request)
{
    wxString password;
    bool accepted = false;
    if (serviceFlag) {
        // Nobody sits at a service: the key stays closed, and the TLS set-up says so.
        wxLogMessage("%s -> no password given because client is running as a service", request.prompt);
    } else if (controller_) {
        accepted = controller_->askPassword(core::kProductDisplayName, request.prompt, password);
    }
    // The waiting thread is released on every path, exactly once.
    ReplySlot::answer(request, accepted ? &password : nullptr);
}

void LocalApplication::onPowerCyclePort(wxThreadEvent& event)
{
    QualifiedAddressPayload port;
    if (!ThreadEventBus::takePayload(event, port)) return;
    postPortPower(port.address, port.connectionId, false);
    const uint32_t address = port.address;
    const uint16_t connectionId = port.connectionId;
    core::postLater(1, [address, connectionId] { postPortPower(address, connectionId, true); });
}

void LocalApplication::onInstallServiceRequest(wxThreadEvent&)
{
    if (clientDriver_ && clientDriver_->boundDeviceCount() >= 1) {
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX,
                                    MessageBoxEvent(translate("INSTALL_SERVICE_BUSY_USING_MSG"), kErrorBoxStyle));
        return;
    }
    relaunchAsService = true;
    AppExitRequestPayload exit;
    exit.askConfirmation = false;
    ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
}
