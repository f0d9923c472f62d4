// The About box: name and version, and the statistics window asked for only after it closed.

#include "GuiTestSupport.h"
#include "WindowTestSupport.h"

#include "core/Version.h"
#include "gui/AboutDialog.h"
#include "gui/StatisticsViewer.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>

namespace {

using guitest::ControllerTest;

// Copies of what the box showed, taken while it was open, so that the tests can check them after
// open() has returned.
struct Seen {
    wxString title, application, description, notice, website;
    bool statisticsShown = false;
    bool statisticsWindowWhileOpen = false;
};

class AboutDialogTest : public ControllerTest {
protected:
    // Opens the box through its thread event; act runs inside it.
    Seen open(const std::function<void(wxDialog*)>& act)
    {
        Seen seen;
        guitest::ScriptedDialogs dialogs;
        // The script has to be in place before the event is posted. It may hold seen and act by
        // reference because it runs during the drains below, while this call is still active.
        dialogs.script = [&](wxDialog* dialog) {
            seen.title = dialog->GetTitle();
            seen.application = guitest::find<wxStaticText>(dialog, "applicationLabel")->GetLabel();
            seen.description = guitest::find<wxStaticText>(dialog, "descriptionLabel")->GetLabel();
            seen.notice = guitest::find<wxStaticText>(dialog, "noticeLabel")->GetLabel();
            seen.website = guitest::find<wxHyperlinkCtrl>(dialog, "websiteLabel")->GetURL();
            seen.statisticsShown = guitest::find<wxButton>(dialog, "statisticsButton")->IsShown();
            // The controls are read before this, since act may close the box. An empty act, as
            // from open(nullptr), is skipped.
            if (act) act(dialog);
            // Read after act but still inside the script, so a window opened directly by the click
            // would show up here as true.
            seen.statisticsWindowWhileOpen = controller->statisticsViewer() != nullptr;
        };
        ThreadEventBus::post(EVT_SHOW_ABOUT);
        // The first pass handles the posted event and with it the box. The second gives a request
        // sent on closing its turn before the tests look.
        drainEventLoop();
        drainEventLoop();
        return seen;
    }
};

TEST_F(AboutDialogTest, ShowsTheProductAndVersionAndTheStatisticsButtonOpensTheWindowAfterwards)
{
    const Seen seen = open([](wxDialog* dialog) { guitest::click(dialog, "statisticsButton"); });
    EXPECT_EQ(seen.title, "About");
    EXPECT_EQ(seen.application, wxString("Velantra ") + core::kVersionText);
    EXPECT_EQ(seen.description, "Velantra");
    EXPECT_EQ(seen.notice, kAboutNotice);
    EXPECT_EQ(seen.website, kAboutWebsite);
    EXPECT_TRUE(seen.statisticsShown);
    EXPECT_FALSE(seen.statisticsWindowWhileOpen) << "the request leaves only after the box closed";
    // This one stops the test on failure, because the next line dereferences the pointer.
    ASSERT_NE(controller->statisticsViewer(), nullptr);
    EXPECT_EQ(controller->statisticsViewer()->GetTitle(), "Statistics");
}

TEST_F(AboutDialogTest, ClosingTheBoxAsksForNothing)
{
    open([](wxDialog* dialog) { dialog->EndModal(wxID_CANCEL); });
    EXPECT_EQ(controller->statisticsViewer(), nullptr);
    open([](wxDialog* dialog) { guitest::click(dialog, "wxID_CANCEL"); });
    EXPECT_EQ(controller->statisticsViewer(), nullptr);
}

TEST_F(AboutDialogTest, TheServiceFrontEndShowsNoStatisticsButton)
{
    settings.attachedToService = true;
    const Seen seen = open(nullptr);
    EXPECT_FALSE(seen.statisticsShown);
}

}  // namespace
