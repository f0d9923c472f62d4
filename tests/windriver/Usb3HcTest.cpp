// The USB 3 controller as the client and Windows tools meet it: its root node and interface,
// and the messages of its channel it takes and refuses (the channel's rules it shares with the
// hub are HubChannelTest's).
#include <thread>

#include "DriverHostFixture.h"
#include "HubTestClient.h"
#include "platform/kernel/NtStatus.h"

using namespace hubtest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUsb3Interface = "{A38F5D21-C7E4-4D96-B05A-6F2C81E9D347}";
constexpr uint8_t kLogin = 3, kLoginAck = 4, kDeviceUnbind = 7, kConnectionClosed = 38, kDeviceBind = 39,
                  kSetDebugLevel = 46, kDriverCommand = 52;
constexpr size_t kBindPayload = 65878;
const std::string kLoginAckBytes = message(kLoginAck, std::string("\x00\x02", 2));

class Usb3HcTest : public DriverHostFixture {
protected:
    void SetUp() override
    {
        usb3Controller = true;
        DriverHostFixture::SetUp();
        client = HubTestClient::open(kUsb3Interface);
        ASSERT_TRUE(client);
        ASSERT_EQ(client->transmit(message(kLogin)).status, kernel::kStatusSuccess);
        ASSERT_EQ(client->receive().output, kLoginAckBytes);
    }
    std::unique_ptr<HubTestClient> client;
};

TEST_F(Usb3HcTest, TheControllerRunsOnItsRootNodeWithItsOwnInterfaceAlone)
{
    EXPECT_EQ(devctl({"tree"}).out, controllerNode + " [started] twusb3hc\n");
    const std::string node = devctl({"show", controllerNode}).out;
    EXPECT_NE(node.find("Hardware IDs: ROOT\\TWUSB3HC\n"), std::string::npos) << node;
    EXPECT_NE(node.find("{a38f5d21-c7e4-4d96-b05a-6f2c81e9d347} (enabled)"), std::string::npos) << node;
    EXPECT_EQ(node.find("{7d2a91c4-5e08-4b3f-a6d1-c39e84f27b15}"), std::string::npos) << "not the hub's interface";
    EXPECT_TRUE(logShows("[tarnwell] INFO :DriverEntry(line "));
    EXPECT_TRUE(logShows(") Velantra USB 3 Extensible Host Controller ("));
    // Only the channel's two I/O controls are known.
    EXPECT_EQ(client->ioControl(0x220500, "", 64).status, kernel::kStatusInvalidParameter);
    EXPECT_TRUE(logShows("Unknown ioctl 0x00220500"));
}

// Every transmit completes with its status and Information (the root port of a bind: none
// while the controller attaches no devices), and leaves its line in the kernel log.
TEST_F(Usb3HcTest, WhatTheControllerTakesAndWhatItRefuses)
{
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t status;
        std::string log;
    };
    const Case cases[] = {
        {"unbind", message(kDeviceUnbind, "", 0, -1, 5), kernel::kStatusSuccess,
         "Device at address 5 is not bound here"},
        {"pending-request dump", message(kSetDebugLevel, "ignored"), kernel::kStatusSuccess, "PENDING REQUESTS"},
        {"driver command", message(kDriverCommand, std::string("SET ADDRESS_INSTANCEID\0", 23)),
         kernel::kStatusSuccess, "Device at address 0 unknown msg->type 52"},
        {"connection closed", message(kConnectionClosed), kernel::kStatusSuccess,
         "Device at address 0 unknown msg->type 38"},
        {"unknown type", message(99, "", 0, -1, 7), kernel::kStatusSuccess, "Device at address 7 unknown msg->type 99"},
        {"reply token never issued", message(13, std::string(8, '\0'), 0x0123456789ABCDEFull),
         kernel::kStatusInvalidParameter, "reply token 0x0123456789abcdef was not issued by this driver"},
        {"bind too short", message(kDeviceBind, std::string(100, '\0'), 0, -1, 5), kernel::kStatusInvalidParameter,
         "bind of 100 payload bytes for address 5 refused"},
        {"bind for address 0", message(kDeviceBind, std::string(kBindPayload, '\0')), kernel::kStatusInvalidParameter,
         "bind of 65878 payload bytes for address 0 refused"},
        {"bind", message(kDeviceBind, std::string(kBindPayload, '\0'), 0, -1, 6), kernel::kStatusSuccess,
         "] WARN :handleDeviceBind(line "},
        {"header announcing more than it carries", message(kLogin, "", 0, 5), kernel::kStatusInvalidParameter, ""},
    };
    for (const Case& c : cases) {
        IoResult result = client->transmit(c.bytes);
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.bytes, 0u) << c.what;
        if (!c.log.empty()) {
            EXPECT_TRUE(logShows(c.log)) << c.what;
        }
    }
    EXPECT_TRUE(logShows("Device at address 6 not bound: this controller does not attach devices yet"));
    EXPECT_EQ(kernelLog().find("Using address instance id"), std::string::npos);

    // Nothing was made and nothing reached the client; the login still answers.
    EXPECT_EQ(devctl({"tree"}).out, controllerNode + " [started] twusb3hc\n");
    auto receive = client->beginReceive();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(receive->isComplete());
    EXPECT_EQ(client->transmit(message(kLogin)).status, kernel::kStatusSuccess);
    EXPECT_EQ(receive->wait().output, kLoginAckBytes);
}

TEST_F(Usb3HcTest, RemovalWithAReceivePendingEndsIt)
{
    auto receive = client->beginReceive();
    EXPECT_EQ(devctl({"remove", controllerNode}).exitCode, 0);
    EXPECT_EQ(devctl({"wait-idle", "10000"}).exitCode, 0);
    EXPECT_NE(receive->wait().status, 0xFFFFFFFFu);
    EXPECT_TRUE(logShows("Unloaded Velantra USB 3 Extensible Host Controller ("));
    EXPECT_EQ(devctl({"tree"}).out, "");
}

}  // namespace
