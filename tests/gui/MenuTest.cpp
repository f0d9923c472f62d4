// The context menus: which items each kind of item's menu holds, their check marks and
// enabled states, what each command posts, and the main window's keys.

#include "GuiTestSupport.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/ConfigKeys.h"
#include "core/IgnoreDevicePayload.h"
#include "core/MessageBoxEvent.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"

#include <wx/menu.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>

namespace {

using guitest::connection;
using guitest::ControllerTest;
using guitest::device;
using guitest::DialogAnswerer;
using guitest::usedElsewhere;
using guitest::usedHere;

// Every thread event of the given ids that leaves the controller, in order.
class EventRecorder {
public:
    // The binding keeps a pointer to this recorder, so the object must stay where it was built;
    // the fixture therefore holds it through a unique_ptr.
    explicit EventRecorder(std::initializer_list<int> ids)
    {
        for (int id : ids) bindings_.bind(id, &EventRecorder::onEvent, this);
    }
    // Tests compare this whole list with the expected one, so a missing event, an extra one or a
    // wrong order fails alike.
    std::vector<int> ids() const
    {
        std::vector<int> result;
        for (const auto& e : events) result.push_back(e->GetId());
        return result;
    }
    // An index past the end fails the running test and returns a default-built T: the && stops
    // before events[index] is touched. EXPECT is used because an ASSERT cannot stand in a function
    // that returns a value.
    template <class T>
    T payload(size_t index) const
    {
        T out;
        EXPECT_TRUE(index < events.size() && ThreadEventBus::takePayload(*events[index], out));
        return out;
    }
    // Copies owned by the recorder, public so that a test can clear them between steps and start
    // again at index 0.
    std::vector<std::unique_ptr<wxThreadEvent>> events;

private:
    void onEvent(wxThreadEvent& event)
    {
        // Without the skip the event would end here, because this handler runs first.
        event.Skip();  // the controller shows its message boxes
        // The queue destroys its event once it has been handled, so a clone is what can still be
        // read after the event loop has drained.
        events.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
    }
    ThreadEventBindings bindings_;
};

// Events with other ids go unrecorded, so an empty record means that none of these was posted, not
// that nothing happened. At namespace scope the list's backing array lives as long as the list
// itself, so each new recorder can iterate over it.
const std::initializer_list<int> kCommandIds = {
    EVT_TOGGLE_AUTOFIND, EVT_INSTALL_SERVICE_REQUEST, EVT_TOGGLE_AUTO_USE_ALL, EVT_SHOW_LOG_VIEWER, EVT_SHOW_ABOUT,
    EVT_APP_EXIT_REQUEST, EVT_TOGGLE_AUTO_USE_HUB, EVT_USE_DEVICE_REQUEST, EVT_STOP_USING_DEVICE_REQUEST,
    EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE, EVT_TOGGLE_AUTO_USE_PORT, EVT_IGNORE_DEVICE_REQUEST,
    EVT_CUSTOM_EVENT_REQUEST, EVT_DEBUG_MODE_REQUEST, EVT_CUSTOM_COMMAND, EVT_PRESAVED_PASSWORD, EVT_MESSAGE_BOX,
};

// The labels of a menu, "-" for a separator.
std::vector<wxString> menuLabels(wxMenu* menu)
{
    std::vector<wxString> labels;
    // Stripping removes the mnemonic "&" and the shortcut text after a tab, so expectations hold
    // the plain words. Separators have no useful label and get a mark of their own, which lets a
    // test see doubled ones.
    for (wxMenuItem* item : menu->GetMenuItems())
        labels.push_back(item->IsSeparator() ? wxString("-") : wxStripMenuCodes(item->GetItemLabel()));
    return labels;
}

// Answers text prompts with a given text.
class TextAnswerer : public DialogAnswerer {
public:
    TextAnswerer(int answer, const wxString& text) : DialogAnswerer(answer), text(text) {}
    wxString text;
    // What each prompt held when it opened, before the answer replaced it; this shows whether an
    // earlier text was offered again.
    std::vector<wxString> initialTexts;

protected:
    int Enter(wxDialog* dialog) override
    {
        // Dialogs other than text prompts fall through to the plain answer of the base class.
        if (auto* prompt = dynamic_cast<wxTextEntryDialog*>(dialog)) {
            // The value must be read before SetValue, or the test's own text would be recorded as
            // the initial one.
            initialTexts.push_back(prompt->GetValue());
            prompt->SetValue(text);
        }
        return DialogAnswerer::Enter(dialog);
    }
};

// Gives each test one hub with three devices in different states: Alpha (address 10) is free,
// Bravo (11) is used here and Charlie (12) is used elsewhere. A second connection stands beside it
// and is not connected. Commands and keys are sent as events, and their effects are read from the
// recorder, the settings or the presented menus.
class MenuTest : public ControllerTest {
protected:
    // Some tests call this a second time, after shutting down and resetting the controller, to get
    // one built under changed settings. All that a test needs from the new controller must
    // therefore be posted or bound again here.
    void SetUp() override
    {
        ControllerTest::SetUp();
        settings.qualifyByName = true;
        auto hub = connection(1, 3, "Hub");
        hub.serverMajor = 4;
        post(EVT_CONNECTION_STATE, hub);
        post(EVT_CONNECTION_STATE, connection(2, 4, "Old"));
        auto free = device(1, 10, "Alpha");
        // These ids appear in decimal in the settings keys and in hex in the ignore question:
        // 0x46d is 1133 and 0xc52b is 50475.
        free.idVendor = 0x46d;
        free.idProduct = 0xc52b;
        free.deviceSerial = "SN1";
        free.serverName = "Hub";
        free.serverSerial = "SERIAL1";
        post(EVT_DEVICE_STATE, free);
        post(EVT_DEVICE_STATE, usedHere(device(1, 11, "Bravo")));
        post(EVT_DEVICE_STATE, usedElsewhere(device(1, 12, "Charlie")));
        // Records the menu instead of popping it up, so nothing waits for a user. Tests compare
        // the pointers with the controller's own menus.
        controller->setMenuPresenter([this](wxMenu* menu) { presented.push_back(menu); });
        // Bound after the controller, so it sees the events first.
        recorder = std::make_unique<EventRecorder>(kCommandIds);
    }

    // Looked up at each call rather than stored, because a second SetUp builds a new tree and old
    // item ids would no longer belong to it.
    wxTreeItemId hub() const { return child(root(), "Hub"); }
    wxTreeItemId item(const wxString& label) const { return child(hub(), label); }

    // Replaces the selection with the given items. They are selected from last to first, so for
    // {Alpha, Bravo} Bravo comes first and Alpha, the first one named, is selected last.
    void select(std::initializer_list<wxTreeItemId> items)
    {
        tree()->UnselectAll();
        for (auto it = items.end(); it != items.begin();) tree()->SelectItem(*--it);
    }
    // Runs a menu command without opening its menu: the event carries the id that the resource
    // name maps to and goes straight to the frame. A command can thus be tested even if its item
    // is hidden. Draining the loop lets the events it posts reach the recorder before this
    // returns.
    void command(const char* name)
    {
        wxCommandEvent event(wxEVT_MENU, XRCID(name));
        controller->frame()->GetEventHandler()->ProcessEvent(event);
        drainEventLoop();
    }
    // Sends the key as a char hook, the event a window gets before normal key handling. Just Shift
    // and Alt are passed on from the modifiers; a test that needs Control would have to add it
    // here.
    void key(int code, int modifiers)
    {
        wxKeyEvent event(wxEVT_CHAR_HOOK);
        event.m_keyCode = code;
        event.SetShiftDown(modifiers & wxMOD_SHIFT);
        event.SetAltDown(modifiers & wxMOD_ALT);
        controller->frame()->GetEventHandler()->ProcessEvent(event);
        drainEventLoop();
    }
    // Gives null for an item that is not in the menu, and callers use the result unchecked. A test
    // must first make sure that the settings show the item.
    wxMenuItem* menuItem(wxMenu* menu, const char* name) { return menu->FindItem(XRCID(name)); }

    std::vector<wxMenu*> presented;
    std::unique_ptr<EventRecorder> recorder;
};

TEST_F(MenuTest, DefaultSettingsLeaveTheItemsOfEachMenuWithoutDoubledSeparators)
{
    EXPECT_EQ(menuLabels(controller->rootMenu()),
              (std::vector<wxString>{"Auto-Find Hubs", "Specify Hubs...", "Install Client as a Service", "-",
                                     "Auto-Use All Devices", "Start minimized", "Always On Top", "System Messages", "-",
                                     "Advanced Settings...", "About", "-", "Exit"}));
    // With nothing hidden this menu has a separator on each side of "Reverse Clients...". The
    // default settings hide that item, which would leave two separators together; one remains.
    EXPECT_EQ(menuLabels(controller->serverMenu()), (std::vector<wxString>{"Auto-Use all on this Hub", "-", "Properties"}));
    EXPECT_EQ(menuLabels(controller->deviceMenu()),
              (std::vector<wxString>{"Use this device", "-", "Auto-Use Device", "Auto-Use Port", "Auto-Use Device/Port",
                                     "-", "Custom Event Handler...", "Hot-Keys...", "-", "Properties"}));
}

// One setting of the show and hide lists with the menus it should give.
struct VisibilityCase {
    const char* show;
    const char* hide;  // nullptr: the default
    // Whether the front end is attached to the service; it also decides which label installShown
    // is about, install or uninstall.
    bool service;
    std::vector<wxString> server;
    std::vector<wxString> deviceTail;  // the device menu from its second separator on
    bool installShown;
};

class MenuVisibilityTest : public ControllerTest, public ::testing::WithParamInterface<VisibilityCase> {
protected:
    void configure(guitest::SettingsApplication& app) override
    {
        const VisibilityCase& c = GetParam();
        app.set("/General/ShowMenuItems", c.show);
        // An empty string and nullptr are different cases: the first replaces the default hide
        // list with an empty one, the second leaves the default in force.
        if (c.hide != nullptr) app.set("/General/HideMenuItems", c.hide);
        app.attachedToService = c.service;
    }
};

TEST_P(MenuVisibilityTest, ShowAndHideListsChooseTheItems)
{
    const VisibilityCase& c = GetParam();
    EXPECT_EQ(menuLabels(controller->serverMenu()), c.server);
    std::vector<wxString> device = menuLabels(controller->deviceMenu());
    // The first five entries are the use item, a separator and the three auto-use switches, so
    // index 5 is the second separator. The size check keeps begin() + 5 from passing the end.
    ASSERT_GE(device.size(), 5u);
    EXPECT_EQ(std::vector<wxString>(device.begin() + 5, device.end()), c.deviceTail);
    const std::vector<wxString> rootLabels = menuLabels(controller->rootMenu());
    const wxString install = c.service ? "Uninstall Client Service" : "Install Client as a Service";
    EXPECT_EQ(std::count(rootLabels.begin(), rootLabels.end(), install), c.installShown ? 1 : 0);
}

// An empty hide list brings out "Ignore..." and "Reverse Clients...", while "Use All on this Hub"
// still needs the show list. An entry without a menu name works in both menus:
// PROPERTIES_MENU_ITEM removes Properties from the hub's and the device's. The separator before it
// then stays as the last entry, since only doubled ones are merged.
INSTANTIATE_TEST_SUITE_P(
    Lists, MenuVisibilityTest,
    ::testing::Values(
        // Empty hide list: everything but what the show list governs.
        VisibilityCase{"", "", false, {"Auto-Use all on this Hub", "-", "Reverse Clients...", "-", "Properties"},
                       {"-", "Ignore...", "Custom Event Handler...", "Hot-Keys...", "-", "Properties"}, true},
        VisibilityCase{"Use All on this Hub", "",  false,
                       {"Auto-Use all on this Hub", "Use All on this Hub", "-", "Reverse Clients...", "-", "Properties"},
                       {"-", "Ignore...", "Custom Event Handler...", "Hot-Keys...", "-", "Properties"}, true},
        // A menu name before "^" limits an entry to that menu; a key stands for its text.
        VisibilityCase{"", "DeviceMenu^IGNORE_DEVICE_MENU_ITEM,PROPERTIES_MENU_ITEM", false,
                       {"Auto-Use all on this Hub", "-", "Reverse Clients...", "-"},
                       {"-", "Custom Event Handler...", "Hot-Keys...", "-"}, true},
        VisibilityCase{"", "ServerMenu^Ignore...,Install Client as a Service", false,
                       {"Auto-Use all on this Hub", "-", "Reverse Clients...", "-", "Properties"},
                       {"-", "Ignore...", "Custom Event Handler...", "Hot-Keys...", "-", "Properties"}, false},
        // The service front end offers no hot keys and names the uninstall.
        VisibilityCase{"", nullptr, true, {"Auto-Use all on this Hub", "-", "Properties"},
                       {"-", "Custom Event Handler...", "-", "Properties"}, true},
        VisibilityCase{"", "Uninstall Client Service", true,
                       {"Auto-Use all on this Hub", "-", "Reverse Clients...", "-", "Properties"},
                       {"-", "Ignore...", "Custom Event Handler...", "-", "Properties"}, false}));

TEST_F(MenuTest, RootMenuChecksFollowTheSettings)
{
    // Both values are tried so that a mark has to be cleared as well as set.
    for (bool on : {true, false}) {
        for (const char* key : {"/General/AutoFind", "/General/AutoMinimize", "/AutoShare/All", "/General/AlwaysOnTop"})
            settings.set(key, on ? "1" : "0");
        // The settings were changed behind the controller's back, so the marks can be right only
        // if they are read again when the menu is asked for. Shift+F10 on the focused root takes
        // that path.
        tree()->SetFocusedItem(root());
        key(WXK_F10, wxMOD_SHIFT);
        ASSERT_EQ(presented.back(), controller->rootMenu());
        for (const char* name : {"autoFindMenuItem", "autoMinimizeMenuItem", "autoShareAllMenuItem", "alwaysOnTopMenuItem"})
            EXPECT_EQ(menuItem(controller->rootMenu(), name)->IsChecked(), on) << name;
    }
}

TEST_F(MenuTest, DeviceAndServerItemStatesFollowAutoUseSwitchesSelectionAndUse)
{
    // The expected device menu and hub menu for one switch, selection and user role.
    struct Case {
        const char* key;  // a switch set to "1" (nullptr: none)
        const char* device;
        bool two;  // two devices selected
        bool admin;
        bool checked[3];  // device/port, device, port
        bool autoEnabled;
        bool useEnabled;
        const char* useLabel;
        bool singleEnabled;  // custom event, hot keys, properties
        bool hubChecked, hubEnabled;
    };
    // A key names the hub, then the device as product.vendor.address: Alpha is Hub.50475.1133.10
    // for device and port, Hub.50475.1133 for the device on any port, and Hub.10 for the port. A
    // switch for the whole hub or for all hubs checks all three items and disables them, as a
    // single device can no longer change the outcome. The hub's own item stays enabled under its
    // own switch but not under the one for all.
    const Case cases[] = {
        {nullptr, "Alpha", false, false, {false, false, false}, true, true, "Use this device", true, false, true},
        {"/AutoShare/All", "Alpha", false, false, {true, true, true}, false, false, "Use this device", true, true, false},
        {"/AutoShare/Hub", "Alpha", false, false, {true, true, true}, false, false, "Use this device", true, true, true},
        {"/AutoShare/Hub.50475.1133.10", "Alpha", false, false, {true, false, false}, true, true, "Use this device", true,
         false, true},
        {"/AutoShare/Hub.50475.1133", "Alpha", false, false, {false, true, false}, true, true, "Use this device", true,
         false, true},
        {"/AutoShare/Hub.10", "Alpha", true, false, {false, false, true}, false, true, "Use this device", false, false,
         true},
        {nullptr, "Bravo", false, false, {false, false, false}, true, true, "Stop using this device", true, false, true},
        {nullptr, "Charlie", false, false, {false, false, false}, true, true, "In use elsewhere...", true, false, true},
        {nullptr, "Charlie", false, true, {false, false, false}, true, true, "Disconnect from user", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key ? c.key : c.device);
        // Switches from the previous row must not add to this one.
        settings.values.clear();
        if (c.key) settings.set(c.key, "1");
        // The role is changed between two controllers, so the new one is built with it. Nothing
        // sets it back, so rows for an administrator must come last in the table.
        if (c.admin) {
            controller->shutdown();
            controller.reset();
            admin = true;
            SetUp();
        }
        // The selection has to be in place before the menu is prepared, since its size decides
        // whether the items for one device are enabled. With two devices the check marks follow
        // the one passed to prepareDeviceMenu.
        if (c.two)
            select({item(c.device), item("Bravo")});
        else
            select({item(c.device)});
        controller->prepareDeviceMenu(item(c.device));
        wxMenu* menu = controller->deviceMenu();
        // In the order of Case::checked.
        const char* switches[] = {"autoShareDevicePortMenuItem", "autoShareDeviceMenuItem", "autoSharePortMenuItem"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(menuItem(menu, switches[i])->IsChecked(), c.checked[i]) << switches[i];
            EXPECT_EQ(menuItem(menu, switches[i])->IsEnabled(), c.autoEnabled) << switches[i];
        }
        EXPECT_EQ(menuItem(menu, "shareMenuItem")->IsEnabled(), c.useEnabled);
        EXPECT_EQ(menuItem(menu, "shareMenuItem")->GetItemLabelText(), c.useLabel);
        for (const char* name : {"deviceCustomEventHandlerMenuItem", "hotKeysMenuItem", "devicePropertiesMenuItem"})
            EXPECT_EQ(menuItem(menu, name)->IsEnabled(), c.singleEnabled) << name;

        // The hub alone is selected now, so the device selection above has no part in the hub
        // item's state.
        select({hub()});
        controller->prepareServerMenu(hub());
        EXPECT_EQ(menuItem(controller->serverMenu(), "autoShareServerMenuItem")->IsChecked(), c.hubChecked);
        EXPECT_EQ(menuItem(controller->serverMenu(), "autoShareServerMenuItem")->IsEnabled(), c.hubEnabled);
    }
}

TEST_F(MenuTest, ServerPropertiesNeedsOneServerAndReverseClientsAConnectedOne)
{
    // "Reverse Clients..." is hidden by default, and the item has to be in the menu to be
    // examined. The controller is rebuilt so that its menus are made with the empty hide list.
    settings.set("/General/HideMenuItems", "");
    controller->shutdown();
    controller.reset();
    SetUp();
    // Fetched after the rebuild, because the first controller's menus went with it.
    wxMenu* menu = controller->serverMenu();
    // A connection that is not up yet appears under its state, not under its name "Old".
    const wxTreeItemId old = child(root(), "Connecting");
    ASSERT_TRUE(old.IsOk());
    select({old});
    controller->prepareServerMenu(old);
    EXPECT_FALSE(menuItem(menu, "reverseClientsMenuItem")->IsEnabled());
    EXPECT_TRUE(menuItem(menu, "serverPropertiesMenuItem")->IsEnabled());
    // The menu is prepared for the connected hub, yet the second selected server is enough to
    // disable both items.
    select({hub(), old});
    controller->prepareServerMenu(hub());
    EXPECT_FALSE(menuItem(menu, "reverseClientsMenuItem")->IsEnabled());
    EXPECT_FALSE(menuItem(menu, "serverPropertiesMenuItem")->IsEnabled());
    select({hub()});
    controller->prepareServerMenu(hub());
    EXPECT_TRUE(menuItem(menu, "reverseClientsMenuItem")->IsEnabled());
}

TEST_F(MenuTest, RootCommandsPostTheirEventsOrToggleTheirSettings)
{
    struct Case {
        const char* item;
        std::vector<int> ids;
    };
    // Rows without ids open a dialog or change a setting directly, so they post none of the
    // recorded events.
    const Case cases[] = {
        {"autoFindMenuItem", {EVT_TOGGLE_AUTOFIND}},
        {"installUninstallServiceMenuItem", {EVT_INSTALL_SERVICE_REQUEST}},
        {"autoShareAllMenuItem", {EVT_TOGGLE_AUTO_USE_ALL}},
        {"systemMessagesMenuItem", {EVT_SHOW_LOG_VIEWER}},
        {"aboutMenuItem", {EVT_SHOW_ABOUT}},
        {"exitMenuItem", {EVT_APP_EXIT_REQUEST}},
        {"manualHubsMenuItem", {}},
        {"settingsMenuItem", {}},
        {"autoMinimizeMenuItem", {}},
    };
    // The dialogs that some commands open are cancelled at once.
    DialogAnswerer dialogs(wxID_CANCEL);
    for (const Case& c : cases) {
        recorder->events.clear();
        command(c.item);
        EXPECT_EQ(recorder->ids(), c.ids) << c.item;
    }
    recorder->events.clear();
    command("exitMenuItem");
    EXPECT_TRUE(recorder->payload<AppExitRequestPayload>(0).askConfirmation);
    // The loop ran this command once, which turned the setting on; the next call must turn it off
    // again. Running the row a second time would reverse both expectations.
    EXPECT_EQ(settings.get("/General/AutoMinimize"), "1");
    command("autoMinimizeMenuItem");
    EXPECT_EQ(settings.get("/General/AutoMinimize"), "0");

    command("alwaysOnTopMenuItem");
    EXPECT_EQ(settings.get("/General/AlwaysOnTop"), "1");
    // The window has to follow at once, in both directions, besides the setting being stored.
    EXPECT_TRUE(controller->frame()->GetWindowStyleFlag() & wxSTAY_ON_TOP);
    command("alwaysOnTopMenuItem");
    EXPECT_EQ(settings.get("/General/AlwaysOnTop"), "0");
    EXPECT_FALSE(controller->frame()->GetWindowStyleFlag() & wxSTAY_ON_TOP);
}

TEST_F(MenuTest, ServerCommandsCarryTheServerAndItsDevices)
{
    select({hub()});
    command("autoShareServerMenuItem");
    ASSERT_EQ(recorder->ids(), std::vector<int>{EVT_TOGGLE_AUTO_USE_HUB});
    const auto toggle = recorder->payload<ToggleAutoUsePayload>(0);
    EXPECT_EQ(toggle.serverName, "Hub");
    EXPECT_EQ(toggle.serverSerial, "SERIAL1");
    // A hub switch names no device, so the address and the vendor id stay zero.
    EXPECT_EQ(toggle.address, 0u);
    EXPECT_EQ(toggle.idVendor, 0);

    recorder->events.clear();
    command("shareServerMenuItem");
    // One request for each device on the hub, including the one already used here and the one used
    // elsewhere.
    ASSERT_EQ(recorder->ids().size(), 3u);
    std::vector<uint32_t> addresses;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder->ids()[i], EVT_USE_DEVICE_REQUEST);
        addresses.push_back(recorder->payload<QualifiedAddressPayload>(i).address);
    }
    // Sorted because the order of the requests is not part of what is tested.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<uint32_t>{10, 11, 12}));
}

TEST_F(MenuTest, DeviceCommandsCarryTheSelectedDevices)
{
    const std::pair<const char*, int> toggles[] = {
        {"autoShareDevicePortMenuItem", EVT_TOGGLE_AUTO_USE_DEVICE_PORT},
        {"autoShareDeviceMenuItem", EVT_TOGGLE_AUTO_USE_DEVICE},
        {"autoSharePortMenuItem", EVT_TOGGLE_AUTO_USE_PORT},
    };
    for (const auto& [name, id] : toggles) {
        recorder->events.clear();
        select({item("Alpha"), item("Bravo")});
        command(name);
        // One event per selected device, in the order given to select: index 0 is Alpha and index
        // 1 is Bravo.
        ASSERT_EQ(recorder->ids(), (std::vector<int>{id, id})) << name;
        const auto toggle = recorder->payload<ToggleAutoUsePayload>(0);
        EXPECT_EQ(toggle.address, 10u);
        EXPECT_EQ(toggle.connectionId, 1);
        EXPECT_EQ(toggle.idVendor, 0x46d);
        EXPECT_EQ(toggle.idProduct, 0xc52b);
        EXPECT_EQ(toggle.serverName, "Hub");
        // The payload carries the device's current state, here 1 for the free Alpha and 3 for
        // Bravo, which is in use here.
        EXPECT_EQ(toggle.state, 1);
        EXPECT_EQ(recorder->payload<ToggleAutoUsePayload>(1).state, 3);
    }
    recorder->events.clear();
    select({item("Alpha")});
    command("shareMenuItem");
    EXPECT_EQ(recorder->ids(), std::vector<int>{EVT_USE_DEVICE_REQUEST});
}

TEST_F(MenuTest, IgnoreAsksOneOfTwoQuestionsAndPostsTheAnswer)
{
    struct Case {
        uint8_t major;
        const char* serial;
        int answer;
        bool posted;
        bool bySerial;
        const char* cancelLabel;  // empty: the yes/no question
    };
    // The question with three buttons needs both a hub that is new enough and a device with a
    // serial number. There wxID_NO is the "Just This" button and posts a request limited to that
    // serial; in the yes/no question the same answer is a refusal and posts nothing.
    const Case cases[] = {
        {4, "SN1", wxID_YES, true, false, "Cancel"},
        {4, "SN1", wxID_NO, true, true, "Cancel"},
        {4, "SN1", wxID_CANCEL, false, false, "Cancel"},
        {3, "SN1", wxID_YES, true, false, ""},  // 3.0.0 is older than 3.6.7
        {4, "", wxID_YES, true, false, ""},
        {4, "", wxID_NO, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << c.serial << c.answer);
        // Posting the hub and Alpha again under the same ids updates the existing items, so each
        // row sets its own version and serial without a new controller.
        auto hubEvent = connection(1, 3, "Hub");
        hubEvent.serverMajor = c.major;
        post(EVT_CONNECTION_STATE, hubEvent);
        auto alpha = device(1, 10, "Alpha");
        alpha.idVendor = 0x46d;
        alpha.idProduct = 0xc52b;
        alpha.deviceSerial = c.serial;
        post(EVT_DEVICE_STATE, alpha);
        recorder->events.clear();
        DialogAnswerer answerer(c.answer);
        select({item("Alpha")});
        command("ignoreDeviceMenuItem");
        ASSERT_EQ(answerer.shown.size(), 1u);
        EXPECT_EQ(answerer.shown[0].caption, "Velantra");
        // An empty label selects the checks for the yes/no question.
        if (*c.cancelLabel) {
            EXPECT_EQ(answerer.shown[0].yesLabel, "All");
            EXPECT_EQ(answerer.shown[0].noLabel, "Just This");
            EXPECT_TRUE(answerer.shown[0].style & wxCANCEL_DEFAULT);
            // The ids are padded to four hex digits, so 0x46d reads 0x046d.
            EXPECT_TRUE(answerer.shown[0].message.Contains("0x046d/0xc52b"));
        } else {
            EXPECT_FALSE(answerer.shown[0].style & wxCANCEL);
            EXPECT_EQ(answerer.shown[0].message,
                      "Ignore all devices with VendorId/ProductId of 0x046d/0xc52b on this server?");
        }
        if (!c.posted) {
            EXPECT_TRUE(recorder->events.empty());
            continue;
        }
        ASSERT_EQ(recorder->ids(), std::vector<int>{EVT_IGNORE_DEVICE_REQUEST});
        const auto ignore = recorder->payload<IgnoreDevicePayload>(0);
        EXPECT_EQ(ignore.idVendor, 0x46d);
        EXPECT_EQ(ignore.idProduct, 0xc52b);
        EXPECT_EQ(ignore.connectionId, 1);
        // The serial is sent whichever answer was given; qualifyBySerial alone says whether it
        // limits the request.
        EXPECT_EQ(ignore.deviceSerial, c.serial);
        EXPECT_EQ(ignore.qualifyBySerial, c.bySerial);
    }
}

TEST_F(MenuTest, IgnoringADeviceInUseOnlySaysSo)
{
    // It would answer yes to a question, so a request to ignore the device would show up in the
    // record if one were asked.
    DialogAnswerer answerer(wxID_YES);
    select({item("Bravo")});
    command("ignoreDeviceMenuItem");
    ASSERT_EQ(recorder->ids(), std::vector<int>{EVT_MESSAGE_BOX});
    const auto box = recorder->payload<MessageBoxEvent>(0);
    EXPECT_EQ(box.message, "Please stop using the device before ignoring it");
    EXPECT_EQ(box.style, wxOK | wxICON_ERROR);
    // No question: the only box shown is that message.
    ASSERT_EQ(answerer.shown.size(), 1u);
    EXPECT_EQ(answerer.shown[0].message, box.message);
}

TEST_F(MenuTest, CustomEventsAreSentForEachDeviceAndTheLastTextIsOfferedAgain)
{
    {
        TextAnswerer answerer(wxID_OK, "power_cycle_port");
        select({item("Alpha"), item("Bravo")});
        command("deviceCustomEventHandlerMenuItem");
        ASSERT_EQ(recorder->ids(), (std::vector<int>{EVT_CUSTOM_EVENT_REQUEST, EVT_CUSTOM_EVENT_REQUEST}));
        EXPECT_EQ(answerer.shown[0].caption, "Velantra");
        // Index 1 is Bravo, the second device selected, so the one text went to both.
        const auto sent = recorder->payload<AddressConnIdStringPayload>(1);
        EXPECT_EQ(sent.address, 11u);
        EXPECT_EQ(sent.string, "power_cycle_port");
    }
    recorder->events.clear();
    // The cancelled prompt still gets a new text, which must not be sent.
    TextAnswerer cancel(wxID_CANCEL, "ignored");
    select({item("Alpha")});
    command("deviceCustomEventHandlerMenuItem");
    EXPECT_TRUE(recorder->events.empty());
    ASSERT_EQ(cancel.initialTexts.size(), 1u);
    EXPECT_EQ(cancel.initialTexts[0], "power_cycle_port");
}

TEST_F(MenuTest, KeysPostTheirRequests)
{
    key('D', wxMOD_ALT);
    EXPECT_EQ(recorder->ids(), std::vector<int>{EVT_DEBUG_MODE_REQUEST});

    recorder->events.clear();
    {
        TextAnswerer answerer(wxID_OK, "DRIVER,reset");
        key('C', wxMOD_ALT);
        ASSERT_EQ(recorder->ids(), std::vector<int>{EVT_CUSTOM_COMMAND});
        EXPECT_EQ(recorder->payload<StringPayload>(0).string, "DRIVER,reset");
    }
    recorder->events.clear();
    {
        TextAnswerer answerer(wxID_OK, "");
        key('C', wxMOD_ALT);
        // Confirming an empty text counts as no command.
        EXPECT_TRUE(recorder->events.empty());
    }

    DialogAnswerer boxes(wxID_OK);
    key(WXK_F8, wxMOD_SHIFT);
    ASSERT_EQ(recorder->ids(), (std::vector<int>{EVT_PRESAVED_PASSWORD, EVT_MESSAGE_BOX}));
    const auto all = recorder->payload<AddressConnIdStringPayload>(0);
    // Address 0 with connection 0 stands for all devices.
    EXPECT_EQ(all.address, 0u);
    EXPECT_EQ(all.connectionId, 0);
    EXPECT_EQ(recorder->payload<MessageBoxEvent>(1).message, "Cleared all locally saved device passwords");
    EXPECT_EQ(recorder->payload<MessageBoxEvent>(1).style, wxOK | wxICON_INFORMATION);

    // One device's password only when one is saved for it.
    recorder->events.clear();
    select({item("Alpha")});
    key(WXK_F9, wxMOD_SHIFT);
    // No password has been saved so far, so the key does nothing, not even show a message.
    EXPECT_TRUE(recorder->events.empty());
    // Texts that only hold the device's name belong to other devices (or are passwords).
    for (const char* others : {"My Hub.10,secret", "Hub.100,secret", "Hub.1,Hub.10", "Hub.11,x,Hub.10x,y"}) {
        settings.set("/General/PresavedPasswords", others);
        key(WXK_F9, wxMOD_SHIFT);
        EXPECT_TRUE(recorder->events.empty()) << others;
        recorder->events.clear();
    }
    // Alpha's entry is the second pair, so the search has to step over another device's name and
    // password to find it.
    settings.set("/General/PresavedPasswords", "Hub.11,x,Hub.10,secret");
    key(WXK_F9, wxMOD_SHIFT);
    ASSERT_EQ(recorder->ids(), (std::vector<int>{EVT_PRESAVED_PASSWORD, EVT_MESSAGE_BOX}));
    EXPECT_EQ(recorder->payload<AddressConnIdStringPayload>(0).address, 10u);
    EXPECT_EQ(recorder->payload<AddressConnIdStringPayload>(0).connectionId, 1);
    EXPECT_EQ(recorder->payload<MessageBoxEvent>(1).message, "Cleared the locally saved password for this device");

    // Shift+F10 shows the focused item's menu; other keys go on.
    presented.clear();
    select({item("Alpha")});
    key(WXK_F10, wxMOD_SHIFT);
    select({hub()});
    key(WXK_F10, wxMOD_SHIFT);
    // No item is focused explicitly here: the selection moves the focus, and the menu follows it.
    EXPECT_EQ(presented, (std::vector<wxMenu*>{controller->deviceMenu(), controller->serverMenu()}));
    recorder->events.clear();
    // The same keys without their modifier are not commands.
    key('D', wxMOD_NONE);
    key(WXK_F8, wxMOD_NONE);
    EXPECT_TRUE(recorder->events.empty());
}

TEST_F(MenuTest, RightClickShowsTheMenuOfTheClickedKind)
{
    for (const auto& [target, menu] : {std::pair{root(), controller->rootMenu()}, std::pair{hub(), controller->serverMenu()},
                                       std::pair{item("Alpha"), controller->deviceMenu()}}) {
        // The event names the clicked item itself, so no mouse position is needed and the
        // selection is left alone.
        wxTreeEvent event(wxEVT_TREE_ITEM_RIGHT_CLICK, tree(), target);
        tree()->GetEventHandler()->ProcessEvent(event);
        ASSERT_FALSE(presented.empty());
        // Earlier rounds stay in the list, so the last entry is the menu of this click.
        EXPECT_EQ(presented.back(), menu);
    }
}

}  // namespace
