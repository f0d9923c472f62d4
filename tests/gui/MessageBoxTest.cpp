// Single message boxes, and messages collected as rows of one list window.

#include "GuiTestSupport.h"
#include "WindowTestSupport.h"
#include "XClientSupport.h"

#include "core/MessageBoxEvent.h"
#include "support/PrivateDisplay.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace {

using guitest::ControllerTest;
using guitest::DialogAnswerer;

using MessageBoxTest = ControllerTest;

TEST_F(MessageBoxTest, ASingleMessageShowsItsTextAndStyleUnderTheProductCaption)
{
    DialogAnswerer answerer(wxID_OK);
    post(EVT_MESSAGE_BOX, MessageBoxEvent("Device could not be used", wxOK | wxICON_ERROR));
    post(EVT_MESSAGE_BOX, MessageBoxEvent("Just so you know", wxOK | wxICON_INFORMATION));
    ASSERT_EQ(answerer.shown.size(), 2u);
    EXPECT_EQ(answerer.shown[0].caption, "Velantra");
    EXPECT_EQ(answerer.shown[0].message, "Device could not be used");
    EXPECT_EQ(answerer.shown[0].style & (wxOK | wxICON_MASK), wxOK | wxICON_ERROR);
    EXPECT_EQ(answerer.shown[1].caption, "Velantra");
    EXPECT_EQ(answerer.shown[1].style & (wxOK | wxICON_MASK), wxOK | wxICON_INFORMATION);
    EXPECT_EQ(controller->messageListDialog(), nullptr) << "single boxes never open the list";
}

// A message posted from inside a dialog (a hub address the user mistyped, a remove with
// nothing selected) shows over that dialog, not over the main window: without a window
// manager, the main window brought to the front hid the dialog it cannot leave.
TEST_F(MessageBoxTest, AMessageFromADialogShowsOverThatDialog)
{
    class Hook : public wxModalDialogHook {
    public:
        Hook() { Register(); }
        ~Hook() override { Unregister(); }
        wxWindow* boxParent = nullptr;
        int boxes = 0;

    protected:
        int Enter(wxDialog* dialog) override
        {
            if (dynamic_cast<wxMessageDialogBase*>(dialog) != nullptr) {
                ++boxes;
                boxParent = dialog->GetParent();
                return wxID_OK;
            }
            dialog->CallAfter([dialog] {
                ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent("Wrong address", wxOK | wxICON_ERROR));
                wxTheApp->ProcessPendingEvents();
                dialog->EndModal(wxID_OK);
            });
            return wxID_NONE;
        }
        void Exit(wxDialog*) override {}
    } hook;
    controller->frame()->Show();
    wxDialog dialog(controller->frame(), wxID_ANY, "Specify Hubs");
    dialog.ShowModal();
    drainEventLoop();
    ASSERT_EQ(hook.boxes, 1);
    EXPECT_EQ(hook.boxParent, &dialog) << "the box's parent is "
                                       << (hook.boxParent != nullptr ? hook.boxParent->GetName() : "nothing");
}

// The core's yes/no questions ("Are you sure you want to quit?" among them) in the toolkit's
// real box, which the user may close without answering: with Escape or with its close box.
// That is no; the toolkit reports it as cancel, and the exit went on as if it were yes.
TEST_F(MessageBoxTest, AQuestionClosedWithoutAnAnswerIsNo)
{
    // Its Escape goes to the window with the keyboard: no other test's window may take it.
    if (!qotest::PrivateDisplay::runningAlone()) return;
    guitest::OtherXClient user;
    if (!user.connected()) GTEST_SKIP() << "needs an X display";
    struct Case {
        const char* how;
        bool escape;  // else the close box
    };
    const Case cases[] = {{"Escape", true}, {"close box", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        class Hook : public wxModalDialogHook {
        public:
            Hook() { Register(); }
            ~Hook() override { Unregister(); }
            wxDialog* box = nullptr;

        protected:
            int Enter(wxDialog* dialog) override
            {
                box = dialog;
                return wxID_NONE;  // the box runs for real
            }
            void Exit(wxDialog*) override { box = nullptr; }
        } hook;
        // Closes the box once it is on the screen; a box that Escape leaves open is closed
        // after a long while with its close box, so the test fails instead of hanging.
        class Closer : public wxTimer {
        public:
            Closer(Hook& hook, guitest::OtherXClient& user, bool escape) : hook_(hook), user_(user), escape_(escape)
            {
                Start(50);
            }
            bool acted = false;
            bool rescued = false;
            void Notify() override
            {
                const unsigned long window = hook_.box != nullptr ? guitest::xWindowOf(hook_.box) : 0;
                if (window == 0) return;
                if (!acted) {
                    acted = true;
                    since_ = std::chrono::steady_clock::now();
                    if (!escape_)
                        user_.requestClose(window);
                    else if (user_.focus(window))
                        guitest::pressKeys("Escape");
                } else if (!rescued && std::chrono::steady_clock::now() - since_ > std::chrono::seconds(30)) {
                    rescued = true;
                    user_.requestClose(window);
                }
            }

        private:
            Hook& hook_;
            guitest::OtherXClient& user_;
            bool escape_;
            std::chrono::steady_clock::time_point since_;
        } closer(hook, user, c.escape);
        const int answer = controller->askQuestion("Velantra", translate("QUIT_WHILE_USING_MSG"), wxICON_WARNING | wxNO_DEFAULT);
        closer.Stop();
        EXPECT_TRUE(closer.acted);
        EXPECT_FALSE(closer.rescued) << "the box stayed open";
        EXPECT_EQ(answer, wxNO) << "closing the question answered " << answer;
    }
}

// Answers message boxes and records how many are open at once. While the first is open it
// lets more messages arrive, as the modal loop of a box on the screen does.
class NestingAnswerer : public wxModalDialogHook {
public:
    explicit NestingAnswerer(std::function<void()> whileFirstIsOpen) : whileFirstIsOpen_(std::move(whileFirstIsOpen))
    {
        Register();
    }
    ~NestingAnswerer() override { Unregister(); }

    std::vector<wxString> shown;
    int mostOpen = 0;

protected:
    int Enter(wxDialog* dialog) override
    {
        mostOpen = std::max(mostOpen, ++open_);
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) shown.push_back(box->GetMessage());
        if (whileFirstIsOpen_) std::exchange(whileFirstIsOpen_, nullptr)();
        --open_;
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void()> whileFirstIsOpen_;
    int open_ = 0;
};

// A server may send its messages without end: each waits until the box before it is closed,
// instead of opening inside it (thousands of boxes, each in the modal loop of the one before,
// ran the main thread out of stack); past a bound, the text goes to the log only.
TEST_F(MessageBoxTest, MessagesWhileABoxIsOpenWaitTheirTurnUpToABound)
{
    const size_t bound = GUIController::kMaxWaitingMessageBoxes;
    struct Case {
        const char* what;
        size_t arriving;
        size_t shownAfter;
    };
    const Case cases[] = {
        {"a few", 3, 3},
        {"as many as may wait", bound, bound},
        {"more", bound + 5, bound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        guitest::LogRecorder log;
        NestingAnswerer answerer([&] {
            for (size_t n = 0; n < c.arriving; ++n)
                ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent(wxString::Format("m%zu", n), wxOK));
            drainEventLoop();
        });
        post(EVT_MESSAGE_BOX, MessageBoxEvent("first", wxOK));
        drainEventLoop();
        EXPECT_EQ(answerer.mostOpen, 1) << "one box at a time";
        std::vector<wxString> expected{"first"};
        for (size_t n = 0; n < c.shownAfter; ++n) expected.push_back(wxString::Format("m%zu", n));
        EXPECT_EQ(answerer.shown, expected) << "in the order they came";
        for (size_t n = c.shownAfter; n < c.arriving; ++n) {
            const wxString text = wxString::Format("m%zu", n);
            EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), text), log.lines.end()) << text << " is logged";
        }
    }
}

class MessageListTest : public ControllerTest {
protected:
    wxListCtrl* list() const { return XRCCTRL(*controller->messageListDialog(), "mainListCtrl", wxListCtrl); }

    void pressOk()
    {
        wxButton* ok = XRCCTRL(*controller->messageListDialog(), "okButton", wxButton);
        ASSERT_NE(ok, nullptr);
        wxCommandEvent click(wxEVT_BUTTON, ok->GetId());
        click.SetEventObject(ok);
        ok->GetEventHandler()->ProcessEvent(click);
    }

    std::vector<std::pair<wxString, int>> rows() const
    {
        std::vector<std::pair<wxString, int>> texts;
        for (long row = 0; row < list()->GetItemCount(); ++row) {
            wxListItem item;
            item.SetId(row);
            item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_IMAGE);
            list()->GetItem(item);
            texts.emplace_back(item.GetText(), item.GetImage());
        }
        return texts;
    }
};

TEST_F(MessageListTest, ABurstOfMessagesBecomesRowsOfOneListWindow)
{
    DialogAnswerer answerer(wxID_OK);
    for (int n = 0; n < 10; ++n)
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX_COALESCABLE,
                                    MessageBoxEvent(wxString::Format("bind %d failed", n), wxOK | wxICON_ERROR));
    drainEventLoop();
    EXPECT_TRUE(answerer.shown.empty()) << "no modal box";
    wxDialog* dialog = controller->messageListDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(dialog->GetTitle(), "Velantra");
    EXPECT_EQ(dialog->GetParent(), controller->frame());
    EXPECT_FALSE(dialog->HasFlag(wxCLOSE_BOX));
    ASSERT_NE(list(), nullptr);
    EXPECT_EQ(list()->GetColumnCount(), 1);
    ASSERT_NE(list()->GetImageList(wxIMAGE_LIST_SMALL), nullptr);
    EXPECT_EQ(list()->GetImageList(wxIMAGE_LIST_SMALL)->GetImageCount(), 3);
    const auto shown = rows();
    ASSERT_EQ(shown.size(), 10u);
    EXPECT_EQ(shown.front().first, "bind 0 failed");
    EXPECT_EQ(shown.back().first, "bind 9 failed") << "newest at the bottom";
}

TEST_F(MessageListTest, TheStyleChoosesTheRowsIconAndOkEmptiesTheList)
{
    struct Case {
        const char* text;
        int style;
        int icon;
    };
    const Case cases[] = {
        {"error", wxOK | wxICON_ERROR, 0},
        {"error wins", wxOK | wxICON_ERROR | wxICON_WARNING, 0},
        {"warning", wxOK | wxICON_WARNING, 1},
        {"information", wxOK | wxICON_INFORMATION, 2},
        {"plain", wxOK, 2},
    };
    for (const Case& c : cases) post(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent(c.text, c.style));
    std::vector<std::pair<wxString, int>> expected;
    for (const Case& c : cases) expected.emplace_back(c.text, c.icon);
    EXPECT_EQ(rows(), expected);

    pressOk();
    wxDialog* dialog = controller->messageListDialog();
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_TRUE(rows().empty());

    post(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent("again", wxOK));
    EXPECT_EQ(controller->messageListDialog(), dialog) << "the one list window is kept";
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(rows(), (std::vector<std::pair<wxString, int>>{{"again", 2}}));
}

TEST_F(MessageListTest, TheCloseBoxActsAsOkSoTheNextMessageShowsTheListAgain)
{
    guitest::OtherXClient windowManager;
    if (!windowManager.connected()) GTEST_SKIP() << "needs an X display";
    post(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent("bind failed", wxOK | wxICON_ERROR));
    wxDialog* dialog = controller->messageListDialog();
    ASSERT_TRUE(runEventLoopUntil([&] { return guitest::xWindowOf(dialog) != 0; }, std::chrono::seconds(30)));

    // The request a window manager sends for its close box, through the display.
    windowManager.requestClose(guitest::xWindowOf(dialog));
    ASSERT_TRUE(runEventLoopUntil([&] { return !dialog->IsShown(); }, std::chrono::seconds(30)))
        << "the close request did not close the list";
    EXPECT_TRUE(rows().empty());

    post(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent("bind failed again", wxOK | wxICON_ERROR));
    EXPECT_TRUE(dialog->IsShown()) << "a later message brings the list back";
    EXPECT_EQ(rows(), (std::vector<std::pair<wxString, int>>{{"bind failed again", 0}}));
}

TEST_F(MessageListTest, EscapeActsAsOk)
{
    post(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent("bind failed", wxOK | wxICON_ERROR));
    wxDialog* dialog = controller->messageListDialog();
    ASSERT_TRUE(dialog->IsShown());
    guitest::pressEscape(list());  // the list has the keyboard
    drainEventLoop();
    EXPECT_FALSE(dialog->IsShown()) << "Escape left the list open";
    EXPECT_TRUE(rows().empty());
    post(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent("bind failed again", wxOK | wxICON_ERROR));
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(rows(), (std::vector<std::pair<wxString, int>>{{"bind failed again", 0}}));
}

TEST_F(MessageListTest, EveryRowIsOneLineThatTheColumnShowsWhole)
{
    // The list draws line breaks as spaces; the column must be wide enough for what it draws.
    struct Case {
        const char* message;
        const char* row;
    };
    const Case cases[] = {
        {"There was a error using this device.\n", "There was a error using this device."},
        {"There was a error using this device.\nThe server said no", "There was a error using this device. The server said no"},
        {"Line one\r\nline two\r\n\r\n", "Line one line two"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        post(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent(c.message, wxOK | wxICON_ERROR));
        ASSERT_TRUE(controller->messageListDialog()->IsShown());
        ASSERT_EQ(rows().size(), 1u);
        EXPECT_EQ(rows()[0].first, c.row);
        const int needed = list()->GetTextExtent(c.row).GetWidth() + 24;  // the text after its icon
        EXPECT_GE(list()->GetColumnWidth(0), needed) << c.row;
        pressOk();
    }
}

}  // namespace
