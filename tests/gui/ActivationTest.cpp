// Activating a device item uses it, releases it, or (administrator) takes it from another
// client, for every selected device in the focused one's state.

#include "GuiTestSupport.h"

namespace {

using guitest::connection;
using guitest::ControllerTest;
using guitest::device;
using guitest::DialogAnswerer;
using guitest::RequestRecorder;
using guitest::usedElsewhere;
using guitest::usedHere;
using Request = RequestRecorder::Request;
using Requests = std::vector<Request>;

class ActivationTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        post(EVT_CONNECTION_STATE, connection(1, 3, "Hub"));
        post(EVT_DEVICE_STATE, device(1, 10, "Alpha"));
        post(EVT_DEVICE_STATE, device(1, 11, "Bravo"));
        post(EVT_DEVICE_STATE, usedHere(device(1, 12, "Charlie")));
        post(EVT_DEVICE_STATE, usedElsewhere(device(1, 13, "Delta")));
        post(EVT_DEVICE_STATE, usedElsewhere(device(1, 14, "Echo"), "bob"));
    }

    wxTreeItemId item(const wxString& label) const { return child(child(root(), "Hub"), label); }

    // Selects the items (the first has the focus) and activates the focused one as a double
    // click does.
    void activate(std::initializer_list<const char*> selection)
    {
        tree()->UnselectAll();
        // The item selected last has the focus.
        for (auto label = selection.end(); label != selection.begin();) {
            --label;
            ASSERT_TRUE(item(*label).IsOk()) << *label;
            tree()->SelectItem(item(*label));
        }
        ASSERT_EQ(tree()->GetFocusedItem(), item(*selection.begin()));
        wxTreeEvent event(wxEVT_TREE_ITEM_ACTIVATED, tree(), tree()->GetFocusedItem());
        tree()->GetEventHandler()->ProcessEvent(event);
        drainEventLoop();
    }

    RequestRecorder recorder;
};

TEST_F(ActivationTest, TheFocusedDevicesStateChoosesTheRequestForTheSelection)
{
    struct Case {
        std::initializer_list<const char*> selection;
        Requests requests;
    };
    const Case cases[] = {
        {{"Alpha"}, {{EVT_USE_DEVICE_REQUEST, 10, 1}}},
        {{"Charlie"}, {{EVT_STOP_USING_DEVICE_REQUEST, 12, 1}}},
        // Devices in another state than the focused one are skipped.
        {{"Bravo", "Alpha", "Charlie"}, {{EVT_USE_DEVICE_REQUEST, 10, 1}, {EVT_USE_DEVICE_REQUEST, 11, 1}}},
        {{"Charlie", "Alpha"}, {{EVT_STOP_USING_DEVICE_REQUEST, 12, 1}}},
        // Without administrator mode another client's device is not taken: its properties
        // show who has it.
        {{"Delta"}, {}},
    };
    DialogAnswerer answerer(wxID_YES);
    for (const Case& c : cases) {
        recorder.requests.clear();
        activate(c.selection);
        EXPECT_EQ(recorder.requests, c.requests) << *c.selection.begin();
    }
    ASSERT_EQ(answerer.shown.size(), 1u);
    EXPECT_EQ(answerer.shown[0].caption, "Device Properties");
}

TEST_F(ActivationTest, ActivatingAServerOrTheRootDoesNothing)
{
    tree()->SelectItem(child(root(), "Hub"));
    tree()->SetFocusedItem(child(root(), "Hub"));
    wxTreeEvent event(wxEVT_TREE_ITEM_ACTIVATED, tree(), child(root(), "Hub"));
    tree()->GetEventHandler()->ProcessEvent(event);
    drainEventLoop();
    EXPECT_TRUE(recorder.requests.empty());
}

class AdminActivationTest : public ActivationTest {
protected:
    void SetUp() override
    {
        admin = true;
        ActivationTest::SetUp();
    }
};

TEST_F(AdminActivationTest, TakingADeviceFromAnotherClientAsksFirstUnlessToldNeverTo)
{
    struct Case {
        int answer;  // Yes, "Yes, never prompt", No
        Requests requests;
        const char* promptAfter;
    };
    const Case cases[] = {
        {wxID_CANCEL, {}, ""},
        {wxID_YES, {{EVT_STOP_USING_DEVICE, 13, 1}}, ""},
        {wxID_NO, {{EVT_STOP_USING_DEVICE, 13, 1}}, "0"},
    };
    for (const Case& c : cases) {
        settings.values.clear();
        recorder.requests.clear();
        DialogAnswerer answerer(c.answer);
        activate({"Delta"});
        EXPECT_EQ(recorder.requests, c.requests) << c.answer;
        EXPECT_EQ(settings.get("/General/KickUserPrompt"), c.promptAfter);
        ASSERT_EQ(answerer.shown.size(), 1u);
        const DialogAnswerer::Shown& shown = answerer.shown[0];
        EXPECT_EQ(shown.caption, "Velantra");
        EXPECT_EQ(shown.message, "Are you sure you want to disconnect alice (Alice Smith) from Delta?");
        EXPECT_TRUE(shown.style & wxICON_QUESTION);
        EXPECT_EQ(shown.yesLabel, "Yes");
        EXPECT_EQ(shown.noLabel, "Yes, never prompt");
        EXPECT_EQ(shown.cancelLabel, "No");
    }

    // "Yes, never prompt" holds for the rest of the selection, and later.
    settings.values.clear();
    recorder.requests.clear();
    DialogAnswerer answerer(wxID_NO);
    activate({"Delta", "Echo"});
    EXPECT_EQ(answerer.shown.size(), 1u);
    EXPECT_EQ(recorder.requests, (Requests{{EVT_STOP_USING_DEVICE, 13, 1}, {EVT_STOP_USING_DEVICE, 14, 1}}));
    recorder.requests.clear();
    activate({"Echo"});
    EXPECT_EQ(answerer.shown.size(), 1u);
    EXPECT_EQ(recorder.requests, (Requests{{EVT_STOP_USING_DEVICE, 14, 1}}));
}

}  // namespace
