/*
 * Tests the snapshots that the core keeps per connection: which devices are listed and in what
 * order, what a closed connection takes away with it, and how long COM-port names last. The tests
 * start the core, feed it events through the harness helpers and then look straight into app_. A
 * snapshot begins with a connection event, and device events before that leave no trace in it. In
 * the calls below, connection state 8 closes a connection and device state 0 removes a device.
 */
#include "CoreHarness.h"

namespace {

using coretest::CoreHarness;

class Snapshots : public CoreHarness {
protected:
    // The stored devices of one connection as (address, state), in list order.
    std::vector<std::pair<uint32_t, int>> devices(uint16_t connectionId)
    {
        std::vector<std::pair<uint32_t, int>> out;
        // The list is copied under the lock, so the result can be compared after the lock is
        // released. An unknown connection gives an empty list, just like one without devices;
        // hasSnapshot tells the two apart.
        std::lock_guard<std::mutex> lock(app_->connectionStatesMutex);
        auto it = app_->connectionStates.find(connectionId);
        if (it == app_->connectionStates.end()) return out;
        for (const DeviceEvent& d : it->second->devices) out.emplace_back(d.address, d.state);
        return out;
    }
    bool hasSnapshot(uint16_t connectionId) { return app_->connectionStates.count(connectionId) == 1; }
    // at throws for an unknown id, where operator[] would add an empty entry and hide the mistake.
    ConnectionState& snapshot(uint16_t connectionId) { return *app_->connectionStates.at(connectionId); }
};

// Counts the events that reach a receiver bound before the core: only those the core passes on.
struct PassedOn {
    std::vector<int> ids;
    void onEvent(wxThreadEvent& e) { ids.push_back(e.GetId()); }
};

TEST_F(Snapshots, DeviceAnnouncementsKeepOneEntryPerDeviceInTheOrderOfTheirFirstAnnouncement)
{
    PassedOn passed;
    // wxWidgets tries the handlers of an event from the newest to the oldest. The core binds later
    // and so comes first, and an event arrives here if the core skips it.
    ThreadEventBindings early;
    for (int id : {EVT_CONNECTION_STATE, EVT_DEVICE_STATE, EVT_DEVICE_COM_PORT})
        early.bind(id, &PassedOn::onEvent, &passed);
    startCore();

    device(1, 3, 1);  // before the connection: no trace
    EXPECT_FALSE(hasSnapshot(1));
    connection(1, "TestHub", 4);
    ASSERT_TRUE(hasSnapshot(1));
    EXPECT_TRUE(devices(1).empty());

    device(1, 3, 1);
    device(1, 5, 3);
    device(1, 3, 3, true);  // the same device again: replaced in place
    device(1, 9, 0);        // never stored, gone: nothing changes
    EXPECT_EQ(devices(1), (std::vector<std::pair<uint32_t, int>>{{3, 3}, {5, 3}}));

    // A new server record replaces the old one; the devices stay.
    connection(1, "Renamed", 3);
    EXPECT_EQ(snapshot(1).server.serverName, "Renamed");
    EXPECT_EQ(devices(1).size(), 2u);

    device(1, 3, 0);
    EXPECT_EQ(devices(1), (std::vector<std::pair<uint32_t, int>>{{5, 3}}));
    device(2, 3, 1);  // another connection without a snapshot
    EXPECT_FALSE(hasSnapshot(2));

    ThreadEventBus::postPayload(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(5, 1, "COM7"));
    drainEventLoop();
    // The first device event and the one for connection 2 are in this list although neither
    // changed a snapshot: having nothing to store does not stop an event from being passed on.
    EXPECT_EQ(passed.ids, (std::vector<int>{EVT_DEVICE_STATE, EVT_CONNECTION_STATE, EVT_DEVICE_STATE, EVT_DEVICE_STATE,
                                            EVT_DEVICE_STATE, EVT_DEVICE_STATE, EVT_CONNECTION_STATE, EVT_DEVICE_STATE,
                                            EVT_DEVICE_STATE, EVT_DEVICE_COM_PORT}))
        << "every connection, device and COM-port event is passed on";
}

TEST_F(Snapshots, AClosedConnectionLosesItsSnapshotAndItsEntriesInTheDeviceLists)
{
    startCore();
    connection(1, "One");
    connection(2, "Two");
    device(1, 3, 1);
    // Id 3 has no connection but gets entries in the three lists, so closing it below shows that
    // the cleaning does not depend on a snapshot.
    for (uint16_t id : {1, 2, 3}) {
        request(EVT_DEVICE_BUSY, 3, id);
        app_->kickedOffDevices.push_back({3, id});
        app_->pendingDevicePasswords.push_back({3, id, "pw"});
    }

    connection(1, "One", 8);
    connection(3, "never had a snapshot", 8);
    EXPECT_EQ(app_->connectionStates.size(), 1u);
    for (const auto* list : {&app_->busyDevices, &app_->kickedOffDevices}) {
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().connectionId, 2);
    }
    ASSERT_EQ(app_->pendingDevicePasswords.size(), 1u);
    EXPECT_EQ(app_->pendingDevicePasswords.front().connectionId, 2);

    // A new connection that reuses the id starts with no devices.
    connection(1, "One again", 1);
    // Device 3 was listed under this id before the close and would show up here if its old
    // snapshot had been kept.
    EXPECT_TRUE(devices(1).empty());
}

TEST_F(Snapshots, AComPortNameLastsWhileTheDeviceIsUsedHere)
{
    startCore();
    connection(1, "TestHub");
    auto comPort = [&](uint32_t address, const char* name) {
        // Posting just queues the event. Draining the loop handles it before the lambda returns,
        // so the name can be checked at once.
        ThreadEventBus::postPayload(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(address, 1, name));
        drainEventLoop();
    };
    auto name = [&](uint32_t address) -> wxString {
        auto& names = snapshot(1).comPortNames;
        // Asks with count first, because operator[] would add an empty name to the very map under
        // test.
        return names.count(address) ? names[address] : "<none>";
    };
    comPort(3, "COM5");  // the device need not be listed
    comPort(3, "COM6");
    EXPECT_EQ(name(3), "COM6");
    device(1, 3, 3);
    EXPECT_EQ(name(3), "COM6") << "still in use";
    device(1, 3, 1);
    EXPECT_EQ(name(3), "<none>") << "present and free";
    // Set again because state 1 has just removed it. The name has to disappear through state 0 as
    // well, and without this line that step would prove nothing.
    comPort(3, "COM6");
    device(1, 3, 0);
    EXPECT_EQ(name(3), "<none>") << "gone";
}

TEST_F(Snapshots, TheQualifiedServerNameFollowsTheTwoSettings)
{
    struct Case {
        bool byName, byInterface;
        const char* iface;
        const char* expected;
    };
    // The first part is the name if byName is set and the serial otherwise. The interface is added
    // after a bar if byInterface is set and the interface is not empty, so ABC with an empty one
    // stays ABC.
    const Case cases[] = {
        {true, false, "eth1", "Hub One"},     {false, true, "eth1", "ABC|eth1"}, {false, true, "", "ABC"},
        {true, true, "eth1", "Hub One|eth1"}, {false, false, "eth1", "ABC"},
    };
    for (const Case& c : cases) {
        app_->qualifyByName = c.byName;
        app_->qualifyByInterface = c.byInterface;
        EXPECT_EQ(app_->qualifiedServerName("Hub One", "ABC", c.iface), c.expected);
    }
    // The defaults as the core reads them at start.
    startCore();
    // The last case left both switches off, which would give ABC. Hub One therefore shows that the
    // start has set them anew, with the name on and the interface off.
    EXPECT_EQ(app_->qualifiedServerName("Hub One", "ABC", "eth1"), "Hub One");
}

}  // namespace
