// The tree's context menus, their commands and the main window's keys.

#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/ConfigKeys.h"
#include "core/IgnoreDevicePayload.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/SharedHelpers.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/Translation.h"
#include "core/Version.h"
#include "gui/GUIController.h"
#include "gui/GUIFrame.h"
#include "gui/TreeItemData.h"
#include "gui/TreeLabels.h"

#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/treectrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <optional>

namespace {

// Compared with an item's label once its menu codes are stripped. applyShowMenuItems uses it to
// find the item and then puts the real text over it, so a later pass over the same menu no longer
// finds the item by this label.
const wxString kInstallItemLabel = "INSTALLUNINSTALLSERVICEMENUITEM";

// The custom event last entered, offered again by the next prompt.
wxString& lastCustomEvent()
{
    // Returned by reference, so onCustomEventHandler both reads the text and assigns to it. There
    // is one text for all devices, and it lasts until the program ends.
    static wxString text;
    return text;
}

// Doubles as a test of the row's kind: the result is null for an invalid item, a row without data
// and a row whose data is of another class. The tree owns the data, so the pointer is good only
// until the row goes or its data is replaced.
template <class Data>
Data* itemData(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    return item.IsOk() ? dynamic_cast<Data*>(tree->GetItemData(item)) : nullptr;
}

// Compares labels without their mnemonic and accelerator, so "E&xit\tAlt-X" is found as "Exit".
// The first match wins, and submenus are not searched.
wxMenuItem* itemLabelled(wxMenu* menu, const wxString& label)
{
    for (wxMenuItem* item : menu->GetMenuItems())
        if (!item->IsSeparator() && wxStripMenuCodes(item->GetItemLabel()) == label) return item;
    return nullptr;
}

// Tells a translation key from a plain label by comparing the text with its own upper case:
// "EXIT_MENU_ITEM" passes, "Exit" does not. Digits and underscores have no case, so they never
// make a text fail.
bool isUpperCaseKey(const wxString& text)
{
    return !text.empty() && text == text.Upper();
}

// A switch that is on holds the text "1".
bool switchOn(const Application& app, const wxString& key)
{
    wxString value;
    // A failed read counts as off, and so does any other stored text, "true" included.
    return app.configReadString(key, value) && value == "1";
}

// Leaving out the last argument keeps the item's tick as it is, which is not the same as passing
// false.
void setItem(wxMenu* menu, const char* name, bool enabled, std::optional<bool> checked = std::nullopt)
{
    wxMenuItem* item = menu->FindItem(XRCID(name));
    if (item == nullptr) return;  // hidden by the settings
    item->Enable(enabled);
    // Check() may only be called on a checkable item; the toolkit asserts on any other kind.
    if (checked && item->IsCheckable()) item->Check(*checked);
}

// Counts selected rows of every kind, so one server and one device selected together give 2 and
// disable the commands meant for a single row.
int selectionCount(wxTreeCtrl* tree)
{
    wxArrayTreeItemIds selections;
    return int(tree->GetSelections(selections));
}

// Posts the box on the event bus instead of opening it here, so a loop over several devices does
// not stop to show it.
void postMessage(const wxString& text, int style)
{
    MessageBoxEvent box;
    box.message = text;
    box.style = style;
    ThreadEventBus::postPayload(EVT_MESSAGE_BOX, box);
}

// A text-entry prompt; empty unless the user confirmed a text with OK.
wxString askText(wxWindow* parent, const wxString& question, const wxString& initial)
{
    wxTextEntryDialog prompt(parent, question, core::kProductDisplayName, initial, wxOK | wxCANCEL | wxCENTRE);
    // Cancelling and confirming an empty text come out the same, and the callers take both as
    // nothing entered.
    if (prompt.ShowModal() != wxID_OK) return wxString();
    return prompt.GetValue();
}

}  // namespace

// With name "Lab", serial "123" and interface "eth0", the result is "Lab|eth0" when both qualify
// flags are set and "123" when neither is. The menus build setting keys from this text and
// forgetFocusedDevicePassword looks it up in the saved list, so a change of format would stop
// entries already stored from matching.
wxString GUIController::qualifiedServerName(const wxString& name, const wxString& serial,
                                            const wxString& interfaceName) const
{
    wxString qualified = app_->qualifyByName ? name : serial;
    if (app_->qualifyByInterface && !interfaceName.empty()) qualified << "|" << interfaceName;
    return qualified;
}

// ---- What each menu holds -----------------------------------------------------------------

void GUIController::applyShowMenuItems(wxMenu* menu, const wxString& menuName)
{
    if (menu == nullptr) return;

    // "Use All on this Hub" only where the show list names it.
    const wxString useAllLabel = translate("USE_DEVICES_ON_HUB_MENU_ITEM");
    // The test is a substring search over the whole setting, not a comparison entry by entry.
    // Destroy both removes and deletes the item, so the pointer must not be used afterwards.
    if (!configValue(*app_, ConfigKeys::ShowMenuItems).Contains(useAllLabel))
        if (wxMenuItem* item = itemLabelled(menu, useAllLabel)) menu->Destroy(item);

    // Kept apart from hideList, which may gain an entry below; the install item is checked against
    // the setting alone.
    const wxString hideSetting = configValue(*app_, ConfigKeys::HideMenuItems);
    wxString hideList = hideSetting;
    if (app_->attachedToService) {
        // Hot keys need the desktop session, which the service front end does not own.
        if (!hideList.empty()) hideList << ",";
        // Added as one more entry, so the loop below removes the item in the same way as one named
        // by the setting.
        hideList << translate("HOTKEYS_EVENT_HANDLER_MENU_ITEM");
    }
    // Entries are not trimmed: "A, B" gives "A" and " B", and the second matches no label that
    // lacks the leading blank. Doubled commas give empty entries, which the loop skips.
    wxStringTokenizer entries(hideList, ",", wxTOKEN_RET_EMPTY_ALL);
    while (entries.HasMoreTokens()) {
        wxString entry = entries.GetNextToken();
        wxString onlyIn;
        if (entry.Contains("^")) {
            // A "^" limits an entry to one menu: "X^Settings" hides Settings only when menuName is
            // "X". With nothing before the mark, as in "^Settings", the entry applies to every
            // menu.
            onlyIn = entry.BeforeFirst('^');
            entry = entry.AfterFirst('^');
        }
        if (entry.empty()) continue;
        wxMenuItem* item = itemLabelled(menu, entry);
        // The entry is tried as a literal label first; only when that fails and it looks like a
        // key is its translation tried.
        if (item == nullptr && isUpperCaseKey(entry)) item = itemLabelled(menu, translate(entry));
        if (item != nullptr && (onlyIn.empty() || onlyIn == menuName)) menu->Destroy(item);
    }

    // Until this point the item still carries its placeholder label, so an entry giving the text
    // the user sees could not match it in the loop above. That is why the visible text is worked
    // out and looked up in the setting here.
    if (wxMenuItem* install = itemLabelled(menu, kInstallItemLabel)) {
        const wxString text = translate(app_->attachedToService ? "UNINSTALL_SERVICE_TEXT" : "INSTALL_SERVICE_TEXT");
        // This looks for the text anywhere in the setting, so a "^" prefix does not limit it to
        // one menu.
        if (hideSetting.Contains(text))
            menu->Destroy(install);
        else
            install->SetItemLabel(text);
    }

    // No two separators in a row once items are gone.
    for (bool removed = true; removed;) {
        removed = false;
        bool previousWasSeparator = false;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            if (item->IsSeparator() && previousWasSeparator) {
                // Destroying an item changes the list being walked, so the walk stops here and
                // starts again from the top. Three separators in a row take two passes that remove
                // one each and a third that finds nothing and ends the loop. A single separator at
                // the top or bottom of the menu stays.
                menu->Destroy(item);
                removed = true;
                break;
            }
            previousWasSeparator = item->IsSeparator();
        }
    }
}

// These four items stay enabled and only their ticks change. The ticks are read from the settings
// each time the menu opens, because some of the toggles are merely posted by onMenuCommand and
// carried out by whoever handles the event.
void GUIController::prepareRootMenu()
{
    wxMenu* menu = rootMenu_;
    setItem(menu, "autoFindMenuItem", true, configAutoFind(*app_));
    setItem(menu, "autoMinimizeMenuItem", true, configValue(*app_, ConfigKeys::AutoMinimize));
    setItem(menu, "autoShareAllMenuItem", true, app_->configReadBool(ConfigKeys::autoShareAll(), false));
    setItem(menu, "alwaysOnTopMenuItem", true, configValue(*app_, ConfigKeys::AlwaysOnTop));
}

// Everything is set from the clicked server, while the selection count decides whether commands
// that act on one server are offered. An item that is not a server changes nothing in the menu.
void GUIController::prepareServerMenu(const wxTreeItemId& item)
{
    const auto* data = itemData<ConnectionTreeItemData>(tree_, item);
    if (data == nullptr) return;
    const ConnectionEvent& server = data->connection;
    const int selected = selectionCount(tree_);
    const bool allOn = switchOn(*app_, ConfigKeys::autoShareAll());
    const bool hubOn = switchOn(
        *app_, ConfigKeys::autoShareServer(qualifiedServerName(server.serverName, server.serverSerial, server.interfaceName)));
    wxMenu* menu = serverMenu_;
    // The state is a set of bits, so the connecting bit is tested by itself. Serving one server,
    // the command is greyed while that server is still connecting.
    setItem(menu, "reverseClientsMenuItem", selected <= 1 && !(server.state & kConnectionConnecting));
    // When use of everything is on, it covers this server too: the item shows a tick but is
    // greyed, whatever the server's own switch holds.
    setItem(menu, "autoShareServerMenuItem", !allOn, hubOn || allOn);
    setItem(menu, "serverPropertiesMenuItem", selected < 2);
}

// Automatic use can be switched on for everything, for a hub, or for a device, a port or a device
// on a port. The two wider switches override the three narrow ones, so they are read first and
// combined in wide.
void GUIController::prepareDeviceMenu(const wxTreeItemId& item)
{
    const auto* data = itemData<DeviceTreeItemData>(tree_, item);
    if (data == nullptr) return;
    const DeviceEvent& device = data->device;
    const int selected = selectionCount(tree_);
    const bool allOn = switchOn(*app_, ConfigKeys::autoShareAll());
    const wxString server = qualifiedServerName(device.serverName, device.serverSerial, device.serverInterfaceName);
    const bool hubOn = switchOn(*app_, ConfigKeys::autoShareServer(server));
    const bool wide = allOn || hubOn;
    wxMenu* menu = deviceMenu_;

    const struct {
        const char* name;
        wxString key;
    } switches[] = {
        {"autoShareDevicePortMenuItem",
         ConfigKeys::autoShareDevicePort(server, device.idProduct, device.idVendor, device.address)},
        {"autoShareDeviceMenuItem", ConfigKeys::autoShareDevice(server, device.idProduct, device.idVendor)},
        {"autoSharePortMenuItem", ConfigKeys::autoSharePort(server, device.address)},
    };
    // With the hub's switch on, all three items are ticked and greyed even if their own keys are
    // off. With neither wide switch on, each tick follows its own key, and the items are enabled
    // only while fewer than two rows are selected.
    for (const auto& s : switches) setItem(menu, s.name, selected < 2 && !wide, switchOn(*app_, s.key) || wide);

    setItem(menu, "shareMenuItem", !wide);
    if (wxMenuItem* share = menu->FindItem(XRCID("shareMenuItem"))) {
        // Tested in order: a free device offers use, one used here offers to stop, and one used
        // elsewhere offers to disconnect the user if adminFlag_ is set or else just says it is in
        // use. Only the label depends on this; whether the item is enabled was settled above by
        // wide.
        const char* label = !(device.state & kDeviceInUse) ? "USE_MENU_ITEM"
                            : isUsedHere(device)            ? "STOP_USING_MENU_ITEM"
                            : adminFlag_                    ? "DISCONNECT_USER_MENU_ITEM"
                                                            : "DEVICE_IN_USE_MENU_ITEM";
        share->SetItemLabel(translate(label));
    }
    // Each of these acts on one device. Hot-Keys, left enabled with several selected, opened
    // for whichever selected device came first in the tree, not the one clicked.
    for (const char* name :
         {"ignoreDeviceMenuItem", "deviceCustomEventHandlerMenuItem", "hotKeysMenuItem", "devicePropertiesMenuItem"})
        setItem(menu, name, selected < 2);
}

void GUIController::popupMenu(wxMenu* menu)
{
    if (menu == nullptr) return;
    // The menu runs a loop of its own, in which an exit may come: the exit waits for it.
    ++menusShown_;
    // A presenter, when set, takes the place of the toolkit's popup. It runs inside the same
    // count, so an exit waits for it as well.
    if (menuPresenter_)
        menuPresenter_(menu);
    else
        tree_->PopupMenu(menu);
    // The count must drop before the call below, or this menu would still be counted as shown when
    // the waiting exit is looked at. It is a count and not a flag, so an inner menu that closes
    // does not hide an outer one.
    --menusShown_;
    releaseShutdownWhenIdle();
}

void GUIController::popupRootMenu()
{
    prepareRootMenu();
    popupMenu(rootMenu_);
}

void GUIController::popupServerMenu(const wxTreeItemId& item)
{
    prepareServerMenu(item);
    popupMenu(serverMenu_);
}

// The ticks and labels must be set before the menu shows, since popupMenu returns only once the
// menu has closed.
void GUIController::popupDeviceMenu(const wxTreeItemId& item)
{
    prepareDeviceMenu(item);
    popupMenu(deviceMenu_);
}

// ---- Commands -----------------------------------------------------------------------------

namespace {

// Each name here is bound by bindMenuCommands and has its branch in onMenuCommand. A new command
// needs both: without an entry here its branch is not reached, and without a branch the event is
// skipped.
const char* const kMenuItemNames[] = {
    "autoFindMenuItem", "manualHubsMenuItem", "installUninstallServiceMenuItem", "autoShareAllMenuItem",
    "autoMinimizeMenuItem", "alwaysOnTopMenuItem", "systemMessagesMenuItem", "settingsMenuItem", "aboutMenuItem",
    "exitMenuItem", "autoShareServerMenuItem", "shareServerMenuItem", "reverseClientsMenuItem",
    "serverPropertiesMenuItem", "shareMenuItem", "autoShareDevicePortMenuItem", "autoShareDeviceMenuItem",
    "autoSharePortMenuItem", "ignoreDeviceMenuItem", "deviceCustomEventHandlerMenuItem", "hotKeysMenuItem",
    "devicePropertiesMenuItem",
};

}  // namespace

// Needs frame_ to be set. The ids come from the same XRCID names that setItem uses to find the
// items, so a renamed item has to be renamed in both places.
void GUIController::bindMenuCommands()
{
    // A popup menu's commands reach the tree, and through it the frame.
    for (const char* name : kMenuItemNames) frame_->Bind(wxEVT_MENU, &GUIController::onMenuCommand, this, XRCID(name));
}

std::vector<DeviceTreeItemData> GUIController::selectedDevices() const
{
    // Copies: a prompt runs an event loop in which tree events replace item data.
    std::vector<DeviceTreeItemData> devices;
    wxArrayTreeItemIds selections;
    tree_->GetSelections(selections);
    // Selected rows that are not devices, such as the root or a server, are left out, so the
    // result can be empty even with rows selected.
    for (wxTreeItemId item : selections)
        if (const auto* data = itemData<DeviceTreeItemData>(tree_, item)) devices.push_back(*data);
    return devices;
}

void GUIController::onMenuCommand(wxCommandEvent& event)
{
    const int id = event.GetId();
    // XRCID works out its ids at run time, so they cannot be case labels; hence the chain of
    // comparisons.
    auto is = [id](const char* name) { return id == XRCID(name); };
    wxArrayTreeItemIds selections;
    tree_->GetSelections(selections);
    // The event carries only the item's id, not the row that was clicked, so commands for one row
    // take the first selected one. The menus grey those commands while several rows are selected.
    const wxTreeItemId first = selections.empty() ? wxTreeItemId() : selections[0];

    if (is("autoFindMenuItem")) {
        ThreadEventBus::post(EVT_TOGGLE_AUTOFIND);
    } else if (is("manualHubsMenuItem")) {
        onSpecifyHubs();
    } else if (is("installUninstallServiceMenuItem")) {
        ThreadEventBus::post(EVT_INSTALL_SERVICE_REQUEST);
    } else if (is("autoShareAllMenuItem")) {
        ThreadEventBus::post(EVT_TOGGLE_AUTO_USE_ALL);
    } else if (is("autoMinimizeMenuItem")) {
        // The setting is flipped in place, with no event posted; prepareRootMenu reads the new
        // value when the menu next opens.
        app_->configWriteBool(ConfigKeys::AutoMinimize.path, !configValue(*app_, ConfigKeys::AutoMinimize));
    } else if (is("alwaysOnTopMenuItem")) {
        toggleAlwaysOnTop();
    } else if (is("systemMessagesMenuItem")) {
        ThreadEventBus::post(EVT_SHOW_LOG_VIEWER);
    } else if (is("settingsMenuItem")) {
        onSettings();
    } else if (is("aboutMenuItem")) {
        ThreadEventBus::post(EVT_SHOW_ABOUT);
    } else if (is("exitMenuItem")) {
        AppExitRequestPayload exit;
        exit.askConfirmation = true;
        ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
    } else if (is("autoShareServerMenuItem")) {
        postAutoUseHubToggles();
    } else if (is("shareServerMenuItem")) {
        useAllOnSelectedServers();
    } else if (is("reverseClientsMenuItem")) {
        // The first selected row may be of any kind, so it is checked to be a server before the
        // command runs.
        if (itemData<ConnectionTreeItemData>(tree_, first) != nullptr) onReverseClients(first);
    } else if (is("serverPropertiesMenuItem")) {
        if (itemData<ConnectionTreeItemData>(tree_, first) != nullptr) onServerProperties(first);
    } else if (is("shareMenuItem")) {
        useSelectedDevices();
    } else if (is("autoShareDevicePortMenuItem")) {
        postAutoUseToggle(EVT_TOGGLE_AUTO_USE_DEVICE_PORT);
    } else if (is("autoShareDeviceMenuItem")) {
        postAutoUseToggle(EVT_TOGGLE_AUTO_USE_DEVICE);
    } else if (is("autoSharePortMenuItem")) {
        postAutoUseToggle(EVT_TOGGLE_AUTO_USE_PORT);
    } else if (is("ignoreDeviceMenuItem")) {
        onIgnoreDevice();
    } else if (is("deviceCustomEventHandlerMenuItem")) {
        onCustomEventHandler();
    } else if (is("hotKeysMenuItem")) {
        // Passes a copy, which lives until the call returns: a dialog's event loop may replace or
        // delete the row's data while the dialog is open.
        if (const auto* data = itemData<DeviceTreeItemData>(tree_, first)) onHotKeys(DeviceTreeItemData(*data));
    } else if (is("devicePropertiesMenuItem")) {
        if (const auto* data = itemData<DeviceTreeItemData>(tree_, first)) showDeviceProperties(DeviceTreeItemData(*data));
    } else {
        // Lets other handlers see an event that none of the branches took.
        event.Skip();
        return;
    }
}

// The setting and the window style change together, so the tick that prepareRootMenu reads agrees
// with the window. Only the stay-on-top bit is touched; the rest of the style is kept.
void GUIController::toggleAlwaysOnTop()
{
    const bool onTop = !configValue(*app_, ConfigKeys::AlwaysOnTop);
    app_->configWriteBool(ConfigKeys::AlwaysOnTop.path, onTop);
    const long style = frame_->GetWindowStyleFlag();
    frame_->SetWindowStyleFlag(onTop ? style | wxSTAY_ON_TOP : style & ~long(wxSTAY_ON_TOP));
}

// Posts one toggle for each selected server and passes over other rows. The device fields of the
// payload keep their defaults, as the toggle is for the whole hub.
void GUIController::postAutoUseHubToggles()
{
    wxArrayTreeItemIds selections;
    tree_->GetSelections(selections);
    for (wxTreeItemId item : selections) {
        const auto* data = itemData<ConnectionTreeItemData>(tree_, item);
        if (data == nullptr) continue;
        ToggleAutoUsePayload toggle;
        toggle.serverSerial = data->connection.serverSerial;
        toggle.serverName = data->connection.serverName;
        toggle.serverInterfaceName = data->connection.interfaceName;
        ThreadEventBus::postPayload(EVT_TOGGLE_AUTO_USE_HUB, toggle);
    }
}

// Asks for every device row directly below each selected server, whatever the device's state, so
// devices already in use are asked for too. The server itself need not be expanded.
void GUIController::useAllOnSelectedServers()
{
    wxArrayTreeItemIds selections;
    tree_->GetSelections(selections);
    for (wxTreeItemId server : selections) {
        if (itemData<ConnectionTreeItemData>(tree_, server) == nullptr) continue;
        // Holds the position in the list of children; GetNextChild has to be given the same
        // variable that GetFirstChild filled.
        wxTreeItemIdValue cookie;
        for (wxTreeItemId item = tree_->GetFirstChild(server, cookie); item.IsOk();
             item = tree_->GetNextChild(server, cookie)) {
            const auto* data = itemData<DeviceTreeItemData>(tree_, item);
            if (data == nullptr) continue;
            QualifiedAddressPayload use;
            use.address = data->device.address;
            use.connectionId = data->device.connectionId;
            ThreadEventBus::postPayload(EVT_USE_DEVICE_REQUEST, use);
        }
    }
}

// The event id alone tells whether the toggle is for the device, the port or the two together. The
// payload is filled the same way for all three, so each handler finds the product, vendor and
// address it needs.
void GUIController::postAutoUseToggle(int eventId)
{
    for (const DeviceTreeItemData& data : selectedDevices()) {
        const DeviceEvent& device = data.device;
        ToggleAutoUsePayload toggle;
        toggle.serverSerial = device.serverSerial;
        toggle.serverName = device.serverName;
        toggle.serverInterfaceName = device.serverInterfaceName;
        toggle.idProduct = device.idProduct;
        toggle.idVendor = device.idVendor;
        toggle.address = device.address;
        toggle.connectionId = device.connectionId;
        toggle.state = device.state;
        ThreadEventBus::postPayload(eventId, toggle);
    }
}

// Handles the selected devices one by one: a device that is in use, has lost its server or is
// declined is passed over, and the rest are still asked about.
void GUIController::onIgnoreDevice()
{
    for (const DeviceTreeItemData& data : selectedDevices()) {
        const DeviceEvent& device = data.device;
        if (device.state & kDeviceInUse) {
            postMessage(translate("STOP_USING_BEFORE_IGNORE_MSG"), wxOK | wxICON_ERROR);
            continue;
        }
        // Looked up afresh for each device, because the server may have left the tree while the
        // previous question was open.
        const auto* server = itemData<ConnectionTreeItemData>(tree_, findServerItem(device.connectionId));
        if (server == nullptr) continue;
        // The version is copied out now, since the server's data belongs to the tree and may be
        // gone once the dialog below runs its event loop.
        const wxString version = wxString::Format("%u.%u.%u", unsigned(server->connection.serverMajor),
                                                  unsigned(server->connection.serverMinor),
                                                  unsigned(server->connection.serverRevision));
        IgnoreDevicePayload ignore;
        ignore.idVendor = device.idVendor;
        ignore.idProduct = device.idProduct;
        ignore.connectionId = device.connectionId;
        ignore.deviceSerial = device.deviceSerial;

        // From server version 3.6.7 on, a device that has a serial can be ignored alone or with
        // all of its vendor and product; 3.6.7 itself gets this choice. An older server or an
        // empty serial leads to the plain question.
        if (!versionLessThan(version, "3.6.7") && !device.deviceSerial.empty()) {
            // The translated question must take two unsigned numbers and then a text, in that
            // order, to fit the arguments given here.
            wxMessageDialog question(frame_,
                                     wxString::Format(translate("SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION"),
                                                      unsigned(device.idVendor), unsigned(device.idProduct),
                                                      device.deviceSerial),
                                     core::kProductDisplayName, wxYES_NO | wxCANCEL | wxCANCEL_DEFAULT | wxICON_QUESTION);
            question.SetYesNoCancelLabels(translate("IGNORE_ALL_BUTTON_LABEL"), translate("IGNORE_JUST_THIS_BUTTON_LABEL"),
                                          translate("CANCEL_BUTTON_LABEL"));
            const int answer = question.ShowModal();
            if (answer != wxID_YES && answer != wxID_NO) continue;
            // The buttons are relabelled: Yes means all such devices and No means just this one,
            // so No is what sets the serial to be matched. Cancel and closing the box have already
            // moved on to the next device.
            ignore.qualifyBySerial = answer == wxID_NO;
        } else {
            wxMessageDialog question(frame_,
                                     wxString::Format(translate("IGNORE_DEVICE_QUESTION"), unsigned(device.idVendor),
                                                      unsigned(device.idProduct)),
                                     core::kProductDisplayName, wxYES_NO | wxICON_QUESTION);
            // qualifyBySerial keeps its default on this path, though the serial is still sent
            // along.
            if (question.ShowModal() != wxID_YES) continue;
        }
        ThreadEventBus::postPayload(EVT_IGNORE_DEVICE_REQUEST, ignore);
    }
}

void GUIController::onCustomEventHandler()
{
    for (const DeviceTreeItemData& data : selectedDevices()) {
        const wxString text = askText(frame_, "Please enter a custom event for this device", lastCustomEvent());
        if (text.empty()) continue;
        // Stored at once, so with two devices selected and "abc" entered for the first, the second
        // prompt already opens with "abc". A cancelled prompt leaves the remembered text alone.
        lastCustomEvent() = text;
        ThreadEventBus::postPayload(EVT_CUSTOM_EVENT_REQUEST,
                                    AddressConnIdStringPayload(data.device.address, data.device.connectionId, text));
    }
}

// ---- Keys ---------------------------------------------------------------------------------

void GUIController::onCharHook(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    // Compared for equality below, so a further modifier defeats the shortcut: Ctrl+Shift+F10 does
    // not open the menu.
    const int modifiers = event.GetModifiers();
    if (modifiers == wxMOD_SHIFT && key == WXK_F10) {
        showMenuForFocusedItem();
    } else if (modifiers == wxMOD_ALT && (key == 'D' || key == 'd')) {
        ThreadEventBus::post(EVT_DEBUG_MODE_REQUEST);
    } else if (modifiers == wxMOD_ALT && (key == 'C' || key == 'c')) {
        enterCustomCommand();
    } else if (modifiers == wxMOD_SHIFT && key == WXK_F8) {
        // Zero for both address and connection names no single device and asks for all passwords
        // to be cleared; forgetFocusedDevicePassword sends the real pair instead.
        ThreadEventBus::postPayload(EVT_PRESAVED_PASSWORD, AddressConnIdStringPayload(0, 0, wxString()));
        postMessage("Cleared all locally saved device passwords", wxOK | wxICON_INFORMATION);
    } else if (modifiers == wxMOD_SHIFT && key == WXK_F9) {
        forgetFocusedDevicePassword();
    } else {
        // The root has to be selected before the event is skipped, because the tree handles this
        // same key press afterwards and moves on from there. The shortcuts above do not skip, so
        // their keys go no further.
        if (isTreeNavigationKey(key) && !tree_->GetFocusedItem().IsOk()) startKeyboardAtRoot();
        event.Skip();
    }
}

bool GUIController::isTreeNavigationKey(int key)
{
    // The keypad's movement keys have key codes of their own, so they are listed beside the
    // ordinary ones.
    static const int kKeys[] = {WXK_UP,          WXK_DOWN,          WXK_LEFT,          WXK_RIGHT,
                                WXK_HOME,        WXK_END,           WXK_PAGEUP,        WXK_PAGEDOWN,
                                WXK_NUMPAD_UP,   WXK_NUMPAD_DOWN,   WXK_NUMPAD_LEFT,   WXK_NUMPAD_RIGHT,
                                WXK_NUMPAD_HOME, WXK_NUMPAD_END,    WXK_NUMPAD_PAGEUP, WXK_NUMPAD_PAGEDOWN};
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

void GUIController::startKeyboardAtRoot()
{
    // The toolkit's tree moves its selection only from a focused row, and none has the focus
    // when the window first shows or after the focused row went with its server: the arrow
    // keys then only scrolled the view. The key goes on from the root, as from the top of a
    // list.
    const wxTreeItemId root = tree_->GetRootItem();
    if (!root.IsOk()) return;
    // Clears what was selected before, so that the root ends up as the only selected row.
    tree_->UnselectAll();
    tree_->SelectItem(root);
}

void GUIController::showMenuForFocusedItem()
{
    wxTreeItemId item = tree_->GetFocusedItem();
    // With no focused row the menu is the root's; in an empty tree the item stays invalid and
    // nothing opens.
    if (!item.IsOk()) item = tree_->GetRootItem();
    const auto* data = itemData<TreeItemData>(tree_, item);
    if (data == nullptr) return;
    // The menu's preparation counts the selected rows and its commands act on them, so the focused
    // row has to be selected before its menu opens.
    tree_->SelectItem(item);
    switch (data->kind) {
    case TreeItemData::Root: popupRootMenu(); break;
    case TreeItemData::Server: popupServerMenu(item); break;
    case TreeItemData::Device: popupDeviceMenu(item); break;
    }
}

// Unlike the custom event prompt, this one starts empty each time and does not remember what was
// entered.
void GUIController::enterCustomCommand()
{
    StringPayload command;
    command.string = askText(frame_, "Please enter a custom command", wxString());
    if (!command.string.empty()) ThreadEventBus::postPayload(EVT_CUSTOM_COMMAND, command);
}

void GUIController::forgetFocusedDevicePassword()
{
    const auto* data = itemData<DeviceTreeItemData>(tree_, tree_->GetFocusedItem());
    if (data == nullptr) return;
    const DeviceEvent& device = data->device;
    wxString saved;
    // With no stored list there is nothing to clear, so no message is shown either.
    if (!app_->configReadString(ConfigKeys::PresavedPasswords.path, saved)) return;
    const wxString server = qualifiedServerName(device.serverName, device.serverSerial, device.serverInterfaceName);
    // For a server qualified as "Lab" and a device at address 9 this gives "Lab.9".
    const wxString name = wxString::Format("%s.%u", server, unsigned(device.address));
    // The list alternates device names and passwords, and only a whole name is this device's:
    // a text that merely holds it ("My Hub.9", "Hub.90", a password) is another's, which the
    // core keeps, while the box said this device's password was cleared.
    bool named = false;
    // Empty items must be returned, or an empty password would shift the alternation. In
    // "Lab.9,,Lab.12,pw" the names are the first and third items; with the empty one dropped,
    // "Lab.12" would be taken for a password.
    wxStringTokenizer items(saved, ",", wxTOKEN_RET_EMPTY_ALL);
    for (bool isName = true; items.HasMoreTokens() && !named; isName = !isName)
        named = items.GetNextToken() == name && isName;
    if (!named) return;
    // The empty text in the payload takes the place of a password, as it does when all of them are
    // cleared.
    ThreadEventBus::postPayload(EVT_PRESAVED_PASSWORD,
                                AddressConnIdStringPayload(device.address, device.connectionId, wxString()));
    postMessage("Cleared the locally saved password for this device", wxOK | wxICON_INFORMATION);
}
