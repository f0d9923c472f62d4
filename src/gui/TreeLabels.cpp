/*
 * Turns the records of servers and devices into the labels and icon numbers the main tree shows.
 * The functions keep no state of their own: each works from the record it is given. A device label
 * joins the name to the in-use text and passes through oneLine as a whole, so names from the
 * server and from other clients are both covered.
 */
#include "gui/TreeLabels.h"

#include "core/ConnectionState.h"
#include "core/Translation.h"

// The order must match TreeIcon, as the place in the list is the icon number: Phone is 6,
// "iphone.png". A missing entry would still compile and leave a null pointer at the end.
const char* const kTreeIconResources[TreeIcon::Count] = {
    "bullet_red.png", "bullet_orange.png", "bullet_green.png", "lock_yellow.png",
    "star.png",       "webcam.png",        "iphone.png",       "mass_storage.png",
    "printer.png",    "bluetooth.png",     "keyboard.png",     "mouse.png",
    "connect.png",    "audio.png",         "monitor_link.png", "smartcard.png"};

wxString oneLine(wxString text)
{
    for (auto it = text.begin(); it != text.end(); ++it) {
        const wxUniChar::value_type c = wxUniChar(*it).GetValue();
        if (c < 0x20 || c == 0x7f) *it = ' ';
    }
    return text;
}

ServerItemLook serverItemLook(const ConnectionEvent& connection)
{
    ServerItemLook look;
    // Connecting is tested first, so a state of 5 (both bits) still shows as connecting.
    if (connection.state & kConnectionConnecting) {
        look.label = translate("CONNECTING_HUB");
        look.icon = TreeIcon::ServerConnecting;
        look.stays = true;
    } else {
        look.label = oneLine(connection.serverName.empty() ? connection.serverSerial : connection.serverName);
        look.stays = (connection.state & kConnectionConnected) != 0;
        if (look.stays) look.icon = connection.secure ? TreeIcon::ServerSecure : TreeIcon::ServerConnected;
    }
    // An error changes the icon only; a connected server keeps its label and its item.
    if (connection.error) look.icon = TreeIcon::ServerClosed;
    return look;
}

bool isUsedHere(const DeviceEvent& device)
{
    // The in-use bit is needed too, since two empty uuids would also compare equal.
    return (device.state & kDeviceInUse) && device.connectionUUID == device.boundConnectionUUID;
}

wxString deviceInUseText(const DeviceEvent& device, bool checkInUse)
{
    if (checkInUse && !(device.state & kDeviceInUse)) return wxString();
    if (device.connectionUUID == device.boundConnectionUUID) return translate("IN_USE_BY_YOU");
    if (device.hideClientInfo) return translate("IN_USE_ELSEWHERE");
    // A client id reads "user (full name)": only the user is shown.
    wxString user = device.clientId;
    const size_t paren = user.find(wxS(" ("));
    // A text that starts with " (" is kept whole, since cutting it there would leave no user.
    if (paren != wxString::npos && paren > 0) user = user.substr(0, paren);
    const wxString host =
        device.boundClientHostname.empty() ? boundClientAddressText(device) : device.boundClientHostname;
    return wxString::Format(translate("IN_USE_BY_AT"), user, host);
}

wxString deviceBaseLabel(const DeviceEvent& device, bool checkInUse)
{
    const wxString& name = device.nickname.empty() ? device.product : device.nickname;
    return oneLine(wxString::Format("%s %s", name, deviceInUseText(device, checkInUse)));
}

int deviceIcon(const DeviceEvent& device)
{
    // Product names are tested before interface classes, in upper case so that "iPhone" matches
    // too.
    const wxString product = device.product.Upper();
    if (product.Contains("IPHONE") || product.Contains("IPOD") || product.Contains("IPAD")) return TreeIcon::Phone;
    if (product.Contains("BLUETOOTH")) return TreeIcon::Bluetooth;
    // The first interface decides the icon only when the device has exactly one configuration.
    if (device.numConfigurations != 1) return TreeIcon::Device;
    switch (device.firstInterfaceClass) {
    case 1: return TreeIcon::Audio;
    case 2: return TreeIcon::Communications;
    case 3:
        if (device.firstInterfaceProtocol == 1) return TreeIcon::Keyboard;
        if (device.firstInterfaceProtocol == 2) return TreeIcon::Mouse;
        return TreeIcon::Device;
    case 7: return TreeIcon::Printer;
    case 8: return TreeIcon::MassStorage;
    case 11: return TreeIcon::SmartCard;
    case 14: return TreeIcon::Webcam;
    default: return TreeIcon::Device;
    }
}
