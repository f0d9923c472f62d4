/*
 * Drives the application core through its event bus: a test announces connections and devices,
 * posts use and stop requests or feeds in acknowledgements, and compares the device events the
 * core posts in return. takePosted() hands those events over once, so each call also clears the
 * ground for the next step. Side effects are read from the settings, the log, the hook output and
 * the counters of driver_, through which the harness controls the client driver. startCore() has
 * to come before the connections and devices, as these are reported to the running core.
 */
#include "CoreHarness.h"

#include "core/ConfigKeys.h"
#include "core/StringPayload.h"

#include <algorithm>

namespace {

using coretest::CoreHarness;
using coretest::Posted;

class UseRelease : public CoreHarness {
protected:
    static Posted use(uint32_t address, uint16_t connectionId)
    {
        return {EVT_USE_DEVICE, address, connectionId, {}, {}};
    }
    static Posted stop(uint32_t address, uint16_t connectionId)
    {
        return {EVT_STOP_USING_DEVICE, address, connectionId, {}, {}};
    }
    // Drains before returning, so the stop events are ready for takePosted().
    void stopAll(const wxString& filter)
    {
        StringPayload p;
        p.string = filter;
        ThreadEventBus::postPayload(EVT_STOP_USING_ALL, p);
        drainEventLoop();
    }
};

TEST_F(UseRelease, TheFirstUseCreatesTheDriverAndAFailedStartDropsTheRequestUntilTheNextOne)
{
    startCore();
    connection(1, "TestHub");
    // Connection first, then address and state; request() and use() take the address first.
    device(1, 3, 1);

    driver_.startSucceeds = false;
    request(EVT_USE_DEVICE_REQUEST, 3, 1);
    EXPECT_EQ(driver_.created, 1);
    EXPECT_EQ(app_->clientDriver(), nullptr) << "a driver that did not start is deleted";
    EXPECT_TRUE(takePosted().empty());

    driver_.startSucceeds = true;
    request(EVT_USE_DEVICE_REQUEST, 7, 1);  // an unknown device still gets the driver
    // The count includes the failed start. The request dropped back then is not sent late, as the
    // empty list below shows.
    EXPECT_EQ(driver_.created, 2);
    EXPECT_NE(app_->clientDriver(), nullptr);
    EXPECT_TRUE(takePosted().empty()) << "nothing is sent for a device the snapshots do not know";

    request(EVT_USE_DEVICE_REQUEST, 3, 1);
    EXPECT_EQ(driver_.created, 2) << "the driver stays";
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1)}));
}

// A bridge whose channel to the driver ended by itself is dropped (its connections stay), its
// devices go back to their servers, and the next use starts a new one.
TEST_F(UseRelease, ABridgeWhoseChannelEndedIsDroppedItsDevicesReleasedAndTheNextUseStartsANewOne)
{
    startCore();
    connection(1, "One");
    connection(2, "Two");
    device(1, 3, 1);
    device(2, 5, 2);
    request(EVT_USE_DEVICE_REQUEST, 3, 1);
    request(EVT_USE_DEVICE_REQUEST, 5, 2);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1), use(5, 2)}));
    // Address and connection of what the driver still holds; the stop events expected below match
    // this list pair by pair.
    driver_.bound = {{3, 1}, {5, 2}};

    // A late report while the channel works changes nothing.
    ThreadEventBus::post(EVT_DRIVER_CHANNEL_ENDED);
    drainEventLoop();
    EXPECT_EQ(driver_.retired, 0);
    EXPECT_NE(app_->clientDriver(), nullptr);

    // Set before the post, since the report alone is not enough: with the channel still open it
    // was ignored above.
    driver_.channelOpen = false;
    ThreadEventBus::post(EVT_DRIVER_CHANNEL_ENDED);
    drainEventLoop();
    EXPECT_EQ(driver_.retired, 1);
    EXPECT_EQ(app_->clientDriver(), nullptr);
    EXPECT_EQ(app_->clientDriverSlot().load(), nullptr);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{stop(3, 1), stop(5, 2)}));
    ThreadEventBus::post(EVT_DRIVER_CHANNEL_ENDED);  // a second report: nothing left to drop
    drainEventLoop();
    EXPECT_EQ(driver_.retired, 1);

    driver_.channelOpen = true;
    // Nothing is announced again: the connections and their devices outlived the driver, so the
    // request alone is enough.
    request(EVT_USE_DEVICE_REQUEST, 3, 1);
    EXPECT_EQ(driver_.created, 2);
    EXPECT_NE(app_->clientDriver(), nullptr);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1)}));
}

TEST_F(UseRelease, WithoutABridgeTheUseFailsAndNothingIsSent)
{
    startCore();
    // Swapped in before the first request, because that is when the factory is called.
    coreComponents().createClientDriver = programDriverFactory();
    connection(1, "TestHub");
    device(1, 3, 1);
    request(EVT_USE_DEVICE_REQUEST, 3, 1);
    EXPECT_EQ(app_->clientDriver(), nullptr);
    EXPECT_TRUE(takePosted().empty());
    EXPECT_TRUE(logHas("ERROR :The USB device bridge is not part of this build: no device can be used")) << log();
}

// Address 3 exists on both connections, so only the pair of address and connection names a device.
TEST_F(UseRelease, AUseRequestGoesToItsOwnConnectionWhateverTheDeviceState)
{
    startCore();
    connection(1, "One");
    connection(2, "Two");
    device(1, 3, 1);
    device(2, 3, 3, true);  // in use by another client: the server decides
    request(EVT_USE_DEVICE_REQUEST, 3, 2);
    request(EVT_USE_DEVICE_REQUEST, 3, 1);
    request(EVT_USE_DEVICE_REQUEST, 3, 9);  // no such connection
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 2), use(3, 1)}));
}

TEST_F(UseRelease, AUseAndAReleaseRunFromTheRequestToTheAcknowledgementAndTheDeviceEvents)
{
    // The before-unbind hook notes the switch as it finds it.
    const std::string noteSwitch = "/bin/sh -c \"grep ^All= " + dir_ + "/qocl.ini >> " + hookFile() + "\"";
    // Two switches hold 1 and cover the device, one by its address and one for all devices; the
    // third holds another text, which the release must leave alone.
    startCore("[AutoShare]\nTestHub.3=1\nAll=1\nTestHub=maybe\n[Events]\nonClientBeforeUnbind.TestHub=" + noteSwitch +
              "\n");
    connection(1, "TestHub");
    device(1, 3, 1);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1)})) << "a switch covers it: used as announced";

    request(EVT_USE_DEVICE_REQUEST, 3, 1);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{use(3, 1)}));
    bindAck(3, 1, 0);
    device(1, 3, 3);  // the server reports it bound to this client
    EXPECT_TRUE(coretest::ourUUID() == app_->connectionStates.at(1)->devices.at(0).boundConnectionUUID);

    request(EVT_STOP_USING_DEVICE_REQUEST, 3, 1);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{stop(3, 1)}));
    // Released by hand: the switches that held "1" are off, anything else stays.
    EXPECT_EQ(setting("/AutoShare/TestHub.3"), "0");
    EXPECT_EQ(setting("/AutoShare/All"), "0");
    EXPECT_EQ(setting("/AutoShare/TestHub"), "maybe");
    EXPECT_EQ(setting("/AutoShare/TestHub.24577.1027"), "<absent>");
    // The hook reads the settings file itself, so the switch must be written to disk by then, not
    // just changed in memory.
    EXPECT_EQ(hooks(), "All=0\n") << "switched off before the hook ran";

    unbindAck(3, 1, 0);
    device(1, 3, 1);
    EXPECT_FALSE(logHas("kicked off"));
    EXPECT_TRUE(app_->kickedOffDevices.empty());
}

// Traced for the administrator: both stops are sent, also for address 8, which was never
// announced; the plain user gets neither a stop nor a hook run.
TEST_F(UseRelease, OnlyAnAdministratorOrTheServiceTakesADeviceFromAnotherClient)
{
    struct Case {
        const char* what;
        bool admin, service;
        bool sent;
    };
    const Case cases[] = {
        {"user", false, false, false},
        {"administrator", true, false, true},
        {"service", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startCore("[AutoShare]\nAll=1\n[Events]\nonClientBeforeUnbind.TestHub=" + hookScript() + " unbind\n");
        app_->adminFlag = c.admin;
        app_->serviceFlag = c.service;
        connection(1, "TestHub");
        device(1, 3, 3, true);
        request(EVT_STOP_USING_DEVICE_REQUEST, 3, 1);
        request(EVT_STOP_USING_DEVICE_REQUEST, 8, 1);  // not listed: no hook, but sent by an administrator
        EXPECT_EQ(takePosted(), c.sent ? (std::vector<Posted>{stop(3, 1), stop(8, 1)}) : std::vector<Posted>{});
        EXPECT_EQ(setting("/AutoShare/All"), "1") << "auto-use is only switched off for a device held here";
        EXPECT_EQ(hooks(), c.sent ? "0|unbind\n" : "") << "the hook runs once, for the listed device";
        // Gives the next case a fresh core and settings. The framework calls TearDown() once more
        // at the end, which pairs with the last SetUp() here.
        TearDown();
        SetUp();
    }
}

TEST_F(UseRelease, AKickIsNotedOnlyForADeviceThisClientHeld)
{
    startCore();
    connection(1, "TestHub");
    device(1, 3, 3);
    device(1, 4, 3, true);
    unbindAck(4, 1, 2);  // another client's device
    // Result 0 is an ordinary release. The device still counts as held afterwards, as no new state
    // has been announced, so the later result 2 is taken as a kick.
    unbindAck(3, 1, 0);
    EXPECT_TRUE(app_->kickedOffDevices.empty());
    unbindAck(3, 1, 2);
    ASSERT_EQ(app_->kickedOffDevices.size(), 1u);
    EXPECT_EQ(app_->kickedOffDevices[0].address, 3u);
    EXPECT_EQ(app_->kickedOffDevices[0].connectionId, 1);
    EXPECT_TRUE(logHas("INFO  :You were just kicked off 'FT232R'")) << log();
}

TEST_F(UseRelease, BusyDevicesAreNotedAndAPendingPasswordIsSavedOnlyInProtectedForm)
{
    startCore();
    connection(1, "TestHub");
    device(1, 3, 1);
    request(EVT_DEVICE_BUSY, 3, 1);
    request(EVT_DEVICE_BUSY, 3, 1);
    EXPECT_EQ(app_->busyDevices.size(), 2u) << "duplicates are kept";

    app_->pendingDevicePasswords.push_back({3, 1, "s3cr3t"});
    bindAck(0, 1, 0);  // no device: nothing
    EXPECT_EQ(app_->pendingDevicePasswords.size(), 1u);
    bindAck(3, 1, 0);
    EXPECT_TRUE(app_->pendingDevicePasswords.empty()) << "consumed by the good bind";
    EXPECT_EQ(setting("/General/PresavedPasswords").rfind("TestHub.3,{dp1}", 0), 0u);
    // Reading it back gives the plain text, so the stored form can be undone; the two checks after
    // it show that neither the log nor the settings file holds that text.
    EXPECT_EQ(app_->findPresavedPassword(3, 1), "s3cr3t");
    EXPECT_EQ(log().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(qotest::readFile(dir_ + "/qocl.ini").find("s3cr3t"), std::string::npos);
}

TEST_F(UseRelease, StopUsingAllStopsThePresentDevicesOfTheNamedServers)
{
    startCore();
    connection(1, "A", 3, "S1", "Hub.Example", 7575);
    connection(2, "B", 3, "S2", "hub.example", 7576);
    connection(3, "C", 3, "S3", "other", 7575);
    for (uint16_t id : {1, 2, 3}) {
        device(id, 3, 3, id == 2);  // held by this client or another: not examined
        device(id, 4, 0);           // gone: never stored
    }
    struct Case {
        const char* filter;
        std::vector<uint16_t> connections;
    };
    // Without a port the host matches in any letter case: HUB.EXAMPLE finds connections 1 and 2.
    // With a port the spelling counts: hub.example:7575 finds none, since connection 1 is spelled
    // Hub.Example and connection 2 has port 7576.
    const Case cases[] = {
        {"", {1, 2, 3}},          {"HUB.EXAMPLE", {1, 2}},  {"Hub.Example:7575", {1}},
        {"hub.example:7575", {}}, {"Hub.Example:7576", {}}, {"hub.example:7576", {2}},
        {"hub.example:x", {}},    {"hub.example:", {}},     {"abcdefghij-klmnopqrstu", {}},  // a relay short address
    };
    for (const Case& c : cases) {
        stopAll(c.filter);
        std::vector<uint16_t> stopped;
        for (const Posted& p : takePosted()) {
            EXPECT_EQ(p.id, EVT_STOP_USING_DEVICE);
            EXPECT_EQ(p.address, 3u);
            stopped.push_back(p.connectionId);
        }
        std::sort(stopped.begin(), stopped.end());
        EXPECT_EQ(stopped, c.connections) << c.filter;
    }

    // Only what this client holds, without hooks or auto-use changes.
    ThreadEventBus::post(EVT_STOP_USING_ALL_LOCAL);
    drainEventLoop();
    std::vector<uint16_t> local;
    for (const Posted& p : takePosted()) local.push_back(p.connectionId);
    std::sort(local.begin(), local.end());
    // Connection 2 drops out here: its device is held by another client, which the stop for all
    // did not look at.
    EXPECT_EQ(local, (std::vector<uint16_t>{1, 3}));
}

}  // namespace
