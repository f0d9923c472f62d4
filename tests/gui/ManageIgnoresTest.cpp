/*
 * Tests the dialog that lists the devices a server ignores and takes them off that list. The
 * dialog talks through posted events: it asks for the list, the test plays the server by posting
 * the list back as one string, and an unignore request goes out for the selected row. Requests
 * carry the connection id, 7 for the dialog under test. Because posted events are only queued, the
 * loop has to be drained before a recorded request or the rows are read.
 */
#include "DialogTestSupport.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/MessageBoxEvent.h"
#include "gui/ManageIgnoresDialog.h"

#include <wx/button.h>
#include <wx/listbox.h>

namespace guitest {
namespace {

class ManageIgnoresTest : public ControllerTest {
protected:
    std::vector<wxString> lines(const ManageIgnoresDialogController& dialog) const
    {
        std::vector<wxString> out;
        for (unsigned i = 0; i < dialog.list()->GetCount(); ++i) out.push_back(dialog.list()->GetString(i));
        return out;
    }
    // Stands in for the server's reply: the entries are separated by commas and the fields of an
    // entry by slashes.
    void answer(const wxString& text)
    {
        ThreadEventBus::postString(EVT_IGNORED_DEVICES_LIST, text);
        drainEventLoop();
    }
    // Calls the handler directly with an empty event, so the row to act on comes from the list's
    // selection alone; draining then delivers what it posted.
    void unignore(ManageIgnoresDialogController& dialog)
    {
        wxCommandEvent click;
        dialog.onUnignore(click);
        drainEventLoop();
    }
};

TEST_F(ManageIgnoresTest, OpeningAsksTheServerForItsList)
{
    PostRecorder posts({EVT_LIST_IGNORED_DEVICES});
    std::vector<wxString> titles;
    wxString heading, button;
    // The texts are copied out here, while the dialog exists, and compared after it has ended.
    DialogDriver driver([&](wxDialog* dialog) {
        titles.push_back(dialog->GetTitle());
        button = control<wxButton>(dialog, "delButton")->GetLabel();
        return wxID_OK;
    });
    post(EVT_SHOW_MANAGE_IGNORES, AddressConnIdStringPayload(0, 7, ""));
    drainEventLoop();
    EXPECT_EQ(titles, std::vector<wxString>{"Ignored Devices"});
    EXPECT_EQ(button, "Unignore");
    ASSERT_EQ(posts.ids(), std::vector<int>{EVT_LIST_IGNORED_DEVICES});
    const auto request = posts.payload<AddressConnIdStringPayload>(0);
    EXPECT_EQ(request.connectionId, 7);
    EXPECT_EQ(request.address, 0u);
    EXPECT_EQ(request.string, "");
}

TEST_F(ManageIgnoresTest, ListsWellFormedEntriesAndSendsThemBackUnchanged)
{
    PostRecorder posts({EVT_UNIGNORE_DEVICE, EVT_MESSAGE_BOX});
    DialogAnswerer boxes;
    ManageIgnoresDialogController dialog(controller->frame(), 7);
    dialog.requestList();
    // Six parts, two of them kept. The first has no third field and gives a row with an empty last
    // column. "zz/12" and "0x1/g" hold a field that is not plain hex, "5" has no second field and
    // one part is empty.
    answer("04b4/8613,046d/c52b/ABC def,zz/12,5,,0x1/g");
    EXPECT_EQ(lines(dialog), (std::vector<wxString>{"0x04b4       0x8613       ",
                                                    "0x046d       0xc52b       ABC def"}));

    dialog.list()->SetSelection(1);
    unignore(dialog);
    ASSERT_EQ(posts.ids(), std::vector<int>{EVT_UNIGNORE_DEVICE});
    const auto request = posts.payload<AddressConnIdStringPayload>(0);
    // The request repeats the entry as the server sent it, without the "0x" prefixes and padding
    // of the displayed row.
    EXPECT_EQ(request.string, "046d/c52b/ABC def");
    EXPECT_EQ(request.connectionId, 7);
    EXPECT_EQ(request.address, 0u);
    // The row goes at once; no new answer from the server has been posted.
    EXPECT_EQ(lines(dialog), std::vector<wxString>{"0x04b4       0x8613       "});

    dialog.list()->SetSelection(0);
    unignore(dialog);
    EXPECT_TRUE(lines(dialog).empty());
    unignore(dialog);  // nothing left to select
    // The third unignore finds no selection and posts a message box in place of a request.
    ASSERT_EQ(posts.ids(), (std::vector<int>{EVT_UNIGNORE_DEVICE, EVT_UNIGNORE_DEVICE, EVT_MESSAGE_BOX}));
    const auto box = posts.payload<MessageBoxEvent>(2);
    EXPECT_EQ(box.message, "Please select an item from the list before clicking this Delete button.");
    EXPECT_EQ(box.style, 516);
}

TEST_F(ManageIgnoresTest, AnEmptyAnswerEmptiesTheListAndClosingStopsListening)
{
    ManageIgnoresDialogController dialog(controller->frame(), 7);
    dialog.requestList();
    answer("04b4/8613");
    EXPECT_EQ(lines(dialog).size(), 1u);
    // An answer replaces the rows rather than adding to them, and an empty string gives no row,
    // not a blank one.
    answer("");
    EXPECT_TRUE(lines(dialog).empty());

    wxCommandEvent click;
    dialog.onClose(click);
    EXPECT_EQ(dialog.end().code(), wxID_OK);
    // The list was already empty, so a row appearing now could only come from an answer taken
    // after closing.
    answer("04b4/8613");
    EXPECT_TRUE(lines(dialog).empty());
}

TEST_F(ManageIgnoresTest, TheDialogClosesWhenItsConnectionDoes)
{
    // Left open, it would take unignores for a server that is gone and drop their lines as
    // if done. Another connection's end leaves it open.
    ManageIgnoresDialogController dialog(controller->frame(), 7);
    // Starts false, so the test also fails if the function below never runs.
    bool stayedForTheOther = false;
    const auto goAway = [&] {
        ThreadEventBus::postPayload(EVT_CONNECTION_STATE, connection(8, 8, "other"));
        wxTheApp->ProcessPendingEvents();
        // Read between the two posts, as the second one ends the modal state.
        stayedForTheOther = dialog.dialog()->IsModal();
        ThreadEventBus::postPayload(EVT_CONNECTION_STATE, connection(7, 8, "hub"));
        wxTheApp->ProcessPendingEvents();
    };
    const auto seen = runDialogWhileItsServerGoes([&] { return dialog.run(); }, goAway);
    EXPECT_FALSE(seen.rescued) << "the dialog stayed open after its server went";
    EXPECT_EQ(seen.runCode, wxID_OK);
    EXPECT_TRUE(stayedForTheOther);
}

}  // namespace
}  // namespace guitest
