/*
 * Opens the server properties dialog on made-up connection events and checks the texts it shows,
 * the controls it hides, what its links and button post, and when it ends. Each test builds an
 * event, opens the dialog without running it modally in most cases, calls a handler or posts a bus
 * event, and then drains the event loop before reading what was posted. The dialog's result is
 * read through end(), so a close can be checked without a modal run. Connection 7 is the dialog's
 * own throughout, and 8 stands for a foreign one.
 */
#include "DialogTestSupport.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "gui/ServerPropertiesDialog.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/timer.h>

namespace guitest {
namespace {

// Settings that know the numeric address and the TLS peer of every connection.
class PeerApplication : public SettingsApplication {
public:
    // Both answers are the same for whatever id is asked, so an expected address needs no set-up
    // of its own.
    wxString getConnectionIPAsString(uint16_t) const override { return "127.0.0.9"; }
    wxString getSSLPeerInfoString(uint16_t) const override { return "CN=hub1"; }
};

class ServerPropertiesTest : public ControllerTest {
protected:
    std::unique_ptr<ServerPropertiesController> open(const ConnectionEvent& event)
    {
        // The dialog gets a pointer to the fixture's peers, so a test can change a setting there
        // before opening. Dialogs are locals of the tests and are gone before the fixture is.
        return std::make_unique<ServerPropertiesController>(&peers, controller->frame(), ConnectionTreeItemData(event));
    }
    // Delivers one clock tick by hand. The timer is never started; it only lends its id to the
    // event, so the tests do not depend on real seconds passing.
    static void tick(ServerPropertiesController& dialog)
    {
        wxTimer timer(nullptr, ServerPropertiesController::kClockId);
        wxTimerEvent event(timer);
        dialog.onTimer(event);
    }
    static long seconds(wxDialog* dialog)
    {
        long value = -1;
        // The number is what stands before the first space: "41 sec" gives 41.
        textOf(dialog, "connectedForTextCtrl").BeforeFirst(' ').ToLong(&value);
        return value;
    }

    PeerApplication peers;
};

TEST_F(ServerPropertiesTest, ShowsTheServerUnderTranslatedLabels)
{
    ConnectionEvent event = server(7, 4, 1, 9);
    event.interfaceName = "eth0";
    event.secure = true;
    auto dialog = open(event);
    wxDialog* window = dialog->dialog();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->GetTitle(), "Server Properties");
    EXPECT_EQ(control<wxHyperlinkCtrl>(window, "renameServerLink")->GetLabel(), "(Rename)");
    EXPECT_EQ(control<wxHyperlinkCtrl>(window, "latencyLink")->GetLabel(), "(Latency)");
    EXPECT_EQ(control<wxHyperlinkCtrl>(window, "manageIgnoresLink")->GetLabel(), "(Unignore)");
    EXPECT_EQ(control<wxButton>(window, "configureButton")->GetLabelText(), "Configure");
    EXPECT_EQ(textOf(window, "nameTextCtrl"), "hub1");
    EXPECT_EQ(textOf(window, "versionTextCtrl"), "4.1.9");
    EXPECT_EQ(textOf(window, "stateTextCtrl"), "Logged in");
    // The host is a name, so its numeric address follows in brackets with the same port, and the
    // TLS peer comes last because the connection is secure.
    EXPECT_EQ(textOf(window, "addressTextCtrl"), "hub1.example:7575 (127.0.0.9:7575) (CN=hub1)");
    EXPECT_EQ(textOf(window, "connectionIdTextCtrl"), "7");
    EXPECT_EQ(textOf(window, "serverNetworkInterfaceTextCtrl"), "eth0");
    EXPECT_EQ(textOf(window, "serialNumberTextCtrl"), "SERIAL7");
    for (const char* relay : {"lumacastLabelLink", "lumacastStatusLink", "lumacastTextCtrl", "lumacastActionLink"})
        EXPECT_FALSE(shown(window, relay)) << relay;
    EXPECT_FALSE(shown(window, "configureButton"));  // no remote administration
}

TEST_F(ServerPropertiesTest, AddressForNumericHostsAndRelays)
{
    // A host that is already numeric is not repeated in brackets, and a connection that is not
    // secure names no TLS peer.
    ConnectionEvent numeric = server(7, 4, 0, 0);
    numeric.host = "127.0.0.5";
    ConnectionEvent relayed = server(7, 4, 0, 0);
    relayed.lumacastAvailable = true;
    relayed.secure = true;
    ConnectionEvent other = relayed;
    // The copy still has lumacastAvailable set, yet this one changed byte of the id brings the
    // host and its numeric address back in place of the relay text. With secure off, the peer part
    // goes too.
    other.lumacastId[3] = 1;
    other.secure = false;
    // The dialog is a temporary that lives until the end of the statement, long enough for its
    // text to be read.
    EXPECT_EQ(textOf(open(numeric)->dialog(), "addressTextCtrl"), "127.0.0.5:7575");
    EXPECT_EQ(textOf(open(relayed)->dialog(), "addressTextCtrl"), "via Lumacast (CN=hub1)");
    EXPECT_EQ(textOf(open(other)->dialog(), "addressTextCtrl"), "hub1.example:7575 (127.0.0.9:7575)");
}

TEST_F(ServerPropertiesTest, IgnoredDevicesLineFromVersionThreeNine)
{
    const struct {
        uint8_t major, minor, revision;
        // 3.8.9 and 3.9.0 are the two sides of the limit. 4.0.0 has a minor number below 9 and
        // must still pass, so the major number has to decide first.
        bool shown;
    } cases[] = {{3, 8, 9, false}, {3, 9, 0, true}, {4, 0, 0, true}};
    for (const auto& c : cases) {
        auto dialog = open(server(7, c.major, c.minor, c.revision));
        // The cast makes a failure print the minor version as a number; a uint8_t would be printed
        // as a character.
        EXPECT_EQ(shown(dialog->dialog(), "ignoredDevicesLabel"), c.shown) << int(c.minor);
        EXPECT_EQ(shown(dialog->dialog(), "manageIgnoresLink"), c.shown) << int(c.minor);
    }
}

TEST_F(ServerPropertiesTest, ConnectingServerShowsNoVersionTimeOrLinks)
{
    ConnectionEvent event = server(7, 4, 0, 0);
    event.state = 4;
    event.error = true;
    // No time is set, so the field must be empty, and the tick below must not start a count in it.
    event.connectedTime = 0;
    auto dialog = open(event);
    wxDialog* window = dialog->dialog();
    EXPECT_EQ(textOf(window, "stateTextCtrl"), "Connecting (error)");
    EXPECT_EQ(textOf(window, "versionTextCtrl"), "");
    EXPECT_EQ(textOf(window, "connectedForTextCtrl"), "");
    EXPECT_EQ(textOf(window, "serialNumberTextCtrl"), "");
    EXPECT_FALSE(shown(window, "renameServerLink"));
    EXPECT_FALSE(shown(window, "latencyLink"));
    tick(*dialog);
    EXPECT_EQ(textOf(window, "connectedForTextCtrl"), "");

    // The same event without the error and in state 1 reads "Connected", which is distinct from
    // the "Logged in" of a server as the helper makes it.
    event.state = 1;
    event.error = false;
    EXPECT_EQ(textOf(open(event)->dialog(), "stateTextCtrl"), "Connected");
}

TEST_F(ServerPropertiesTest, ConnectedTimeCountsUpEachTick)
{
    auto dialog = open(server(7, 4, 0, 0));
    const long start = seconds(dialog->dialog());
    EXPECT_GE(start, 41);
    EXPECT_LE(start, 60);  // a slow machine may take a while between the stamp and the fill
    tick(*dialog);
    // Hardly any real time passes between the two readings, so the field has to add one for each
    // tick: 41 becomes 42, then 43.
    EXPECT_EQ(textOf(dialog->dialog(), "connectedForTextCtrl"), wxString::Format("%ld sec", start + 1));
    tick(*dialog);
    EXPECT_EQ(seconds(dialog->dialog()), start + 2);
}

TEST_F(ServerPropertiesTest, RenameSendsANewNameAndTheFieldFollowsTheServer)
{
    PostRecorder posts({EVT_RENAME_SERVER});
    PromptAnswers prompts;
    // The prompts take these in turn, one for each of the first three clicks.
    prompts.texts = {"hub1", "", "Hub, the second"};
    auto dialog = open(server(7, 4, 0, 0));
    wxHyperlinkEvent click;
    dialog->onRename(click);  // the same name
    drainEventLoop();
    EXPECT_TRUE(posts.events.empty());

    dialog->onRename(click);  // an empty name is the server's to judge
    dialog->onRename(click);
    drainEventLoop();
    // Three clicks give two posts, because the unchanged name sent nothing. Payload 0 is therefore
    // the empty name and payload 1 the new one.
    ASSERT_EQ(posts.events.size(), 2u);
    EXPECT_EQ(posts.payload<RenameServerPayload>(0).serverName, "");
    EXPECT_EQ(posts.payload<RenameServerPayload>(1).serverName, "Hub, the second");
    EXPECT_EQ(posts.payload<RenameServerPayload>(1).serverSerial, "SERIAL7");
    // Sending the request does not touch the field; it changes only when the configuration event
    // of connection 7 arrives.
    EXPECT_EQ(textOf(dialog->dialog(), "nameTextCtrl"), "hub1");

    ServerConfigChangedEvent change;
    change.connectionId = 8;
    change.serverName = "not this one";
    post(EVT_SERVER_CONFIG_CHANGED, change);
    EXPECT_EQ(textOf(dialog->dialog(), "nameTextCtrl"), "hub1");
    change.connectionId = 7;
    change.serverName = "Hub, the second";
    post(EVT_SERVER_CONFIG_CHANGED, change);
    EXPECT_EQ(textOf(dialog->dialog(), "nameTextCtrl"), "Hub, the second");
    // The scripted answers are used up; this click is for the text the prompt starts with, which
    // must be the name the server confirmed and not the one the dialog opened with.
    dialog->onRename(click);
    EXPECT_EQ(prompts.initials.back(), "Hub, the second");
}

TEST_F(ServerPropertiesTest, LinksHandOverAndClose)
{
    {
        PostRecorder posts({EVT_SHOW_STATISTICS});
        auto dialog = open(server(7, 4, 0, 0));
        wxHyperlinkEvent click;
        dialog->onLatency(click);
        drainEventLoop();
        EXPECT_EQ(posts.ids(), std::vector<int>{EVT_SHOW_STATISTICS});
        EXPECT_EQ(dialog->end().code(), wxID_OK);
    }
    {
        PostRecorder posts({EVT_SHOW_MANAGE_IGNORES});
        // Draining the loop opens a real modal dialog; without this answer the test would stay
        // inside it.
        DialogDriver none([](wxDialog*) { return wxID_OK; });  // the ignored-devices dialog it opens
        auto dialog = open(server(7, 4, 0, 0));
        wxHyperlinkEvent click;
        dialog->onManageIgnores(click);
        drainEventLoop();
        // An assertion, since the payload reads below need the event to exist.
        ASSERT_EQ(posts.ids(), std::vector<int>{EVT_SHOW_MANAGE_IGNORES});
        EXPECT_EQ(posts.payload<AddressConnIdStringPayload>(0).connectionId, 7);
        EXPECT_EQ(posts.payload<AddressConnIdStringPayload>(0).address, 0u);
        EXPECT_EQ(dialog->end().code(), wxID_OK);
    }
}

TEST_F(ServerPropertiesTest, ConfigureStartsAdministrationExceptInTheServiceFrontEnd)
{
    ConnectionEvent event = server(7, 4, 0, 0);
    event.remoteAdmin = true;
    for (bool frontEnd : {false, true}) {
        SCOPED_TRACE(frontEnd);
        // Set before the dialog opens, because the latency link's visibility is checked right
        // after opening.
        peers.attachedToService = frontEnd;
        PostRecorder posts({EVT_MESSAGE_BOX, EVT_START_SERVER_ADMIN});
        DialogAnswerer boxes;
        auto dialog = open(event);
        EXPECT_TRUE(shown(dialog->dialog(), "configureButton"));
        EXPECT_EQ(shown(dialog->dialog(), "latencyLink"), !frontEnd);
        wxCommandEvent click(wxEVT_BUTTON, XRCID("configureButton"));
        // The click goes through the button's own event handler instead of a direct call, so the
        // button's binding is tested as well.
        dialog->dialog()->FindWindow(XRCID("configureButton"))->GetEventHandler()->ProcessEvent(click);
        drainEventLoop();
        if (frontEnd) {
            ASSERT_EQ(posts.ids(), std::vector<int>{EVT_MESSAGE_BOX});
            EXPECT_EQ(posts.payload<MessageBoxEvent>(0).message,
                      "Currently unavailable when running the client as a service");
            EXPECT_EQ(posts.payload<MessageBoxEvent>(0).style, wxOK | wxICON_WARNING);
            // The refusal leaves the dialog open, whereas a started administration closes it with
            // OK.
            EXPECT_FALSE(dialog->end().ended());
        } else {
            ASSERT_EQ(posts.ids(), std::vector<int>{EVT_START_SERVER_ADMIN});
            EXPECT_EQ(posts.events[0]->GetInt(), 7);
            EXPECT_TRUE(dialog->end().ended());
            EXPECT_EQ(dialog->end().code(), wxID_OK);
        }
    }
}

TEST_F(ServerPropertiesTest, ClosesWhenItsConnectionCloses)
{
    auto dialog = open(server(7, 4, 0, 0));
    // Neither event may end the dialog: the first has the closing state 8 but another connection,
    // the second has connection 7 but state 3. Only both together close it.
    post(EVT_CONNECTION_STATE, connection(8, 8, "other"));
    post(EVT_CONNECTION_STATE, connection(7, 3, "hub1"));
    EXPECT_FALSE(dialog->end().ended());
    post(EVT_CONNECTION_STATE, connection(7, 8, "hub1"));
    EXPECT_EQ(dialog->end().code(), wxID_OK);
}

TEST_F(ServerPropertiesTest, ARenamePromptOpenWhenTheServerGoesClosesWithTheDialog)
{
    // Left open, the prompt would rename a server whose window is gone, and the dialog's
    // run under it would never end: the main window's menus would then do nothing.
    PostRecorder posts({EVT_RENAME_SERVER});
    auto dialog = open(server(7, 4, 0, 0));
    // The three steps run inside one another: the dialog's modal run, the rename prompt on top of
    // it, and the event that closes the connection while both are open.
    const PromptOverAnEndingDialog seen = runPromptOverAnEndingDialog(
        [&] { return dialog->run(); },
        [&] {
            wxHyperlinkEvent click;
            dialog->onRename(click);
        },
        [] { ThreadEventBus::postPayload(EVT_CONNECTION_STATE, connection(7, 8, "hub1")); });
    drainEventLoop();
    seen.expectClosedWithTheDialog();
    // A prompt closed this way must not count as an answer, so no rename goes out.
    EXPECT_TRUE(posts.events.empty());
}

TEST_F(ServerPropertiesTest, OpensForTheSelectedServer)
{
    std::vector<wxString> titles;
    DialogDriver driver([&](wxDialog* dialog) {
        titles.push_back(dialog->GetTitle());
        return wxID_OK;
    });
    // This event puts hub1 into the tree but does not select it, so the first call finds no server
    // to show.
    post(EVT_CONNECTION_STATE, server(7, 4, 0, 0));
    showSelectedServerProperties(*controller);
    EXPECT_TRUE(titles.empty());  // nothing selected
    tree()->SelectItem(child(root(), "hub1"));
    showSelectedServerProperties(*controller);
    // One title for two calls: the call without a selection opened nothing.
    EXPECT_EQ(titles, std::vector<wxString>{"Server Properties"});
}

}  // namespace
}  // namespace guitest
