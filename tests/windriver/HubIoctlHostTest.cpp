// The hub's I/O controls in kernelhost: from user mode through a handle on the hub, and as
// devctl shows them for a bound device while the test answers the device's part as the
// server would; and what the generic function driver learns through the hub's USB interface.
#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "DriverHostFixture.h"
#include "HubTestClient.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/NtStatus.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

using namespace hubtest;
using namespace std::chrono_literals;

namespace {

// Plays the server for a hub running in kernelhost: each test starts with an open handle on the
// hub, a login and one bound device at address 5. The tests then send I/O controls on that handle
// or run devctl as a separate process and compare what it prints. Some devctl queries make the hub
// ask the device, so hubIoctls reads the hub's messages and replies while devctl runs. Tests that
// need a configured device answer its enumeration first.
constexpr uint8_t kLogin = 3, kControlTransfer = 13, kGetPortStatus = 20, kBind = 39;
constexpr size_t kBlob = 38, kSerial = 65719, kBindPayload = 65878;
const char* const kChild = "USB\\VID_1209&PID_0002\\IO1";

// Low-order byte first: le(0x1209, 2) gives 09 12. `bytes` must not exceed 4, because the shift
// has to stay below the 32 bits of `value`.
std::string le(uint32_t value, size_t bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// A full-speed USB 1.1 device (no OS descriptors are asked for) with one interface of two
// bulk endpoints.
const std::string kDeviceDescriptor = std::string("\x12\x01\x10\x01\x00\x00\x00\x40", 8) + le(0x1209, 2) +
                                      le(0x0002, 2) + le(0x0100, 2) + std::string("\x01\x02\x03\x01", 4);
// The total length field, 0x20, is the sum of the parts: 9 + 9 + 7 + 7 = 32 bytes. Each literal is
// given its length because the bytes contain zeros, at which a plain string conversion would stop.
const std::string kConfiguration = std::string("\x09\x02\x20\x00\x01\x01\x00\x80\x32", 9) +
                                   std::string("\x09\x04\x00\x00\x02\x08\x06\x50\x00", 9) +
                                   std::string("\x07\x05\x81\x02\x40\x00\x00", 7) +
                                   std::string("\x07\x05\x02\x02\x40\x00\x00", 7);

// Starts from a record of zeros and overwrites only the fields the tests use, so the descriptors
// (18 + 32 = 50 bytes at kBlob) and the serial stay followed by zeros.
std::string bindMessage()
{
    std::string record = message(kBind, std::string(kBindPayload, '\0'), 0, -1, 5);
    record[37] = 1;
    const std::string blob = kDeviceDescriptor + kConfiguration;
    record.replace(kBlob, blob.size(), blob);
    record.replace(kSerial, 3, "IO1");
    return record;
}

class HubIoctlHostTest : public DriverHostFixture {
protected:
    void SetUp() override
    {
        // The subclass constructor sets this flag, so it is known before the machine is built
        // here.
        if (besideUsb3Controller) {
            // The USB 3 controller's node first: its host controller interface is listed first.
            usb3Controller = true;
            DriverHostFixture::SetUp();
            usb3ControllerNode = controllerNode;
            // From here on controllerNode names the controller added second; the USB 3
            // controller's node has to be saved before it is overwritten.
            controllerNode = addController();
        } else {
            DriverHostFixture::SetUp();
        }
        client = HubTestClient::open();
        ASSERT_TRUE(client);
        ASSERT_EQ(client->transmit(message(kLogin)).status, kernel::kStatusSuccess);
        ASSERT_EQ(client->receive().output.substr(0, 1), "\x04");
        ASSERT_EQ(client->transmit(bindMessage()).status, kernel::kStatusSuccess);
        // The bind's transmit completes before the child device exists, so the child is polled for
        // through devctl; the device tree is printed if it never appears.
        ASSERT_TRUE(qotest::waitUntil([] { return devctl({"show", kChild}).exitCode == 0; }, 10s))
            << devctl({"tree"}).out;
        ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    }
    qotest::ProcessResult hubIoctls(int* answered);
    std::unique_ptr<HubTestClient> client;
    bool besideUsb3Controller = false;
    std::string usb3ControllerNode;
};

// Both controllers on one machine.
class HubBesideTheUsb3ControllerTest : public HubIoctlHostTest {
protected:
    HubBesideTheUsb3ControllerTest() { besideUsb3Controller = true; }
};

TEST_F(HubIoctlHostTest, UserModeGetsTheConnectionOfTheBoundDeviceWithinItsBuffer)
{
    // The input is the 4-byte connection index. The fixed part of the answer takes 35 bytes, so 34
    // is one too few.
    const IoResult tooSmall = client->ioControl(kernel::kIoctlUsbGetNodeConnectionInformationEx, le(1, 4), 34);
    EXPECT_EQ(tooSmall.status, kernel::kStatusBufferTooSmall);
    const IoResult info = client->ioControl(kernel::kIoctlUsbGetNodeConnectionInformationEx, le(1, 4), 64);
    ASSERT_EQ(info.status, kernel::kStatusSuccess);
    ASSERT_EQ(info.bytes, 35u);
    EXPECT_EQ(info.output.substr(4, 18), kDeviceDescriptor);
    EXPECT_EQ(info.output[23], 1) << "full speed";
    // No test code has answered the enumeration at this point, so the hub knows the device but no
    // selected configuration. The control still succeeds and tells this in its status field at
    // offset 31.
    EXPECT_EQ(readU32(info.output, 31), 3u) << "not configured yet";
    EXPECT_TRUE(logShows("Cant find configuration 0 at address 5"));
    const IoResult none = client->ioControl(kernel::kIoctlUsbGetNodeConnectionInformationEx, le(2, 4), 64);
    EXPECT_EQ(readU32(none.output, 31), 0u) << "port 2 names no record";
}

// Runs devctl hub-ioctls for the child, answering the device's part meanwhile: its device
// descriptor and its port status. `answered` counts those answers.
qotest::ProcessResult HubIoctlHostTest::hubIoctls(int* answered)
{
    HubTestClient& client = *this->client;
    std::atomic<bool> finished{false};
    qotest::ProcessResult shown;
    // devctl blocks until the hub has the device's answers, and only this client can give them, so
    // it runs on a thread of its own.
    std::thread command([&] {
        shown = devctl({"hub-ioctls", kChild});
        finished = true;
    });
    *answered = 0;
    auto pending = client.beginReceive(70000);
    while (!finished) {
        const IoResult got = pending->wait(200ms);
        // Nothing has arrived within 200 ms: the same receive stays pending, and `finished` is
        // looked at again so that the loop ends with devctl.
        if (got.status == 0xFFFFFFFF) continue;
        const std::string& m = got.output;
        // The word at offset 9 is the id of a waiter in the hub. Messages without one are taken
        // off the queue and left unanswered.
        const bool waited = m.size() >= 33 && readU32(m, 9) != 0;
        // The setup packet sits in bytes 41 to 48, hence the minimum of 49. 80 06 00 01 is a
        // GET_DESCRIPTOR request for the device descriptor.
        if (waited && m[0] == kControlTransfer && m.size() >= 49 && m.substr(41, 4) == std::string("\x80\x06\x00\x01", 4)) {
            EXPECT_EQ(client.transmit(controlReply(m, 18, kDeviceDescriptor)).status, 0u);
            ++*answered;
        } else if (waited && m[0] == kGetPortStatus) {
            EXPECT_EQ(client.transmit(resultReply(m, 0, le(0x0103, 2))).status, 0u);
            ++*answered;
        }
        pending = client.beginReceive(70000);
    }
    // `shown` is written by the other thread and may be read only after this join.
    command.join();
    return shown;
}

TEST_F(HubIoctlHostTest, DevctlShowsTheHubsAnswersForABoundDeviceOnceItIsConfigured)
{
    // The generic function driver selects the first configuration.
    ASSERT_TRUE(answerEnumeration(*client, kDeviceDescriptor + kConfiguration));
    ASSERT_TRUE(qotest::waitUntil(
        [] { return devctl({"show", kChild}).out.find("Enumeration: enumerated") != std::string::npos; }, 10s));
    int answered = 0;
    const qotest::ProcessResult shown = hubIoctls(&answered);
    // Just the device descriptor and the port status need the device; the hub answers the other
    // queries by itself.
    EXPECT_EQ(answered, 2);
    ASSERT_EQ(shown.exitCode, 0) << shown.err << shown.out;
    const std::string& out = shown.out;
    // The sizes follow from the records: 57 bytes are the fixed 35 plus two pipes of 11, and 30
    // are the 12-byte request plus the 18-byte descriptor. The driver key line is checked in two
    // pieces, leaving its length and the end of the name open.
    const char* const lines[] = {
        "Port: 1\n",
        "NODE_INFORMATION: status 0x00000000, 76 bytes: ports 1, bus powered no\n",
        "NODE_CONNECTION_INFORMATION_EX: status 0x00000000, 57 bytes: connected (1), device 0x1209:0x0002, "
        "address 5, configuration 1, speed full, open pipes 2\n"
        "  Pipe: endpoint 0x81 bulk, max packet 64, interval 0\n"
        "  Pipe: endpoint 0x02 bulk, max packet 64, interval 0\n",
        "NODE_CONNECTION_INFORMATION: status 0x00000000, 57 bytes: connected (1), device 0x1209:0x0002, "
        "address 5, configuration 1, low speed no, open pipes 2\n",
        "NODE_CONNECTION_NAME: status 0x00000000, 10 bytes: actual length 0, name \"\"\n",
        "NODE_CONNECTION_DRIVERKEY_NAME: status 0x00000000, ",
        "name \"{36fc9e60-c465-11cf-8056-444553540000}\\",
        "HUB_CAPABILITIES: status 0x00000000, 4 bytes: flags 0x00000001\n",
        "HUB_CAPABILITIES_EX: status 0x00000000, 4 bytes: flags 0x0000007f\n",
        "DESCRIPTOR_FROM_NODE_CONNECTION (device): status 0x00000000, 30 bytes: 12 01 10 01 00 00 00 40 09 12 02 00 "
        "00 01 01 02 03 01\n",
        "NODE_CONNECTION_ATTRIBUTES: status 0x00000000, 12 bytes: connected (1), port attributes 0x00000000\n",
    };
    for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;

    // An unknown device gives exit code 1, a missing argument 2.
    EXPECT_EQ(devctl({"hub-ioctls", "USB\\VID_FFFF&PID_FFFF\\NONE"}).exitCode, 1);
    EXPECT_EQ(devctl({"hub-ioctls"}).exitCode, 2);
}

// A devctl killed while the hub waits for the device's descriptor asks nothing more: the
// descriptor's wait ends at the hub's own limit, no port status query follows it, and the next
// devctl gets its own answers.
TEST_F(HubIoctlHostTest, AKilledDevctlsHubQueriesEndWithItAndTheNextGetsItsOwnAnswers)
{
    ASSERT_TRUE(answerEnumeration(*client, kDeviceDescriptor + kConfiguration));
    ASSERT_TRUE(qotest::waitUntil(
        [] { return devctl({"show", kChild}).out.find("Enumeration: enumerated") != std::string::npos; }, 10s));
    qotest::BackgroundProcess killed(qotest::binPath("devctl"), {"hub-ioctls", kChild});
    bool descriptorAsked = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Messages other than the descriptor request are passed over, and the request itself gets no
    // reply, which keeps the hub waiting when devctl is killed.
    while (!descriptorAsked && std::chrono::steady_clock::now() < deadline) {
        const IoResult got = client->beginReceive(70000)->wait(30s);
        descriptorAsked = got.output.size() >= 49 && got.output[0] == kControlTransfer &&
                          got.output.substr(41, 4) == std::string("\x80\x06\x00\x01", 4);
    }
    ASSERT_TRUE(descriptorAsked);
    killed.stop(SIGKILL, 10s);
    EXPECT_TRUE(logShows("kernelhost: the connection of process " + std::to_string(killed.pid()) +
                         " ended during its command"));
    // The abandoned query has to be over before the next devctl starts; otherwise its messages
    // could mix with those counted below. A leftover port status query would raise the count to 3.
    ASSERT_TRUE(logShows(") timed out"));
    // Only the next devctl's own descriptor and port status are asked for.
    int answered = 0;
    const qotest::ProcessResult shown = hubIoctls(&answered);
    EXPECT_EQ(answered, 2);
    ASSERT_EQ(shown.exitCode, 0) << shown.err << shown.out;
    EXPECT_NE(shown.out.find("DESCRIPTOR_FROM_NODE_CONNECTION (device): status 0x00000000, 30 bytes"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("NODE_CONNECTION_ATTRIBUTES: status 0x00000000, 12 bytes: connected (1)"), std::string::npos)
        << shown.out;
}

TEST_F(HubIoctlHostTest, TheFunctionDriverLearnsItsBusThroughTheHubsUsbInterface)
{
    // The device is full speed, yet the bandwidth is the bus's 480000000, so the two values are
    // independent of each other.
    const std::string shown = devctl({"show", kChild}).out;
    EXPECT_NE(shown.find("USB bus: USBDI 0x0500 (interface version 1), high speed no, bandwidth 480000000, "
                         "controller \\??\\ROOT#USB#"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}\n"), std::string::npos) << shown;
    for (const char* routine : {"USBPORT_GetUSBDIVersion(line", "USBPORT_IsDeviceHighSpeed(line",
                                "USBPORT_QueryBusInformation(line"}) {
        EXPECT_TRUE(logShows(std::string("[tarnwell] WARN :") + routine)) << routine;
    }
}

// The hub's bus names the controller the hub belongs to, not the first one of the machine.
TEST_F(HubBesideTheUsb3ControllerTest, TheFunctionDriverLearnsTheControllerItsHubBelongsTo)
{
    auto linkOf = [](std::string node) {
        for (char& c : node) c = c == '\\' ? '#' : c;
        return "\\??\\" + node + "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
    };
    const std::string listed = devctl({"interfaces", "{3abf6f2d-71c4-462a-8a92-1e6861e6af27}"}).out;
    // The order matters to the test: with the USB 3 controller listed first, a hub that just took
    // the first link would name the wrong controller below.
    ASSERT_EQ(listed, linkOf(usb3ControllerNode) + "\n" + linkOf(controllerNode) + "\n");
    const std::string shown = devctl({"show", kChild}).out;
    EXPECT_NE(shown.find(", controller " + linkOf(controllerNode) + "\n"), std::string::npos) << shown;
}

}  // namespace
