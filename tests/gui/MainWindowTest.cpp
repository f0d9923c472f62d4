// The main window as the controller builds it from the layout, shows, hides and places it.

#include "GuiTestSupport.h"
#include "gui/TwuiTaskbarIcon.h"

#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

namespace {

using guitest::ControllerTest;
using guitest::SettingsApplication;

// Gives a marker text for an absent item instead of dereferencing null, so a wrong name fails as
// "<missing exitMenuItem>" in the comparison and the remaining rows of a table still run.
wxString menuLabel(wxMenu* menu, const char* name)
{
    wxMenuItem* item = menu->FindItem(XRCID(name));
    return item ? item->GetItemLabel() : wxString("<missing " + wxString(name) + ">");
}

TEST_F(ControllerTest, TheFrameComesFromTheLayoutWithTheTreeAsItsChildAndStaysHiddenUntilRun)
{
    GUIFrame* frame = controller->frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetTitle(), "Velantra");
    EXPECT_EQ(frame->GetName(), "mainFrame");
    EXPECT_TRUE(frame->HasFlag(wxFRAME_NO_TASKBAR));
    EXPECT_FALSE(frame->HasFlag(wxSTAY_ON_TOP));
    // A known image name gives a valid icon and an unknown one an invalid icon, which the caller
    // can test with IsOk().
    EXPECT_TRUE(GUIController::loadIcon("usb.png").IsOk());
    EXPECT_FALSE(GUIController::loadIcon("no-such.png").IsOk());
    EXPECT_EQ(frame->GetIcons().GetIconCount(), 1u);
    EXPECT_EQ(wxTheApp->GetTopWindow(), frame);

    // Asserted rather than expected, because the lines below dereference the tree; the same holds
    // for its image list.
    ASSERT_NE(tree(), nullptr);
    EXPECT_EQ(tree()->GetParent(), frame);
    EXPECT_TRUE(tree()->HasFlag(wxTR_MULTIPLE));
    EXPECT_EQ(tree()->GetItemText(root()), "USB Hubs");
    // Image indexes count from 0, so 14 has to lie inside the list of 16 images checked below,
    // whose last index is 15.
    EXPECT_EQ(tree()->GetItemImage(root()), 14);
    ASSERT_NE(tree()->GetImageList(), nullptr);
    EXPECT_EQ(tree()->GetImageList()->GetImageCount(), 16);
    EXPECT_EQ(tree()->GetImageList()->GetSize(), wxSize(16, 16));

    // The hidden state has to be read before run(), which is what shows the frame.
    EXPECT_FALSE(frame->IsShown());
    controller->run();
    EXPECT_TRUE(frame->IsShown());
}

TEST_F(ControllerTest, TheMenusCarryTheTranslatedLabelsAndTheServiceItemItsPlaceholder)
{
    // The menus as the localised layout has them, before the visibility settings apply.
    const std::unique_ptr<wxMenu> rootMenu(wxXmlResource::Get()->LoadMenu("RootMenu"));
    // LoadMenu creates a new menu that is attached to no window, so the test owns it and the
    // unique_ptr deletes it.
    const std::unique_ptr<wxMenu> serverMenu(wxXmlResource::Get()->LoadMenu("ServerMenu"));
    const std::unique_ptr<wxMenu> deviceMenu(wxXmlResource::Get()->LoadMenu("DeviceMenu"));
    // menuLabel() calls FindItem on the menu without a null check, so a menu that failed to load
    // has to stop the test here.
    ASSERT_NE(rootMenu, nullptr);
    ASSERT_NE(serverMenu, nullptr);
    ASSERT_NE(deviceMenu, nullptr);
    struct Case {
        wxMenu* menu;
        const char* item;
        const char* label;
    };
    // Labels are compared as GetItemLabel() returns them, mnemonics included, so a stray '&' in a
    // translation fails too. The service item is expected to show its own name in capitals.
    const Case cases[] = {
        {rootMenu.get(), "autoFindMenuItem", "Auto-Find Hubs"},
        {rootMenu.get(), "installUninstallServiceMenuItem", "INSTALLUNINSTALLSERVICEMENUITEM"},
        {rootMenu.get(), "settingsMenuItem", "Advanced Settings..."},
        {rootMenu.get(), "exitMenuItem", "Exit"},
        // The longer key is replaced first: the shorter one inside it does not cut it.
        {serverMenu.get(), "autoShareServerMenuItem", "Auto-Use all on this Hub"},
        {serverMenu.get(), "shareServerMenuItem", "Use All on this Hub"},
        {deviceMenu.get(), "shareMenuItem", "Use this device"},
        {deviceMenu.get(), "autoShareDevicePortMenuItem", "Auto-Use Device/Port"},
        {deviceMenu.get(), "devicePropertiesMenuItem", "Properties"},
    };
    for (const Case& c : cases) EXPECT_EQ(menuLabel(c.menu, c.item), c.label) << c.item;
    EXPECT_TRUE(rootMenu.get()->FindItem(XRCID("autoShareAllMenuItem"))->IsCheckable());
    // Separators count as menu items, so adding or removing one in the layout changes these
    // numbers as well.
    EXPECT_EQ(rootMenu.get()->GetMenuItemCount(), 13u);
    EXPECT_EQ(serverMenu.get()->GetMenuItemCount(), 6u);
    EXPECT_EQ(deviceMenu.get()->GetMenuItemCount(), 11u);
}

TEST_F(ControllerTest, AnotherLanguageLocalisesTheLayoutAndTheRunTimeTexts)
{
    // The old controller goes before the language changes. wx puts off the deletion of destroyed
    // top-level windows until idle time, so the idle pass finishes it before the next controller
    // builds its own frame.
    controller.reset();
    wxTheApp->ProcessIdle();
    // Has to be set before the controller is built, since the checks below read the texts straight
    // after construction, without a further call to translate them.
    CurrentLanguage = "DE-DE";
    controller = std::make_unique<GUIController>(wxString(), &settings, false);
    EXPECT_EQ(tree()->GetItemText(root()), "USB-Hubs");
    EXPECT_EQ(menuLabel(controller->rootMenu(), "exitMenuItem"), "Beenden");
    EXPECT_EQ(menuLabel(controller->serverMenu(), "autoShareServerMenuItem"), "Alle an diesem Hub automatisch verwenden");

    // A language the table lacks shows the keys.
    controller->shutdown();
    controller.reset();
    wxTheApp->ProcessIdle();
    CurrentLanguage = "XX-XX";
    controller = std::make_unique<GUIController>(wxString(), &settings, false);
    // The tree label is set at run time and keeps its underscores, while the menu label below went
    // through the layout loader, which turns '_' into '&'.
    EXPECT_EQ(tree()->GetItemText(root()), "TREE_ROOT_LABEL");
    EXPECT_EQ(menuLabel(controller->rootMenu(), "exitMenuItem"), "EXIT&MENU&ITEM") << "the key, underscores read as mnemonics";
    // The language is a global that outlives this test, so it is put back for the tests that
    // follow. The checks above are EXPECTs, which do not return early and so cannot skip this
    // line.
    CurrentLanguage = "EN-US";
}

TEST_F(ControllerTest, ShowAndHideEventsAndTheCloseBoxOnlyShowOrHideTheFrame)
{
    controller->run();
    GUIFrame* frame = controller->frame();
    // Posting only queues the event; the frame changes once the loop is drained, so each check
    // follows a drain.
    ThreadEventBus::post(EVT_HIDE_MAIN_WINDOW);
    drainEventLoop();
    EXPECT_FALSE(frame->IsShown());
    ThreadEventBus::post(EVT_SHOW_MAIN_WINDOW);
    drainEventLoop();
    EXPECT_TRUE(frame->IsShown());

    // The close box hides the window; the program and the window go on.
    TwuiTaskbarIcon::overrideAvailability(true);
    // Close() returns false when the close handler vetoes it, which shows that the frame was
    // hidden and not destroyed. The taskbar icon is declared available for this call, whatever the
    // desktop offers.
    EXPECT_FALSE(frame->Close());
    // The override is static and would otherwise reach into other tests; nullopt takes it away.
    TwuiTaskbarIcon::overrideAvailability(std::nullopt);
    EXPECT_FALSE(frame->IsShown());
    EXPECT_FALSE(frame->IsBeingDeleted());
    // A frame marked for destruction would be deleted in this idle pass, so the pointer is
    // compared after it and then used again.
    wxTheApp->ProcessIdle();
    EXPECT_EQ(controller->frame(), frame);
    ThreadEventBus::post(EVT_SHOW_MAIN_WINDOW);
    drainEventLoop();
    EXPECT_TRUE(frame->IsShown());
}

TEST_F(ControllerTest, ADefaultPositionCentresTheFrameAndShutdownStoresWhereItIs)
{
    const wxRect screen = wxDisplay(0u).GetGeometry();
    const wxRect rect = controller->frame()->GetRect();
    EXPECT_EQ(rect.GetSize(), controller->frame()->FromDIP(wxSize(400, 250)));
    // Centres are compared with a tolerance of 2 pixels, because halving odd sizes in integers
    // loses the remainder: a width of 401 gives 200.
    EXPECT_NEAR(rect.x + rect.width / 2, screen.x + screen.width / 2, 2);
    EXPECT_NEAR(rect.y + rect.height / 2, screen.y + screen.height / 2, 2);

    controller->frame()->Move(33, 44);
    controller->shutdown();
    // After shutdown() there is no frame, so the position is read from the settings, where it is
    // stored as text.
    EXPECT_EQ(controller->frame(), nullptr);
    EXPECT_EQ(settings.get("/General/MainFrameX"), "33");
    EXPECT_EQ(settings.get("/General/MainFrameY"), "44");
}

TEST_F(ControllerTest, AResizeIsStoredAndTheNextStartOpensAtThatSize)
{
    controller->run();
    controller->frame()->SetSize(640, 480);
    drainEventLoop();
    // Checked before shutdown(), so it is the resize event that stores the size and not the end of
    // the program.
    EXPECT_EQ(settings.get("/General/MainFrameWidth"), "640");
    EXPECT_EQ(settings.get("/General/MainFrameHeight"), "480");

    controller->shutdown();
    controller.reset();
    wxTheApp->ProcessIdle();
    controller = std::make_unique<GUIController>(wxString(), &settings, false);
    // The new controller shares the settings object and has the stored size once constructed,
    // without run().
    EXPECT_EQ(controller->frame()->GetSize(), wxSize(640, 480));
}

// One way of starting the program and whether the frame is then expected on screen; the name
// becomes the suffix of the test's name.
struct StartCase {
    const char* name;
    bool minimizedFlag;   // -g
    const char* autoMinimize;  // "/General/AutoMinimize", nullptr: absent
    bool shown;
};

class StartShowTest : public ControllerTest, public ::testing::WithParamInterface<StartCase> {
protected:
    // Supplies the settings the fixture's controller starts from; the test itself builds no second
    // controller. A null autoMinimize leaves the key absent, which is a different case from "0".
    void configure(SettingsApplication& s) override
    {
        s.startMinimized = GetParam().minimizedFlag;
        if (GetParam().autoMinimize) s.set("/General/AutoMinimize", GetParam().autoMinimize);
        s.set("/General/MainFrameX", "20");
        s.set("/General/MainFrameY", "30");
        s.set("/General/AlwaysOnTop", "1");
    }
};

TEST_P(StartShowTest, RunShowsTheFrameUnlessItIsToStartHidden)
{
    controller->run();
    EXPECT_EQ(controller->frame()->IsShown(), GetParam().shown);
    // A saved position on a display is where the frame opens; the stay-on-top setting holds.
    EXPECT_EQ(controller->frame()->GetPosition(), wxPoint(20, 30));
    EXPECT_TRUE(controller->frame()->HasFlag(wxSTAY_ON_TOP));
}

// Either switch alone hides the frame: the setting "1" without the flag, or the flag with the
// setting "0". Absent and "0" both show it. GoogleTest needs the generated names to be unique.
INSTANTIATE_TEST_SUITE_P(Starts, StartShowTest,
                         ::testing::Values(StartCase{"Plain", false, nullptr, true},
                                           StartCase{"AutoMinimize", false, "1", false},
                                           StartCase{"AutoMinimizeOff", false, "0", true},
                                           StartCase{"MinimizedFlagWins", true, "0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Starts with a stored position far outside the displays, to see that it is not used as it stands.
class OffScreenTest : public ControllerTest {
protected:
    void configure(SettingsApplication& s) override
    {
        s.set("/General/MainFrameX", "20000");
        s.set("/General/MainFrameY", "20000");
    }
};

TEST_F(OffScreenTest, APositionOnNoDisplayCentresTheFrame)
{
    const wxRect screen = wxDisplay(0u).GetGeometry();
    const wxRect rect = controller->frame()->GetRect();
    // Containment alone would accept a frame moved just inside the edge, so the horizontal centre
    // is compared as well.
    EXPECT_TRUE(screen.Contains(rect.GetTopLeft()));
    EXPECT_NEAR(rect.x + rect.width / 2, screen.x + screen.width / 2, 2);
}

}  // namespace
