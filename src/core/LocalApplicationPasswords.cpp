// Refused use requests, and the device passwords that the user asked the client to keep.
//
// Saved passwords live in "/General/PresavedPasswords" as one list "name,password,name,..."
// (name: qualified server name, ".", device address). Every password item is written in the
// user's protected form: kProtectedPrefix and the base64 text of the protected blob, which
// holds no ",". An item without the prefix is a clear-text password from an older file: it
// is used as it is and protected the next time the list is written. (The prefix holds no "$":
// reads of the configuration expand environment references.)

#include "core/AddressedList.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/ConfigKeys.h"
#include "core/DelayedUse.h"
#include "core/LocalApplication.h"
#include "core/MessageBoxEvent.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "platform/win32/DataProtection.h"

#include <wx/base64.h>
#include <wx/log.h>
#include <algorithm>
#include <initializer_list>
#include <vector>

namespace {

constexpr const char* kProtectedPrefix = "{dp1}";
constexpr int32_t kErrorBoxStyle = 516;  // OK button, error icon

enum BindFailure : int32_t {
    kServerError = 1,
    kNotAuthorized = 4,
    kPasswordNeeded = 6,
    kUserAndPasswordNeeded = 7,
};

// The items of the list: split at every ","; an empty item between two commas counts, a
// trailing comma adds none.
std::vector<wxString> listItems(const wxString& list)
{
    std::vector<wxString> items;
    if (list.empty()) return items;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        if (comma == wxString::npos) {
            if (start < list.length()) items.push_back(list.substr(start));
            break;
        }
        items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

wxString joinItems(const std::vector<wxString>& items)
{
    wxString list;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) list << ",";
        list << items[i];
    }
    return list;
}

// A password item as it is to be stored; empty when it cannot be protected.
wxString protectItem(const wxString& password)
{
    std::string blob;
    if (!platform::protectData(password.utf8_string(), blob)) return {};
    return kProtectedPrefix + wxBase64Encode(blob.data(), blob.size());
}

// The password of an item. A protected item that does not open (another user's, or damaged)
// yields nothing.
wxString openItem(const wxString& item)
{
    if (!item.StartsWith(kProtectedPrefix)) return item;
    size_t bad = 0;
    const wxMemoryBuffer blob = wxBase64Decode(item.Mid(wxStrlen(kProtectedPrefix)), wxBase64DecodeMode_Strict, &bad);
    std::string plain;
    if (blob.GetDataLen() == 0 ||
        !platform::unprotectData(std::string(static_cast<const char*>(blob.GetData()), blob.GetDataLen()), plain))
        return {};
    return wxString::FromUTF8(plain);
}

// Fills the "%s" of a language text in order; other text stays as it is.
wxString fill(const wxString& text, std::initializer_list<wxString> values)
{
    wxString out;
    auto next = values.begin();
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] == '%' && i + 1 < text.length() && text[i + 1] == 's' && next != values.end()) {
            out << *next++;
            ++i;
        } else {
            out << text[i];
        }
    }
    return out;
}

void postError(const wxString& text)
{
    ThreadEventBus::postPayload(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent(text, kErrorBoxStyle));
}

wxString deviceName(const wxString& server, uint32_t address)
{
    return wxString::Format("%s.%u", server, unsigned(address));
}

}  // namespace

// Writes the list with every clear-text password item in protected form. An item that
// cannot be protected stays as the file already held it.
static void writePresavedList(LocalApplication& app, std::vector<wxString> items)
{
    for (size_t i = 1; i < items.size(); i += 2) {
        if (items[i].empty() || items[i].StartsWith(kProtectedPrefix)) continue;
        const wxString sealed = protectItem(items[i]);
        if (!sealed.empty()) items[i] = sealed;
    }
    app.configWriteString(ConfigKeys::PresavedPasswords.path, joinItems(items));
}

void LocalApplication::handleBindAckFailed(const BindAckEvent& event)
{
    if (event.address == 0) {
        postError(fill(translate("ERROR_USING_DEVICE"), {""}));
        return;
    }

    wxString host, product, serverName;
    bool serverOrAllOn = false;
    wxString savedPassword;  // the saved password to send, for codes 6 and 7
    const bool asksPassword = event.code == kPasswordNeeded || event.code == kUserAndPasswordNeeded;
    // Asked again, the server has refused the password the user typed: kept, it would be
    // saved at the next good bind of the device, whatever password that bind took.
    if (asksPassword) takeFirst(pendingDevicePasswords, event.address, event.connectionId);
    {
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        auto it = connectionStates.find(event.connectionId);
        const DeviceEvent* device =
            it == connectionStates.end() ? nullptr : it->second->findDevice(event.address, event.connectionId);
        if (device) {
            const ConnectionEvent& server = it->second->server;
            serverName = qualifiedServerName(server);
            if (asksPassword) {
                savedPassword = presavedPasswordFor(serverName, event.address);
                // A saved password that the server asks for again was not the right one:
                // the user is asked instead of sending it once more.
                if (takeFirst(presavedPasswordsSent, event.address, event.connectionId)) {
                    if (!savedPassword.empty()) {
                        wxLogMessage("The saved password for device %u on connection %u was not accepted",
                                     unsigned(event.address), unsigned(event.connectionId));
                        takeFirst(presavedPasswordsRefused, event.address, event.connectionId);
                        presavedPasswordsRefused.push_back({event.address, event.connectionId});
                    }
                    savedPassword.clear();
                }
            }
            const wxString all = ConfigKeys::autoShareAll();
            const wxString hub = ConfigKeys::autoShareServer(serverName);
            const wxString deviceKeys[] = {
                ConfigKeys::autoShareDevicePort(serverName, device->idProduct, device->idVendor, device->address),
                ConfigKeys::autoShareDevice(serverName, device->idProduct, device->idVendor),
                ConfigKeys::autoSharePort(serverName, device->address),
            };
            auto on = [this](const wxString& key) {
                wxString value;
                return configReadString(key, value) && value == "1";
            };
            serverOrAllOn = on(all) || on(hub);
            const bool autoUse = serverOrAllOn || std::any_of(std::begin(deviceKeys), std::end(deviceKeys), on);
            if (autoUse && !(asksPassword && !savedPassword.empty())) {
                if (event.code == kServerError) {
                    // Auto-use keeps trying a device the server failed to bind.
                    const long seconds =
                        core::delaySeconds(configValue(*this, ConfigKeys::RetryAutoUseDelaySec), 2);
                    core::postUseRequestAfter(event.address, event.connectionId, seconds);
                    wxLogMessage("Retrying to use device at address %u on server %s (%s:%u), the previous bind "
                                 "failed with an error (see server log)",
                                 unsigned(event.address), server.serverName, server.host, unsigned(server.port));
                    return;
                }
                if (event.code != kNotAuthorized) {
                    configWriteString(all, "0");
                    configWriteString(hub, "0");
                }
                for (const wxString& key : deviceKeys) configWriteString(key, "0");
            }
            serverOrAllOn = serverOrAllOn && autoUse;
            host = server.host;
            product = device->product;
        }
    }

    switch (event.code) {
        case kServerError:
            postError(fill(translate("ERROR_USING_DEVICE"), {""}));
            break;
        case kNotAuthorized:
            if (serverOrAllOn)
                wxLogMessage("%s", fill(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), {host, product}));
            else
                postError(translate("NOT_AUTHORIZED"));
            break;
        case kPasswordNeeded:
        case kUserAndPasswordNeeded:
            if (!savedPassword.empty()) {
                presavedPasswordsSent.push_back({event.address, event.connectionId});
                ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD,
                                            AddressConnIdStringPayload(event.address, event.connectionId, savedPassword));
                wxLogMessage("Sending presaved password for device %u on connection %u", unsigned(event.address),
                             unsigned(event.connectionId));
            } else {
                RequestDevicePasswordPayload ask;
                ask.address = event.address;
                ask.connectionId = event.connectionId;
                ask.askUserName = event.code == kUserAndPasswordNeeded;
                ThreadEventBus::postPayload(EVT_ASK_DEVICE_PASSWORD, ask);
            }
            break;
        default:
            // The server gave no reason the user could act on; the log keeps the code.
            wxLogMessage("Using device at address %u on connection %u failed (code %d)", unsigned(event.address),
                         unsigned(event.connectionId), int(event.code));
            break;
    }
}

void LocalApplication::onPresavedPassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    const uint32_t address = request.address;
    const uint16_t connectionId = request.connectionId;

    if (!request.string.empty()) {
        // Kept in memory only until the server has accepted it.
        auto it = std::find_if(pendingDevicePasswords.begin(), pendingDevicePasswords.end(), [&](const auto& p) {
            return p.address == address && p.connectionId == connectionId;
        });
        if (it != pendingDevicePasswords.end())
            it->password = request.string;
        else
            pendingDevicePasswords.push_back({address, connectionId, request.string});
        return;
    }
    if (address == 0 && connectionId == 0) {
        configWriteString(ConfigKeys::PresavedPasswords.path, "");
        pendingDevicePasswords.clear();
        return;
    }

    takeFirst(pendingDevicePasswords, address, connectionId);
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto it = connectionStates.find(connectionId);
    if (it == connectionStates.end()) return;
    const wxString server = qualifiedServerName(it->second->server);
    if (server.empty()) return;
    const wxString wanted = deviceName(server, address);
    std::vector<wxString> items = listItems(configValue(*this, ConfigKeys::PresavedPasswords));
    for (size_t i = 0; i < items.size(); i += 2) {
        if (items[i] != wanted) continue;
        items.erase(items.begin() + i, items.begin() + std::min(i + 2, items.size()));
        writePresavedList(*this, items);
        return;
    }
}

void LocalApplication::savePresavedPassword(const wxString& serverName, uint32_t address, const wxString& password,
                                            bool replacingRefused)
{
    const wxString name = deviceName(serverName, address);
    // The list has no escapes: a name holding "," would split into other items.
    if (name.Contains(",") || password.empty()) {
        wxLogMessage("The password for device %u on server %s cannot be saved", unsigned(address), serverName);
        return;
    }
    std::vector<wxString> items = listItems(configValue(*this, ConfigKeys::PresavedPasswords));
    for (size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i] == name && openItem(items[i + 1]) == password) return;  // already saved

    const wxString sealed = protectItem(password);
    if (sealed.empty()) {
        // Never kept in the clear.
        wxLogError("The password for device %u on server %s is not saved: it cannot be protected", unsigned(address),
                   serverName);
        return;
    }
    if (replacingRefused) {
        // The pair the lookup finds held the refused password; another pair after it would
        // never be found.
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            if (!items[i].IsSameAs(name, false)) continue;
            items[i + 1] = sealed;
            writePresavedList(*this, items);
            return;
        }
    }
    items.push_back(name);
    items.push_back(sealed);
    writePresavedList(*this, items);
}

wxString LocalApplication::presavedPasswordFor(const wxString& serverName, uint32_t address) const
{
    wxString list;
    if (serverName.empty() || !configReadString(ConfigKeys::PresavedPasswords.path, list)) return {};
    const wxString wanted = deviceName(serverName, address);
    const std::vector<wxString> items = listItems(list);
    for (size_t i = 0; i < items.size(); i += 2)
        if (items[i].IsSameAs(wanted, false)) return i + 1 < items.size() ? openItem(items[i + 1]) : wxString();
    return {};
}

wxString LocalApplication::findPresavedPassword(uint32_t address, uint16_t connectionId)
{
    wxString server;
    {
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        auto it = connectionStates.find(connectionId);
        if (it == connectionStates.end()) return {};
        server = qualifiedServerName(it->second->server);
    }
    return presavedPasswordFor(server, address);
}
