// Where the keyboard goes on the display: back to the main window after a box or prompt
// without a parent closes, and to the close button when device properties open. The keyboard
// belongs to the whole display, so each test runs alone on a display of its own, where no
// other test's window can take it.

#include "DialogTestSupport.h"
#include "WindowTestSupport.h"
#include "XClientSupport.h"

#include "core/MessageBoxEvent.h"
#include "gui/AboutDialog.h"
#include "gui/DevicePropertiesDialog.h"
#include "gui/GUIFrame.h"
#include "gui/LogViewer.h"
#include "gui/StatisticsViewer.h"
#include "gui/TreeItemData.h"
#include "support/PrivateDisplay.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/treectrl.h>

#include <chrono>
#include <functional>

namespace guitest {
namespace {

using namespace std::chrono_literals;

// The X window that has the keyboard, as the server tells any client.
unsigned long xFocus()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    XCloseDisplay(display);
    return focus;
}

// Runs the event loop until done() holds or the time is up.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        drainEventLoop();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Closes the first shown window of the kind with Cancel, from inside its modal loop.
template <class Kind>
class CancelWhenShown : public wxTimer {
public:
    CancelWhenShown() { Start(200); }
    int seen = 0;
    void Notify() override
    {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<Kind*>(window); dialog != nullptr && dialog->IsModal()) {
                ++seen;
                dialog->EndModal(wxID_CANCEL);
            }
    }
};

class FocusTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
        controller->frame()->Show();
        ASSERT_TRUE(runUntil([&] { return xWindowOf(controller->frame()) != 0; }, 30s));
        frameWindow = xWindowOf(controller->frame());
    }
    unsigned long frameWindow = 0;
};

TEST_F(FocusTest, APromptWithoutAParentGivesTheKeyboardBackToTheMainWindow)
{
    if (!qotest::PrivateDisplay::runningAlone()) return;
    // The prompt takes the keyboard; when it goes, the server gives it to the root window
    // unless the main window takes it back.
    {
        CancelWhenShown<wxPasswordEntryDialog> cancel;
        wxString typed;
        EXPECT_FALSE(controller->askPassword("Velantra", "Password", typed));
        EXPECT_EQ(cancel.seen, 1);
    }
    EXPECT_TRUE(runUntil([&] { return xFocus() == frameWindow; }, 20s))
        << "the keyboard is at window " << xFocus() << ", the main window is " << frameWindow;
    EXPECT_TRUE(runUntil([&] { return wxWindow::FindFocus() == tree(); }, 20s));
}

// Every dialog the main window opens, from a menu, a key, a double click or an event, hands
// the keyboard back to the main window when it closes: the server alone would leave it on
// the root window, and a window manager need not give it to a window without a taskbar
// entry, as the main window is.
struct OpenerCase {
    const char* name;
    std::function<void(GUIController&)> open;
};

void menuCommand(GUIController& gui, const char* item)
{
    wxCommandEvent event(wxEVT_MENU, XRCID(item));
    gui.frame()->GetEventHandler()->ProcessEvent(event);
}

class DialogFocusTest : public FocusTest, public ::testing::WithParamInterface<OpenerCase> {};

TEST_P(DialogFocusTest, TheMainWindowHasTheKeyboardAgainWhenTheDialogCloses)
{
    if (!qotest::PrivateDisplay::runningAlone()) return;
    ThreadEventBus::postPayload(EVT_CONNECTION_STATE, connection(7, 3, "Hub"));
    ThreadEventBus::postPayload(EVT_DEVICE_STATE, usedElsewhere(device(7, 12, "Widget")));
    drainEventLoop();
    wxTreeItemIdValue cookie;
    const wxTreeItemId server = tree()->GetFirstChild(root(), cookie);
    ASSERT_TRUE(server.IsOk());
    const wxTreeItemId widget = tree()->GetFirstChild(server, cookie);
    ASSERT_TRUE(widget.IsOk());
    tree()->SelectItem(widget);
    tree()->SetFocusedItem(widget);

    {
        CancelWhenShown<wxDialog> cancel;
        GetParam().open(*controller);
        drainEventLoop();
        EXPECT_EQ(cancel.seen, 1);
    }
    EXPECT_TRUE(runUntil([&] { return xFocus() == frameWindow; }, 20s))
        << "the keyboard is at window " << xFocus() << ", the main window is " << frameWindow;
    EXPECT_TRUE(runUntil([&] { return wxWindow::FindFocus() == tree(); }, 20s));
}

INSTANTIATE_TEST_SUITE_P(
    Openers, DialogFocusTest,
    ::testing::Values(OpenerCase{"SpecifyHubs", [](GUIController& gui) { menuCommand(gui, "manualHubsMenuItem"); }},
                      OpenerCase{"DeviceProperties",
                                 [](GUIController& gui) { menuCommand(gui, "devicePropertiesMenuItem"); }},
                      OpenerCase{"DoubleClickOnADeviceUsedElsewhere",
                                 [](GUIController& gui) {
                                     wxTreeEvent event(wxEVT_TREE_ITEM_ACTIVATED, gui.tree(), gui.tree()->GetFocusedItem());
                                     gui.tree()->GetEventHandler()->ProcessEvent(event);
                                 }},
                      OpenerCase{"CustomCommandKey",
                                 [](GUIController& gui) {
                                     wxKeyEvent key(wxEVT_CHAR_HOOK);
                                     key.m_keyCode = 'C';
                                     key.SetAltDown(true);
                                     gui.frame()->GetEventHandler()->ProcessEvent(key);
                                 }},
                      OpenerCase{"About", [](GUIController&) { ThreadEventBus::post(EVT_SHOW_ABOUT); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The windows that stay open beside the main window hand the keyboard back to it as well
// when the user closes them.
struct WindowCase {
    const char* name;
    std::function<wxWindow*(GUIController&)> open;
    std::function<void(wxWindow*)> close;
};

class WindowFocusTest : public FocusTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowFocusTest, TheMainWindowHasTheKeyboardAgainWhenTheWindowIsClosed)
{
    if (!qotest::PrivateDisplay::runningAlone()) return;
    wxWindow* window = GetParam().open(*controller);
    ASSERT_NE(window, nullptr);
    window->Raise();
    window->SetFocus();
    ASSERT_TRUE(runUntil([&] { return xWindowOf(window) != 0 && xFocus() == xWindowOf(window); }, 20s))
        << "the window never had the keyboard; it is at " << xFocus();
    GetParam().close(window);
    EXPECT_TRUE(runUntil([&] { return xFocus() == frameWindow; }, 20s))
        << "the keyboard is at window " << xFocus() << ", the main window is " << frameWindow;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowFocusTest,
    ::testing::Values(WindowCase{"SystemMessagesCloseButton",
                                 [](GUIController& gui) -> wxWindow* {
                                     showLogViewer(gui);
                                     return gui.logViewer()->dialog();
                                 },
                                 [](wxWindow* window) { click(window, "closeButton"); }},
                      WindowCase{"SystemMessagesCloseBox",
                                 [](GUIController& gui) -> wxWindow* {
                                     showLogViewer(gui);
                                     return gui.logViewer()->dialog();
                                 },
                                 [](wxWindow* window) { window->Close(); }},
                      WindowCase{"Statistics",
                                 [](GUIController& gui) -> wxWindow* {
                                     ThreadEventBus::post(EVT_SHOW_STATISTICS);
                                     drainEventLoop();
                                     return gui.statisticsViewer();
                                 },
                                 [](wxWindow* window) { window->Close(); }},
                      WindowCase{"MessageListOkButton",
                                 [](GUIController& gui) -> wxWindow* {
                                     ThreadEventBus::postPayload(EVT_MESSAGE_BOX_COALESCABLE,
                                                                 MessageBoxEvent("A notice", wxOK | wxICON_INFORMATION));
                                     drainEventLoop();
                                     return gui.messageListDialog();
                                 },
                                 [](wxWindow* window) { click(window, "okButton"); }},
                      WindowCase{"MessageListCloseBox",
                                 [](GUIController& gui) -> wxWindow* {
                                     ThreadEventBus::postPayload(EVT_MESSAGE_BOX_COALESCABLE,
                                                                 MessageBoxEvent("A notice", wxOK | wxICON_ERROR));
                                     drainEventLoop();
                                     return gui.messageListDialog();
                                 },
                                 [](wxWindow* window) { window->Close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FocusTest, DevicePropertiesStartWithTheKeyboardOnTheCloseButton)
{
    if (!qotest::PrivateDisplay::runningAlone()) return;
    DeviceEvent event = device(7, 12, "Widget");
    DevicePropertiesController properties(controller->frame(), DeviceTreeItemData(event, "COM3"), &settings, 4, 3, 7);
    ASSERT_NE(properties.dialog(), nullptr);
    properties.dialog()->Show();
    wxWindow* close = properties.dialog()->FindWindow(XRCID("closeButton"));
    EXPECT_TRUE(runUntil([&] { return wxWindow::FindFocus() == close; }, 20s))
        << "the focus is on " << (wxWindow::FindFocus() != nullptr ? wxWindow::FindFocus()->GetName() : "nothing");
    EXPECT_NE(wxWindow::FindFocus(), properties.dialog()->FindWindow(XRCID("nameTextCtrl")));
    properties.dialog()->Hide();
}

// Enter in the About box closes it, as in any other box, instead of opening the web
// address in a browser.
TEST_F(FocusTest, AboutStartsWithTheKeyboardOnTheCloseButton)
{
    if (!qotest::PrivateDisplay::runningAlone()) return;
    AboutController about(controller->frame(), false);
    ASSERT_NE(about.dialog(), nullptr);
    about.dialog()->Show();
    wxWindow* close = about.dialog()->FindWindow(wxID_CANCEL);
    EXPECT_TRUE(runUntil([&] { return wxWindow::FindFocus() == close; }, 20s))
        << "the focus is on " << (wxWindow::FindFocus() != nullptr ? wxWindow::FindFocus()->GetName() : "nothing");
    about.dialog()->Hide();
}

// The statistics window opens once the dialog that asked for it (About, Server Properties)
// has closed and handed the keyboard to the main window.
TEST_F(FocusTest, TheStatisticsWindowTakesTheKeyboardWhenItOpens)
{
    if (!qotest::PrivateDisplay::runningAlone()) return;
    controller->frame()->Raise();
    controller->tree()->SetFocus();
    ASSERT_TRUE(runUntil([&] { return xFocus() == frameWindow; }, 20s)) << "the keyboard is at " << xFocus();
    ThreadEventBus::post(EVT_SHOW_STATISTICS);
    drainEventLoop();
    StatisticsViewer* viewer = controller->statisticsViewer();
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(runUntil([&] { return xWindowOf(viewer) != 0 && xFocus() == xWindowOf(viewer); }, 20s))
        << "the keyboard is at window " << xFocus() << ", the statistics window is " << xWindowOf(viewer);
    EXPECT_TRUE(runUntil([&] { return wxWindow::FindFocus() == viewer->logCheckBox(); }, 20s))
        << "the keyboard is not on the window's check box";
    viewer->Close();
    drainEventLoop();
}

}  // namespace
}  // namespace guitest
