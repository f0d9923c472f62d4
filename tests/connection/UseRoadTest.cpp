// A device used and released through the whole client side: the core's request, the
// connection's request builder, the server, and the answers coming back as the core's
// acknowledgements and device records. The client driver is a double that keeps what it gets.

#include <gtest/gtest.h>

#include "connection/ConnectionManager.h"
#include "connection/ManualLookupService.h"
#include "connection/MessageType.h"
#include "core/AppExitRequestPayload.h"
#include "core/BindAckEvent.h"
#include "core/CoreComponents.h"
#include "core/HostPortPayload.h"
#include "core/LocalApplication.h"
#include "core/ProcessEntry.h"
#include "core/QualifiedAddressPayload.h"
#include "LocalCoreFixture.h"
#include "ProtocolHandlerTestSupport.h"
#include "support/TestMachine.h"

namespace {

using qotest::pumpUntil;

// Filled by the driver factory in SetUp, so that a test can ask the double what was handed down to
// it. It is only a second pointer to the object returned to the core; nothing here deletes through
// it.
qotest::DriverDouble* theDriver = nullptr;

// SetUp brings a real server and the core together and returns only once device 7 is listed as
// present and unused, so a test can post its request at once. The helpers then look at both ends:
// the messages the server session received, and the core's snapshot.
class UseRoad : public LocalCoreFixture {
protected:
    void SetUp() override
    {
        // The factory captures nothing, so the new double can reach the tests only through
        // theDriver.
        prepareCore("use", [](LocalApplication&, bool) -> ClientDriver* {
            theDriver = new qotest::DriverDouble;
            return theDriver;
        });
        testhub::HubOptions options;
        testhub::DeviceSpec device;
        device.address = 7;
        options.devices.push_back(device);
        // The server has to run before its address is posted, since the port in the payload is
        // asked from it.
        hub_ = qotest::startHub(options);
        ASSERT_TRUE(hub_);
        ASSERT_TRUE(app_->start());
        HostPortPayload add;
        add.host = "127.0.0.1";
        add.port = hub_->port();
        ThreadEventBus::postPayload(EVT_MANUAL_HUB_ADD, add);
        ASSERT_TRUE(pumpUntil([&] { return connections_.countInState(3) == 1; }, 10000));
        // With a single hub added, the last recorded event belongs to its connection. The wait
        // above ensures that the list is not empty.
        connectionId_ = connections_.events.back().connectionId;
        ASSERT_TRUE(pumpUntil([&] { return deviceState() == 1; }, 5000)) << "the server announces its device";
    }
    void TearDown() override
    {
        // The base class takes the core down first; the pointer is cleared only after that, when
        // no test code needs the double.
        LocalCoreFixture::TearDown();
        theDriver = nullptr;
    }
    // The state bits of device 7 in the core's snapshot; -1 when there is none.
    int deviceState()
    {
        // Both the lookup and the walk over the devices happen under the lock, as the record is
        // reached through the shared map.
        std::lock_guard<std::mutex> lock(app_->connectionStatesMutex);
        auto it = app_->connectionStates.find(connectionId_);
        if (it == app_->connectionStates.end()) return -1;
        for (const DeviceEvent& d : it->second->devices)
            if (d.address == 7) return d.state;
        return -1;
    }
    bool usedHere()
    {
        std::lock_guard<std::mutex> lock(app_->connectionStatesMutex);
        auto it = app_->connectionStates.find(connectionId_);
        if (it == app_->connectionStates.end()) return false;
        // Bit 2 alone says that the device is in use; the bound UUID must also equal that of the
        // connection it was reported on. State 3 with another bound UUID therefore gives false.
        for (const DeviceEvent& d : it->second->devices)
            if (d.address == 7) return (d.state & 2) && d.boundConnectionUUID == d.connectionUUID;
        return false;
    }
    // Only posts the event and returns; the caller has to pump the event loop before it can see an
    // effect.
    void request(int id)
    {
        QualifiedAddressPayload device;
        device.address = 7;
        device.connectionId = connectionId_;
        ThreadEventBus::postPayload(id, device);
    }
    static std::vector<uint8_t> header(uint8_t type, uint32_t address)
    {
        std::vector<uint8_t> bytes(33, 0);
        bytes[0] = type;
        // The address goes in low byte first at offsets 25 to 28: for 7, byte 25 is 7 and the next
        // three stay zero.
        for (int i = 0; i < 4; ++i) bytes[25 + i] = static_cast<uint8_t>(address >> (8 * i));
        return bytes;
    }

    // The first message of a type the server received, while this thread runs the event loop.
    std::optional<testhub::HubMessage> receivedByServer(testhub::HubSession& session, uint8_t type)
    {
        // The match is copied out, so it stays valid after the loop. On a timeout the result is
        // empty, which callers assert on before using it.
        std::optional<testhub::HubMessage> found;
        pumpUntil([&] {
            for (const auto& m : session.received())
                if (m.type() == type) found = m;
            return found.has_value();
        }, 5000);
        return found;
    }

    std::unique_ptr<testhub::HubServer> hub_;
    qotest::ConnectionRecorder connections_;
    uint16_t connectionId_ = 0;
};

TEST_F(UseRoad, AUseReachesTheServerAndItsAnswerComesBackAsTheDeviceInUseHere)
{
    auto session = hub_->waitForSession(0, 5000);
    ASSERT_TRUE(session);
    // Bound after the core's handlers, so it sees the acknowledgements first and passes them on.
    qotest::EventRecorder acks({EVT_BIND_ACK, EVT_UNBIND_ACK});
    request(EVT_USE_DEVICE_REQUEST);
    auto use = receivedByServer(*session, MSG_USE_DEVICE);
    ASSERT_TRUE(use) << "the use request reaches the server";
    EXPECT_EQ(use->bytes(), header(MSG_USE_DEVICE, 7)) << "a bare header naming the device";

    // This wait also covers the checks on the driver and the bind acknowledgement below, which do
    // not wait themselves.
    ASSERT_TRUE(pumpUntil([&] { return usedHere(); }, 5000)) << "the server's record shows it in use by us";
    ASSERT_TRUE(theDriver);
    bool bindHandedOver = false;
    // Other messages may have been handed down too, so one match on both type and connection is
    // enough.
    for (const auto& handed : theDriver->handed())
        bindHandedOver |= handed.type() == MSG_DEVICE_BIND && handed.connectionId == connectionId_;
    EXPECT_TRUE(bindHandedOver) << "the bind answer goes down to the driver";
    ASSERT_TRUE(acks.first(EVT_BIND_ACK)) << "and becomes the bind acknowledgement";
    EXPECT_EQ(acks.first(EVT_BIND_ACK)->payload<BindAckEvent>().address, 7u);

    request(EVT_STOP_USING_DEVICE_REQUEST);
    auto release = receivedByServer(*session, MSG_STOP_USING_DEVICE);
    ASSERT_TRUE(release) << "the release reaches the server";
    EXPECT_EQ(release->bytes(), header(MSG_STOP_USING_DEVICE, 7));
    EXPECT_TRUE(pumpUntil([&] { return !usedHere() && deviceState() == 1; }, 5000)) << "present, no longer in use";
    // Awaited separately from the device record, so the test does not depend on which of the two
    // comes first.
    EXPECT_TRUE(pumpUntil([&] { return acks.first(EVT_UNBIND_ACK) != nullptr; }, 5000)) << "the unbind acknowledgement";
}

}  // namespace
