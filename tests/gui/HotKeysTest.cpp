// Hot keys: the stored format, registration, the dispatch of a press and the dialog.

#include "ListDialogTestSupport.h"
#include "XClientSupport.h"

#include "gui/HotKeys.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/stattext.h>

#include <wx/log.h>

#include <chrono>
#include <set>

namespace {

using guitest::EventRecorder;
using guitest::RequestRecorder;
using guitest::ScriptedListDialogs;
using hotkeys::Entry;

// A group is use flag, server serial, address, modifiers and key code, so "U,S1,7,2,49" means: use
// device 7 on S1 with modifiers 2 and key 49. The cases fix what parse makes of damaged input,
// because the setting is one plain string without escapes.
TEST(HotKeyFormat, GroupsOfFiveFieldsReadLeniently)
{
    struct Case {
        const char* stored;
        std::vector<Entry> entries;
    };
    // In the fourth case "x5" has no leading digit and reads as 0, "2abc" reads as 2 and the empty
    // key code as 0. The sixth splits into "", "S", "", "", "", "S2"; the last one starts a new
    // group as its flag, and not being "U" it means stop using. An address too big for 32 bits
    // stops at UINT32_MAX instead of wrapping round to another device's address.
    const Case cases[] = {
        {"", {}},
        {"U,S1,7,2,49,S,S1,7,1,49", {{true, "S1", 7, 2, 49}, {false, "S1", 7, 1, 49}}},
        {"u,S1,5,2,49", {{false, "S1", 5, 2, 49}}},           // only "U" means use
        {"U,S1,x5,2abc,", {{true, "S1", 0, 2, 0}}},            // leading digits, missing field empty
        {"U,,,,,,,", {{true, "", 0, 0, 0}}},                   // commas at the end are ignored
        {",S,,,,S2", {{false, "S", 0, 0, 0}, {false, "", 0, 0, 0}}},  // six fields: a second, short group
        {"U,S1,99999999999,2,49", {{true, "S1", UINT32_MAX, 2, 49}}},
    };
    for (const Case& c : cases) {
        const std::vector<Entry> parsed = hotkeys::parse(c.stored);
        // The loop below indexes both vectors by the parsed size, so a difference in size has to
        // end the test here.
        ASSERT_EQ(parsed.size(), c.entries.size()) << c.stored;
        for (size_t i = 0; i < parsed.size(); ++i) {
            EXPECT_EQ(parsed[i].use, c.entries[i].use) << c.stored;
            EXPECT_EQ(parsed[i].serverSerial, c.entries[i].serverSerial) << c.stored;
            EXPECT_EQ(parsed[i].address, c.entries[i].address) << c.stored;
            EXPECT_EQ(parsed[i].modifiers, c.entries[i].modifiers) << c.stored;
            EXPECT_EQ(parsed[i].keyCode, c.entries[i].keyCode) << c.stored;
        }
    }
    // Only well-formed text comes back unchanged. Lenient input such as "u" has already lost its
    // spelling by the time it is an Entry.
    EXPECT_EQ(hotkeys::format(hotkeys::parse("U,S1,7,2,49,S,S1,7,1,49")), "U,S1,7,2,49,S,S1,7,1,49");
    EXPECT_EQ(hotkeys::format({}), "");
}

TEST(HotKeyFormat, KeyTextsNameTheModifiersAndTheDigit)
{
    struct Case {
        int modifiers, keyCode;
        const char* text;
    };
    // The modifiers are a sum of bits: 1 ALT, 2 CTRL, 4 SHIFT, 8 WIN. The key code is the
    // character code of the digit, 48 + n. So {6, 57} is 4 + 2 and 48 + 9, "SHIFT+CTRL+9". The
    // names come in a fixed order that is not the order of the bits.
    for (const Case& c : {Case{2, 51, "CTRL+3"}, Case{1, 48, "ALT+0"}, Case{6, 57, "SHIFT+CTRL+9"},
                          Case{15, 49, "SHIFT+CTRL+ALT+WIN+1"}}) {
        EXPECT_EQ(hotkeys::keyText(c.modifiers, c.keyCode), c.text);
        // Neither value is a possible result, so an output that readKeyText leaves unwritten shows
        // up as -1.
        int modifiers = -1, keyCode = -1;
        hotkeys::readKeyText(c.text, modifiers, keyCode);
        EXPECT_EQ(modifiers, c.modifiers) << c.text;
        EXPECT_EQ(keyCode, c.keyCode) << c.text;
    }
    // Unreadable text still has to write both outputs: no modifiers and 48, the digit 0.
    int modifiers = -1, keyCode = -1;
    hotkeys::readKeyText("nonsense", modifiers, keyCode);
    EXPECT_EQ(modifiers, 0);
    EXPECT_EQ(keyCode, 48);
}

// Accepts every combination except the refused ones, and remembers what is registered.
class FakePort : public hotkeys::Port {
public:
    // Refusal goes by key code alone; the same digit is refused with any modifiers.
    explicit FakePort(std::set<int> refusedKeyCodes = {}) : refused_(std::move(refusedKeyCodes)) {}

    bool registerHotKey(int id, int, int keyCode) override
    {
        if (refused_.count(keyCode)) return false;
        live->insert(id);
        return true;
    }
    void unregisterHotKey(int id) override { live->erase(id); }

    // Shared because the port itself is moved into the controller. A test holds on to this set and
    // still sees each id come and go.
    std::shared_ptr<std::set<int>> live = std::make_shared<std::set<int>>();

private:
    std::set<int> refused_;
};

// The base SetUp builds the controller before a test body runs, so a key list set in the body is
// not picked up by itself. It takes effect when usePort hands over a port or when
// EVT_HOTKEYS_CHANGED is posted.
class HotKeysTest : public guitest::ControllerTest {
protected:
    // Active from the construction of the fixture, before SetUp makes the controller. Tests that
    // compare the whole of lines therefore also require that start-up logs nothing.
    guitest::LogRecorder log;

    // The port, handed to the controller; the test keeps its view of what is registered.
    std::shared_ptr<std::set<int>> usePort(std::set<int> refused = {})
    {
        auto port = std::make_unique<FakePort>(std::move(refused));
        // Taken before the move below, after which port is null.
        auto live = port->live;
        controller->setHotKeyPort(std::move(port));
        return live;
    }
    void press(int modifiers, int keyCode)
    {
        // The key event is built by hand and given straight to the handler, so no window, focus or
        // real grab is involved. The request travels over the event bus, and draining the loop
        // delivers it to a RequestRecorder before press returns.
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.m_keyCode = keyCode;
        key.SetControlDown(modifiers & hotkeys::Ctrl);
        key.SetAltDown(modifiers & hotkeys::Alt);
        key.SetShiftDown(modifiers & hotkeys::Shift);
        key.SetMetaDown(modifiers & hotkeys::Win);
        controller->onHotKey(key);
        drainEventLoop();
    }
    std::unique_ptr<HotKeysController> open(const wxString& serial = "S1", uint32_t address = 5)
    {
        // Builds the dialog's controller without running the dialog modally; the tests call its
        // handlers themselves and read the return code. The lists are filled from the settings as
        // they are at this moment, so the stored keys must be set before open is called.
        return std::make_unique<HotKeysController>(controller->frame(), &settings, serial, address, "Widget");
    }
    static std::vector<wxString> items(wxChoice* list)
    {
        std::vector<wxString> texts;
        for (unsigned i = 0; i < list->GetCount(); ++i) texts.push_back(list->GetString(i));
        return texts;
    }
    static bool offers(wxChoice* list, const wxString& text) { return list->FindString(text, true) != wxNOT_FOUND; }
    // Setting the selection from code sends no wxEVT_CHOICE, so the handler is called by hand, as
    // it would be after a user's choice. A failed ASSERT only leaves this helper, not the test
    // that called it.
    void choose(HotKeysController& keys, bool useList, const wxString& text)
    {
        wxChoice* list = useList ? keys.useChoice() : keys.stopUsingChoice();
        ASSERT_TRUE(list->SetStringSelection(text)) << text;
        wxCommandEvent selection(wxEVT_CHOICE, list->GetId());
        useList ? keys.onUseChoice(selection) : keys.onStopUsingChoice(selection);
    }
};

TEST_F(HotKeysTest, RegistrationNumbersTheAcceptedKeysAndSkipsRefusedOnes)
{
    // The middle group has key code 50, which the port refuses. It uses up no id: address 1 gets
    // id 0 and address 3 gets id 1, so the ids stay without gaps.
    settings.set("/General/HotKeys", "U,S1,1,2,49,U,S1,2,2,50,S,S1,3,2,51");
    auto live = usePort({50});
    const auto& registered = controller->registeredHotKeys();
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0].id, 0);
    EXPECT_EQ(registered[0].address, 1u);
    EXPECT_EQ(registered[1].id, 1);
    EXPECT_EQ(registered[1].address, 3u);
    EXPECT_FALSE(registered[1].use);
    EXPECT_EQ(*live, (std::set<int>{0, 1}));
    EXPECT_EQ(log.lines, (std::vector<wxString>{"Failed to register Hot key for server S1 address 2"}));

    // A change re-registers the whole set, releasing the old one first.
    settings.set("/General/HotKeys", "U,S1,9,1,57");
    // Writing the setting tells nobody; this event is what makes the controller read the list
    // again.
    ThreadEventBus::post(EVT_HOTKEYS_CHANGED);
    drainEventLoop();
    ASSERT_EQ(controller->registeredHotKeys().size(), 1u);
    EXPECT_EQ(controller->registeredHotKeys()[0].address, 9u);
    // The new key takes id 0 again. Had the old set not been released, id 1 would still be in
    // here.
    EXPECT_EQ(*live, (std::set<int>{0}));
}

TEST_F(HotKeysTest, APressPostsItsRequestForTheDeviceOnTheNamedServer)
{
    post(EVT_CONNECTION_STATE, guitest::connection(4, 3, "hub"));  // serial SERIAL4
    // The stored groups name a server by serial, while a request needs its connection id. SERIAL4
    // belongs to connection 4 above, so Ctrl+1 (2, 49) must come out as a use request for address
    // 5 on connection 4. The third and fourth groups are there to be pressed without any result.
    settings.set("/General/HotKeys", "U,SERIAL4,5,2,49,S,SERIAL4,5,1,49,U,ABSENT,6,2,50,U,serial4,7,2,51");
    usePort();
    RequestRecorder requests;
    press(hotkeys::Ctrl, 49);
    press(hotkeys::Alt, 49);
    press(hotkeys::Ctrl, 50);                    // its server is not in the tree
    press(hotkeys::Ctrl, 51);                    // serials compare exactly
    press(hotkeys::Ctrl | hotkeys::Shift, 49);   // not registered
    // Comparing the whole vector checks the order and also that the last three presses sent
    // nothing.
    EXPECT_EQ(requests.requests, (std::vector<RequestRecorder::Request>{{EVT_USE_DEVICE_REQUEST, 5, 4},
                                                                         {EVT_STOP_USING_DEVICE_REQUEST, 5, 4}}));
}

TEST_F(HotKeysTest, AnEmptySetOffersEveryFreeCombinationWithNoneSelected)
{
    auto keys = open();
    ASSERT_NE(keys->dialog(), nullptr);
    EXPECT_EQ(keys->dialog()->GetTitle(), "Setup Hot Keys (Widget)");
    EXPECT_EQ(XRCCTRL(*keys->dialog(), "okButton", wxButton)->GetLabelText(), "OK");
    EXPECT_EQ(XRCCTRL(*keys->dialog(), "cancelButton", wxButton)->GetLabelText(), "Cancel");
    EXPECT_EQ(XRCCTRL(*keys->dialog(), "useLabel", wxStaticText)->GetLabelText(), "Hot Key to Use:");
    for (wxChoice* list : {keys->useChoice(), keys->stopUsingChoice()}) {
        // "None" plus ten digits with CTRL and ten with ALT.
        EXPECT_EQ(list->GetCount(), 21u);
        EXPECT_EQ(list->GetStringSelection(), "None");
        for (int n = 0; n <= 9; ++n) {
            EXPECT_TRUE(offers(list, wxString::Format("CTRL+%d", n)));
            EXPECT_TRUE(offers(list, wxString::Format("ALT+%d", n)));
        }
    }
}

TEST_F(HotKeysTest, AStoredKeyIsSelectedForItsDeviceAndOfferedToNoOtherList)
{
    settings.set("/General/HotKeys", "U,S1,5,2,49");
    auto keys = open();
    EXPECT_EQ(keys->useChoice()->GetStringSelection(), "CTRL+1");
    EXPECT_FALSE(offers(keys->stopUsingChoice(), "CTRL+1"));
    EXPECT_EQ(keys->stopUsingChoice()->GetStringSelection(), "None");
    // The first dialog goes before one for another device, address 6 on the same server, is
    // opened. A key stored for address 5 must be missing from both of its lists.
    keys.reset();
    auto other = open("S1", 6);
    EXPECT_FALSE(offers(other->useChoice(), "CTRL+1"));
    EXPECT_FALSE(offers(other->stopUsingChoice(), "CTRL+1"));
    // One fewer than the 21 of an empty set, as CTRL+1 is taken.
    EXPECT_EQ(other->useChoice()->GetCount(), 20u);
}

TEST_F(HotKeysTest, ACombinationChosenInOneListLeavesTheOtherUntilChosenAway)
{
    settings.set("/General/HotKeys", "U,S1,5,2,49");
    auto keys = open();
    // This moves the use list from its stored CTRL+1 to CTRL+2. Choosing takes the new combination
    // out of the other list, and leaving a combination gives back only what an earlier choice had
    // taken out.
    choose(*keys, true, "CTRL+2");
    EXPECT_FALSE(offers(keys->stopUsingChoice(), "CTRL+2"));
    choose(*keys, true, "None");
    EXPECT_TRUE(offers(keys->stopUsingChoice(), "CTRL+2"));
    // The stored CTRL+1 was never taken from the stop list, so it is not given to it.
    EXPECT_FALSE(offers(keys->stopUsingChoice(), "CTRL+1"));

    choose(*keys, false, "ALT+4");
    EXPECT_FALSE(offers(keys->useChoice(), "ALT+4"));
    // One choice does both halves: ALT+4 returns to the use list and ALT+5 leaves it.
    choose(*keys, false, "ALT+5");
    EXPECT_TRUE(offers(keys->useChoice(), "ALT+4"));
    EXPECT_FALSE(offers(keys->useChoice(), "ALT+5"));
}

TEST_F(HotKeysTest, OkStoresThisDevicesKeysAndKeepsTheOthersInOrder)
{
    // Device 5 on S1 owns the second and third groups, between two of S2. Its use group is
    // rewritten where it stands, 49 becoming 51 for CTRL+3, and its stop group disappears because
    // "None" is chosen. The S2 groups around them must not move.
    settings.set("/General/HotKeys", "S,S2,7,1,50,U,S1,5,2,49,S,S1,5,1,49,U,S2,7,2,52");
    EventRecorder changed{EVT_HOTKEYS_CHANGED};
    auto keys = open();
    choose(*keys, true, "CTRL+3");
    choose(*keys, false, "None");
    wxCommandEvent ok;
    keys->onOk(ok);
    drainEventLoop();
    EXPECT_EQ(settings.get("/General/HotKeys"), "S,S2,7,1,50,U,S1,5,2,51,U,S2,7,2,52");
    // One event for one OK, although two keys of the device changed.
    EXPECT_EQ(changed.count(EVT_HOTKEYS_CHANGED), 1u);
    EXPECT_EQ(keys->dialog()->GetReturnCode(), wxID_OK);

    // A device without groups gets new ones at the end, use first.
    keys = open("S3", 1);
    // The stop key is chosen first on purpose: the stored order is use before stop, whatever the
    // order of the choices.
    choose(*keys, false, "ALT+9");
    choose(*keys, true, "CTRL+0");
    keys->onOk(ok);
    // Checked without draining the loop, since onOk writes the setting before it returns.
    EXPECT_EQ(settings.get("/General/HotKeys"), "S,S2,7,1,50,U,S1,5,2,51,U,S2,7,2,52,U,S3,1,2,48,S,S3,1,1,57");
}

// The server serial comes from the server and the stored list has no escapes: a serial with a
// comma in it would add groups of the server's choosing (a plain key grabbed for the whole
// desktop that uses its device) and shift every group after it. Its device gets no hot key.
TEST_F(HotKeysTest, AServerSerialThatWouldSplitTheListGetsNoHotKey)
{
    struct Case {
        const char* serial;
        bool storable;
    };
    // Put into a group as it is, the first serial would store "U,EVIL,9,0,65,U,EVIL,3,2,50". That
    // reads back as two groups, the first being key 65 without modifiers for device 9. The last
    // case shows that blanks and other punctuation do no harm to the format; the comma is what
    // counts.
    const Case cases[] = {
        {"EVIL,9,0,65,U,EVIL", false},
        {",", false},
        {"S3", true},
        {"with blanks-and.dots_%;|", true},
    };
    for (const Case& c : cases) {
        settings.set("/General/HotKeys", "U,S1,5,2,49");
        // The recorder collects over the whole test, so each round starts with no lines.
        log.lines.clear();
        auto keys = open(c.serial, 3);
        choose(*keys, true, "CTRL+2");
        choose(*keys, false, "ALT+2");
        wxCommandEvent ok;
        keys->onOk(ok);
        drainEventLoop();
        const wxString stored = settings.get("/General/HotKeys");
        if (c.storable) {
            // CTRL+2 is stored as 2,50 and ALT+2 as 1,50, both behind the group that was there
            // before.
            EXPECT_EQ(stored.utf8_string(), wxString::Format("U,S1,5,2,49,U,%s,3,2,50,S,%s,3,1,50", c.serial, c.serial))
                << c.serial;
            EXPECT_TRUE(log.lines.empty()) << c.serial;
            continue;
        }
        EXPECT_EQ(stored.utf8_string(), "U,S1,5,2,49") << c.serial;
        EXPECT_EQ(hotkeys::parse(stored).size(), 1u) << c.serial;
        // Both keys were chosen, yet one OK gives one message for the device.
        ASSERT_EQ(log.lines.size(), 1u) << c.serial;
        EXPECT_TRUE(log.lines[0].Contains("cannot be saved")) << log.lines[0];
    }
}

TEST_F(HotKeysTest, CancelChangesNothing)
{
    settings.set("/General/HotKeys", "U,S1,5,2,49");
    EventRecorder changed{EVT_HOTKEYS_CHANGED};
    auto keys = open();
    // A real change is made first, so that there is something for Cancel to throw away.
    choose(*keys, true, "None");
    wxCommandEvent cancel;
    keys->onCancel(cancel);
    drainEventLoop();
    EXPECT_EQ(settings.get("/General/HotKeys"), "U,S1,5,2,49");
    EXPECT_EQ(changed.total(), 0u);
    EXPECT_EQ(keys->dialog()->GetReturnCode(), wxID_CANCEL);
}

TEST_F(HotKeysTest, TheMenuEntryOpensTheDialogForTheSelectedDeviceAndOkRegisters)
{
    post(EVT_CONNECTION_STATE, guitest::connection(1, 3, "hub"));
    DeviceEvent widget = guitest::device(1, 5, "Widget");
    // device() leaves the server serial empty. It has to match the serial that connection() gives
    // connection 1, because the key is stored under the device's serial and a press looks the
    // server up by it.
    widget.serverSerial = "SERIAL1";
    post(EVT_DEVICE_STATE, widget);
    const wxTreeItemId server = child(root(), "hub");
    ASSERT_TRUE(server.IsOk());
    // Leaves the device as the only selected item; the menu entry takes its device from the
    // selection.
    tree()->UnselectAll();
    tree()->SelectItem(children(server).at(0));
    auto live = usePort();

    ScriptedListDialogs dialogs;
    dialogs.onDialog = [](wxDialog* dialog) {
        XRCCTRL(*dialog, "useChoice", wxChoice)->SetStringSelection("ALT+7");
        guitest::clickButton(dialog, "okButton");
        return dialog->GetReturnCode();
    };
    wxCommandEvent menu;
    controller->onHotKeys(menu);
    drainEventLoop();
    EXPECT_EQ(dialogs.dialogTitles, (std::vector<wxString>{"Setup Hot Keys (Widget)"}));
    // ALT+7 is 1,55. The stop list stays at "None" and so writes no group.
    EXPECT_EQ(settings.get("/General/HotKeys"), "U,SERIAL1,5,1,55");
    ASSERT_EQ(controller->registeredHotKeys().size(), 1u);

    RequestRecorder requests;
    press(hotkeys::Alt, 55);
    // Covers the whole way round: the key stored by the dialog is registered by the change event,
    // and its press finds connection 1 again through the serial.
    EXPECT_EQ(requests.requests, (std::vector<RequestRecorder::Request>{{EVT_USE_DEVICE_REQUEST, 5, 1}}));
}

// The keys on the display itself: grabbed on the desktop, pressed through the server while
// a window of another program has the focus. Every test of the graphical suites shares one
// display, so these use combinations no other test uses.
class HotKeysOnTheDisplayTest : public HotKeysTest {
protected:
    // The base comes first so that the controller exists in every case. A skip here leaves out the
    // test body, but TearDown still runs. No FakePort is set in this suite, so the keys go to the
    // controller's own port and are really grabbed.
    void SetUp() override
    {
        HotKeysTest::SetUp();
        if (!other.connected()) GTEST_SKIP() << "needs an X display";
    }
    // Presses the keys until their request has come through. Other tests share the display,
    // and while a program of theirs holds the whole keyboard (an open menu does) no hot key
    // reaches anyone, so a press may need to be made again.
    static bool pressUntilArrived(RequestRecorder& requests, const std::string& keys, const RequestRecorder::Request& wanted)
    {
        // Six attempts of up to ten seconds each, so a key that never arrives fails after about a
        // minute. If the press itself cannot be sent, there is no second attempt.
        for (int attempt = 0; attempt < 6; ++attempt) {
            if (!guitest::pressKeys(keys)) return false;
            if (runEventLoopUntil(
                    [&] {
                        // Looks for the request anywhere in the list, because a repeated press can
                        // leave the same request there more than once.
                        return std::find(requests.requests.begin(), requests.requests.end(), wanted) !=
                               requests.requests.end();
                    },
                    std::chrono::seconds(10)))
                return true;
        }
        return false;
    }
    // A separate X client: the server refuses a grab only if a different client already holds the
    // same combination. That makes grabKey a probe for what the controller holds.
    guitest::OtherXClient other;
};

TEST_F(HotKeysOnTheDisplayTest, AKeySetInTheDialogUsesTheDeviceWhileAnotherWindowHasTheFocus)
{
    post(EVT_CONNECTION_STATE, guitest::connection(3, 3, "hub"));
    DeviceEvent widget = guitest::device(3, 5, "Widget");
    widget.serverSerial = "SERIAL3";
    post(EVT_DEVICE_STATE, widget);
    tree()->UnselectAll();
    tree()->SelectItem(children(child(root(), "hub")).at(0));

    ScriptedListDialogs dialogs;
    dialogs.onDialog = [](wxDialog* dialog) {
        XRCCTRL(*dialog, "useChoice", wxChoice)->SetStringSelection("CTRL+6");
        XRCCTRL(*dialog, "stopUsingChoice", wxChoice)->SetStringSelection("ALT+6");
        guitest::clickButton(dialog, "okButton");
        return dialog->GetReturnCode();
    };
    wxCommandEvent menu;
    controller->onHotKeys(menu);
    drainEventLoop();
    // CTRL+6 is 2,54 and ALT+6 is 1,54.
    ASSERT_EQ(settings.get("/General/HotKeys"), "U,SERIAL3,5,2,54,S,SERIAL3,5,1,54");
    ASSERT_EQ(controller->registeredHotKeys().size(), 2u) << "both keys grabbed on the display";
    EXPECT_TRUE(log.lines.empty());

    // With the focus elsewhere, a key can reach the controller only through its grab.
    ASSERT_TRUE(other.focusOwnWindow());
    RequestRecorder requests;
    EXPECT_TRUE(pressUntilArrived(requests, "ctrl+6", {EVT_USE_DEVICE_REQUEST, 5, 3}));
    EXPECT_TRUE(pressUntilArrived(requests, "alt+6", {EVT_STOP_USING_DEVICE_REQUEST, 5, 3}));

    // With Caps Lock and Num Lock on, the same keys still work.
    requests.requests.clear();
    // X matches a grab against the exact modifier state, in which Caps Lock and Num Lock count as
    // modifiers. The requests were cleared above because an old one would satisfy the wait at
    // once.
    ASSERT_TRUE(guitest::pressKeys("Caps_Lock Num_Lock"));
    // Kept in a variable and checked only after the locks are switched off again. An assertion
    // here could leave them on for the other tests that share the display.
    const bool locked = pressUntilArrived(requests, "ctrl+6", {EVT_USE_DEVICE_REQUEST, 5, 3});
    ASSERT_TRUE(guitest::pressKeys("Caps_Lock Num_Lock"));
    EXPECT_TRUE(locked) << "the lock-key variants are grabbed too";

    // Removing the keys releases their grabs: another program may take them now.
    settings.set("/General/HotKeys", "");
    ThreadEventBus::post(EVT_HOTKEYS_CHANGED);
    drainEventLoop();
    EXPECT_TRUE(controller->registeredHotKeys().empty());
    // These succeed only if the plain grab of Ctrl+6 and the Caps Lock variant of Alt+6 (Mod1Mask)
    // have both been given up.
    EXPECT_TRUE(other.grabKey(XK_6, ControlMask));
    EXPECT_TRUE(other.grabKey(XK_6, Mod1Mask | LockMask));
}

TEST_F(HotKeysOnTheDisplayTest, AKeyAnotherProgramHoldsIsRefusedAndLogged)
{
    // Taken before the controller tries: key code 56 in the list below is the 8, and 57 is the 9.
    ASSERT_TRUE(other.grabKey(XK_8, ControlMask));
    settings.set("/General/HotKeys", "U,S1,5,2,56,U,S1,6,2,57");
    ThreadEventBus::post(EVT_HOTKEYS_CHANGED);
    drainEventLoop();
    // The other program holds only plain Ctrl+8, without the lock variants, and still the entry
    // fails as a whole.
    EXPECT_EQ(log.lines, (std::vector<wxString>{"Failed to register Hot key for server S1 address 5"}));
    const auto& registered = controller->registeredHotKeys();
    ASSERT_EQ(registered.size(), 1u);
    // The refused first entry used no id, so the second one gets 0.
    EXPECT_EQ(registered[0].id, 0);
    EXPECT_EQ(registered[0].address, 6u);
    // The refused key left no grab of its own behind: only the other program's remains, and
    // the accepted key holds all its variants.
    EXPECT_FALSE(other.grabKey(XK_9, ControlMask | LockMask));
    EXPECT_TRUE(other.grabKey(XK_8, ControlMask | LockMask));
}

}  // namespace
