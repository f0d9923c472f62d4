// The dispatch of the driver's messages by type: forwarding to the device's connection, the
// renumbering for older servers, messages without a handler, the thread events the bridge
// serves without a channel.
#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "ConnectionTestSupport.h"
#include "LogCapture.h"
#include "bridge/WindowsClientDriver.h"

using namespace bridgetest;

namespace {

class BridgeDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WindowsClientDriver::Host host;
        host.config = &app;
        host.connections = [this] { return &connections; };
        bridge = std::make_unique<WindowsClientDriver>(host);
    }
    // Dispatches a driver message of `type` for a device of connection `id`; the type the
    // connection got, or -1 when nothing was sent.
    int dispatch(uint8_t type, uint16_t id)
    {
        const size_t before = connections.sent().size();
        bridge->handleDriverRxMsg(newMessageOf(messageBytesOf(type, 7)), id);
        const auto sent = connections.sent();
        return sent.size() == before ? -1 : sent.back().type();
    }
    LogCapture log;
    qotest::SettingsApplication app;
    FakeConnections connections;
    std::unique_ptr<WindowsClientDriver> bridge;
};

}  // namespace

TEST_F(BridgeDispatchTest, RequestsAreRenumberedForOlderServersByMajorMinorRevision)
{
    struct Case {
        FakeConnections::Version version;
        uint8_t type;
        int sentAs;
    };
    const Case cases[] = {
        {{1, 8, 1}, 50, 26}, {{1, 8, 2}, 50, 50}, {{1, 9, 0}, 50, 50}, {{1, 7, 5}, 50, 26}, {{0, 9, 9}, 50, 26},
        {{2, 0, 0}, 50, 50}, {{3, 8, 0}, 36, 77}, {{3, 7, 9}, 36, 36}, {{4, 0, 0}, 36, 77}, {{3, 9, 0}, 36, 77},
        {{1, 8, 7}, 51, 22}, {{1, 8, 8}, 51, 51}, {{1, 7, 9}, 51, 22}, {{1, 9, 0}, 51, 51},
    };
    for (const Case& c : cases) {
        connections.add(3, c.version);
        EXPECT_EQ(dispatch(c.type, 3), c.sentAs)
            << int{c.type} << " to " << int{c.version.major} << "." << int{c.version.minor} << "."
            << int{c.version.revision};
    }
    // Without a server version (the connection is gone) nothing is sent.
    EXPECT_EQ(dispatch(50, 9), -1);
}

TEST_F(BridgeDispatchTest, RequestsGoUnchangedToTheirConnectionAndUnknownTypesAreDropped)
{
    connections.add(3);
    for (uint8_t type : {13, 18, 20, 22, 26, 28, 30, 33, 35, 59, 70, 72, 74}) EXPECT_EQ(dispatch(type, 3), type);
    // No connection behind the address: dropped silently.
    EXPECT_EQ(dispatch(13, 0), -1);
    for (uint8_t type : {255, 5, 53}) EXPECT_EQ(dispatch(type, 3), -1) << int{type};
    wxLog::FlushActive();
    EXPECT_TRUE(log.contains("ClientDriver no handler function for msg 255"));
    EXPECT_TRUE(log.contains("ClientDriver no handler function for msg 5"));
    EXPECT_FALSE(log.contains("ClientDriver no handler function for msg 53")) << "53 has its handler";
    EXPECT_EQ(dispatch(18, 3), 18) << "dispatch goes on";
}

TEST_F(BridgeDispatchTest, TheAddressInstanceIdCommandIsRememberedOnlyInItsExactForm)
{
    for (const char* command : {"set ADDRESS_INSTANCEID", "SET ADDRESS_INSTANCEID"}) {
        wxThreadEvent event(wxEVT_THREAD, EVT_DRIVER_COMMAND);
        event.SetString(command);
        bridge->onDriverCommand(event);
        EXPECT_EQ(app.configReadBool("/General/SetAddressInstanceId", false), wxString(command).StartsWith("SET"))
            << command;
    }
}
