// The tree of servers and devices as connection, device, COM-port and status events build it.

#include "GuiTestSupport.h"

#include "core/AddressConnIdStringPayload.h"
#include "gui/TreeItemData.h"

namespace {

using guitest::connection;
using guitest::ControllerTest;
using guitest::device;
using guitest::usedElsewhere;
using guitest::usedHere;

using TreeTest = ControllerTest;

// As the keyboard gives a key to the tree: the key press, then its character unless the press
// was taken.
void giveKeyToTree(wxTreeCtrl* tree, int code)
{
    // Both events are handed directly to the tree's handlers and are processed before the function
    // returns. They do not pass the window's key hook; a test that needs it sends wxEVT_CHAR_HOOK
    // first.
    wxKeyEvent down(wxEVT_KEY_DOWN);
    down.m_keyCode = code;
    down.SetEventObject(tree);
    // ProcessEvent() returns false when no handler took the press or the handler skipped it, and
    // only then does the character follow.
    if (!tree->GetEventHandler()->ProcessEvent(down)) {
        wxKeyEvent character(wxEVT_CHAR);
        character.m_keyCode = code;
        character.SetEventObject(tree);
        tree->GetEventHandler()->ProcessEvent(character);
    }
}

// The steps share one tree, so each expected list depends on the steps before it and their order
// matters.
TEST_F(TreeTest, ConnectionEventsCreateRelabelAndRemoveServerItems)
{
    struct Step {
        ConnectionEvent event;
        std::vector<wxString> labels;  // the root's children afterwards
        int icon;                      // of the event's server item (-1: it has none)
    };
    // State 4 shows the connecting text even when a name is known, state 3 shows the name, and
    // state 8 removes the row. The last step combines state 4 with an error: the error decides the
    // icon, 0, while the label is still the connecting text.
    const Step steps[] = {
        {connection(7, 4, "Hub B"), {"Connecting to USB hub..."}, 1},
        {connection(7, 3, "Hub B"), {"Hub B"}, 2},
        {connection(9, 1, "Hub A", true), {"Hub A", "Hub B"}, 3},  // sorted by label
        {connection(9, 1, ""), {"Hub B", "SERIAL9"}, 2},           // no name: the serial
        {connection(9, 1, "Hub A", false, true), {"Hub A", "Hub B"}, 0},  // error: red, stays
        {connection(7, 8, "Hub B"), {"Hub A"}, -1},
        {connection(5, 8, "Gone"), {"Hub A"}, -1},  // closed and never shown: nothing left
        {connection(9, 4, "Hub A", false, true), {"Connecting to USB hub..."}, 0},
    };
    for (const Step& step : steps) {
        post(EVT_CONNECTION_STATE, step.event);
        // The complete list is compared in order, so a duplicate, a leftover or a badly sorted row
        // fails as well.
        EXPECT_EQ(labels(root()), step.labels) << "connection " << step.event.connectionId << " state " << step.event.state;
        const wxTreeItemId item = child(root(), step.labels.empty() ? "" : step.labels[0]);
        if (step.icon < 0) continue;
        wxTreeItemId mine;
        // The row is found by the connection id in its data, because the label may be the
        // connecting text or the serial and does not identify the connection.
        for (const wxTreeItemId& candidate : children(root())) {
            auto* data = dynamic_cast<ConnectionTreeItemData*>(tree()->GetItemData(candidate));
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(data->kind, TreeItemData::Server);
            if (data->connection.connectionId == step.event.connectionId) mine = candidate;
        }
        ASSERT_TRUE(mine.IsOk());
        EXPECT_EQ(tree()->GetItemImage(mine), step.icon) << step.labels[0];
        auto* data = dynamic_cast<ConnectionTreeItemData*>(tree()->GetItemData(mine));
        // Label and data can differ: after the event without a name the row reads SERIAL9, while
        // the stored serverName stays empty.
        EXPECT_EQ(data->connection.serverName, step.event.serverName) << "the data is the event's copy";
        EXPECT_EQ(data->connection.state, step.event.state);
        (void)item;
    }
}

TEST_F(TreeTest, AnErrorOrACloseTakesTheDevicesAwayAndAConnectedServerExpandsTheRoot)
{
    // Collapsed first, so that the expansion checked below has to come from the connection event.
    tree()->Collapse(root());
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub"));
    EXPECT_TRUE(tree()->IsExpanded(root()));
    post(EVT_DEVICE_STATE, device(1, 10, "Printer"));
    post(EVT_DEVICE_STATE, device(1, 11, "Scanner"));
    const wxTreeItemId server = child(root(), "Hub");
    // The blank at the end belongs to the label: it separates the name from the usage text, which
    // is empty for a device nobody uses.
    EXPECT_EQ(labels(server), (std::vector<wxString>{"Printer ", "Scanner "}));

    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub Renamed"));  // a plain update keeps them
    EXPECT_EQ(labels(child(root(), "Hub Renamed")).size(), 2u);

    // The state is still 3, so it is the error flag alone that removes the devices. The server's
    // own row stays.
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub", false, true));
    ASSERT_TRUE(child(root(), "Hub").IsOk());
    EXPECT_TRUE(labels(child(root(), "Hub")).empty());
}

// A label is the nickname, or the product if there is none, then a blank and the usage text. The
// cases vary one part of that text at a time: the user, the host name, the address, and whether
// client details may be shown at all.
TEST_F(TreeTest, DeviceLabelsTellWhoUsesTheDevice)
{
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub"));
    DeviceEvent named = device(1, 1, "Printer");
    named.nickname = "Office printer";
    DeviceEvent byHost = usedElsewhere(device(1, 3, "Camera"));
    // A known host name takes the place of the IP address in the label.
    byHost.boundClientHostname = "bobs-pc";
    DeviceEvent hidden = usedElsewhere(device(1, 4, "Disk"));
    hidden.hideClientInfo = true;
    // An empty user is not replaced by other words, so two blanks remain between "by" and "at".
    DeviceEvent noUser = usedElsewhere(device(1, 5, "Key"), "");
    // A client id such as "alice (Alice Smith)" is shortened to "alice" in the label. Here the
    // parenthesis comes right at the start, with no name before it, and the text is shown whole.
    DeviceEvent parenFirst = usedElsewhere(device(1, 6, "Pad"), " (odd)");
    DeviceEvent v6 = usedElsewhere(device(1, 7, "Dongle"), "carol");
    // The IPv4 address is cleared because usedElsewhere() fills one in; with it gone, the label
    // uses the IPv6 address, written in its short form.
    v6.boundConnectionIp = {};
    v6.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        DeviceEvent event;
        const char* label;
    };
    const Case cases[] = {
        {named, "Office printer "},
        {usedElsewhere(device(1, 2, "Modem")), "Modem (In use by alice at 192.168.1.5)"},
        {byHost, "Camera (In use by alice at bobs-pc)"},
        {hidden, "Disk (In use elsewhere)"},
        {noUser, "Key (In use by  at 192.168.1.5)"},
        {parenFirst, "Pad (In use by  (odd) at 192.168.1.5)"},
        {v6, "Dongle (In use by carol at fe80::1)"},
        {usedHere(device(1, 8, "Mouse")), "Mouse (In use by you)"},
    };
    for (const Case& c : cases) {
        // The addresses 1 to 8 are all different, so every case creates a new row and none updates
        // an earlier one.
        post(EVT_DEVICE_STATE, c.event);
        const wxTreeItemId item = child(child(root(), "Hub"), c.event.nickname.empty() ? c.event.product : c.event.nickname);
        ASSERT_TRUE(item.IsOk()) << c.label;
        EXPECT_EQ(tree()->GetItemText(item), c.label);
        // A device first reported as used here is not bold yet.
        EXPECT_FALSE(tree()->IsBold(item)) << c.label;
        auto* data = dynamic_cast<DeviceTreeItemData*>(tree()->GetItemData(item));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->kind, TreeItemData::Device);
        EXPECT_EQ(data->device.address, c.event.address);
        EXPECT_TRUE(data->comPortName.empty());
    }
}

TEST_F(TreeTest, LineBreaksAndTabsInNamesShowAsBlanks)
{
    // Each label is one row; the item data keeps the texts as the server sent them.
    post(EVT_CONNECTION_STATE, connection(1, 3, "Two\nLines\tTab\r"));
    // Each line break or tab becomes one blank. The last blank comes from the carriage return, as
    // server labels get no separator at the end.
    ASSERT_EQ(labels(root()), std::vector<wxString>{"Two Lines Tab "});
    DeviceEvent used = usedElsewhere(device(1, 2, "Dev\nice\x7f"), "al\nice");
    used.boundClientHostname = "pc\r1";
    post(EVT_DEVICE_STATE, used);
    const wxTreeItemId server = children(root()).at(0);
    // Two blanks stand before the parenthesis: one replaces the 0x7f character, the other is the
    // usual separator.
    EXPECT_EQ(labels(server), std::vector<wxString>{"Dev ice  (In use by al ice at pc 1)"});
    auto* data = dynamic_cast<DeviceTreeItemData*>(tree()->GetItemData(children(server).at(0)));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->device.product, "Dev\nice\x7f");
    auto* serverData = dynamic_cast<ConnectionTreeItemData*>(tree()->GetItemData(server));
    ASSERT_NE(serverData, nullptr);
    EXPECT_EQ(serverData->connection.serverName, "Two\nLines\tTab\r");
}

// A matching name decides first, whatever its letter case: "old ipod" gets icon 6, though its
// class 1 alone gives "Speaker" 13. Otherwise a device with one configuration is judged by its
// interface class. The protocol matters for class 3, where 1 gives 10, 2 gives 11 and 0 falls back
// to the general icon 4. With two configurations the class is ignored: class 8 then gives 4, not
// 7.
TEST_F(TreeTest, DeviceIconsFollowTheNameThenTheFirstInterface)
{
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub"));
    struct Case {
        const char* product;
        uint8_t configurations, interfaceClass, protocol;
        int icon;
    };
    const Case cases[] = {
        {"My iPaD", 1, 8, 0, 6},      // the name wins over mass storage
        {"iPhone", 2, 0, 0, 6},
        {"old ipod", 1, 1, 0, 6},
        {"BlueTooth radio", 1, 224, 0, 9},
        {"Speaker", 1, 1, 0, 13},
        {"Modem", 1, 2, 0, 12},
        {"Keys", 1, 3, 1, 10},
        {"Pointer", 1, 3, 2, 11},
        {"Joystick", 1, 3, 0, 4},
        {"Printer", 1, 7, 0, 8},
        {"Stick", 1, 8, 0, 7},
        {"Card reader", 1, 11, 0, 15},
        {"Camera", 1, 14, 0, 5},
        {"Vendor thing", 1, 255, 0, 4},
        {"Two configurations", 2, 8, 0, 4},
    };
    uint32_t address = 1;
    for (const Case& c : cases) {
        // Each case needs a fresh address. An update of a known device keeps its icon, so a reused
        // address would show the first case's icon throughout.
        DeviceEvent event = device(1, address++, c.product);
        event.numConfigurations = c.configurations;
        event.firstInterfaceClass = c.interfaceClass;
        event.firstInterfaceProtocol = c.protocol;
        post(EVT_DEVICE_STATE, event);
        const wxTreeItemId item = child(child(root(), "Hub"), wxString(c.product) + " ");
        ASSERT_TRUE(item.IsOk()) << c.product;
        EXPECT_EQ(tree()->GetItemImage(item), c.icon) << c.product;
    }
}

TEST_F(TreeTest, DeviceUpdatesRelabelKeepTheIconAndRemoveTheDeviceAtStateZero)
{
    DeviceEvent stray = device(4, 1, "Nowhere");
    post(EVT_DEVICE_STATE, stray);  // no server item: nothing changes
    EXPECT_TRUE(labels(root()).empty());

    tree()->Collapse(root());
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub"));
    const wxTreeItemId server = child(root(), "Hub");
    DeviceEvent mouse = device(1, 5, "Mouse");
    // Class 3 with protocol 2 gives icon 11, the value that must survive the updates below.
    mouse.firstInterfaceClass = 3;
    mouse.firstInterfaceProtocol = 2;
    post(EVT_DEVICE_STATE, mouse);
    EXPECT_TRUE(tree()->IsExpanded(server)) << "the first device expands its server";
    post(EVT_DEVICE_STATE, device(1, 2, "Keyboard"));
    // The keyboard arrived second but is listed first, because devices are sorted by label.
    EXPECT_EQ(labels(server), (std::vector<wxString>{"Keyboard ", "Mouse "}));

    post(EVT_DEVICE_STATE, usedHere(mouse));
    wxTreeItemId item = child(server, "Mouse");
    EXPECT_EQ(tree()->GetItemText(item), "Mouse (In use by you)");
    // This is the second report of the device. The change from free to used here makes the row
    // bold, which a first report does not do.
    EXPECT_TRUE(tree()->IsBold(item));
    EXPECT_EQ(tree()->GetItemImage(item), 11);

    DeviceEvent other = usedElsewhere(mouse);
    // For a new device class 8 would give icon 7, so the 11 expected below shows that the icon was
    // not chosen again.
    other.firstInterfaceClass = 8;  // an update never changes the icon
    post(EVT_DEVICE_STATE, other);
    item = child(server, "Mouse");
    EXPECT_EQ(tree()->GetItemText(item), "Mouse (In use by alice at 192.168.1.5)");
    EXPECT_FALSE(tree()->IsBold(item));
    EXPECT_EQ(tree()->GetItemImage(item), 11);
    // The data is replaced with each update and keeps the full client id, although the label shows
    // only "alice".
    EXPECT_EQ(dynamic_cast<DeviceTreeItemData*>(tree()->GetItemData(item))->device.clientId, "alice (Alice Smith)");

    DeviceEvent gone = mouse;
    // State 0 means the device is gone.
    gone.state = 0;
    post(EVT_DEVICE_STATE, gone);
    EXPECT_EQ(labels(server), std::vector<wxString>{"Keyboard "});
    post(EVT_DEVICE_STATE, gone);  // gone again: no item comes back
    EXPECT_EQ(labels(server), std::vector<wxString>{"Keyboard "});
    // The same address on another connection is another device.
    post(EVT_CONNECTION_STATE, connection(2, 3, "Other"));
    // Both connections now have a device at address 2. Removing the one on connection 2 must leave
    // the keyboard of connection 1 in place, so devices are matched by connection and address
    // together.
    post(EVT_DEVICE_STATE, device(2, 2, "Keyboard"));
    gone = device(2, 2, "Keyboard");
    gone.state = 0;
    post(EVT_DEVICE_STATE, gone);
    EXPECT_EQ(labels(server), std::vector<wxString>{"Keyboard "});
    EXPECT_TRUE(labels(child(root(), "Other")).empty());
}

TEST_F(TreeTest, AComPortPrefixesTheLabelWhileTheDeviceStaysUsedHere)
{
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub"));
    const wxTreeItemId server = child(root(), "Hub");
    const DeviceEvent modem = usedHere(device(1, 6, "Modem"));
    post(EVT_DEVICE_STATE, modem);
    // The payload takes the address first and then the connection id, the reverse of device().
    // Here that is address 6 on connection 1.
    post(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(6, 1, "COM5"));
    EXPECT_EQ(labels(server), std::vector<wxString>{"(COM5) Modem (In use by you)"});
    post(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(6, 2, "COM9"));  // another connection
    post(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(7, 1, "COM9"));  // another device
    EXPECT_EQ(labels(server), std::vector<wxString>{"(COM5) Modem (In use by you)"});

    // A device event carries no port name, so the port has to be carried over from the existing
    // row while the device stays used here.
    post(EVT_DEVICE_STATE, modem);
    EXPECT_EQ(labels(server), std::vector<wxString>{"(COM5) Modem (In use by you)"});
    EXPECT_TRUE(tree()->IsBold(children(server)[0]));

    post(EVT_DEVICE_STATE, device(1, 6, "Modem"));  // released
    EXPECT_EQ(labels(server), std::vector<wxString>{"Modem "});
    // The release dropped the port, so the prefix is missing until another port event arrives.
    post(EVT_DEVICE_STATE, modem);  // used again: the old port is forgotten
    EXPECT_EQ(labels(server), std::vector<wxString>{"Modem (In use by you)"});
}

TEST_F(TreeTest, TheStatusTextFollowsTheRootLabel)
{
    ThreadEventBus::postString(EVT_STATUS_TEXT, "(Please wait, searching for hubs...)");
    // The string is queued, not delivered at once, so the label changes only while the event loop
    // is drained.
    drainEventLoop();
    EXPECT_EQ(tree()->GetItemText(root()), "USB Hubs (Please wait, searching for hubs...)");
    ThreadEventBus::postString(EVT_STATUS_TEXT, "");
    drainEventLoop();
    // An empty status leaves the root's own text with its separating blank.
    EXPECT_EQ(tree()->GetItemText(root()), "USB Hubs ");
}

TEST_F(TreeTest, TreeEventsArePassedOnToLaterHandlers)
{
    struct Counter {
        int seen = 0;
        void onEvent(wxThreadEvent&) { ++seen; }
    } counter;
    // The fixture's controller has already bound its handlers. It is removed and built again
    // below, so that the counter's bindings can come first.
    controller.reset();
    // Idle processing lets the toolkit finish destroying windows whose deletion is pending before
    // a new controller is built.
    wxTheApp->ProcessIdle();
    ThreadEventBindings earlier;  // bound before the controller's, so it runs after them
    for (int id : {int(EVT_CONNECTION_STATE), int(EVT_DEVICE_STATE), int(EVT_DEVICE_COM_PORT)})
        earlier.bind(id, &Counter::onEvent, &counter);
    controller = std::make_unique<GUIController>(wxString(), &settings, false);
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub"));
    post(EVT_DEVICE_STATE, usedHere(device(1, 6, "Modem")));
    post(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(6, 1, "COM5"));
    // A count of three proves that the controller's handlers passed on all three kinds of event.
    // If one of them kept its event, the count would be 2.
    EXPECT_EQ(counter.seen, 3);
    // The controller is taken down here, while the local counter and its bindings are still alive.
    controller->shutdown();
    controller.reset();
}

TEST_F(TreeTest, TheRootCannotStayCollapsedAndASelectionNeverMixesKinds)
{
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub"));
    post(EVT_DEVICE_STATE, device(1, 6, "Modem"));
    const wxTreeItemId server = child(root(), "Hub");
    const wxTreeItemId modem = child(server, "Modem");
    tree()->Collapse(root());
    // The tree is checked only after the loop has run, so the root may be expanded again later
    // than the Collapse() call itself.
    drainEventLoop();
    EXPECT_TRUE(tree()->IsExpanded(root()));
    EXPECT_TRUE(tree()->IsExpanded(server));

    tree()->SelectItem(modem);
    wxArrayTreeItemIds selected;
    EXPECT_EQ(tree()->GetSelections(selected), 1u);
    tree()->SelectItem(server);  // a server next to a device
    drainEventLoop();
    // Mixing kinds clears the selection entirely; neither the device nor the server stays
    // selected.
    EXPECT_EQ(tree()->GetSelections(selected), 0u);
}

TEST_F(TreeTest, TheRowTheKeyboardSelectsIsScrolledIntoSight)
{
    controller->frame()->Show();
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub"));
    // Forty rows are meant to be more than the window can show. The two-digit numbers make the
    // sorting by label follow the addresses; without the zero, "Device 10" would come before
    // "Device 2".
    for (uint32_t address = 1; address <= 40; ++address)
        post(EVT_DEVICE_STATE, device(1, address, wxString::Format("Device %02u", unsigned(address))));
    const wxTreeItemId server = child(root(), "Hub");
    ASSERT_EQ(children(server).size(), 40u);
    const wxTreeItemId first = child(server, "Device 01");
    const wxTreeItemId last = child(server, "Device 40");
    ASSERT_TRUE(first.IsOk() && last.IsOk());
    tree()->SetFocus();
    tree()->SelectItem(first);
    drainEventLoop();
    ASSERT_TRUE(tree()->IsVisible(first));
    // If the last row were visible already, the test would pass without any scrolling, so this is
    // checked first.
    ASSERT_FALSE(tree()->IsVisible(last)) << "the window shows every row: nothing to scroll";

    const auto press = [this](int code) {
        giveKeyToTree(tree(), code);
        drainEventLoop();
        // The tree may put layout and scrolling off until idle time, so that has to run before
        // visibility is checked.
        wxTheApp->ProcessIdle();
    };
    // End scrolls down, Home must then scroll back up to the root, and the second End starts from
    // the top again, so both directions are covered.
    const struct {
        int key;
        wxTreeItemId selected;
    } steps[] = {{WXK_END, last}, {WXK_HOME, root()}, {WXK_END, last}};
    for (const auto& step : steps) {
        press(step.key);
        wxArrayTreeItemIds selected;
        ASSERT_EQ(tree()->GetSelections(selected), 1u) << step.key;
        EXPECT_EQ(selected[0], step.selected) << step.key;
        EXPECT_TRUE(tree()->IsVisible(step.selected)) << "key " << step.key << " selected a row out of sight";
    }
}

// The toolkit's tree moves its selection only from a focused row. None has the focus when the
// window first shows, nor after the focused row went with its server; the arrow keys then
// only scrolled the view, and a user without a mouse could reach no server or device.
TEST_F(TreeTest, TheArrowKeysReachTheRowsWhenNoRowHasTheFocus)
{
    controller->frame()->Show();
    // Two servers with one device each: Hub B can be removed with its device while Hub A still
    // offers rows to move to.
    post(EVT_CONNECTION_STATE, connection(1, 3, "Hub A"));
    post(EVT_DEVICE_STATE, device(1, 4, "Device A"));
    post(EVT_CONNECTION_STATE, connection(2, 3, "Hub B"));
    post(EVT_DEVICE_STATE, device(2, 5, "Device B"));
    const wxTreeItemId hubA = child(root(), "Hub A");
    ASSERT_TRUE(hubA.IsOk());
    tree()->SetFocus();
    drainEventLoop();

    // As the keyboard gives a key to the window: the window's key hook, then the tree.
    const auto press = [this](int code) {
        wxKeyEvent hook(wxEVT_CHAR_HOOK);
        hook.m_keyCode = code;
        hook.SetEventObject(tree());
        // If the hook takes the key, the tree gets nothing and the loop is not drained, so the new
        // selection must already be in place when the handler returns.
        if (controller->frame()->GetEventHandler()->ProcessEvent(hook)) return;
        giveKeyToTree(tree(), code);
        drainEventLoop();
    };
    const auto selection = [this] {
        wxArrayTreeItemIds selected;
        // With no row or several rows selected this gives an invalid id, which equals none of the
        // expected rows.
        return tree()->GetSelections(selected) == 1 ? selected[0] : wxTreeItemId();
    };

    // The test means something only if no row has the focus yet.
    ASSERT_FALSE(tree()->GetFocusedItem().IsOk()) << "a row has the focus at the start";
    press(WXK_DOWN);
    // The first Down goes to the first server and not to the root above it.
    EXPECT_EQ(selection(), hubA) << "Down at the start selected nothing";

    // The selection is placed on a device whose server is about to go, so the current row
    // disappears along with its parent.
    tree()->SelectItem(child(child(root(), "Hub B"), "Device B"));
    post(EVT_CONNECTION_STATE, connection(2, 8, "Hub B"));
    ASSERT_FALSE(child(root(), "Hub B").IsOk());
    press(WXK_DOWN);
    EXPECT_EQ(selection(), hubA) << "Down after the focused row's server went selected nothing";
    press(WXK_DOWN);
    // Now that a row has the focus, Down moves on as usual: the next row after the expanded Hub A
    // is its device.
    EXPECT_EQ(selection(), child(hubA, "Device A"));
}

}  // namespace
