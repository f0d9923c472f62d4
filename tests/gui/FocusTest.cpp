// Where the keyboard goes on the display: back to the main window after a box or prompt
// without a parent closes, and to the close button when device properties open. The keyboard
// belongs to the whole display, so each test runs alone on a display of its own, where no
// other test's window can take it.

#include "DialogTestSupport.h"
#include "XClientSupport.h"

#include "gui/DevicePropertiesDialog.h"
#include "gui/GUIFrame.h"
#include "gui/TreeItemData.h"
#include "support/PrivateDisplay.h"

#include <wx/button.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/treectrl.h>

#include <chrono>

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

}  // namespace
}  // namespace guitest
