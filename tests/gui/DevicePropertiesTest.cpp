/*
 * Checks the device properties dialog: its texts, the in-use line with its running clock,
 * renaming, and the events that end it. Most tests build a DevicePropertiesController for one
 * device, address 4294967295 on connection 7, without running it modally. They then post device,
 * connection and time-in-use events or call its handlers directly, and read the outcome from the
 * controls, from the dialog's end state or from recorded posts. An event has to carry that same
 * address and connection id to reach the dialog. Reading the server's answer and formatting the
 * since line are static functions, tested with plain numbers and no window.
 */
#include "DialogTestSupport.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/SetDeviceNicknamePayload.h"
#include "gui/DevicePropertiesDialog.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/timer.h>

namespace guitest {
namespace {

class DevicePropertiesTest : public ControllerTest {
protected:
    // The address is the largest 32-bit value, so a signed conversion anywhere on the way would
    // show it as -1. No nickname is set, which makes the product name the displayed name.
    DeviceEvent modem() const
    {
        DeviceEvent event = device(7, 4294967295u, "Modem");
        event.vendor = "Maker";
        event.idVendor = 0x46d;
        event.idProduct = 0xc52b;
        event.deviceSerial = "SN1";
        return event;
    }
    // The default version, 4.3.7, is the last one the dialog does not ask for the time in use.
    // Tests that leave it alone therefore get no request and no since line.
    std::unique_ptr<DevicePropertiesController> open(const DeviceEvent& event, uint8_t major = 4, uint8_t minor = 3,
                                                     uint8_t revision = 7)
    {
        return std::make_unique<DevicePropertiesController>(controller->frame(), DeviceTreeItemData(event, "COM3"),
                                                            &settings, major, minor, revision);
    }
    static wxString inUse(const DevicePropertiesController& dialog)
    {
        return control<wxStaticText>(dialog.dialog(), "inUseLabel")->GetLabel();
    }
    // Hands the dialog a tick without waiting a real second. The event takes its id from the timer
    // it is built with, and the dialog tells its own clock from others by that id.
    static void tick(DevicePropertiesController& dialog, int id = DevicePropertiesController::kClockId)
    {
        wxTimer timer(nullptr, id);
        wxTimerEvent event(timer);
        dialog.onTimer(event);
    }
    static void rename(DevicePropertiesController& dialog)
    {
        wxHyperlinkEvent event;
        dialog.onRename(event);
    }
    // Plays the server's answer. Address and connection id repeat those of modem(), and
    // secondsInUse may be a span or a moment, as secondsInUseOf() sorts out.
    void answerTimeInUse(int64_t seconds)
    {
        GetTimeInUseAckPayload answer;
        answer.address = 4294967295u;
        answer.connectionId = 7;
        answer.secondsInUse = seconds;
        post(EVT_TIME_IN_USE, answer);
    }
};

TEST_F(DevicePropertiesTest, ShowsTheDevicesTextsAndIdsUnderTranslatedLabels)
{
    auto dialog = open(modem());
    wxDialog* window = dialog->dialog();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->GetTitle(), "Device Properties");
    EXPECT_EQ(control<wxHyperlinkCtrl>(window, "renameDeviceLink")->GetLabel(), "(Rename)");
    EXPECT_EQ(control<wxButton>(window, "closeButton")->GetLabelText(), "Close");
    EXPECT_EQ(textOf(window, "nameTextCtrl"), "Modem");  // no nickname: the product
    EXPECT_EQ(textOf(window, "vendorTextCtrl"), "Maker");
    EXPECT_EQ(textOf(window, "productTextCtrl"), "Modem");
    // Ids are padded to four upper-case hex digits: 0x46d becomes 0x046D.
    EXPECT_EQ(textOf(window, "vendorIdTextCtrl"), "0x046D");
    EXPECT_EQ(textOf(window, "productIdTextCtrl"), "0xC52B");
    EXPECT_EQ(textOf(window, "serialTextCtrl"), "SN1");
    EXPECT_EQ(textOf(window, "addressTextCtrl"), "4294967295");
    EXPECT_EQ(inUse(*dialog), "No one is using this device");

    DeviceEvent named = modem();
    named.nickname = "My modem, the long-named one with many words in its nickname";
    // The temporary controller lives until the end of the full expression, so its dialog is still
    // there while textOf reads it.
    EXPECT_EQ(textOf(open(named)->dialog(), "nameTextCtrl"), named.nickname);
}

TEST_F(DevicePropertiesTest, TellsWhoUsesTheDevice)
{
    // The client's name is filled in here as well, so the expected text proves that hideClientInfo
    // outweighs it.
    DeviceEvent hidden = usedElsewhere(modem());
    hidden.hideClientInfo = true;
    DeviceEvent anonymous = usedElsewhere(modem(), "");
    // With no user name, no host name and the IPv4 address cleared, only the IP line is left.
    // Bytes fe 80, zeros and a final 1 are written in short form as fe80::1.
    anonymous.boundConnectionIp = {};
    anonymous.boundConnectionIp6 = {0xfe, 0x80};
    anonymous.boundConnectionIp6[15] = 1;
    DeviceEvent named = usedElsewhere(modem());
    named.boundClientHostname = "alicepc";
    const struct {
        DeviceEvent device;
        wxString text;
    } cases[] = {
        {modem(), "No one is using this device"},
        {usedHere(modem()), "You are using this device"},
        {hidden, "In use elsewhere"},
        {named, "This device is being used by:\n\nUSER: alice (Alice Smith)\nHOST: alicepc\nIP: 192.168.1.5\n"},
        {anonymous, "This device is being used by:\n\nIP: fe80::1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(inUse(*open(c.device)), c.text);
}

TEST_F(DevicePropertiesTest, AsksRecentServersHowLongAndCountsTheSecondsUp)
{
    // Recording starts before any dialog is built, because the question is sent on opening.
    PostRecorder asks({EVT_GET_TIME_IN_USE});
    open(usedHere(modem()), 4, 3, 7).reset();
    open(modem(), 4, 3, 8).reset();
    drainEventLoop();
    EXPECT_TRUE(asks.events.empty());  // too old a server; a device nobody uses

    // Version 4.3.8 and a device in use together bring the question. The clock stays still until
    // the answer gives it a starting value.
    auto dialog = open(usedHere(modem()), 4, 3, 8);
    drainEventLoop();
    ASSERT_EQ(asks.ids(), std::vector<int>{EVT_GET_TIME_IN_USE});
    const auto ask = asks.payload<AddressConnIdStringPayload>(0);
    EXPECT_EQ(ask.address, 4294967295u);
    EXPECT_EQ(ask.connectionId, 7);
    EXPECT_FALSE(dialog->clockRunning());

    // 97509 seconds are 27 * 3600 + 5 * 60 + 9, shown as 27:05:09: hours run past 24 instead of
    // turning into days.
    answerTimeInUse(97509);
    EXPECT_TRUE(dialog->clockRunning());
    EXPECT_TRUE(inUse(*dialog).StartsWith("You are using this device\nSince "));
    EXPECT_TRUE(inUse(*dialog).EndsWith(" (27:05:09 ago)")) << inUse(*dialog);
    tick(*dialog);
    EXPECT_TRUE(inUse(*dialog).EndsWith(" (27:05:10 ago)")) << inUse(*dialog);
    tick(*dialog, 2);  // another timer's tick
    EXPECT_TRUE(inUse(*dialog).EndsWith(" (27:05:10 ago)")) << inUse(*dialog);

    // A refresh while in use asks again; a tick before the answer keeps one since line.
    post(EVT_DEVICE_STATE, usedHere(modem()));
    tick(*dialog);
    answerTimeInUse(5);
    // The single line break is the one between the usage text and the since line; a since line
    // added twice would bring a second.
    EXPECT_EQ(inUse(*dialog).Freq('\n'), 1u) << inUse(*dialog);
    EXPECT_TRUE(inUse(*dialog).EndsWith(" (00:00:05 ago)")) << inUse(*dialog);

    // No longer in use: the clock stops and the line goes.
    post(EVT_DEVICE_STATE, modem());
    EXPECT_FALSE(dialog->clockRunning());
    EXPECT_EQ(inUse(*dialog), "No one is using this device");
}

TEST(DevicePropertiesSinceLine, AnAnswerIsASpanUnlessItCanOnlyBeAMoment)
{
    const int64_t now = 1798000000;  // late 2026
    // 946684800 is the start of 2000 in Unix time, which makes this limit 851315200 seconds. An
    // answer up to the limit is read as a span, a larger one as a Unix time to be subtracted from
    // now.
    const int64_t sinceStartOf2000 = now - 946684800;
    struct Case {
        int64_t answer;
        uint64_t seconds;
    };
    // One second past the limit, 851315201 counts as a moment and gives 1798000000 - 851315201 =
    // 946684799 seconds. Negative answers and moments after now give 0, so the unsigned result
    // cannot wrap.
    const Case cases[] = {
        {97509, 97509},                         // a span, as the server counts it
        {0, 0},
        {-5, 0},                                // no negative time
        {sinceStartOf2000, uint64_t(sinceStartOf2000)},  // the longest span still read as one
        {sinceStartOf2000 + 1, uint64_t(now - sinceStartOf2000 - 1)},  // the earliest moment
        {now - 3600, 3600},                     // a moment an hour ago
        {now, 0},
        {now + 50, 0},                          // a moment ahead of this clock
        {INT64_MAX, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(DevicePropertiesController::secondsInUseOf(c.answer, now), c.seconds) << c.answer;
}

TEST_F(DevicePropertiesTest, AServerThatSendsTheMomentOfTheBindShowsItsSince)
{
    auto dialog = open(usedHere(modem()), 4, 3, 8);
    drainEventLoop();
    // As a Unix time this lies far above the span limit, so the dialog takes it for a moment.
    const wxDateTime bound = wxDateTime::Now() - wxTimeSpan::Hours(2);
    answerTimeInUse(int64_t(bound.GetTicks()));
    const wxString text = inUse(*dialog);
    // The expected date comes from the moment itself, not from today, so the test also holds
    // shortly after midnight.
    EXPECT_NE(text.Find("Since " + bound.Format("%Y-%m-%d")), wxNOT_FOUND) << text;
    // The clock may pass into the next second between Now() above and the dialog's own reading,
    // hence two accepted texts.
    EXPECT_TRUE(text.EndsWith(" (02:00:00 ago)") || text.EndsWith(" (02:00:01 ago)")) << text;
}

TEST(DevicePropertiesSinceLine, ShowsDateTimeAndUnwrappedHours)
{
    const wxDateTime since(1, wxDateTime::May, 2024, 9, 15, 0);
    // The moment and the seconds are separate arguments, printed as given; neither is worked out
    // from the other.
    EXPECT_EQ(DevicePropertiesController::sinceLine(since, 97509), "Since 2024-05-01 09:15:00 (27:05:09 ago)");
    EXPECT_EQ(DevicePropertiesController::sinceLine(since, 0), "Since 2024-05-01 09:15:00 (00:00:00 ago)");
}

TEST_F(DevicePropertiesTest, RenameSendsANewNicknameOnly)
{
    DeviceEvent named = modem();
    named.nickname = "Old";
    const struct {
        bool qualifyByAddress;
        wxString answer;  // empty element: the prompt is left as it was
        bool sent;
    } cases[] = {
        {true, "Old", false}, {true, "New", true}, {false, "New", true}, {true, "", true}, {true, "a,b", false},
    };
    // An unchanged name sends nothing, an empty one is sent as it is, and one with a comma brings
    // a message instead of a request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        settings.set("/General/QualifyNicknameByAddress", c.qualifyByAddress ? "1" : "0");
        PostRecorder posts({EVT_SET_DEVICE_NICKNAME, EVT_MESSAGE_BOX});
        PromptAnswers prompts;
        prompts.texts = {c.answer};
        auto dialog = open(named);
        rename(*dialog);
        drainEventLoop();
        ASSERT_EQ(prompts.initials, std::vector<wxString>{"Old"});
        EXPECT_EQ(textOf(dialog->dialog(), "nameTextCtrl"), "Old");  // until the server says
        if (c.answer.Contains(",")) {
            ASSERT_EQ(posts.ids(), std::vector<int>{EVT_MESSAGE_BOX});
            EXPECT_EQ(posts.payload<MessageBoxEvent>(0).message, "Sorry, the nickname cannot contain a comma.");
            continue;
        }
        if (!c.sent) {
            EXPECT_TRUE(posts.events.empty());
            continue;
        }
        ASSERT_EQ(posts.ids(), std::vector<int>{EVT_SET_DEVICE_NICKNAME});
        const auto request = posts.payload<SetDeviceNicknamePayload>(0);
        EXPECT_EQ(request.address, 4294967295u);
        EXPECT_EQ(request.connectionId, 7);
        EXPECT_EQ(request.nickname, c.answer);
        // When qualified by address, the request carries 0xFFFF for both ids and an empty serial;
        // otherwise it carries the device's own. Address and connection id are sent either way.
        EXPECT_EQ(request.idVendor, c.qualifyByAddress ? 0xFFFF : 0x46d);
        EXPECT_EQ(request.idProduct, c.qualifyByAddress ? 0xFFFF : 0xc52b);
        EXPECT_EQ(request.deviceSerial, c.qualifyByAddress ? "" : "SN1");
    }
}

TEST_F(DevicePropertiesTest, FollowsTheDevicesEventsAndClosesWhenItOrItsServerGoes)
{
    auto dialog = open(modem());
    // Only the address tells this event from one for the shown device, so the unchanged text
    // proves that the address is compared.
    DeviceEvent other = usedHere(modem());
    other.address = 5;
    post(EVT_DEVICE_STATE, other);
    EXPECT_EQ(inUse(*dialog), "No one is using this device");
    DeviceEvent renamed = usedHere(modem());
    renamed.nickname = "Fax";
    post(EVT_DEVICE_STATE, renamed);
    EXPECT_EQ(textOf(dialog->dialog(), "nameTextCtrl"), "Fax");
    EXPECT_EQ(inUse(*dialog), "You are using this device");
    EXPECT_FALSE(dialog->end().ended());

    DeviceEvent gone = modem();
    // State 0 reports the device as gone, which ends the dialog.
    gone.state = 0;
    post(EVT_DEVICE_STATE, gone);
    EXPECT_TRUE(dialog->end().ended());

    dialog = open(modem());
    // Both connection events carry the same state, 8, so only the connection id decides which of
    // them ends the dialog.
    post(EVT_CONNECTION_STATE, connection(8, 8, "other"));
    EXPECT_FALSE(dialog->end().ended());
    post(EVT_CONNECTION_STATE, connection(7, 8, "hub1"));
    EXPECT_EQ(dialog->end().code(), wxID_OK);
}

TEST_F(DevicePropertiesTest, OpensForADeviceWhoseServerTheTreeShows)
{
    std::vector<wxString> titles;
    DialogDriver driver([&](wxDialog* dialog) {
        titles.push_back(dialog->GetTitle());
        return wxID_OK;
    });
    // The device data alone is not enough: with its server absent from the tree, no dialog opens.
    showDeviceProperties(*controller, DeviceTreeItemData(modem(), ""));
    EXPECT_TRUE(titles.empty());  // no server 7 in the tree

    post(EVT_CONNECTION_STATE, server(7, 4, 3, 8));
    post(EVT_DEVICE_STATE, modem());
    // The second function takes its device from the tree's selection, so the item has to exist and
    // be selected first.
    tree()->SelectItem(children(child(root(), "hub1"))[0]);
    showSelectedDeviceProperties(*controller);
    EXPECT_EQ(titles, std::vector<wxString>{"Device Properties"});
}

TEST_F(DevicePropertiesTest, ANicknamePromptOpenWhenTheDeviceGoesClosesWithTheDialog)
{
    const struct {
        const char* name;
        std::function<void()> goAway;
    } cases[] = {
        {"the device goes",
         [] {
             // The lambda captures nothing, so it builds the device again with the address and
             // connection id of modem(); otherwise the dialog would ignore the event.
             DeviceEvent gone = device(7, 4294967295u, "Modem");
             gone.state = 0;
             ThreadEventBus::postPayload(EVT_DEVICE_STATE, gone);
         }},
        {"its server goes", [] { ThreadEventBus::postPayload(EVT_CONNECTION_STATE, connection(7, 8, "hub1")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PostRecorder posts({EVT_SET_DEVICE_NICKNAME});
        auto dialog = open(modem());
        // The dialog runs modally, rename opens the prompt on top of it, and goAway then ends the
        // dialog underneath.
        const PromptOverAnEndingDialog seen =
            runPromptOverAnEndingDialog([&] { return dialog->run(); }, [&] { rename(*dialog); }, c.goAway);
        drainEventLoop();
        seen.expectClosedWithTheDialog();
        // A prompt closed this way counts as no answer, so no nickname is sent. The drain above
        // lets a late request show itself first.
        EXPECT_TRUE(posts.events.empty());
    }
}

}  // namespace
}  // namespace guitest
