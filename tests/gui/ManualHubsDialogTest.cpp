// The manual hubs dialog: the stored list and switches shown, adds and removes posted.

#include "ListDialogTestSupport.h"

#include "core/HostPortPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/StringPayload.h"
#include "gui/ManualHubsDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listbox.h>

namespace {

using guitest::EventRecorder;
using guitest::ScriptedListDialogs;

const wxString kRelay = "abcdefghijkl-mnopqrstuv";  // 23 characters, one '-'

class ManualHubsTest : public guitest::ControllerTest {
protected:
    // Builds the dialog without showing it. The stored hubs are read during construction, so a
    // test has to write its settings before calling this.
    std::unique_ptr<SpecifyHubsDialogController> open()
    {
        return std::make_unique<SpecifyHubsDialogController>(controller->frame(), &settings);
    }
    static std::vector<wxString> entries(const SpecifyHubsDialogController& hubs)
    {
        std::vector<wxString> texts;
        for (unsigned i = 0; i < hubs.listBox()->GetCount(); ++i) texts.push_back(hubs.listBox()->GetString(i));
        return texts;
    }
    // The text is queued before the handler runs, because the prompt is answered inside onAdd().
    // Draining afterwards lets the recorder receive the posted request.
    void add(SpecifyHubsDialogController& hubs, const wxString& text)
    {
        prompts.typed.push_back(text);
        wxCommandEvent click;
        hubs.onAdd(click);
        drainEventLoop();
    }
    // Selections add up, since the list box allows several; the texts have to match whole entries.
    void select(SpecifyHubsDialogController& hubs, std::initializer_list<const char*> texts)
    {
        for (const char* text : texts) hubs.listBox()->SetSelection(hubs.listBox()->FindString(text));
    }

    ScriptedListDialogs prompts;
    // Bound after the controller, so that the recorder takes the posted events before it.
    void SetUp() override
    {
        ControllerTest::SetUp();
        events = std::make_unique<EventRecorder>(std::initializer_list<int>{EVT_MANUAL_HUB_ADD,          EVT_MANUAL_HUB_REMOVE,        EVT_LUMACAST_HUB_ADD,
                         EVT_LUMACAST_HUB_REMOVE,     EVT_TOGGLE_REVERSE_LOOKUP,    EVT_TOGGLE_SSL_REVERSE_LOOKUP,
                         EVT_MESSAGE_BOX});
    }

    // A pointer, because the recorder binds its handlers when constructed and that has to wait
    // until SetUp() has built the controller.
    std::unique_ptr<EventRecorder> events;
};

TEST_F(ManualHubsTest, OpensWithTheStoredHubsSortedTheSwitchesAndTranslatedLabels)
{
    // The double comma gives an empty entry, which sorts first, while the trailing comma gives
    // none: four rows in all. ReverseLookup is left out, so its box is expected to be off.
    settings.set("/Settings/ManualHubs", "b:7575,a:7575,,c:1,");
    settings.set("/General/SSLReverseLookup", "1");
    auto hubs = open();
    ASSERT_NE(hubs->dialog(), nullptr);
    EXPECT_EQ(entries(*hubs), (std::vector<wxString>{"", "a:7575", "b:7575", "c:1"}));
    EXPECT_FALSE(hubs->reverseCheckBox()->GetValue());
    EXPECT_TRUE(hubs->sslReverseCheckBox()->GetValue());
    EXPECT_EQ(hubs->dialog()->GetTitle(), "Specify Hubs");
    EXPECT_EQ(XRCCTRL(*hubs->dialog(), "addButton", wxButton)->GetLabelText(), "Add");
    EXPECT_EQ(XRCCTRL(*hubs->dialog(), "delButton", wxButton)->GetLabelText(), "Remove");
    EXPECT_EQ(XRCCTRL(*hubs->dialog(), "wxID_OK", wxButton)->GetLabelText(), "Close");
    EXPECT_EQ(hubs->reverseCheckBox()->GetLabelText(), "Enable Reverse Connections");
    EXPECT_EQ(hubs->sslReverseCheckBox()->GetLabelText(), "Enable Reverse SSL Connections");

    // A wholly empty setting gives no row, unlike an empty part between two commas. A second
    // dialog is opened because the first has already read its list.
    settings.set("/Settings/ManualHubs", "");
    EXPECT_TRUE(entries(*open()).empty());
}

TEST_F(ManualHubsTest, AddPromptsAndPostsTheHubAsItIsSplit)
{
    settings.set("/Settings/ManualHubs", "myhub:17602");
    auto hubs = open();
    add(*hubs, "server.local:17602");  // unchanged: nothing
    // The prompt did appear once; accepting its suggested text is what posts nothing.
    ASSERT_EQ(prompts.prompts.size(), 1u);
    EXPECT_EQ(prompts.prompts[0].caption, "Velantra");
    EXPECT_EQ(prompts.prompts[0].message, "Enter the Hub to add in the format host:port");
    EXPECT_EQ(prompts.prompts[0].initial, "server.local:17602");
    EXPECT_EQ(events->total(), 0u);

    struct Case {
        const char* typed;
        const char* host;
        int port;
    };
    // A missing port becomes 17602, the host keeps its typed case, and a bracketed address is
    // split at the colon after the bracket, not at those inside it.
    const Case cases[] = {{"other", "other", 17602}, {"MYHUB:17602", "MYHUB", 17602}, {"[fe80::1]:7575", "[fe80::1]", 7575}};
    for (const Case& c : cases) add(*hubs, c.typed);
    const auto posted = events->payloads<HostPortPayload>(EVT_MANUAL_HUB_ADD);
    // Asserted, since the loop below uses the same index for both lists.
    ASSERT_EQ(posted.size(), std::size(cases));
    for (size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(posted[i].host, cases[i].host);
        EXPECT_EQ(posted[i].port, cases[i].port);
    }
    // The case-insensitive duplicate is posted again but listed once.
    EXPECT_EQ(entries(*hubs), (std::vector<wxString>{"[fe80::1]:7575", "myhub:17602", "other:17602"}));
}

TEST_F(ManualHubsTest, RelayShortAddressesGoAsTheirOwnRequestAndDottedOnesAsHosts)
{
    auto hubs = open();
    // The capitals are the same address for the list, which keeps one row, yet each add posts its
    // own request. The third text also has 23 characters and one '-', but its dot makes it a host,
    // which gets port 17602.
    add(*hubs, kRelay);
    add(*hubs, kRelay.Upper());
    add(*hubs, "abcdefghijkl-mnopqrst.v");
    const auto relays = events->payloads<StringPayload>(EVT_LUMACAST_HUB_ADD);
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_EQ(relays[0].string, kRelay);
    const auto hostsAdded = events->payloads<HostPortPayload>(EVT_MANUAL_HUB_ADD);
    ASSERT_EQ(hostsAdded.size(), 1u);
    EXPECT_EQ(hostsAdded[0].host, "abcdefghijkl-mnopqrst.v");
    EXPECT_EQ(entries(*hubs), (std::vector<wxString>{"abcdefghijkl-mnopqrst.v:17602", kRelay}));
}

TEST_F(ManualHubsTest, AHubThatCannotBeStoredIsRefusedWithTheFormatHint)
{
    auto hubs = open();
    // Each text breaks one rule: a comma would split the entry in the stored list, 70000 is above
    // the highest port 65535, port 0 is refused, and the last has no host.
    for (const char* typed : {"a,b:7575", "host:70000", "host:0", ":7575"}) add(*hubs, typed);
    EXPECT_EQ(events->count(EVT_MANUAL_HUB_ADD), 0u);
    EXPECT_TRUE(entries(*hubs).empty());
    const auto boxes = events->payloads<MessageBoxEvent>(EVT_MESSAGE_BOX);
    // One box per refused text, repeating the wording of the prompt.
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].message, "Enter the Hub to add in the format host:port");
    EXPECT_EQ(boxes[0].style, 516);
}

TEST_F(ManualHubsTest, RemoveTakesEverySelectedEntryByButtonOrDeleteKey)
{
    // Covers the kinds of stored entry: with a port, without one, bracketed, and a relay address.
    // "keep:1" is never selected and has to survive.
    settings.set("/Settings/ManualHubs", "a:7575,bhost,[fe80::1]:9," + kRelay + ",keep:1");
    auto hubs = open();
    select(*hubs, {"a:7575", "bhost", "[fe80::1]:9"});
    wxCommandEvent click;
    hubs->onRemove(click);
    drainEventLoop();
    const auto removed = events->payloads<HostPortPayload>(EVT_MANUAL_HUB_REMOVE);
    ASSERT_EQ(removed.size(), 3u);
    // The requests follow the order of the sorted list, where the bracketed address comes first,
    // not the order of selection.
    EXPECT_EQ(removed[0].host, "[fe80::1]");
    EXPECT_EQ(removed[0].port, 9);
    EXPECT_EQ(removed[1].host, "a");
    EXPECT_EQ(removed[1].port, 7575);
    EXPECT_EQ(removed[2].host, "bhost");
    // An entry stored without a port is removed with port 0; the 17602 filled in on adding is not
    // applied here.
    EXPECT_EQ(removed[2].port, 0);

    select(*hubs, {"abcdefghijkl-mnopqrstuv"});
    // The key event is built by hand and passed straight to the handler, so the test does not
    // depend on keyboard focus.
    wxKeyEvent del(wxEVT_CHAR_HOOK);
    del.m_keyCode = WXK_DELETE;
    hubs->onCharHook(del);
    drainEventLoop();
    // A relay address has its own remove event, just as it has its own add event.
    ASSERT_EQ(events->payloads<StringPayload>(EVT_LUMACAST_HUB_REMOVE).size(), 1u);
    EXPECT_EQ(entries(*hubs), (std::vector<wxString>{"keep:1"}));

    wxKeyEvent tab(wxEVT_CHAR_HOOK);
    tab.m_keyCode = WXK_TAB;
    hubs->onCharHook(tab);
    EXPECT_TRUE(tab.GetSkipped()) << "other keys keep their normal handling";
}

TEST_F(ManualHubsTest, RemoveWithNothingSelectedShowsTheSelectionMessage)
{
    settings.set("/Settings/ManualHubs", "a:1");
    auto hubs = open();
    wxCommandEvent click;
    // The button and the Delete key are tried in turn with no selection; each has to post its own
    // box, hence two below.
    hubs->onRemove(click);
    wxKeyEvent del(wxEVT_CHAR_HOOK);
    del.m_keyCode = WXK_DELETE;
    hubs->onCharHook(del);
    drainEventLoop();
    const auto boxes = events->payloads<MessageBoxEvent>(EVT_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].message, "Please select an item from the list before clicking this Delete button.");
    EXPECT_EQ(boxes[0].style, 516);
    EXPECT_EQ(events->count(EVT_MANUAL_HUB_REMOVE), 0u);
    EXPECT_EQ(entries(*hubs).size(), 1u);
}

TEST_F(ManualHubsTest, EachSwitchClickPostsItsToggleAndWritesNothing)
{
    auto hubs = open();
    wxCommandEvent click;
    // Two clicks give two posts: the event asks for a toggle and carries no checked state that
    // could make the second redundant.
    hubs->onReverseToggled(click);
    hubs->onReverseToggled(click);
    hubs->onSslReverseToggled(click);
    drainEventLoop();
    EXPECT_EQ(events->count(EVT_TOGGLE_REVERSE_LOOKUP), 2u);
    EXPECT_EQ(events->count(EVT_TOGGLE_SSL_REVERSE_LOOKUP), 1u);
    // The recorder keeps the toggles from the controller's handlers, so a value found here would
    // have been written by the dialog itself.
    EXPECT_FALSE(settings.has("/General/ReverseLookup"));
}

TEST_F(ManualHubsTest, TheMenuEntryRunsTheDialogModallyAndClosingChangesNothing)
{
    settings.set("/Settings/ManualHubs", "a:1");
    // A copy taken before the dialog runs, so that a change to any setting shows up in the
    // comparison.
    const auto before = settings.values;
    // Runs in place of the modal loop: it presses the close button as a user would and supplies
    // the dialog's result.
    prompts.onDialog = [](wxDialog* dialog) {
        guitest::clickButton(dialog, "wxID_OK");
        return wxID_OK;
    };
    wxCommandEvent menu;
    controller->onSpecifyHubs(menu);
    drainEventLoop();
    EXPECT_EQ(prompts.dialogTitles, (std::vector<wxString>{"Specify Hubs"}));
    EXPECT_EQ(settings.values, before);
    // Opening and closing post none of the recorded events, neither a hub request nor a message
    // box.
    EXPECT_EQ(events->total(), 0u);
}

}  // namespace
