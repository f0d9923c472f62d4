// The notification-area icon: its menu and commands, the animation frames, and the close box
// that hides the window only where the icon can bring it back.

#include "GuiTestSupport.h"
#include "core/AppExitRequestPayload.h"
#include "gui/TwuiTaskbarIcon.h"

#include <wx/menu.h>

#include <chrono>
#include <set>

namespace {

using guitest::ControllerTest;

// Every tick() returns the frame to show and whether it is the last one. The first run counts 1 to
// 29 and shows counter % 4, so it goes 1, 2, 3, 0, 1 and so on; count 29 gives frame 1, and the
// thirtieth tick jumps to the resting frame 0.
TEST(TaskbarAnimationTest, TheFirstAnimationShowsThirtyFramesAndLaterOnesFour)
{
    TaskbarAnimation animation;
    auto run = [&animation] {
        std::vector<int> frames;
        // The bound turns an animation that never reports its last step into a failed comparison
        // instead of an endless loop.
        for (int guard = 0; guard < 100; ++guard) {
            const TaskbarAnimation::Step step = animation.tick();
            frames.push_back(step.frame);
            if (step.last) break;
        }
        return frames;
    };
    std::vector<int> first;
    for (int counter = 1; counter < 30; ++counter) first.push_back(counter % 4);
    first.push_back(0);
    EXPECT_EQ(run(), first);
    // The same object is used for all three runs, because the short length depends on it
    // remembering that one animation has ended.
    EXPECT_EQ(run(), (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(run(), (std::vector<int>{1, 2, 3, 0}));
}

// Tests of the icon that the controller owns. record() subscribes to request ids, and onEvent()
// notes them in order of arrival once the event loop has been drained.
class TaskbarIconTest : public ControllerTest {
protected:
    void TearDown() override
    {
        // The override is static, so without this reset it would carry over into the next test of
        // the process.
        TwuiTaskbarIcon::overrideAvailability(std::nullopt);
        ControllerTest::TearDown();
    }
    std::vector<int> posted;
    void record(std::initializer_list<int> ids)
    {
        for (int id : ids) bindings.bind(id, &TaskbarIconTest::onEvent, this);
    }
    void onEvent(wxThreadEvent& event)
    {
        // These handlers are bound after the controller's and run before them. Without Skip() the
        // event would end here and the controller would not get it.
        event.Skip();
        posted.push_back(event.GetId());
        if (event.GetId() == EVT_APP_EXIT_REQUEST) {
            AppExitRequestPayload exit;
            ASSERT_TRUE(ThreadEventBus::takePayload(event, exit));
            EXPECT_TRUE(exit.askConfirmation);
        }
    }
    ThreadEventBindings bindings;
};

TEST_F(TaskbarIconTest, TheMenuOffersShowAndExitAndTheirCommandsPostTheirRequests)
{
    TwuiTaskbarIcon* icon = controller->taskbarIcon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->shownFrame(), 0);
    EXPECT_FALSE(icon->animating());

    // The test calls the factory directly, so no toolkit code takes the menu over and the test has
    // to delete it.
    std::unique_ptr<wxMenu> menu(icon->CreatePopupMenu());
    const wxMenuItemList& items = menu->GetMenuItems();
    // An assertion, not an expectation, since the lines below index three items.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->GetId(), TwuiTaskbarIcon::kShowId);
    EXPECT_EQ(items[0]->GetItemLabelText(), "Show");
    EXPECT_EQ(items[0]->GetHelp(), "Show the Main Screen");
    EXPECT_TRUE(items[1]->IsSeparator());
    EXPECT_EQ(items[2]->GetId(), TwuiTaskbarIcon::kExitId);
    EXPECT_EQ(items[2]->GetItemLabelText(), "Exit");
    EXPECT_EQ(items[2]->GetHelp(), "Exit this application");

    record({EVT_SHOW_MAIN_WINDOW, EVT_APP_EXIT_REQUEST});
    for (int id : {TwuiTaskbarIcon::kShowId, TwuiTaskbarIcon::kExitId}) {
        // The command goes straight to the icon's handlers, as if the item had been chosen, so no
        // menu has to pop up.
        wxCommandEvent command(wxEVT_MENU, id);
        icon->ProcessEvent(command);
    }
    // A double click acts like the Show item, which is why the show request appears twice in the
    // expected list.
    wxTaskBarIconEvent click(wxEVT_TASKBAR_LEFT_DCLICK, icon);
    icon->ProcessEvent(click);
    drainEventLoop();
    EXPECT_EQ(posted, (std::vector<int>{EVT_SHOW_MAIN_WINDOW, EVT_APP_EXIT_REQUEST, EVT_SHOW_MAIN_WINDOW}));
}

TEST_F(TaskbarIconTest, WithATrayTheCloseBoxHidesTheWindowAndAnimatesUntilTheRestingFrame)
{
    // Set before run(), so that the outcome does not depend on the desktop the test runs on.
    TwuiTaskbarIcon::overrideAvailability(true);
    controller->run();
    GUIFrame* frame = controller->frame();
    TwuiTaskbarIcon* icon = controller->taskbarIcon();
    // Close() returns false because the close was vetoed: the frame is hidden, not destroyed.
    EXPECT_FALSE(frame->Close());
    EXPECT_FALSE(frame->IsShown());
    EXPECT_TRUE(icon->animating());

    // Ticks by hand: the animation stops by itself on frame 0.
    std::vector<int> frames;
    // No event loop runs here, so the timer adds no ticks between the manual ones. The size limit
    // ends the loop if the animation never stops.
    while (icon->animating() && frames.size() < 100) {
        icon->animationTick();
        frames.push_back(icon->shownFrame());
    }
    EXPECT_FALSE(icon->animating());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), 0);
    EXPECT_LE(frames.size(), 30u);  // the first animation of the process is the longest

    // Closing again while animating restarts the timer; the counter goes on.
    EXPECT_FALSE(frame->Close());
    // This tick shows frame 1. After the second close three more ticks show 2, 3 and 0. Had the
    // close reset the counter, they would end on frame 3 with the animation still running.
    icon->animationTick();
    EXPECT_FALSE(frame->Close());
    EXPECT_TRUE(icon->animating());
    icon->animationTick();
    icon->animationTick();
    icon->animationTick();
    EXPECT_EQ(icon->shownFrame(), 0);
    EXPECT_FALSE(icon->animating());

    // The show item brings the window back.
    wxCommandEvent show(wxEVT_MENU, TwuiTaskbarIcon::kShowId);
    icon->ProcessEvent(show);
    drainEventLoop();
    EXPECT_TRUE(frame->IsShown());
}

TEST_F(TaskbarIconTest, TheAnimationTimerPlaysTheFramesAndStopsOnTheRestingOne)
{
    // Through the event loop: every frame is one of the timer's ticks, as the desktop sees it.
    TwuiTaskbarIcon::overrideAvailability(true);
    controller->run();
    GUIFrame* frame = controller->frame();
    TwuiTaskbarIcon* icon = controller->taskbarIcon();
    // The second round shows that the timer can be started again after it has stopped by itself.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(frame->Close());
        ASSERT_TRUE(icon->animating()) << "round " << round;
        std::set<int> seen;
        EXPECT_TRUE(runEventLoopUntil(
            [&] {
                // The frame is sampled whenever the condition is polled, so some frames may be
                // missed. That is why the test asks for more than one distinct frame and not for
                // an exact sequence.
                seen.insert(icon->shownFrame());
                return !icon->animating();
            },
            std::chrono::seconds(60)))
            << "the timer's ticks never reached the animation (round " << round << ")";
        EXPECT_EQ(icon->shownFrame(), 0) << "round " << round;
        EXPECT_GT(seen.size(), 1u) << "the icon changed frames (round " << round << ")";
    }
}

TEST_F(TaskbarIconTest, WithoutATrayTheCloseBoxLeavesTheWindowShown)
{
    TwuiTaskbarIcon::overrideAvailability(false);
    controller->run();
    GUIFrame* frame = controller->frame();
    // The result is false here too, so only the next checks tell a refused close from a hidden
    // window.
    EXPECT_FALSE(frame->Close());
    EXPECT_TRUE(frame->IsShown());
    EXPECT_FALSE(frame->IsBeingDeleted());
    EXPECT_FALSE(controller->taskbarIcon()->animating());
}

}  // namespace
