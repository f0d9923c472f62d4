/*
 * Drives the device password prompt through the controller: a posted request opens the dialog, a
 * driver or helper acts on it while it is modal, and a recorder collects the events that carry the
 * password onward. The server has to be put in the tree before the request, since a request for an
 * unknown connection opens nothing. Its version decides what text is sent. The later tests cover
 * prompts that lose their device or server and requests that arrive while a prompt is open.
 */
#include "DialogTestSupport.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/SharedHelpers.h"
#include "gui/SaveablePasswordDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace guitest {
namespace {

class SaveablePasswordTest : public ControllerTest {
protected:
    // What the dialog looked like before it was answered. The defaults also serve as a result: an
    // empty title afterwards means that no dialog opened.
    struct Shown {
        wxString title;
        bool userRow = false;
        bool saveBox = false;
        bool saveTicked = false;
        wxString passwordLabel, okLabel;
    };

    // Posts the core's request and answers the dialog: the user name (when given), the
    // password, the remember box (when shown) and the button.
    Shown ask(uint16_t connectionId, bool askUserName, const wxString* userName, const wxString& password, bool tick,
              int answer)
    {
        Shown seen;
        // The driver must exist before the request is posted, because the dialog runs modally and
        // would otherwise wait for a user. It fills seen by reference while the drain below is
        // running.
        DialogDriver driver([&](wxDialog* dialog) {
            seen.title = dialog->GetTitle();
            seen.userRow = shown(dialog, "usernameTextCtrl") && shown(dialog, "usernameLabel");
            seen.saveBox = shown(dialog, "saveCheckBox");
            // Read before the tick is applied, so it tells the box's starting state.
            seen.saveTicked = control<wxCheckBox>(dialog, "saveCheckBox")->GetValue();
            seen.passwordLabel = control<wxStaticText>(dialog, "passwordLabel")->GetLabel();
            seen.okLabel = control<wxButton>(dialog, "okButton")->GetLabel();
            // A null pointer leaves the field as the dialog filled it, while a pointer to empty
            // text clears it. The two lead to different passwords being sent.
            if (userName != nullptr) control<wxTextCtrl>(dialog, "usernameTextCtrl")->ChangeValue(*userName);
            control<wxTextCtrl>(dialog, "passwordTextCtrl")->ChangeValue(password);
            // A hidden box is left alone, as a user could not reach it, so tick has no effect
            // there.
            if (tick && seen.saveBox) control<wxCheckBox>(dialog, "saveCheckBox")->SetValue(true);
            return answer;
        });
        RequestDevicePasswordPayload request;
        request.address = 12;
        request.connectionId = connectionId;
        request.askUserName = askUserName;
        post(EVT_ASK_DEVICE_PASSWORD, request);
        drainEventLoop();
        return seen;
    }
    // Puts in connection 7, the one the requests name. Posting it again with other numbers changes
    // the version for the next case.
    void addServer(uint8_t major, uint8_t minor, uint8_t revision)
    {
        post(EVT_CONNECTION_STATE, server(7, major, minor, revision));
    }
};

TEST_F(SaveablePasswordTest, OkPostsTheTextAndCancelNothing)
{
    // The name expected in the user field when a case leaves it untouched.
    const wxString fullName = getUserFullName();
    const wxString cleared;
    // The limit lies between 4.1.8 and 4.1.9. An older server gets the bare password and never a
    // user row, even when one was asked for. A recent one gets user, backslash and password, also
    // with the row hidden. A cleared user with the password p\w is sent as \p\w: the first
    // backslash is the separator and the password's own stays as typed. An empty password sends
    // nothing to an old server, but a recent one still gets the lone separator.
    const struct {
        const char* name;
        uint8_t minor, revision;
        bool askUserName;
        const wxString* userName;
        wxString password;
        bool hideSave, tick;
        int answer;
        bool userRow;
        std::vector<int> posts;
        wxString text;
    } cases[] = {
        {"old server, user wanted", 1, 8, true, nullptr, "pw", false, false, wxID_OK, false,
         {EVT_USE_DEVICE_WITH_PASSWORD}, "pw"},
        {"recent server, no user wanted", 1, 9, false, nullptr, "pw", false, false, wxID_OK, false,
         {EVT_USE_DEVICE_WITH_PASSWORD}, fullName + "\\pw"},
        {"user cleared", 1, 9, true, &cleared, "p\\w", false, false, wxID_OK, true,
         {EVT_USE_DEVICE_WITH_PASSWORD}, "\\p\\w"},
        {"remembered", 2, 0, false, nullptr, "pw", false, true, wxID_OK, false,
         {EVT_PRESAVED_PASSWORD, EVT_USE_DEVICE_WITH_PASSWORD}, fullName + "\\pw"},
        {"remember box hidden", 1, 8, false, nullptr, "pw", true, true, wxID_OK, false,
         {EVT_USE_DEVICE_WITH_PASSWORD}, "pw"},
        {"cancelled", 2, 0, false, nullptr, "pw", false, true, wxID_CANCEL, false, {}, ""},
        {"empty password, old server", 1, 8, false, nullptr, "", false, true, wxID_OK, false, {}, ""},
        {"empty password, recent server", 1, 9, false, &cleared, "", false, false, wxID_OK, false,
         {EVT_USE_DEVICE_WITH_PASSWORD}, "\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the request, so that it is in place when the dialog opens.
        settings.set("/General/HideSaveDevicePasswordCheckbox", c.hideSave ? "1" : "0");
        addServer(4, c.minor, c.revision);
        PostRecorder posts({EVT_PRESAVED_PASSWORD, EVT_USE_DEVICE_WITH_PASSWORD});
        const Shown seen = ask(7, c.askUserName, c.userName, c.password, c.tick, c.answer);
        EXPECT_EQ(seen.title, "Please enter the password to use this device");
        EXPECT_EQ(seen.passwordLabel, "Password :");
        EXPECT_EQ(seen.okLabel, "OK");
        EXPECT_EQ(seen.userRow, c.userRow);
        EXPECT_EQ(seen.saveBox, !c.hideSave);
        // Checked in every case, so the ones after "remembered" also show that a tick is not
        // carried over to the next prompt.
        EXPECT_FALSE(seen.saveTicked);
        // Compares the order too: the remembered password is posted before the device is used. It
        // has to stop the test on a mismatch, since the loop then checks each event against this
        // case's text.
        ASSERT_EQ(posts.ids(), c.posts);
        for (size_t i = 0; i < posts.events.size(); ++i) {
            const auto payload = posts.payload<AddressConnIdStringPayload>(i);
            EXPECT_EQ(payload.address, 12u);
            EXPECT_EQ(payload.connectionId, 7);
            EXPECT_EQ(payload.string, c.text);
        }
    }
}

TEST_F(SaveablePasswordTest, ARequestForAConnectionNotInTheTreeIsDropped)
{
    addServer(4, 2, 0);
    PostRecorder posts({EVT_PRESAVED_PASSWORD, EVT_USE_DEVICE_WITH_PASSWORD});
    // Only connection 7 is in the tree. The driver stands ready to accept with a password and a
    // tick, so a dialog opened for connection 9 would fill the title and post events.
    const Shown seen = ask(9, false, nullptr, "pw", true, wxID_OK);
    EXPECT_EQ(seen.title, "");  // no dialog
    EXPECT_TRUE(posts.events.empty());
}

// A prompt whose device or server goes while it is open closes: the password typed into it
// would reach no one (the server that comes back is another connection). Another device's
// going leaves it open.
TEST_F(SaveablePasswordTest, APromptClosesWhenItsDeviceOrItsServerGoes)
{
    // Takes the event by value, so it returns a changed copy with state 0, the state with which a
    // device leaves.
    const auto gone = [](DeviceEvent event) {
        event.state = 0;
        return event;
    };
    struct Case {
        const char* what;
        std::function<void()> goAway;
    };
    const Case cases[] = {
        {"the device goes", [gone] { ThreadEventBus::postPayload(EVT_DEVICE_STATE, gone(device(7, 12, "Secret"))); }},
        {"the server goes", [] { ThreadEventBus::postPayload(EVT_CONNECTION_STATE, connection(7, 8, "hub1")); }},
    };
    for (const Case& c : cases) {
        // The previous case removed the device or the server, so both are put back before each
        // request.
        addServer(4, 2, 0);
        post(EVT_DEVICE_STATE, device(7, 12, "Secret"));
        PostRecorder posts({EVT_PRESAVED_PASSWORD, EVT_USE_DEVICE_WITH_PASSWORD});
        bool stayedForTheOther = false;
        const auto seen = runDialogWhileItsServerGoes(
            [&] {
                RequestDevicePasswordPayload request;
                request.address = 12;
                request.connectionId = 7;
                post(EVT_ASK_DEVICE_PASSWORD, request);
                // The controller runs the prompt itself while the request is handled, so there is
                // no dialog result to pass on; the test does not check this value.
                return wxID_OK;
            },
            [&] {
                // The controller owns the prompt and hands out no pointer, so it is looked up as
                // the modal dialog among the top-level windows. If there is none, the early return
                // leaves stayedForTheOther false and the test fails.
                wxDialog* prompt = nullptr;
                for (wxWindow* window : wxTopLevelWindows)
                    if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog != nullptr && dialog->IsModal())
                        prompt = dialog;
                if (prompt == nullptr) return;
                // The prompt is left as if ready for OK, with text and a ticked box, so that
                // closing it by accepting would post both recorded events.
                control<wxTextCtrl>(prompt, "passwordTextCtrl")->ChangeValue("typed");
                control<wxCheckBox>(prompt, "saveCheckBox")->SetValue(true);
                // Two near misses come first: another device on the same server, and another
                // server. Each differs from the prompt's own in one number.
                ThreadEventBus::postPayload(EVT_DEVICE_STATE, gone(device(7, 13, "Other")));
                ThreadEventBus::postPayload(EVT_CONNECTION_STATE, connection(8, 8, "other"));
                wxTheApp->ProcessPendingEvents();
                // The last use of the pointer: once goAway's event is processed the prompt may be
                // destroyed.
                stayedForTheOther = prompt->IsModal();
                c.goAway();
                wxTheApp->ProcessPendingEvents();
            });
        drainEventLoop();
        EXPECT_FALSE(seen.rescued) << c.what << ": the prompt stayed open";
        EXPECT_TRUE(stayedForTheOther) << c.what;
        EXPECT_TRUE(posts.events.empty()) << c.what << ": the password was sent";
    }
}

// A server may answer "password needed" unasked and without end: each prompt waits until the
// one before it is closed, instead of opening inside it, a device already asked about is not
// asked about twice, and past a bound the requests are logged only.
TEST_F(SaveablePasswordTest, PromptsOpenOneAtATimeUpToABound)
{
    // Taken from the controller, so the long case grows with the limit. The short case expects its
    // four arrivals to log nothing, which needs a limit of at least 4.
    const size_t bound = GUIController::kMaxWaitingPasswordPrompts;
    struct Case {
        const char* what;
        std::vector<uint32_t> arriving;  // addresses asked about while the prompt for 12 is open
        std::vector<uint32_t> asked;     // the prompts, in order
    };
    std::vector<uint32_t> many, manyAsked{12};
    // Four more than may wait. If the limit were 5, addresses 100 to 108 would arrive, the prompts
    // would be for 12 and then 100 to 104, and the last four would be logged.
    for (uint32_t n = 0; n < bound + 4; ++n) many.push_back(100 + n);
    for (uint32_t n = 0; n < bound; ++n) manyAsked.push_back(100 + n);
    // In the short case 12 is dropped because its prompt is open, and the second 13 because one is
    // already waiting, which leaves 12, 13, 14.
    const Case cases[] = {
        {"a few, one of them twice", {13, 12, 14, 13}, {12, 13, 14}},
        {"more than may wait", many, manyAsked},
    };
    addServer(4, 2, 0);
    auto request = [](uint32_t address) {
        RequestDevicePasswordPayload r;
        r.address = address;
        r.connectionId = 7;
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogRecorder log;
        PostRecorder posts({EVT_USE_DEVICE_WITH_PASSWORD});
        int open = 0, mostOpen = 0;
        bool first = true;
        DialogDriver driver([&](wxDialog* dialog) {
            // Counts the dialogs being answered at this moment. A prompt opened during the drain
            // below would enter this function again and raise the count to 2.
            mostOpen = std::max(mostOpen, ++open);
            // Only the first prompt sends the arrivals; otherwise each later one would ask for
            // them again.
            if (std::exchange(first, false)) {
                for (uint32_t address : c.arriving) ThreadEventBus::postPayload(EVT_ASK_DEVICE_PASSWORD, request(address));
                // The requests are delivered while the first dialog is still open, which is the
                // moment when they could nest.
                drainEventLoop();
            }
            control<wxTextCtrl>(dialog, "passwordTextCtrl")->ChangeValue("pw");
            --open;
            return wxID_OK;
        });
        post(EVT_ASK_DEVICE_PASSWORD, request(12));
        drainEventLoop();
        EXPECT_EQ(mostOpen, 1) << "one prompt at a time";
        // Each prompt is accepted with a password, so the posted events, in order, tell which
        // devices were asked about.
        std::vector<uint32_t> asked;
        for (size_t i = 0; i < posts.events.size(); ++i)
            asked.push_back(posts.payload<AddressConnIdStringPayload>(i).address);
        EXPECT_EQ(asked, c.asked);
        // Requests past the limit leave one log line each; repeated ones are dropped without a
        // line.
        EXPECT_EQ(log.lines.size(), c.arriving.size() > bound ? c.arriving.size() - bound : 0u);
    }
}

}  // namespace
}  // namespace guitest
