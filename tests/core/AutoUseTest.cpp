#include "CoreHarness.h"
#include "SeenEvents.h"

#include "core/ClearAutoUsePayload.h"
#include "core/ToggleAutoUsePayload.h"

#include <algorithm>
#include <chrono>

namespace {

using coretest::CoreHarness;
using coretest::Posted;
using coretest::SeenEvents;

// The switches of device 3 (vendor 0x0403 = 1027, product 0x6001 = 24577) on "TestHub".
constexpr const char* kDevicePort = "/AutoShare/TestHub.24577.1027.3";
constexpr const char* kDevice = "/AutoShare/TestHub.24577.1027";
constexpr const char* kPort = "/AutoShare/TestHub.3";
constexpr const char* kServer = "/AutoShare/TestHub";
constexpr const char* kAll = "/AutoShare/All";

class AutoUse : public CoreHarness {
protected:
    static Posted use(uint32_t address, uint16_t connectionId) { return {EVT_USE_DEVICE, address, connectionId, {}, {}}; }
    static std::string ini(const std::string& autoShare, const std::string& general = "")
    {
        return "[AutoShare]\n" + autoShare + "[General]\n" + general;
    }
    void toggle(int id, uint8_t state, uint32_t address = 3, const wxString& name = "TestHub")
    {
        ToggleAutoUsePayload p;
        p.serverName = name;
        p.serverSerial = "SER1";
        p.idVendor = 0x0403;
        p.idProduct = 0x6001;
        p.address = address;
        p.connectionId = 1;
        p.state = state;
        ThreadEventBus::postPayload(id, p);
        drainEventLoop();
    }
    // Waits for the use requests that delayed-use threads post.
    std::vector<Posted> usesWithin(size_t count, std::chrono::seconds deadline)
    {
        runEventLoopUntil([&] { return posted_.size() >= count; }, deadline);
        return takePosted();
    }
};

TEST_F(AutoUse, ADeviceAnnouncedFreeIsUsedWhenAnyOfItsFiveSwitchesIsOn)
{
    struct Case {
        std::string autoShare;
        bool used;
    };
    const Case cases[] = {
        {"TestHub.24577.1027.3=1\n", true},
        {"TestHub.24577.1027=1\n", true},
        {"TestHub.3=1\n", true},
        {"TestHub=1\n", true},
        {"All=1\n", true},
        {"", false},
        {"All=0\nTestHub=yes\nTestHub.3=01\n", false},  // only exactly "1" is on
        {"Other=1\nTestHub.4=1\nTestHub.24577.1028=1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.autoShare);
        startCore(ini(c.autoShare));
        connection(1, "TestHub");
        device(1, 3, 1);
        EXPECT_EQ(takePosted(), c.used ? std::vector<Posted>{use(3, 1)} : std::vector<Posted>{});
        device(1, 3, 1);  // every announcement of a free device starts a use
        EXPECT_EQ(takePosted().size(), c.used ? 1u : 0u);
        device(1, 3, 3, true);  // in use by another client
        device(1, 3, 3);        // in use here
        device(1, 3, 0);        // gone
        EXPECT_TRUE(takePosted().empty());
        TearDown();
        SetUp();
    }
}

TEST_F(AutoUse, TheDeviceTogglesSwitchTheirOwnKeyAndClearTheOtherTwo)
{
    struct Case {
        int id;
        const char* own;
        const char* others[2];
    };
    const Case cases[] = {
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, kDevicePort, {kDevice, kPort}},
        {EVT_TOGGLE_AUTO_USE_DEVICE, kDevice, {kDevicePort, kPort}},
        {EVT_TOGGLE_AUTO_USE_PORT, kPort, {kDevicePort, kDevice}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        startCore(ini("TestHub=0\nAll=0\n"));
        connection(1, "TestHub");
        device(1, 3, 1);
        for (const char* other : c.others) app_->configWriteString(other, "1");

        toggle(c.id, 1);  // free: switched on and used at once
        EXPECT_EQ(setting(c.own), "1");
        for (const char* other : c.others) EXPECT_EQ(setting(other), "0");
        EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1)}));

        toggle(c.id, 3);  // off again; switching off never releases
        EXPECT_EQ(setting(c.own), "0");
        EXPECT_TRUE(takePosted().empty());

        toggle(c.id, 3);  // on, but the sender saw it in use: no use now
        EXPECT_EQ(setting(c.own), "1");
        EXPECT_TRUE(takePosted().empty());
        EXPECT_EQ(setting(kServer), "0") << "the server and all switches are not touched";
        EXPECT_EQ(setting(kAll), "0");
        TearDown();
        SetUp();
    }
}

TEST_F(AutoUse, TheServerAndAllTogglesUseTheFreeDevicesTheyCover)
{
    startCore();
    connection(1, "TestHub");
    connection(2, "Other", 3, "SER2");
    device(1, 3, 1);
    device(1, 4, 3, true);  // held by another client
    device(2, 5, 1);

    toggle(EVT_TOGGLE_AUTO_USE_HUB, 0, 0);
    EXPECT_EQ(setting(kServer), "1");
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1)})) << "only the free devices of that server";
    toggle(EVT_TOGGLE_AUTO_USE_HUB, 0, 0);
    EXPECT_EQ(setting(kServer), "0");
    EXPECT_TRUE(takePosted().empty());

    ThreadEventBus::post(EVT_TOGGLE_AUTO_USE_ALL);
    drainEventLoop();
    EXPECT_EQ(setting(kAll), "1");
    std::vector<Posted> uses = takePosted();
    std::sort(uses.begin(), uses.end(), [](const Posted& a, const Posted& b) { return a.connectionId < b.connectionId; });
    EXPECT_EQ(uses, (std::vector<Posted>{use(3, 1), use(5, 2)}));
    ThreadEventBus::post(EVT_TOGGLE_AUTO_USE_ALL);
    drainEventLoop();
    EXPECT_EQ(setting(kAll), "0");
    EXPECT_TRUE(takePosted().empty());

    // A switch for a server that is not connected is still written.
    toggle(EVT_TOGGLE_AUTO_USE_HUB, 0, 0, "Elsewhere");
    EXPECT_EQ(setting("/AutoShare/Elsewhere"), "1");
    EXPECT_TRUE(takePosted().empty());
}

TEST_F(AutoUse, PipeRequestsNameDevicesAndServersFromTheSnapshots)
{
    startCore();
    connection(1, "TestHub");
    connection(2, "testhub", 3, "SER2");  // the same name in another case: a second server
    device(1, 3, 3, true);
    SeenEvents toggles({EVT_TOGGLE_AUTO_USE_HUB, EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE,
                        EVT_TOGGLE_AUTO_USE_PORT});

    const std::pair<int, int> requests[] = {
        {EVT_AUTO_USE_DEVICE_PORT_REQUEST, EVT_TOGGLE_AUTO_USE_DEVICE_PORT},
        {EVT_AUTO_USE_DEVICE_REQUEST, EVT_TOGGLE_AUTO_USE_DEVICE},
        {EVT_AUTO_USE_PORT_REQUEST, EVT_TOGGLE_AUTO_USE_PORT},
    };
    for (const auto& [request_, toggleId] : requests) {
        toggles.clear();
        request(request_, 3, 1);
        request(request_, 9, 1);  // unknown device
        request(request_, 3, 7);  // unknown connection
        ASSERT_EQ(toggles.ids(), std::vector<int>{toggleId});
        const auto t = toggles.payload<ToggleAutoUsePayload>(toggleId);
        EXPECT_EQ(t.serverName, "TestHub");
        EXPECT_EQ(t.serverSerial, "SER1");
        EXPECT_EQ(t.idVendor, 0x0403);
        EXPECT_EQ(t.idProduct, 0x6001);
        EXPECT_EQ(t.address, 3u);
        EXPECT_EQ(t.connectionId, 1);
        EXPECT_EQ(t.state, 3) << "the device's own state goes along";
    }
    EXPECT_EQ(setting(kPort), "1") << "the last toggle";
    EXPECT_EQ(setting(kDevicePort), "0");
    EXPECT_EQ(setting(kDevice), "0");
    EXPECT_TRUE(takePosted().empty()) << "the device is in use elsewhere: no use";

    toggles.clear();
    ThreadEventBus::postString(EVT_AUTO_USE_HUB_REQUEST, "TESTHUB");
    drainEventLoop();
    // Both match, but their names qualify to one switch (the file's names ignore case): a
    // second toggle would turn it straight back.
    EXPECT_EQ(toggles.count(EVT_TOGGLE_AUTO_USE_HUB), 1u) << "one toggle per switch of the matching connections";
    // Qualified by their serials, each has a switch of its own.
    app_->qualifyByName = false;
    toggles.clear();
    ThreadEventBus::postString(EVT_AUTO_USE_HUB_REQUEST, "TESTHUB");
    drainEventLoop();
    EXPECT_EQ(toggles.count(EVT_TOGGLE_AUTO_USE_HUB), 2u) << "one toggle per matching connection";
    app_->qualifyByName = true;
    toggles.clear();
    ThreadEventBus::postString(EVT_AUTO_USE_HUB_REQUEST, "Nobody");
    drainEventLoop();
    EXPECT_EQ(toggles.size(), 0u);
}

TEST_F(AutoUse, AutoUseHubTurnsTheOneSwitchOfServersSharingANameOnAndOff)
{
    // Servers often keep their maker's name; with names qualifying, they share one switch,
    // also when they write it in another case (the settings file's names ignore case).
    const char* const names[] = {"TestHub", "TESTHUB", "testhub"};
    for (uint16_t servers : {1, 2, 3}) {
        SCOPED_TRACE(servers);
        startCore();
        std::vector<Posted> wanted;
        for (uint16_t id = 1; id <= servers; ++id) {
            connection(id, names[id - 1], 3, wxString::Format("SER%u", unsigned(id)));
            device(id, 3, 1);
            wanted.push_back(use(3, id));
        }
        EXPECT_TRUE(takePosted().empty());

        ThreadEventBus::postString(EVT_AUTO_USE_HUB_REQUEST, "TestHub");
        drainEventLoop();
        EXPECT_EQ(setting(kServer), "1");
        std::vector<Posted> uses = takePosted();
        std::sort(uses.begin(), uses.end(),
                  [](const Posted& a, const Posted& b) { return a.connectionId < b.connectionId; });
        EXPECT_EQ(uses, wanted) << "each free device once";

        ThreadEventBus::postString(EVT_AUTO_USE_HUB_REQUEST, "TestHub");
        drainEventLoop();
        EXPECT_EQ(setting(kServer), "0");
        EXPECT_TRUE(takePosted().empty());
        TearDown();
        SetUp();
    }
}

TEST_F(AutoUse, TheDelayTheKickedOffWaitAndTheBusyRetry)
{
    startCore(ini("TestHub.3=1\n", "AutoUseDelaySec=1\n"));
    connection(1, "TestHub");
    device(1, 3, 1);
    EXPECT_TRUE(takePosted().empty()) << "not at once";
    EXPECT_EQ(usesWithin(1, std::chrono::seconds(30)), (std::vector<Posted>{use(3, 1)}));

    // Kicked off with no delay set: the device is left alone for three seconds first.
    app_->configWriteString("/General/AutoUseDelaySec", "x");  // not a number: no delay
    app_->kickedOffDevices.push_back({3, 1});
    const auto start = std::chrono::steady_clock::now();
    device(1, 3, 1);
    EXPECT_TRUE(app_->kickedOffDevices.empty());
    EXPECT_TRUE(takePosted().empty());
    EXPECT_EQ(usesWithin(1, std::chrono::seconds(30)), (std::vector<Posted>{use(3, 1)}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    device(1, 3, 1);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1)})) << "the next one is at once";

    // A busy device that no switch covers is asked for again once free; in use, it is dropped.
    app_->configWriteString(kPort, "0");
    app_->busyDevices = {{3, 1}, {3, 1}};
    device(1, 3, 1);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1)}));
    EXPECT_EQ(app_->busyDevices.size(), 1u);
    device(1, 3, 3, true);
    EXPECT_TRUE(app_->busyDevices.empty());
    device(1, 3, 1);
    EXPECT_TRUE(takePosted().empty());
}

// A device the controller could not attach (no free root port left) is given back to its
// server, which announces it free: a switch that used it again at once had it given back
// again at once, round and round as fast as server and controller answered.
TEST_F(AutoUse, ADeviceTheControllerGaveBackIsUsedAgainOnlyAfterTheRetryDelay)
{
    startCore(ini("TestHub=1\n", "RetryAutoUseDelaySec=1\n"));
    connection(1, "TestHub");
    device(1, 3, 1);
    device(1, 4, 1);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1), use(4, 1)}));
    ASSERT_EQ(driver_.created, 1);

    driver_.givenBack = {{3, 1}};
    device(1, 3, 3);
    device(1, 3, 1);  // given back
    device(1, 4, 3);
    device(1, 4, 1);  // released otherwise: as before
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(4, 1)})) << "the device given back waits";
    EXPECT_TRUE(driver_.givenBack.empty());
    EXPECT_EQ(usesWithin(1, std::chrono::seconds(30)), (std::vector<Posted>{use(3, 1)}));
    wxLog::FlushActive();
    EXPECT_NE(log().find("Retrying to use device at address 3 on server TestHub (127.0.0.1:7575) in 1 seconds, it "
                         "could not be attached to the USB controller"),
              std::string::npos)
        << log();
    device(1, 3, 1);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1)})) << "the next announcement is used at once";

    // Without a switch nothing is used, and the give-back is forgotten all the same.
    app_->configWriteString(kServer, "0");
    driver_.givenBack = {{3, 1}};
    device(1, 3, 1);
    EXPECT_TRUE(takePosted().empty());
    EXPECT_TRUE(driver_.givenBack.empty());

    // A switch turned off while the retry waits: the retry uses nothing (the user has let the
    // device go, and no switch asks for it any more).
    app_->configWriteString(kServer, "1");
    driver_.givenBack = {{3, 1}};
    device(1, 3, 1);
    app_->configWriteString(kServer, "0");
    EXPECT_TRUE(usesWithin(1, std::chrono::seconds(3)).empty());
}

TEST_F(AutoUse, ADelayedUseOfACoreThatHasEndedPostsNothing)
{
    startCore(ini("TestHub.3=1\n", "AutoUseDelaySec=1\n"));
    connection(1, "TestHub");
    device(1, 3, 1);  // its use is due in a second, but the core ends first
    TearDown();
    SetUp();
    startCore(ini("TestHub.4=1\n", "AutoUseDelaySec=2\n"));
    connection(1, "TestHub");
    device(1, 3, 1);
    device(1, 4, 1);
    EXPECT_EQ(usesWithin(1, std::chrono::seconds(30)), (std::vector<Posted>{use(4, 1)}))
        << "only the new core's own delayed use";
}

TEST_F(AutoUse, ClearAllDeletesTheGroupOnlyForTheStarPattern)
{
    startCore(ini("All=1\nTestHub=1\nTestHub.3=1\n"));
    for (const char* pattern : {"", "All", "**"}) {
        ClearAutoUsePayload clear;
        clear.pattern = pattern;
        ThreadEventBus::postPayload(EVT_CLEAR_AUTO_USE, clear);
        drainEventLoop();
        EXPECT_EQ(setting(kAll), "1") << pattern;
    }
    ClearAutoUsePayload clear;
    clear.pattern = "*";
    ThreadEventBus::postPayload(EVT_CLEAR_AUTO_USE, clear);
    drainEventLoop();
    for (const char* key : {kAll, kServer, kPort}) EXPECT_EQ(setting(key), "<absent>");
    EXPECT_EQ(qotest::readFile(dir_ + "/qocl.ini").find("AutoShare"), std::string::npos);
}

}  // namespace
