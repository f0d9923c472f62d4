// Every dialog, in every language, is large enough for its texts: each label gets at least
// its best size, the title bar shows the whole title, the settings notebook shows all its
// tabs, and the long TLS peer text stays whole.

#include "DialogTestSupport.h"

#include "gui/AboutDialog.h"
#include "gui/DevicePropertiesDialog.h"
#include "gui/LogViewer.h"
#include "gui/ManageIgnoresDialog.h"
#include "gui/ManualHubsDialog.h"
#include "gui/ReverseClientsDialogController.h"
#include "gui/DialogSupport.h"
#include "gui/HotKeys.h"
#include "gui/SaveablePasswordDialog.h"
#include "gui/ServerPropertiesDialog.h"
#include "gui/SettingsDialog.h"
#include "gui/TreeItemData.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/tooltip.h>

#include <set>

namespace guitest {
namespace {

const wxString kPeer = "Subject: CN=hub1.example, O=Example Hubs\nIssuer: CN=Example CA\nCipher: TLS-ECDHE-RSA-WITH-AES";

class PeerApplication : public SettingsApplication {
public:
    wxString getConnectionIPAsString(uint16_t) const override { return "127.0.0.9"; }
    wxString getSSLPeerInfoString(uint16_t) const override { return kPeer; }
};

// Every shown text-bearing control at least as large as it wants to be.
void expectLabelsFit(wxWindow* window, const wxString& where)
{
    for (wxWindow* child : window->GetChildren()) {
        if (!child->IsShown()) continue;
        // Asked by class information: the framework's cast macro converts the pointer first,
        // which is undefined for a window of another class.
        const bool label = child->IsKindOf(wxCLASSINFO(wxStaticText)) || child->IsKindOf(wxCLASSINFO(wxCheckBox)) ||
                           child->IsKindOf(wxCLASSINFO(wxButton)) || child->IsKindOf(wxCLASSINFO(wxHyperlinkCtrl));
        if (label) {
            const wxSize best = child->GetBestSize(), given = child->GetSize();
            EXPECT_LE(best.x, given.x) << where << ": \"" << child->GetLabel() << "\"";
            EXPECT_LE(best.y, given.y) << where << ": \"" << child->GetLabel() << "\"";
        }
        expectLabelsFit(child, where);
    }
}

void expectFits(wxDialog* dialog, const wxString& where, bool show = true)
{
    ASSERT_NE(dialog, nullptr) << where;
    if (show) {
        dialog->Show();
        drainEventLoop();
    }
    EXPECT_GE(dialog->GetClientSize().x, dialogs::titleTextWidth(dialog, dialog->GetTitle()) + dialogs::kTitleBarMargin)
        << where << ": \"" << dialog->GetTitle() << "\"";
    expectLabelsFit(dialog, where);
    if (show) dialog->Hide();
}

class DialogFitTest : public ControllerTest, public ::testing::WithParamInterface<const char*> {
protected:
    void configure(SettingsApplication&) override { CurrentLanguage = GetParam(); }
    void TearDown() override
    {
        CurrentLanguage = "EN-US";
        ControllerTest::TearDown();
    }
    wxString where(const char* dialog) const { return wxString(dialog) + " in " + GetParam(); }
};

TEST_P(DialogFitTest, EachDialogShowsItsWholeTitleAndEveryLabelAtItsBestSize)
{
    {
        HotKeysController hotKeys(controller->frame(), &settings, "S1", 5, "Loopback test device");
        expectFits(hotKeys.dialog(), where("hot keys"));
        // The layout's own size is the least it gets.
        EXPECT_GE(hotKeys.dialog()->GetSize().x, hotKeys.dialog()->FromDIP(400));
        EXPECT_GE(hotKeys.dialog()->GetSize().y, hotKeys.dialog()->FromDIP(300));
    }
    for (bool askUserName : {false, true}) {
        SaveablePasswordDialog password(controller->frame(), &settings, askUserName, true);
        expectFits(password.dialog(), where("device password"));
    }
    {
        // The settings dialog runs itself; it is looked at while it runs.
        int seen = 0;
        DialogDriver driver([&](wxDialog* dialog) {
            ++seen;
            expectFits(dialog, where("settings"), false);
            auto* notebook = control<wxNotebook>(dialog, "ID_NOTEBOOK");
            EXPECT_NE(notebook, nullptr);
            if (notebook == nullptr) return wxID_CANCEL;
            EXPECT_EQ(notebook->GetPageCount(), 7u);
            EXPECT_GE(notebook->GetSize().x, dialogs::notebookTabsWidth(notebook)) << where("settings");
            for (const char* path : {"clientCertFileTextCtrl", "caAuthFileTextCtrl"})
                EXPECT_GE(control<wxWindow>(dialog, path)->GetSize().x, notebook->FromDIP(300)) << path;
            return wxID_CANCEL;
        });
        SettingsDialogController settingsDialog(controller->frame(), &settings);
        EXPECT_EQ(seen, 1);
    }
    {
        DeviceEvent event = device(7, 12, "Storage device with a long product name");
        event.vendor = "Maker";
        DevicePropertiesController properties(controller->frame(), DeviceTreeItemData(event, "COM3"), &settings, 4, 3,
                                              7);
        expectFits(properties.dialog(), where("device properties"));
    }
    {
        ServerPropertiesController properties(&settings, controller->frame(),
                                              ConnectionTreeItemData(connection(7, 3, "hub1", false)));
        expectFits(properties.dialog(), where("server properties"));
    }
    {
        // Sized as it opens.
        int seen = 0;
        DialogDriver driver([&](wxDialog* dialog) {
            ++seen;
            expectFits(dialog, where("specify hubs"), false);
            return wxID_CANCEL;
        });
        SpecifyHubsDialogController hubs(controller->frame(), &settings);
        hubs.run();
        EXPECT_EQ(seen, 1);
    }
    {
        int seen = 0;
        DialogDriver driver([&](wxDialog* dialog) {
            ++seen;
            expectFits(dialog, where("reverse clients"), false);
            return wxID_CANCEL;
        });
        ReverseClientsDialogController clients(controller->frame(), 1, "SER1", false);
        clients.run();
        EXPECT_EQ(seen, 1);
    }
    {
        AboutController about(controller->frame(), false);
        expectFits(about.dialog(), where("about"));
    }
    {
        ManageIgnoresDialogController ignores(controller->frame(), 7);
        expectFits(ignores.dialog(), where("manage ignores"));
    }
    expectFits(controller->logViewer()->dialog(), where("system messages"));
    {
        wxString asked;
        DialogDriver driver([&](wxDialog* dialog) {
            asked = dialog->GetTitle();
            EXPECT_GE(dialog->GetClientSize().x, dialogs::titleTextWidth(dialog, asked) + dialogs::kTitleBarMargin)
                << where("password prompt");
            return wxID_CANCEL;
        });
        wxString typed;
        EXPECT_FALSE(controller->askPassword(translate("ENTER_PASSWORD"), translate("PASSWORD_LABEL"), typed));
        EXPECT_EQ(asked, translate("ENTER_PASSWORD"));
    }
}

// The tabs of the notebook that the toolkit has laid out where they can be seen: the pages a
// point of the tab row hits. A tab scrolled out of sight is hit nowhere.
std::set<int> tabsInSight(wxNotebook* notebook)
{
    std::set<int> seen;
    const wxSize size = notebook->GetSize();
    for (int y = 0; y < std::min(size.y, notebook->FromDIP(60)); y += 2)
        for (int x = 0; x < size.x; x += 2)
            if (const int page = notebook->HitTest(wxPoint(x, y)); page != wxNOT_FOUND) seen.insert(page);
    return seen;
}

TEST_P(DialogFitTest, TheSettingsNotebookShowsEveryTabWithoutScrolling)
{
    int seen = 0;
    DialogDriver driver([&](wxDialog* dialog) {
        ++seen;
        auto* notebook = control<wxNotebook>(dialog, "ID_NOTEBOOK");
        EXPECT_NE(notebook, nullptr);
        if (notebook == nullptr) return wxID_CANCEL;
        dialog->Show();
        // Laid out for real: the tabs' places are the toolkit's, not the program's estimate.
        // The toolkit lays them out in its own time; a tab still out of sight at the deadline
        // stays so.
        std::set<int> tabs;
        runEventLoopUntil([&] {
            tabs = tabsInSight(notebook);
            return tabs.size() == notebook->GetPageCount();
        }, std::chrono::seconds(10));
        dialog->Hide();
        for (int page = 0; page < int(notebook->GetPageCount()); ++page)
            EXPECT_EQ(tabs.count(page), 1u) << where("settings") << ": tab \"" << notebook->GetPageText(page)
                                             << "\" is out of sight, the notebook is " << notebook->GetSize().x
                                             << " wide";
        return wxID_CANCEL;
    });
    SettingsDialogController settingsDialog(controller->frame(), &settings);
    EXPECT_EQ(seen, 1);
}

// The toolkit shows a link's address as its tooltip unless the address is the link's own
// text. The properties dialogs' links only act in the program, so they have no address a
// user should see; hovering one must not show a made-up one.
void expectNoAddressShown(wxWindow* window, const wxString& where, int& links)
{
    for (wxWindow* child : window->GetChildren()) {
        if (child->IsKindOf(wxCLASSINFO(wxHyperlinkCtrl))) {
            auto* link = static_cast<wxHyperlinkCtrl*>(child);
            ++links;
            EXPECT_EQ(link->GetURL().utf8_string(), link->GetLabel().utf8_string()) << where << ": " << link->GetName();
            EXPECT_EQ(link->GetToolTipText(), "") << where << ": " << link->GetName();
        }
        expectNoAddressShown(child, where, links);
    }
}

TEST_P(DialogFitTest, ThePropertiesDialogsActionLinksShowNoAddress)
{
    int links = 0;
    {
        DevicePropertiesController properties(controller->frame(), DeviceTreeItemData(device(7, 12, "Storage"), ""),
                                              &settings, 4, 3, 7);
        expectNoAddressShown(properties.dialog(), where("device properties"), links);
    }
    EXPECT_EQ(links, 1);
    {
        ServerPropertiesController properties(&settings, controller->frame(),
                                              ConnectionTreeItemData(connection(7, 3, "hub1", false)));
        expectNoAddressShown(properties.dialog(), where("server properties"), links);
    }
    EXPECT_EQ(links, 7);
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogFitTest,
                         ::testing::Values("EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"));

// The TLS peer's description, several lines long, shows on one line in the address field and
// whole in its tooltip.
class ServerPropertiesPeer : public ControllerTest {
protected:
    PeerApplication peers;
};

TEST_F(ServerPropertiesPeer, TheWholeMultiLineDescriptionIsTheAddressFieldsTooltip)
{
    ConnectionEvent event = connection(7, 3, "hub1", true);
    event.host = "hub1.example";
    event.port = 443;
    ServerPropertiesController properties(&peers, controller->frame(), ConnectionTreeItemData(event));
    auto* address = control<wxTextCtrl>(properties.dialog(), "addressTextCtrl");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->GetValue().Find('\n'), wxNOT_FOUND) << address->GetValue();
    EXPECT_NE(address->GetValue().Find("Issuer: CN=Example CA"), wxNOT_FOUND) << address->GetValue();
    ASSERT_NE(address->GetToolTip(), nullptr);
    EXPECT_NE(address->GetToolTip()->GetTip().Find(kPeer), wxNOT_FOUND) << address->GetToolTip()->GetTip();
    expectFits(properties.dialog(), "server properties");
}

}  // namespace
}  // namespace guitest
