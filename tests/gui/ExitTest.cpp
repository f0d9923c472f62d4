// The client's exit while one of its windows runs modally: the main window and the dialogs,
// its children, must outlive the run. The controller holds the exit, ends the dialogs, drops
// the boxes and prompts waiting their turn, and lets the exit go on once the stack is clear.

#include "GuiTestSupport.h"
#include "ListDialogTestSupport.h"

#include "core/MessageBoxEvent.h"

#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

namespace {

using guitest::ControllerTest;

class ExitTest : public ControllerTest {};

TEST_F(ExitTest, AnExitWhileADialogRunsEndsTheDialogAndGoesOnOnceItIsGone)
{
    guitest::EventRecorder finishes({EVT_SHUTDOWN_FINISH});
    EXPECT_FALSE(controller->holdShutdown()) << "nothing to wait for";
    {
        guitest::ExitInModalRun hook(*controller);
        ThreadEventBus::post(EVT_SHOW_ABOUT);
        drainEventLoop();
        EXPECT_EQ(hook.dialogs, 1);
        EXPECT_TRUE(hook.held) << "the exit did not wait for the About box";
        EXPECT_TRUE(hook.heldAgain);
        EXPECT_FALSE(hook.fellBack) << "the exit left the About box open";
    }
    drainEventLoop();
    EXPECT_EQ(finishes.count(EVT_SHUTDOWN_FINISH), 1u) << "the exit goes on once, after the box";
    EXPECT_FALSE(controller->holdShutdown());
}

TEST_F(ExitTest, AnExitUnderAPromptOverADialogEndsBothAndGoesOn)
{
    // Specify Hubs with its Add prompt up, say: the toolkit ends only the innermost run, so
    // the dialog under the prompt is ended once the prompt's run is over.
    guitest::EventRecorder finishes({EVT_SHUTDOWN_FINISH});
    wxDialog dialog(controller->frame(), wxID_ANY, "dialog");
    wxDialog prompt(&dialog, wxID_ANY, "prompt");
    bool held = false, fellBack = false;
    int promptResult = 0;
    dialog.CallAfter([&] {
        prompt.CallAfter([&] {
            held = controller->holdShutdown();
            controller->holdShutdown();  // a second exit request
        });
        promptResult = prompt.ShowModal();
    });
    // A run left going long after is ended, so that the test ends.
    wxTimer fallback;
    fallback.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        fellBack = true;
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->Exit(wxID_ABORT);
    });
    fallback.Start(30000);
    const int dialogResult = dialog.ShowModal();
    fallback.Stop();
    drainEventLoop();
    EXPECT_TRUE(held) << "the exit did not wait for the dialogs";
    EXPECT_FALSE(fellBack) << "the exit left a dialog's run going";
    EXPECT_EQ(promptResult, wxID_CANCEL);
    EXPECT_EQ(dialogResult, wxID_CANCEL);
    EXPECT_EQ(finishes.count(EVT_SHUTDOWN_FINISH), 1u) << "the exit goes on once, after both";
    EXPECT_FALSE(controller->holdShutdown());
}

TEST_F(ExitTest, AnExitWhileAMessageBoxIsOpenDropsTheBoxesWaitingTheirTurn)
{
    guitest::EventRecorder finishes({EVT_SHUTDOWN_FINISH});
    // The toolkit's own box: answered from its hook, the exit coming while it is up.
    class ExitInBox : public wxModalDialogHook {
    public:
        explicit ExitInBox(GUIController& controller) : controller_(controller) { Register(); }
        ~ExitInBox() override { Unregister(); }
        std::vector<wxString> shown;
        bool held = false;

    protected:
        int Enter(wxDialog* dialog) override
        {
            shown.push_back(dynamic_cast<wxMessageDialogBase*>(dialog)->GetMessage());
            // Two more arrive while the first is up; then the exit.
            if (shown.size() == 1) {
                for (const char* text : {"second", "third"})
                    ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent(text, wxOK));
                drainEventLoop();
                held = controller_.holdShutdown();
            }
            return wxID_OK;
        }
        void Exit(wxDialog*) override {}

    private:
        GUIController& controller_;
    };
    ExitInBox boxes(*controller);
    post(EVT_MESSAGE_BOX, MessageBoxEvent("first", wxOK));
    drainEventLoop();
    EXPECT_TRUE(boxes.held) << "the exit did not wait for the box";
    EXPECT_EQ(boxes.shown, std::vector<wxString>{"first"}) << "boxes shown after the exit";
    EXPECT_EQ(finishes.count(EVT_SHUTDOWN_FINISH), 1u);
    EXPECT_FALSE(controller->holdShutdown());
}

TEST_F(ExitTest, AnExitWhileAContextMenuIsOpenWaitsForTheMenu)
{
    guitest::EventRecorder finishes({EVT_SHUTDOWN_FINISH});
    // The menu's own loop, with the exit coming while it is up (Shift+F10 on the root).
    bool held = false;
    controller->setMenuPresenter([&](wxMenu*) {
        held = controller->holdShutdown();
        drainEventLoop();
        EXPECT_EQ(finishes.count(EVT_SHUTDOWN_FINISH), 0u) << "the exit went on under the open menu";
    });
    tree()->SetFocusedItem(root());
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_F10;
    key.SetShiftDown(true);
    controller->frame()->GetEventHandler()->ProcessEvent(key);
    drainEventLoop();
    EXPECT_TRUE(held) << "the exit did not wait for the menu";
    EXPECT_EQ(finishes.count(EVT_SHUTDOWN_FINISH), 1u) << "the exit goes on once the menu is closed";
    EXPECT_FALSE(controller->holdShutdown());
}

}  // namespace
