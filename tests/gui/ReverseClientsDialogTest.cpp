// The reverse clients dialog: one server's list asked for, shown, added to and removed from.

#include "DialogTestSupport.h"
#include "ListDialogTestSupport.h"

#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/ReversePayload.h"
#include "core/StringPayload.h"
#include "gui/ReverseClientsDialogController.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listbox.h>

namespace {

using guitest::EventRecorder;
using guitest::ScriptedListDialogs;

// Copies the rows in display order, so comparisons also catch empty, repeated or misplaced lines.
std::vector<wxString> lines(const ReverseClientsDialogController& clients)
{
    std::vector<wxString> texts;
    for (unsigned i = 0; i < clients.listBox()->GetCount(); ++i) texts.push_back(clients.listBox()->GetString(i));
    return texts;
}

class ReverseClientsTest : public guitest::ControllerTest {
protected:
    // The 5 ties the dialog to its connection: the same number in a connection event closes it in
    // the server-gone test. Lists are matched by the serial instead.
    std::unique_ptr<ReverseClientsDialogController> open(bool secure = false)
    {
        return std::make_unique<ReverseClientsDialogController>(controller->frame(), 5, "SER1", secure);
    }
    // Plays the server's reply. The default serial is the one open() uses, so a test names another
    // only to show that it is ignored.
    void answer(const wxString& list, const wxString& serial = "SER1")
    {
        ListReverseClientsAckPayload ack;
        ack.serverSerial = serial;
        ack.clientList = list;
        post(EVT_REVERSE_CLIENTS_LIST, ack);
    }
    void add(ReverseClientsDialogController& clients, const wxString& text)
    {
        // The scripted text must be queued before onAdd, which opens the prompt that takes it. The
        // drain afterwards lets the posted events reach the recorder before the test counts them.
        prompts.typed.push_back(text);
        wxCommandEvent click;
        clients.onAdd(click);
        drainEventLoop();
    }
    void remove(ReverseClientsDialogController& clients)
    {
        wxCommandEvent click;
        clients.onRemove(click);
        drainEventLoop();
    }

    ScriptedListDialogs prompts;
    // Bound after the controller, so that the recorder takes the posted events before it.
    void SetUp() override
    {
        ControllerTest::SetUp();
        events = std::make_unique<EventRecorder>(std::initializer_list<int>{EVT_ADD_REVERSE_CLIENT, EVT_REMOVE_REVERSE_CLIENT, EVT_LIST_REVERSE_CLIENTS, EVT_MESSAGE_BOX});
    }

    std::unique_ptr<EventRecorder> events;
};

TEST_F(ReverseClientsTest, TheServersAnswerFillsTheListUntilTheDialogCloses)
{
    auto clients = open();
    ASSERT_NE(clients->dialog(), nullptr);
    EXPECT_EQ(clients->dialog()->GetTitle(), "Specify Reverse Clients");
    EXPECT_EQ(XRCCTRL(*clients->dialog(), "addButton", wxButton)->GetLabelText(), "Add");
    EXPECT_EQ(XRCCTRL(*clients->dialog(), "delButton", wxButton)->GetLabelText(), "Remove");
    EXPECT_EQ(XRCCTRL(*clients->dialog(), "wxID_OK", wxButton)->GetLabelText(), "Close");

    // Opening the dialog is not what asks for the list: requestList posts the serial, and exactly
    // one request is expected.
    clients->requestList();
    drainEventLoop();
    const auto asked = events->payloads<StringPayload>(EVT_LIST_REVERSE_CLIENTS);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].string, "SER1");

    // The list is split at commas. The empty entry between two clients stays as an empty row,
    // while those after the last client are dropped, so "a:1,,b:2,," gives three rows.
    answer("a:1,,b:2,,");
    EXPECT_EQ(lines(*clients), (std::vector<wxString>{"a:1", "", "b:2"}));
    // An answer replaces the rows instead of adding to them, so an empty list clears the box.
    answer("");
    EXPECT_TRUE(lines(*clients).empty());
    answer("c:1");
    answer("other:2", "SER2");
    EXPECT_EQ(lines(*clients), std::vector<wxString>{"c:1"}) << "another server's list is not this one's";

    wxCommandEvent close;
    // The controller object outlives the close here, so a late answer could still reach it. The
    // unchanged row shows that it stopped listening.
    clients->onClose(close);
    answer("late:1");
    EXPECT_EQ(lines(*clients), std::vector<wxString>{"c:1"}) << "no answer is taken after the close";
}

TEST_F(ReverseClientsTest, AddSendsTheClientWithTheServersDefaultPort)
{
    // The typed text is checked in two forms: the row shown in the list, and the host and port
    // sent in the event.
    struct Case {
        bool secure;
        const char* typed;
        const char* line;
        const char* host;
        uint32_t port;
    };
    // A missing port becomes 17600, or 17599 on a secure connection. A bare "fe80::1" is taken
    // whole as the host; splitting it at its last colon would give host "fe80:" and port 1. With
    // brackets, the port after "]" is used and the brackets stay in the host.
    const Case cases[] = {
        {false, "192.168.1.20", "192.168.1.20:17600", "192.168.1.20", 17600},
        {true, "192.168.1.20", "192.168.1.20:17599", "192.168.1.20", 17599},
        {false, "[fe80::1]:7575", "[fe80::1]:7575", "[fe80::1]", 7575},
        {false, "fe80::1", "fe80::1:17600", "fe80::1", 17600},
    };
    for (const Case& c : cases) {
        // The recorder lives for the whole test, so it is emptied for each case; otherwise the
        // second case would find two added clients instead of one.
        events->clear();
        auto clients = open(c.secure);
        add(*clients, c.typed);
        EXPECT_EQ(lines(*clients), (std::vector<wxString>{c.line})) << c.typed;
        const auto added = events->payloads<ReversePayload>(EVT_ADD_REVERSE_CLIENT);
        ASSERT_EQ(added.size(), 1u) << c.typed;
        EXPECT_EQ(added[0].serverSerial, "SER1");
        EXPECT_EQ(added[0].clientHost, c.host);
        EXPECT_EQ(added[0].clientPort, c.port);
    }
    // Prompts pile up over the cases, so the first entry belongs to the first case.
    ASSERT_FALSE(prompts.prompts.empty());
    EXPECT_EQ(prompts.prompts[0].message, "Enter the address of the client to reverse connect to:");
    EXPECT_EQ(prompts.prompts[0].caption, "Velantra");
    EXPECT_EQ(prompts.prompts[0].initial, "client_ip");
}

TEST_F(ReverseClientsTest, AnUnchangedOrUnusableClientAddsNothing)
{
    auto clients = open();
    // Leaving the prompt's initial text as it is counts as entering nothing: neither an add nor a
    // message box follows.
    add(*clients, "client_ip");
    EXPECT_EQ(events->total(), 0u);
    // A comma separates clients in the server's list, so a host containing one could not be told
    // from two clients. 65536 is one above the highest port. Each is refused with a message box,
    // which makes the two counted below, and no row appears.
    add(*clients, "a,b:7");
    add(*clients, "host:65536");
    EXPECT_EQ(events->count(EVT_ADD_REVERSE_CLIENT), 0u);
    EXPECT_EQ(events->count(EVT_MESSAGE_BOX), 2u);
    EXPECT_TRUE(lines(*clients).empty());
}

TEST_F(ReverseClientsTest, RemoveSplitsTheSelectedLineAtItsLastColon)
{
    auto clients = open();
    answer("[fe80::1]:7575,host:abc");
    // Nothing is selected yet, so this asks the user to pick a row and sends no removal.
    remove(*clients);
    const auto boxes = events->payloads<MessageBoxEvent>(EVT_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Please select an item from the list before clicking this Delete button.");
    EXPECT_EQ(boxes[0].style, 516);
    EXPECT_EQ(events->count(EVT_REMOVE_REVERSE_CLIENT), 0u);

    // Index 0 serves both rounds because the first removal takes its row out and "host:abc" moves
    // up.
    for (int i = 0; i < 2; ++i) {
        clients->listBox()->SetSelection(0);
        remove(*clients);
    }
    const auto removed = events->payloads<ReversePayload>(EVT_REMOVE_REVERSE_CLIENT);
    ASSERT_EQ(removed.size(), 2u);
    // Splitting at the last colon leaves the colons inside the brackets alone: "[fe80::1]:7575"
    // gives "[fe80::1]" and 7575. A port that is not a number, as in "host:abc", is sent as 0, and
    // the row still goes.
    EXPECT_EQ(removed[0].clientHost, "[fe80::1]");
    EXPECT_EQ(removed[0].clientPort, 7575u);
    EXPECT_EQ(removed[1].clientHost, "host");
    EXPECT_EQ(removed[1].clientPort, 0u);
    EXPECT_TRUE(lines(*clients).empty());
}

TEST_F(ReverseClientsTest, OlderServersGetTheVersionMessageAndTheOthersTheirDialog)
{
    ConnectionEvent older = guitest::connection(1, 3, "old");
    // The two servers lie on either side of the limit: 2.4.4 is refused and 2.4.5 is the first
    // accepted.
    older.serverMajor = 2, older.serverMinor = 4, older.serverRevision = 4;
    ConnectionEvent newer = guitest::connection(2, 3, "new", true);
    newer.serverMajor = 2, newer.serverMinor = 4, newer.serverRevision = 5;
    post(EVT_CONNECTION_STATE, older);
    post(EVT_CONNECTION_STATE, newer);
    // Both servers are selected together, so one menu call has to handle a refused and an accepted
    // server without the first stopping the second.
    tree()->UnselectAll();
    for (const char* name : {"old", "new"}) tree()->SelectItem(child(root(), name));

    wxString listed;
    // Runs in place of the user while the dialog is up. The row is copied out here because the
    // dialog belongs to the menu handler and the test has no hold on it afterwards.
    prompts.onDialog = [&](wxDialog* dialog) {
        // The request is out before the dialog runs, so its answer can fill it.
        answer("c:1", "SERIAL2");
        listed = XRCCTRL(*dialog, "listBox", wxListBox)->GetString(0);
        guitest::clickButton(dialog, "wxID_OK");
        return wxID_OK;
    };
    wxCommandEvent menu;
    controller->onReverseClients(menu);
    drainEventLoop();

    // One message box and one dialog for two selected servers show that the old one got only the
    // message; the single list request carries the newer one's serial.
    const auto boxes = events->payloads<MessageBoxEvent>(EVT_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Requires version 2.4.5 or later of the Server");
    EXPECT_EQ(boxes[0].style, 516);
    EXPECT_EQ(prompts.dialogTitles, (std::vector<wxString>{"Specify Reverse Clients"}));
    const auto asked = events->payloads<StringPayload>(EVT_LIST_REVERSE_CLIENTS);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].string, "SERIAL2");
    EXPECT_EQ(listed, "c:1");
}

// The dialog run for real, as the menu runs it: no scripted answers.
class ReverseClientsServerGoneTest : public guitest::ControllerTest {};

TEST_F(ReverseClientsServerGoneTest, TheDialogClosesWhenItsServersConnectionDoes)
{
    // Left open, the dialog would take adds and removes for a server that is gone and show
    // them done. Another connection's end leaves it open; its own closes it, also while its
    // add prompt runs over it (the prompt closes with it and adds nothing).
    struct Case {
        const char* what;
        bool promptOpen;
    };
    // Both cases run the same disconnection. They differ in whether the add prompt lies over the
    // dialog, when two nested modal loops have to end.
    for (const Case c : {Case{"no prompt", false}, Case{"add prompt open", true}}) {
        guitest::PostRecorder posts({EVT_ADD_REVERSE_CLIENT});
        ReverseClientsDialogController clients(controller->frame(), 5, "SER1", false);
        bool stayedForTheOther = false;
        // The other connection goes first, and its event is processed before the dialog is looked
        // at; posting both together could not show which one closed it. Connection 5, the dialog's
        // own, follows.
        const auto goAway = [&] {
            ThreadEventBus::postPayload(EVT_CONNECTION_STATE, guitest::connection(6, 8, "other"));
            wxTheApp->ProcessPendingEvents();
            // Both signs are needed: the dialog must still be modal, and its end must not have
            // been set off already.
            stayedForTheOther = clients.dialog()->IsModal() && !clients.end().ended();
            ThreadEventBus::postPayload(EVT_CONNECTION_STATE, guitest::connection(5, 8, "hub"));
            wxTheApp->ProcessPendingEvents();
        };
        if (c.promptOpen) {
            // The helper gets three steps: run the dialog, open the add prompt over it through
            // onAdd, then let the server go while both are open.
            const guitest::PromptOverAnEndingDialog seen = guitest::runPromptOverAnEndingDialog(
                [&] { return clients.run(); },
                [&] {
                    wxCommandEvent click;
                    clients.onAdd(click);
                },
                goAway);
            seen.expectClosedWithTheDialog();
        } else {
            const auto seen = guitest::runDialogWhileItsServerGoes([&] { return clients.run(); }, goAway);
            // rescued tells that the dialog did not close by itself. The run code shows that
            // closing for a lost server returns wxID_OK.
            EXPECT_FALSE(seen.rescued) << "the dialog stayed open after its server went";
            EXPECT_EQ(seen.runCode, wxID_OK);
        }
        // Events still queued are delivered before the checks, so an add posted while closing
        // would be recorded and fail the test.
        drainEventLoop();
        EXPECT_TRUE(stayedForTheOther) << c.what;
        EXPECT_TRUE(posts.events.empty()) << c.what;
        EXPECT_TRUE(lines(clients).empty()) << c.what;
    }
}

}  // namespace
