// The virtual host controller as Windows tools meet it: its root hub child with twhub on it,
// its link, and its two I/O controls.
#include <cstring>

#include "DriverHostFixture.h"
#include "HubTestClient.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/NtStatus.h"
#include "platform/win32/DeviceIo.h"

using namespace hubtest;

namespace {

constexpr const char* kUsbHubInterface = "{F18A0E88-C30C-11D0-8815-00A0C906BED8}";

// Text without a newline comes back whole, because npos as a count means up to the end.
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// Cuts the hub's instance id out of devctl's tree, where a space ends the id, as in "USB\TWHUB\...
// [started] twhub". With no hub in the tree the result is empty.
std::string hubNode(const std::string& tree)
{
    size_t at = tree.find("USB\\TWHUB\\");
    return at == std::string::npos ? "" : tree.substr(at, tree.find(' ', at) - at);
}

// Reads the 32-bit length that opens both name answers. The output must hold at least 4 bytes.
uint32_t actualLength(const IoResult& result)
{
    uint32_t length = 0;
    std::memcpy(&length, result.output.data(), sizeof length);
    return length;
}

// The name follows the length word as UTF-16 and ends at its first null. A 6-byte answer has room
// for one unit, so a lone terminator gives an empty name.
std::u16string nameOf(const IoResult& result)
{
    std::u16string name(reinterpret_cast<const char16_t*>(result.output.data() + 4), (result.output.size() - 4) / 2);
    return name.substr(0, name.find(u'\0'));
}

// Widens byte by byte, which is right only for ASCII text such as device links.
std::u16string utf16(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

class TwhcdTest : public DriverHostFixture {};

TEST_F(TwhcdTest, ControllerCreatesTheRootHubOnWhichTheHubDriverLoads)
{
    const std::string tree = devctl({"tree"}).out;
    // Position 0 ties down the order too: the controller is the first line, and the hub follows at
    // once, indented as its child.
    EXPECT_EQ(tree.find("ROOT\\USB\\0000 [started] twhcd\n  USB\\TWHUB\\"), 0u) << tree;
    EXPECT_NE(tree.find("[started] twhub"), std::string::npos) << tree;

    const std::string hub = devctl({"show", hubNode(tree)}).out;
    EXPECT_NE(hub.find("Hardware IDs: USB\\TWHUB\n"), std::string::npos) << hub;
    EXPECT_NE(hub.find("Description: Tarnwell USB Root Hub\n"), std::string::npos);
    EXPECT_NE(hub.find("Location: Virtual Slot 0\n"), std::string::npos);
    EXPECT_NE(hub.find("Removable: no,"), std::string::npos);
    EXPECT_NE(hub.find("Address: 1\n"), std::string::npos);
    // The hub's three interfaces, the client's first.
    size_t own = hub.find("{7d2a91c4-5e08-4b3f-a6d1-c39e84f27b15} (enabled)");
    size_t usbHub = hub.find("{f18a0e88-c30c-11d0-8815-00a0c906bed8} (enabled)");
    size_t usbDevice = hub.find("{a5dcbf10-6530-11d2-901f-00c04fb951ed} (enabled)");
    // npos is the largest size_t, so a missing last interface would still pass the order check; it
    // is compared with npos for that reason.
    EXPECT_TRUE(own != std::string::npos && own < usbHub && usbHub < usbDevice && usbDevice != std::string::npos)
        << hub;

    const std::string controller = devctl({"show", controllerNode}).out;
    EXPECT_NE(controller.find("{1e6c3b72-9a4d-4f81-8c25-d07b6e39a4c8} (enabled)"), std::string::npos) << controller;
    EXPECT_NE(controller.find("{3abf6f2d-71c4-462a-8a92-1e6861e6af27} (enabled)"), std::string::npos);
    EXPECT_TRUE(logShows("[tarnwell] INFO :DriverEntry(line "));
    EXPECT_TRUE(logShows(") Tarnwell USB Host Controller ("));
    EXPECT_TRUE(logShows(") Tarnwell USB Root Hub ("));

    // The hub's own interface is found by its class and opened from user mode.
    EXPECT_TRUE(HubTestClient::open());
}

TEST_F(TwhcdTest, RootHubNameAndDriverKeyName)
{
    uint32_t error = 0;
    ASSERT_TRUE(platform::DeviceHandle::open("\\\\.\\HCD0", &error)) << error;
    auto controller = HubTestClient::open("{1E6C3B72-9A4D-4F81-8C25-D07B6E39A4C8}");
    ASSERT_TRUE(controller);
    const std::string hubLink = firstLine(devctl({"interfaces", kUsbHubInterface}).out);
    ASSERT_EQ(hubLink.rfind("\\??\\USB#TWHUB#", 0), 0u) << hubLink;

    IoResult tooSmall = controller->ioControl(kernel::kIoctlUsbGetRootHubName, "", 6);
    EXPECT_EQ(tooSmall.status, kernel::kStatusSuccess);
    EXPECT_EQ(tooSmall.bytes, 6u);
    EXPECT_EQ(actualLength(tooSmall), hubLink.size() * 2 + 6);
    EXPECT_EQ(nameOf(tooSmall), u"");

    IoResult named = controller->ioControl(kernel::kIoctlUsbGetRootHubName, "", 512);
    EXPECT_EQ(named.status, kernel::kStatusSuccess);
    EXPECT_EQ(named.bytes, 512u);
    // Once the name fits, the length is the caller's buffer size, not the size the name needs.
    EXPECT_EQ(actualLength(named), 512u);
    EXPECT_EQ(nameOf(named), utf16(hubLink.substr(4)));

    // Five bytes cannot hold the length word and a whole character.
    EXPECT_EQ(controller->ioControl(kernel::kIoctlUsbGetRootHubName, "", 5).status, kernel::kStatusBufferTooSmall);

    IoResult key = controller->ioControl(kernel::kIoctlGetHcdDriverKeyName, "", 256);
    EXPECT_EQ(key.status, kernel::kStatusSuccess);
    const std::u16string expectedKey = u"{36fc9e60-c465-11cf-8056-444553540000}\\0000";
    EXPECT_EQ(nameOf(key), expectedKey);
    // Unlike the hub name, the key reports its own length even in a larger buffer: 43 characters
    // give 44 * 2 + 6 = 94.
    EXPECT_EQ(actualLength(key), (expectedKey.size() + 1) * 2 + 6);
    IoResult shortKey = controller->ioControl(kernel::kIoctlGetHcdDriverKeyName, "", 6);
    EXPECT_EQ(shortKey.status, kernel::kStatusSuccess);
    // The short answer already tells the full length, so a caller can size its second call by it.
    EXPECT_EQ(actualLength(shortKey), actualLength(key));

    EXPECT_EQ(controller->ioControl(0x220000, "", 16).status, kernel::kStatusInvalidDeviceRequest);
    EXPECT_TRUE(logShows("ioctl not handled 0x00220000"));

    // Without the hub driver there is no root hub to name.
    ASSERT_EQ(devctl({"remove", hubNode(devctl({"tree"}).out)}).exitCode, 0);
    // The removal has to settle before the query, which goes through the controller handle opened
    // earlier.
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_EQ(controller->ioControl(kernel::kIoctlUsbGetRootHubName, "", 512).status,
              kernel::kStatusDeviceDoesNotExist);
}

TEST_F(TwhcdTest, SecondControllerTakesTheNextLink)
{
    addController();
    uint32_t error = 0;
    EXPECT_TRUE(platform::DeviceHandle::open("\\\\.\\HCD0", &error));
    EXPECT_TRUE(platform::DeviceHandle::open("\\\\.\\HCD1", &error)) << error;
    // HCD2 must be absent, which shows that the second controller took one link and no more.
    EXPECT_FALSE(platform::DeviceHandle::open("\\\\.\\HCD2", &error));
}

}  // namespace
