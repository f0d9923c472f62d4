#include "CoreHarness.h"
#include "SeenEvents.h"

#include "core/MessageBoxEvent.h"
#include "core/RequestDevicePasswordPayload.h"

#include <chrono>

namespace {

using coretest::CoreHarness;
using coretest::Posted;
using coretest::SeenEvents;

constexpr const char* kDeviceKeys[] = {"/AutoShare/TestHub.24577.1027.3", "/AutoShare/TestHub.24577.1027",
                                       "/AutoShare/TestHub.3"};
constexpr const char* kServer = "/AutoShare/TestHub";
constexpr const char* kAll = "/AutoShare/All";
constexpr const char* kSaved = "/General/PresavedPasswords";

class BindFailure : public CoreHarness {
protected:
    void SetUp() override
    {
        CoreHarness::SetUp();
        seen_ = std::make_unique<SeenEvents>(std::vector<int>{});
    }
    void TearDown() override
    {
        seen_.reset();
        CoreHarness::TearDown();
    }
    // Starts the core with one server "TestHub" and its free device 3; what no switch covers
    // is not used by the announcement.
    void ready(const std::string& ini = "")
    {
        startCore(ini);
        seen_ = std::make_unique<SeenEvents>(std::vector<int>{EVT_MESSAGE_BOX_COALESCABLE, EVT_ASK_DEVICE_PASSWORD,
                                                              EVT_USE_DEVICE_WITH_PASSWORD});
        connection(1, "TestHub");
        device(1, 3, 1);
        takePosted();
    }
    void remember(uint32_t address, uint16_t connectionId, const wxString& password)
    {
        ThreadEventBus::postPayload(EVT_PRESAVED_PASSWORD, AddressConnIdStringPayload(address, connectionId, password));
        drainEventLoop();
    }
    std::vector<wxString> messages() const
    {
        std::vector<wxString> out;
        for (size_t i = 0; i < seen_->count(EVT_MESSAGE_BOX_COALESCABLE); ++i) {
            const auto box = seen_->payload<MessageBoxEvent>(EVT_MESSAGE_BOX_COALESCABLE, i);
            EXPECT_EQ(box.style, 516);
            out.push_back(box.message);
        }
        return out;
    }
    std::string ini() const { return qotest::readFile(dir_ + "/qocl.ini"); }

    std::unique_ptr<SeenEvents> seen_;
};

const wxString kErrorText = "There was a error using this device.\n";
const wxString kNotAuthorized = "You are not authorized to access this device.";

TEST_F(BindFailure, EachCodeGetsItsMessageAndUnderAutoUseItsSwitchesTurnedOff)
{
    struct Case {
        const char* what;
        std::string autoShare;
        int32_t code;
        std::vector<wxString> messages;
        const char* deviceKeysAfter;  // all three written "0", or left "<absent>"
        const char* serverAfter;
        const char* allAfter;
        const char* logNote;
    };
    const Case cases[] = {
        {"error, no switch", "", 1, {kErrorText}, "<absent>", "<absent>", "<absent>", nullptr},
        {"not authorized, device kind on", "TestHub.24577.1027=1\n", 4, {kNotAuthorized}, "0", "<absent>", "<absent>",
         nullptr},
        {"not authorized while auto-using all", "All=1\n", 4, {}, "0", "<absent>", "1",
         "Note, you are auto-using hub '127.0.0.1' but you are not authorized to use attached device 'FT232R'"},
        {"not authorized while auto-using the server", "TestHub=1\n", 4, {}, "0", "1", "<absent>",
         "you are not authorized to use attached device"},
        {"server code 2 under auto-use", "TestHub.3=1\nAll=1\n", 2, {}, "0", "0", "0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ready("[AutoShare]\n" + c.autoShare);
        bindAck(3, 1, c.code);
        EXPECT_EQ(messages(), c.messages);
        for (const char* key : kDeviceKeys) EXPECT_EQ(setting(key), c.deviceKeysAfter) << key;
        EXPECT_EQ(setting(kServer), c.serverAfter);
        EXPECT_EQ(setting(kAll), c.allAfter);
        if (c.logNote) {
            EXPECT_TRUE(logHas(c.logNote)) << log();
        }
        EXPECT_EQ(seen_->count(EVT_ASK_DEVICE_PASSWORD), 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(BindFailure, UnknownDevicesAndAddressZeroGetTheMessageOnly)
{
    ready("[AutoShare]\nAll=1\n");
    bindAck(0, 1, 4);
    bindAck(3, 9, 4);  // unknown connection
    bindAck(8, 1, 1);  // unknown device
    EXPECT_EQ(messages(), (std::vector<wxString>{kErrorText, kNotAuthorized, kErrorText}));
    EXPECT_EQ(setting(kAll), "1");
    EXPECT_EQ(setting(kDeviceKeys[2]), "<absent>");
}

TEST_F(BindFailure, AServerErrorUnderAutoUseIsRetriedAfterTheRetryDelay)
{
    ready("[AutoShare]\nTestHub.3=1\n[General]\nRetryAutoUseDelaySec=0\n");
    const auto start = std::chrono::steady_clock::now();
    bindAck(3, 1, 1);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(takePosted().empty()) << "not at once";
    ASSERT_TRUE(runEventLoopUntil([&] { return !posted_.empty(); }, std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900)) << "0 counts as 2 seconds";
    EXPECT_EQ(takePosted(), (std::vector<Posted>{{EVT_USE_DEVICE, 3, 1, {}, {}}}));
    EXPECT_EQ(setting(kDeviceKeys[2]), "1") << "the switch stays on";
    EXPECT_TRUE(logHas("Retrying to use device at address 3 on server TestHub (127.0.0.1:7575), the previous bind "
                       "failed with an error (see server log)"))
        << log();
}

TEST_F(BindFailure, APasswordIsAskedForSentAndSavedProtectedAndTheSavedOneIsReusedUntilRefused)
{
    ready("[AutoShare]\nTestHub.3=1\nAll=1\nTestHub=1\n");

    // Asked for a user name and password: auto-use cannot answer, so its switches go off.
    bindAck(3, 1, 7);
    ASSERT_EQ(seen_->count(EVT_ASK_DEVICE_PASSWORD), 1u);
    const auto ask = seen_->payload<RequestDevicePasswordPayload>(EVT_ASK_DEVICE_PASSWORD);
    EXPECT_EQ(ask.address, 3u);
    EXPECT_EQ(ask.connectionId, 1);
    EXPECT_TRUE(ask.askUserName);
    for (const char* key : {kDeviceKeys[0], kDeviceKeys[1], kDeviceKeys[2], kServer, kAll}) EXPECT_EQ(setting(key), "0");

    // The user types it and asks to keep it: held until the server takes it.
    remember(3, 1, "first");
    remember(3, 1, "pa55word");
    ASSERT_EQ(app_->pendingDevicePasswords.size(), 1u) << "one per device, the last text wins";
    EXPECT_EQ(setting(kSaved), "<absent>");
    bindAck(3, 1, 0);
    EXPECT_TRUE(app_->pendingDevicePasswords.empty());
    EXPECT_EQ(setting(kSaved).rfind("TestHub.3,{dp1}", 0), 0u) << setting(kSaved);
    EXPECT_EQ(ini().find("pa55word"), std::string::npos) << "never in the clear";
    EXPECT_EQ(app_->findPresavedPassword(3, 1), "pa55word");

    // Next time the saved one is sent without asking, and auto-use stays on.
    app_->configWriteString(kDeviceKeys[2], "1");
    seen_->clear();
    bindAck(3, 1, 6);
    ASSERT_EQ(seen_->ids(), std::vector<int>{EVT_USE_DEVICE_WITH_PASSWORD});
    const auto sent = seen_->payload<AddressConnIdStringPayload>(EVT_USE_DEVICE_WITH_PASSWORD);
    EXPECT_EQ(sent.address, 3u);
    EXPECT_EQ(sent.connectionId, 1);
    EXPECT_EQ(sent.string, "pa55word");
    EXPECT_EQ(setting(kDeviceKeys[2]), "1");
    EXPECT_TRUE(logHas("Sending presaved password for device 3 on connection 1"));

    // The server asks again: the saved one was wrong, so the user is asked instead.
    seen_->clear();
    bindAck(3, 1, 6);
    ASSERT_EQ(seen_->ids(), std::vector<int>{EVT_ASK_DEVICE_PASSWORD});
    EXPECT_FALSE(seen_->payload<RequestDevicePasswordPayload>(EVT_ASK_DEVICE_PASSWORD).askUserName);
    EXPECT_EQ(setting(kDeviceKeys[2]), "0");
    // And the round after that tries the saved one again.
    seen_->clear();
    bindAck(3, 1, 6);
    EXPECT_EQ(seen_->ids(), std::vector<int>{EVT_USE_DEVICE_WITH_PASSWORD});

    EXPECT_EQ(log().find("pa55word"), std::string::npos) << "no password is ever logged";
    EXPECT_EQ(log().find("first"), std::string::npos);
}

// What the user asked to keep is saved only when the server took it: a typed password that the
// server refused is not saved by a later good bind that another password (or none) won.
TEST_F(BindFailure, APasswordTheServerRefusedIsNotSavedByALaterGoodBind)
{
    struct Case {
        const char* name;
        std::vector<const char*> kept;  // before each answer: the text kept, or nullptr
        std::vector<int> answers;       // the server's codes, the last 0 (bound)
        const char* saved;              // "" when nothing may be saved
    };
    const Case cases[] = {
        {"kept and taken", {"right"}, {0}, "right"},
        {"kept, refused, then another one taken without keeping it", {"wrong", nullptr}, {6, 0}, ""},
        {"user and password refused, the next one kept and taken", {"alice\\wrong", "alice\\right"}, {7, 0},
         "alice\\right"},
        {"kept twice, refused, taken as typed the third time", {"one", "two", nullptr}, {6, 6, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ready();
        for (size_t i = 0; i < c.answers.size(); ++i) {
            if (c.kept[i]) remember(3, 1, c.kept[i]);
            bindAck(3, 1, c.answers[i]);
        }
        EXPECT_EQ(app_->findPresavedPassword(3, 1).ToStdString(), c.saved);
        EXPECT_TRUE(app_->pendingDevicePasswords.empty());
        TearDown();
        SetUp();
    }
}

TEST_F(BindFailure, SavedPairsAreFoundIgnoringCaseAndForgottenOneByOneOrAll)
{
    // Clear-text items, as older files hold them.
    ready("[General]\nPresavedPasswords=TestHub.3,alpha,TestHub.4,beta,testhub.5,gamma,TestHub.6,delta\n");
    device(1, 4, 1);
    device(1, 5, 1);
    device(1, 6, 1);
    EXPECT_EQ(app_->findPresavedPassword(3, 1), "alpha");
    EXPECT_EQ(app_->findPresavedPassword(5, 1), "gamma") << "names compare without regard to case";
    EXPECT_EQ(app_->findPresavedPassword(7, 1), "");
    EXPECT_EQ(app_->findPresavedPassword(3, 2), "") << "unknown connection";

    remember(5, 1, "");  // differs in case only: not forgotten
    EXPECT_EQ(app_->findPresavedPassword(5, 1), "gamma");
    remember(4, 1, "");  // a middle pair: its comma goes with it
    remember(3, 1, "");  // the first pair
    EXPECT_EQ(app_->findPresavedPassword(3, 1), "");
    EXPECT_EQ(app_->findPresavedPassword(4, 1), "");
    EXPECT_EQ(app_->findPresavedPassword(6, 1), "delta");
    const std::string list = setting(kSaved);
    EXPECT_EQ(list.rfind("testhub.5,{dp1}", 0), 0u) << list;
    EXPECT_NE(list.find(",TestHub.6,{dp1}"), std::string::npos) << "rewritten in protected form: " << list;
    EXPECT_EQ(ini().find("gamma"), std::string::npos);
    EXPECT_EQ(ini().find("delta"), std::string::npos);

    remember(0, 0, "");  // forget all
    EXPECT_EQ(setting(kSaved), "");
    EXPECT_EQ(app_->findPresavedPassword(6, 1), "");
}

TEST_F(BindFailure, SavingAPairTwiceWritesItOnceAndAnotherPasswordIsAppended)
{
    ready();
    app_->savePresavedPassword("TestHub", 3, "one");
    const std::string once = setting(kSaved);
    app_->savePresavedPassword("TestHub", 3, "one");
    EXPECT_EQ(setting(kSaved), once);
    app_->savePresavedPassword("TestHub", 3, "two");
    EXPECT_NE(setting(kSaved), once);
    EXPECT_EQ(app_->findPresavedPassword(3, 1), "one") << "the first pair is the one found";
    app_->savePresavedPassword("Test,Hub", 3, "x");  // a name the list cannot hold
    EXPECT_EQ(setting(kSaved).find("Test,Hub"), std::string::npos);

    // A password holding the list's separator survives in protected form.
    app_->configWriteString(kSaved, "");
    app_->savePresavedPassword("TestHub", 3, "a,b");
    EXPECT_EQ(app_->findPresavedPassword(3, 1), "a,b");

    remember(3, 1, "");  // the only pair: an empty list is left
    EXPECT_EQ(setting(kSaved), "");
}

// A server that refuses every password: the core answers each refusal the way it would reach
// the server, until it asks the user. A saved password goes at most once per use.
TEST_F(BindFailure, ARefusedSavedPasswordIsSentOnceThenTheUserIsAskedAndWhatTheyKeepReplacesIt)
{
    struct Case {
        const char* name;
        uint32_t address;
        int code;
        bool autoUse;
    };
    const Case cases[] = {
        {"a use", 3, 6, false},
        {"auto-use, user and password", 4, 7, true},
    };
    ready("[General]\nPresavedPasswords=TestHub.3,stale,TestHub.4,stale,TestHub.9,other\n");
    device(1, 4, 1);
    takePosted();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString autoUseKey = wxString::Format("/AutoShare/TestHub.%u", unsigned(c.address));
        if (c.autoUse) app_->configWriteString(autoUseKey, "1");
        seen_->clear();
        int sent = 0;
        for (int refusal = 0; refusal < 10 && seen_->count(EVT_ASK_DEVICE_PASSWORD) == 0; ++refusal) {
            seen_->clear();
            bindAck(c.address, 1, c.code);
            sent += int(seen_->count(EVT_USE_DEVICE_WITH_PASSWORD));
        }
        EXPECT_EQ(sent, 1) << "the saved password once, not at every refusal";
        ASSERT_EQ(seen_->ids(), std::vector<int>{EVT_ASK_DEVICE_PASSWORD});
        EXPECT_EQ(seen_->payload<RequestDevicePasswordPayload>(EVT_ASK_DEVICE_PASSWORD).askUserName, c.code == 7);
        EXPECT_TRUE(logHas(wxString::Format("The saved password for device %u on connection 1 was not accepted",
                                            unsigned(c.address))
                               .ToStdString()));
        if (c.autoUse) {
            EXPECT_EQ(setting(autoUseKey), "0") << "auto-use stops trying";
        }
        EXPECT_EQ(app_->findPresavedPassword(c.address, 1), "stale") << "refusing it forgets nothing";

        // The user types the right one and keeps it: it takes the refused one's place.
        remember(c.address, 1, "right");
        bindAck(c.address, 1, 0);
        EXPECT_EQ(app_->findPresavedPassword(c.address, 1), "right");
        EXPECT_EQ(app_->findPresavedPassword(9, 1), "other");
        const std::string name = wxString::Format("TestHub.%u,", unsigned(c.address)).ToStdString();
        const std::string list = setting(kSaved);
        EXPECT_EQ(list.find(name, list.find(name) + 1), std::string::npos) << "one pair for the device: " << list;
        seen_->clear();
        bindAck(c.address, 1, 6);
        ASSERT_EQ(seen_->ids(), std::vector<int>{EVT_USE_DEVICE_WITH_PASSWORD});
        EXPECT_EQ(seen_->payload<AddressConnIdStringPayload>(EVT_USE_DEVICE_WITH_PASSWORD).string, "right");
    }
    EXPECT_EQ(log().find("stale"), std::string::npos);
}

}  // namespace
