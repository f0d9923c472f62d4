#pragma once

#include "core/Application.h"

#include <wx/string.h>
#include <cstdint>
#include <span>

// Every fixed setting of the program with its type and the value its readers pass when the
// key is missing, and the builders of the keys that carry a server or device in their name.
// Readers go through the helpers below, so that a default lives in one place only.

enum class ConfigType { Bool, Long, Int, Text };

template <class T>
struct ConfigKey {
    const char* path;
    T fallback;
};

// X(name, path, type, C++ type, default)
#define QO_CONFIG_KEYS(X)                                                                           \
    X(AdminMode, "/General/AdminMode", Bool, bool, false)                                           \
    X(AlwaysOnTop, "/General/AlwaysOnTop", Bool, bool, false)                                       \
    X(AutoExpandTree, "/General/AutoExpandTree", Bool, bool, true)                                  \
    /* Readers pass Application::autoFind instead (see configAutoFind). */                          \
    X(AutoFind, "/General/AutoFind", Bool, bool, true)                                              \
    X(AutoMinimize, "/General/AutoMinimize", Bool, bool, false)                                     \
    X(AutoRefreshLookupPeriod, "/General/AutoRefreshLookupPeriod", Long, long, 30)                  \
    X(AutoUseDelaySec, "/General/AutoUseDelaySec", Text, const char*, "0")                          \
    X(BonjourLookupTimeout, "/General/BonjourLookupTimeout", Long, long, 4)                         \
    X(BonjourResolverTimeout, "/General/BonjourResolverTimeout", Long, long, 2)                     \
    X(HideMenuItems, "/General/HideMenuItems", Text, const char*,                                   \
      "IGNORE_DEVICE_MENU_ITEM,REVERSE_CLIENTS_MENU_ITEM,CHECK_FOR_UPDATES_MENU_ITEM")              \
    X(HideSaveDevicePasswordCheckbox, "/General/HideSaveDevicePasswordCheckbox", Bool, bool, false) \
    X(HotKeys, "/General/HotKeys", Text, const char*, "")                                           \
    X(KickUserPrompt, "/General/KickUserPrompt", Bool, bool, true)                                  \
    X(Language, "/General/Language", Text, const char*, "EN-US")                                    \
    X(MainFrameWidth, "/General/MainFrameWidth", Long, long, 400)                                   \
    X(MainFrameHeight, "/General/MainFrameHeight", Long, long, 250)                                 \
    X(MainFrameX, "/General/MainFrameX", Long, long, 0)                                             \
    X(MainFrameY, "/General/MainFrameY", Long, long, 0)                                             \
    X(OptimizeIso, "/General/OptimizeIso", Bool, bool, false)                                       \
    X(PresavedPasswords, "/General/PresavedPasswords", Text, const char*, "")                       \
    X(QualifyByName, "/General/QualifyByName", Bool, bool, true)                                    \
    X(QualifyByInterface, "/General/QualifyByInterface", Bool, bool, false)                         \
    X(QualifyNicknameByAddress, "/General/QualifyNicknameByAddress", Bool, bool, true)              \
    X(QualifyNicknameBySerial, "/General/QualifyNicknameBySerial", Bool, bool, false)               \
    X(RetryAutoUseDelaySec, "/General/RetryAutoUseDelaySec", Text, const char*, "2")                \
    X(ReverseLookup, "/General/ReverseLookup", Bool, bool, false)                                   \
    X(ReverseLookupPort, "/General/ReverseLookupPort", Long, long, 17600)                           \
    X(SSLCAFile, "/General/SSLCAFile", Text, const char*, "")                                       \
    X(SSLClientCert, "/General/SSLClientCert", Text, const char*, "")                               \
    X(SSLPort, "/General/SSLPort", Text, const char*, "17601")                                      \
    X(SSLReverseLookup, "/General/SSLReverseLookup", Bool, bool, false)                             \
    X(SSLReverseLookupPort, "/General/SSLReverseLookupPort", Long, long, 17599)                     \
    X(SetAddressInstanceId, "/General/SetAddressInstanceId", Bool, bool, false)                     \
    X(ShowMenuItems, "/General/ShowMenuItems", Text, const char*, "")                               \
    X(ManualHubs, "/Settings/ManualHubs", Text, const char*, "")                                    \
    X(CompressionLimit, "/Transport/CompressionLimit", Long, long, 384)                             \
    X(PingInterval, "/Transport/PingInterval", Int, int, 3)                                         \
    X(PingTimeout, "/Transport/PingTimeout", Int, int, 10)

namespace ConfigKeys {

#define QO_DECLARE_CONFIG_KEY(name, path, type, cxx, fallback) inline constexpr ConfigKey<cxx> name{path, fallback};
QO_CONFIG_KEYS(QO_DECLARE_CONFIG_KEY)
#undef QO_DECLARE_CONFIG_KEY

// One row of the registry, for code that walks every key (tests, diagnostics).
struct Entry {
    const char* path;
    ConfigType type;
    const char* fallbackText;  // the default as it would be stored: "1"/"0", decimal, or the text
};

// Every fixed key, in the order above.
std::span<const Entry> all();

// A text from outside (a server's name, serial or interface name) as it goes into a key name:
// "/" (the group separator), "%" and control characters are written as "%" and two upper-case
// hexadecimal digits, so that the text stays inside the one entry name it is part of and two
// different texts never share a key. Every other character, "." and "|" included, stays as it is.
wxString keyText(const wxString& text);

// The auto-use switches, "/AutoShare/...": every device, every device of one server, one
// device kind on one port, one device kind anywhere, whatever is on one port. server is the
// qualified server name, put in through keyText.
wxString autoShareAll();
wxString autoShareServer(const wxString& server);
wxString autoShareDevicePort(const wxString& server, uint16_t idProduct, uint16_t idVendor, uint32_t address);
wxString autoShareDevice(const wxString& server, uint16_t idProduct, uint16_t idVendor);
wxString autoSharePort(const wxString& server, uint32_t address);

// The event-hook commands, "/Events/<hook>..." (hook: "onClientBeforeBind",
// "onClientAfterBind", "onClientBeforeUnbind", "onClientAfterUnbind"): for one device on one
// port of one server, for a device kind, for every device of a server (server through keyText).
wxString eventHookDevicePort(const wxString& hook, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                             const wxString& server);
wxString eventHookDevice(const wxString& hook, uint16_t idVendor, uint16_t idProduct);
wxString eventHookServer(const wxString& hook, const wxString& server);
// The server's part of a hook key, which comes last: keyText, with what would read as another
// key's numbers or would not read back from the file encoded.
wxString hookServerText(const wxString& server);

}  // namespace ConfigKeys

// Reading a fixed key with its registered default.
inline bool configValue(const Application& app, const ConfigKey<bool>& key)
{
    return app.configReadBool(key.path, key.fallback);
}
inline long configValue(const Application& app, const ConfigKey<long>& key)
{
    return app.configReadLong(key.path, key.fallback);
}
inline int configValue(const Application& app, const ConfigKey<int>& key)
{
    return app.configReadInt(key.path, key.fallback);
}
inline wxString configValue(const Application& app, const ConfigKey<const char*>& key)
{
    return app.configReadString(key.path, wxString(key.fallback));
}
// "/General/AutoFind": a missing key means the application's own auto-find flag.
inline bool configAutoFind(const Application& app)
{
    return app.configReadBool(ConfigKeys::AutoFind.path, app.autoFind);
}
