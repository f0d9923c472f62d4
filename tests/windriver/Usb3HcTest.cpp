// The USB 3 controller as the client and Windows tools meet it: its root node and interface,
// and the messages of its channel it takes and refuses (the channel's rules it shares with the
// hub are HubChannelTest's).
#include <optional>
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

std::string fromBytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// 0xabcd/0x00ee release 0x0100, serial number in string 3; its configuration has one vendor
// interface.
const std::string kDeviceDescriptor = fromBytes({0x12, 1, 0x00, 0x02, 0, 0, 0, 0x40, 0xcd, 0xab, 0xee, 0x00, 0x00, 0x01, 0, 0, 3, 1});
const std::string kConfiguration = fromBytes({9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xff, 0, 0, 0});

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

// Every transmit completes with its status and Information (a bind that attaches nothing has
// no root port), and leaves its line in the kernel log.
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
        {"bind without a device descriptor", message(kDeviceBind, std::string(kBindPayload, '\0'), 0, -1, 6),
         kernel::kStatusSuccess, "Device at address 6 not bound: no device descriptor (speed 0)"},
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
    EXPECT_EQ(kernelLog().find("Using address instance id"), std::string::npos);

    // Nothing was made and nothing reached the client; the login still answers.
    EXPECT_EQ(devctl({"tree"}).out, controllerNode + " [started] twusb3hc\n");
    auto receive = client->beginReceive();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(receive->isComplete());
    EXPECT_EQ(client->transmit(message(kLogin)).status, kernel::kStatusSuccess);
    EXPECT_EQ(receive->wait().output, kLoginAckBytes);
}

// Devices bound one after the other take root ports 1 and 2 (the bind's transmit reports the
// port), each becomes a node below the controller with the ids its descriptors give and its
// port as its location; an unbind frees the port for the next device; a super speed device
// goes to a port of its speed.
TEST_F(Usb3HcTest, BoundDevicesTakeTheFreeRootPortsInTurnAndAppearBelowTheController)
{
    struct Device {
        uint32_t address;
        std::string serial;
        uint8_t speed;
    };
    const Device devices[] = {{11, "FIRST", 2}, {12, "SECOND", 1}};
    auto bind = [&](const Device& d) {
        std::string record = message(kDeviceBind, std::string(kBindPayload, '\0'), 0, -1, d.address);
        record[37] = static_cast<char>(d.speed);
        record.replace(38, 36, kDeviceDescriptor + kConfiguration);
        IoResult result = client->transmit(record);
        EXPECT_EQ(result.status, kernel::kStatusSuccess);
        EXPECT_TRUE(answerEnumeration(*client, kDeviceDescriptor + kConfiguration, nullptr, d.serial));
        return result.bytes;
    };
    for (size_t i = 0; i < std::size(devices); ++i) {
        EXPECT_EQ(bind(devices[i]), i + 1) << devices[i].serial;
        const std::string node = "USB\\VID_ABCD&PID_00EE\\" + devices[i].serial;
        ASSERT_TRUE(qotest::waitUntil([&] { return devctl({"show", node}).exitCode == 0; }, 10s)) << devctl({"tree"}).out;
        const std::string shown = devctl({"show", node}).out;
        EXPECT_NE(shown.find("Parent: " + controllerNode + "\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Hardware IDs: USB\\VID_ABCD&PID_00EE&REV_0100 USB\\VID_ABCD&PID_00EE\n"), std::string::npos)
            << shown;
        EXPECT_NE(shown.find("Compatible IDs: USB\\Class_FF&SubClass_00&Prot_00 USB\\Class_FF&SubClass_00 USB\\Class_FF\n"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("Location: Port_#000" + std::to_string(i + 1) + ".Hub_#0001\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Address: " + std::to_string(i + 1) + "\n"), std::string::npos) << shown;
        EXPECT_TRUE(logShows("Device at address " + std::to_string(devices[i].address) + " attached to root port " +
                             std::to_string(i + 1)));
    }
    // A second bind of a bound address changes nothing and reports its port again.
    std::string again = message(kDeviceBind, std::string(kBindPayload, '\0'), 0, -1, 12);
    again.replace(38, 18, kDeviceDescriptor);
    EXPECT_EQ(client->transmit(again).bytes, 2u);

    EXPECT_EQ(client->transmit(message(kDeviceUnbind, "", 0, -1, 11)).status, kernel::kStatusSuccess);
    EXPECT_TRUE(qotest::waitUntil([&] { return devctl({"show", "USB\\VID_ABCD&PID_00EE\\FIRST"}).exitCode != 0; }, 10s));
    EXPECT_EQ(devctl({"show", "USB\\VID_ABCD&PID_00EE\\SECOND"}).exitCode, 0) << "the other device stays";
    EXPECT_EQ(bind({13, "THIRD", 2}), 1u) << "the freed port is the first free one";
    // A super speed device takes the first of the super speed ports, which follow the 32
    // others.
    EXPECT_EQ(bind({14, "FOURTH", 3}), 33u);
    EXPECT_TRUE(qotest::waitUntil([&] { return devctl({"show", "USB\\VID_ABCD&PID_00EE\\FOURTH"}).exitCode == 0; }, 10s));
}

// Two devices of one make that share a serial (as cheap ones do) each get a node: the first
// by its serial, the second by its port, as the platform's hub names them; once the first has
// gone, the serial names the next one again.
TEST_F(Usb3HcTest, TwoDevicesSharingASerialBothAppearTheSecondNamedByItsPort)
{
    auto bind = [&](uint32_t address) {
        std::string record = message(kDeviceBind, std::string(kBindPayload, '\0'), 0, -1, address);
        record[37] = 2;
        record.replace(38, 36, kDeviceDescriptor + kConfiguration);
        IoResult result = client->transmit(record);
        EXPECT_EQ(result.status, kernel::kStatusSuccess);
        EXPECT_TRUE(answerEnumeration(*client, kDeviceDescriptor + kConfiguration, nullptr, "TWIN"));
        return result.bytes;
    };
    auto shows = [&](const std::string& node) {
        return qotest::waitUntil([&] { return devctl({"show", node}).exitCode == 0; }, 10s);
    };
    const std::string bySerial = "USB\\VID_ABCD&PID_00EE\\TWIN", byPort = "USB\\VID_ABCD&PID_00EE\\0&0&2";
    EXPECT_EQ(bind(21), 1u);
    ASSERT_TRUE(shows(bySerial)) << devctl({"tree"}).out;
    EXPECT_EQ(bind(22), 2u);
    ASSERT_TRUE(shows(byPort)) << devctl({"tree"}).out << kernelLog();
    const std::string second = devctl({"show", byPort}).out;
    EXPECT_NE(second.find("Location: Port_#0002.Hub_#0001\n"), std::string::npos) << second;
    EXPECT_NE(second.find("Parent: " + controllerNode + "\n"), std::string::npos) << second;
    EXPECT_EQ(kernelLog().find("was refused"), std::string::npos) << kernelLog();

    EXPECT_EQ(client->transmit(message(kDeviceUnbind, "", 0, -1, 21)).status, kernel::kStatusSuccess);
    EXPECT_TRUE(qotest::waitUntil([&] { return devctl({"show", bySerial}).exitCode != 0; }, 10s));
    EXPECT_EQ(bind(23), 1u);
    EXPECT_TRUE(shows(bySerial)) << devctl({"tree"}).out;
    EXPECT_EQ(devctl({"show", byPort}).exitCode, 0) << "the second stays as it is";
}

// A device is described by its product string, as the USB 2 road describes it by the server's
// text; one that gives none, an empty one or none that can be read is a "USB Device", and still
// enumerated.
TEST_F(Usb3HcTest, ADeviceIsDescribedByItsProductString)
{
    struct Case {
        uint8_t productIndex;
        std::optional<std::string> product;  // the answer to string 2; none: stalled
        std::string serial;                  // empty: every string stalled, the node named by its port
        std::string node;
        std::string description;
    };
    const Case cases[] = {
        {2, "Velantra Loop 3000", "NAMED", "NAMED", "Velantra Loop 3000"},
        {2, " Two\tLines\nHere ", "LINES", "LINES", "Two Lines Here"},
        {0, std::nullopt, "NONE", "NONE", "USB Device"},
        {2, "", "EMPTY", "EMPTY", "USB Device"},
        {2, std::nullopt, "", "0&0&5", "USB Device"},
    };
    uint32_t address = 31;
    for (const Case& c : cases) {
        std::string descriptor = kDeviceDescriptor;
        descriptor[15] = static_cast<char>(c.productIndex);
        std::string record = message(kDeviceBind, std::string(kBindPayload, '\0'), 0, -1, address++);
        record[37] = 2;
        record.replace(38, 36, descriptor + kConfiguration);
        ASSERT_EQ(client->transmit(record).status, kernel::kStatusSuccess);
        EXPECT_TRUE(answerEnumeration(*client, descriptor + kConfiguration, nullptr, c.serial, c.product));
        const std::string node = "USB\\VID_ABCD&PID_00EE\\" + c.node;
        ASSERT_TRUE(qotest::waitUntil([&] { return devctl({"show", node}).exitCode == 0; }, 10s)) << devctl({"tree"}).out;
        const std::string shown = devctl({"show", node}).out;
        EXPECT_NE(shown.find("Description: " + c.description + "\n"), std::string::npos) << shown;
    }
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
