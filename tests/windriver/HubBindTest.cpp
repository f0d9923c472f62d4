// Binding remote devices through the hub's channel: the child device that appears for a bind
// record (its ids as the descriptors give them, its texts, location, capabilities and USB
// device interface), and what removes it again: unbind, logout, a new login, power-down.
// Malformed bind records make no child and leave the hub working.
#include <algorithm>
#include <functional>
#include <cstring>
#include <sstream>

#include "BindRecord.h"
#include "DriverHostFixture.h"
#include "HubTestClient.h"
#include "SimDevice.h"
#include "platform/kernel/NtStatus.h"
#include "support/ProcessRunner.h"

using namespace hubtest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kLogin = 3, kLoginAck = 4, kLogout = 5, kUnbind = 7, kBind = 39, kDriverCommand = 52;

// The bind record's layout, from the start of the message.
constexpr size_t kSpeed = 37, kBlob = 38, kBlobSize = 65553, kDeviceText = 65591, kConnectionId = 65713,
                 kDeviceAddress = 65715, kSerial = 65719, kSerialSize = 128, kPrefix = 65847, kPrefixSize = 64;
constexpr uint32_t kBindPayload = 65878;

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string le16(unsigned v)
{
    return bytes({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8)});
}

std::string deviceDescriptor(unsigned bcdUsb, int cls, int sub, int proto, unsigned vid, unsigned pid, unsigned rev,
                             int configurations)
{
    return bytes({18, 1}) + le16(bcdUsb) + bytes({cls, sub, proto, 64}) + le16(vid) + le16(pid) + le16(rev) +
           bytes({1, 2, 3, configurations});
}

struct Interface {
    int number, alternate, cls, sub, proto;
};

// A configuration set: each interface with one bulk endpoint; bNumInterfaces counts the
// interface numbers unless given.
std::string configurationSet(int value, const std::vector<Interface>& interfaces, int numInterfaces = -1)
{
    std::string body;
    int count = 0;
    for (const Interface& i : interfaces) {
        if (i.alternate == 0) ++count;
        body += bytes({9, 4, i.number, i.alternate, 1, i.cls, i.sub, i.proto, 0});
        body += bytes({7, 5, 0x81 + i.number, 2, 0x00, 0x02, 0});
    }
    const unsigned total = 9 + static_cast<unsigned>(body.size());
    return bytes({9, 2}) + le16(total) + bytes({numInterfaces < 0 ? count : numInterfaces, value, 0, 0x80, 50}) + body;
}

struct BindFields {
    uint32_t address = 5;
    std::string blob;
    std::string text = "Test Disk";
    std::string serial = "1234";  // raw bytes of the field; 128 of them leave no NUL
    std::string prefix = "SRV1";
    uint32_t deviceAddress = 1;
    uint8_t speed = 2;
    uint16_t connectionId = 3;
};

std::string bindMessage(const BindFields& f)
{
    std::string record = message(kBind, std::string(kBindPayload, '\0'), 0, -1, f.address);
    auto put = [&](size_t at, const std::string& value, size_t width) {
        record.replace(at, std::min(value.size(), width), value.substr(0, width));
    };
    record[kSpeed] = static_cast<char>(f.speed);
    put(kBlob, f.blob, kBlobSize);
    put(kDeviceText, f.text, 121);
    put(kConnectionId, le16(f.connectionId), 2);
    put(kDeviceAddress, le16(f.deviceAddress & 0xFFFF) + le16(f.deviceAddress >> 16), 4);
    put(kSerial, f.serial, kSerialSize);
    put(kPrefix, f.prefix, kPrefixSize);
    return record;
}

const std::string kStorage =
    deviceDescriptor(0x0200, 0, 0, 0, 0x0781, 0x5567, 0x0100, 1) + configurationSet(1, {{0, 0, 8, 6, 0x50}});

class HubBindTest : public DriverHostFixture {
protected:
    void SetUp() override
    {
        DriverHostFixture::SetUp();
        client = HubTestClient::open();
        ASSERT_TRUE(client);
        logIn();
    }
    void logIn()
    {
        ASSERT_EQ(client->transmit(message(kLogin)).status, kernel::kStatusSuccess);
        IoResult ack = nextAnswer();
        ASSERT_EQ(static_cast<uint8_t>(ack.output.at(0)), kLoginAck);
    }
    // The next message that answers the test, past the requests a binding brings: the hub asks
    // a USB 2 device for its OS descriptors and may reset it, the generic function driver reads
    // the descriptors; the control transfers are left unanswered here, and the removal of a
    // child aborts those still parked.
    IoResult nextAnswer()
    {
        for (;;) {
            IoResult next = client->receive();
            const uint8_t type = next.output.empty() ? 0 : static_cast<uint8_t>(next.output[0]);
            if (type != 13 && type != 22 && type != 30) return next;
        }
    }
    uint32_t bind(const BindFields& fields) { return client->transmit(bindMessage(fields)).status; }
    uint32_t unbind(uint32_t address) { return client->transmit(message(kUnbind, "", 0, -1, address)).status; }

    // The instance paths of the hub's children.
    static std::vector<std::string> children()
    {
        std::vector<std::string> paths;
        std::istringstream tree(devctl({"tree"}).out);
        for (std::string line; std::getline(tree, line);) {
            const size_t at = line.find("USB\\VID_");
            if (at != std::string::npos) paths.push_back(line.substr(at, line.find(" [", at) - at));
        }
        return paths;
    }
    static bool appears(const std::string& path)
    {
        return qotest::waitUntil([&] { return devctl({"show", path}).exitCode == 0; }, 10s);
    }
    static bool settlesWithout(const std::string& path)
    {
        return qotest::waitUntil([&] { return devctl({"show", path}).exitCode != 0; }, 10s);
    }
    static std::string show(const std::string& path) { return devctl({"show", path}).out; }
    static std::string field(const std::string& shown, const std::string& name)
    {
        const size_t at = shown.find(name + ": ");
        if (at == std::string::npos) return "<none>";
        const size_t from = at + name.size() + 2;
        return shown.substr(from, shown.find('\n', from) - from);
    }
    static size_t logCount(const std::string& text)
    {
        const std::string log = kernelLog();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
    // The next OS descriptor request (string 0xEE) the hub asks of a device it binds; empty when
    // none comes.
    std::string osDescriptorRequest()
    {
        for (;;) {
            IoResult next = client->receive();
            if (next.output.empty()) return std::string();
            if (next.output.size() >= 49 && static_cast<uint8_t>(next.output[0]) == 13 &&
                static_cast<uint8_t>(next.output[43]) == 0xEE && static_cast<uint8_t>(next.output[44]) == 3) {
                return next.output;
            }
        }
    }
    std::unique_ptr<HubTestClient> client;
};

// The ids of the child that each descriptor gives, all bound at once.
TEST_F(HubBindTest, TheChildsIdsFollowItsDescriptorsAndSerial)
{
    struct Case {
        const char* what;
        std::string blob;
        std::string serial;
        std::string instanceId;  // with the device address of the case
        std::string compatibleIds;
    };
    const std::string storageIds = "USB\\Class_08&SubClass_06&Prot_50 USB\\Class_08&SubClass_06 USB\\Class_08";
    const std::string compositeIds =
        "USB\\DevClass_00&SubClass_00&Prot_00 USB\\DevClass_00&SubClass_00 USB\\DevClass_00 USB\\COMPOSITE";
    const Case cases[] = {
        {"class per interface, one interface", kStorage, "1234", "1234", storageIds},
        {"class 0 with three interfaces: composite",
         deviceDescriptor(0x0200, 0, 0, 0, 0x0781, 0x5567, 0x0100, 1) +
             configurationSet(1, {{0, 0, 3, 0, 0}, {1, 0, 8, 6, 0x50}, {2, 0, 0xFF, 0, 0}}),
         "C3", "C3", compositeIds},
        {"interface association with one interface: its interface's class",
         deviceDescriptor(0x0200, 0xEF, 2, 1, 0x0781, 0x5567, 0x0100, 1) + configurationSet(1, {{0, 0, 0x0E, 1, 0}}),
         "IA1", "IA1", "USB\\Class_0E&SubClass_01&Prot_00 USB\\Class_0E&SubClass_01 USB\\Class_0E"},
        {"interface association with two interfaces: composite",
         deviceDescriptor(0x0200, 0xEF, 2, 1, 0x0781, 0x5567, 0x0100, 1) +
             configurationSet(1, {{0, 0, 0x0E, 1, 0}, {1, 0, 0x0E, 2, 0}}),
         "IA2", "IA2", compositeIds},
        {"two configurations: the device's class",
         deviceDescriptor(0x0110, 2, 0, 0, 0x0781, 0x5567, 0x0100, 2) + configurationSet(1, {{0, 0, 2, 2, 1}}) +
             configurationSet(2, {{0, 0, 0x0A, 0, 0}}),
         "TWO", "TWO", "USB\\Class_02&SubClass_00&Prot_00 USB\\Class_02&SubClass_00 USB\\Class_02"},
        {"vendor class at device level with two interfaces: the device's class",
         deviceDescriptor(0x0200, 0xFF, 0xFF, 0xFF, 0x0781, 0x5567, 0x0100, 1) +
             configurationSet(1, {{0, 0, 3, 0, 0}, {1, 0, 8, 6, 0x50}}),
         "VEN", "VEN", "USB\\Class_FF&SubClass_FF&Prot_FF USB\\Class_FF&SubClass_FF USB\\Class_FF"},
        {"one interface with an alternate setting", deviceDescriptor(0x0200, 0, 0, 0, 0x0781, 0x5567, 0x0100, 1) +
             configurationSet(1, {{0, 0, 8, 6, 0x50}, {0, 1, 8, 6, 0x62}}),
         "ALT", "ALT", storageIds},
        {"no serial", kStorage, "", "SRV1.%u.ns", storageIds},
        {"serial with a parenthesis", kStorage, "AB(1)", "SRV1.%u.is", storageIds},
        {"serial with a backslash", kStorage, "A\\B", "SRV1.%u.is", storageIds},
        {"serial with a byte above ASCII", kStorage, "A\xE9", "SRV1.%u.is", storageIds},
        {"serial of printable bytes with a blank", kStorage, "ab cd-9", "ab cd-9", storageIds},
    };
    uint32_t address = 10;
    for (const Case& c : cases) {
        BindFields fields;
        fields.address = address;
        fields.deviceAddress = 100 + address;
        fields.blob = c.blob;
        fields.serial = c.serial;
        ASSERT_EQ(bind(fields), kernel::kStatusSuccess) << c.what;
        ++address;
    }
    address = 10;
    for (const Case& c : cases) {
        char instanceId[128];
        std::snprintf(instanceId, sizeof instanceId, c.instanceId.c_str(), 100 + address);
        const std::string path = std::string("USB\\VID_0781&PID_5567\\") + instanceId;
        ASSERT_TRUE(appears(path)) << c.what << ": " << path << "\n" << devctl({"tree"}).out;
        const std::string shown = show(path);
        EXPECT_EQ(field(shown, "Hardware IDs"), "USB\\VID_0781&PID_5567&REV_0100 USB\\VID_0781&PID_5567") << c.what;
        EXPECT_EQ(field(shown, "Compatible IDs"), c.compatibleIds) << c.what;
        ++address;
    }
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    for (const std::string& path : children()) {
        EXPECT_EQ(field(show(path), "State"), "started") << path << ": every child started on a port record";
        // The communication-class device goes to the serial driver, every other one to the
        // generic driver.
        const bool communicationClass = path.size() > 4 && path.substr(path.size() - 4) == "\\TWO";
        EXPECT_EQ(field(show(path), "Service"), communicationClass ? "usbser" : "usbgeneric") << path;
    }
    EXPECT_EQ(children().size(), std::size(cases));
}

TEST_F(HubBindTest, TheChildHasItsTextLocationCapabilitiesAndTheUsbDeviceInterface)
{
    BindFields fields;
    fields.blob = deviceDescriptor(0x0200, 0, 0, 0, 0x0A5C, 0x21E8, 0x0112, 1) + configurationSet(1, {{0, 0, 8, 6, 0x50}});
    fields.text = "Remote Disk 2";
    fields.serial = "SN42";
    ASSERT_EQ(bind(fields), kernel::kStatusSuccess);
    const std::string path = "USB\\VID_0A5C&PID_21E8\\SN42";
    ASSERT_TRUE(appears(path)) << devctl({"tree"}).out;
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    const std::string shown = show(path);
    EXPECT_EQ(field(shown, "Hardware IDs"), "USB\\VID_0A5C&PID_21E8&REV_0112 USB\\VID_0A5C&PID_21E8");
    EXPECT_EQ(field(shown, "Description"), "Remote Disk 2");
    EXPECT_EQ(field(shown, "Location"), "Port_#0001.Hub_#0001");
    EXPECT_EQ(field(shown, "Removable"), "yes, UniqueID: yes, SurpriseRemovalOK: yes");
    EXPECT_EQ(field(shown, "Address"), "1");
    EXPECT_NE(field(shown, "Parent").find("USB\\TWHUB\\"), std::string::npos) << shown;
    // No driver is installed for it here: the generic function driver takes it.
    EXPECT_EQ(field(shown, "State"), "started") << shown;
    EXPECT_EQ(field(shown, "Service"), "usbgeneric") << shown;
    const std::string interface = field(shown, "Interface");
    EXPECT_NE(interface.find("{a5dcbf10-6530-11d2-901f-00c04fb951ed}"), std::string::npos) << shown;
    EXPECT_NE(interface.find("(enabled)"), std::string::npos) << shown;
    const std::string link = interface.substr(0, interface.find(' '));
    EXPECT_NE(devctl({"interfaces", "{a5dcbf10-6530-11d2-901f-00c04fb951ed}"}).out.find(link + "\n"),
              std::string::npos);
}

// A record as the test server builds it from its device's descriptors binds the same way.
TEST_F(HubBindTest, ARecordFromTheTestServersCodecBindsItsDevice)
{
    testhub::DeviceSpec deviceSpec;
    deviceSpec.kind = testhub::DeviceKind::Storage;
    deviceSpec.address = 9;
    deviceSpec.vendorId = 0x1234;
    deviceSpec.productId = 0x5678;
    deviceSpec.product = "Testhub Storage";
    deviceSpec.serial = "TH0001";
    testhub::HubMessage record = testhub::buildBindAnswer(testhub::SimDevice(deviceSpec), "HOST");
    const std::string bytesOut(record.bytes().begin(), record.bytes().end());
    ASSERT_EQ(client->transmit(bytesOut).status, kernel::kStatusSuccess);
    const std::string path = "USB\\VID_1234&PID_5678\\TH0001";
    ASSERT_TRUE(appears(path)) << devctl({"tree"}).out;
    const std::string shown = show(path);
    EXPECT_EQ(field(shown, "Compatible IDs"),
              "USB\\Class_08&SubClass_06&Prot_50 USB\\Class_08&SubClass_06 USB\\Class_08");
    EXPECT_EQ(field(shown, "Description"), "Testhub Storage");
}

TEST_F(HubBindTest, ATakenInstanceIdAndTheAddressSwitchGiveTheAddressForm)
{
    BindFields first;
    first.blob = kStorage;
    first.serial = "SAME";
    ASSERT_EQ(bind(first), kernel::kStatusSuccess);
    ASSERT_TRUE(appears("USB\\VID_0781&PID_5567\\SAME"));
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);

    BindFields second = first;
    second.address = 6;
    second.deviceAddress = 2;
    second.serial = "same";  // compared ignoring case
    ASSERT_EQ(bind(second), kernel::kStatusSuccess);
    EXPECT_TRUE(appears("USB\\VID_0781&PID_5567\\SRV1.2.ms")) << devctl({"tree"}).out;

    ASSERT_EQ(client->transmit(message(kDriverCommand, std::string("SET ADDRESS_INSTANCEID\0", 23))).status,
              kernel::kStatusSuccess);
    BindFields third = first;
    third.address = 7;
    third.deviceAddress = 3;
    third.serial = "OTHER";
    ASSERT_EQ(bind(third), kernel::kStatusSuccess);
    EXPECT_TRUE(appears("USB\\VID_0781&PID_5567\\SRV1.3.ms")) << devctl({"tree"}).out;
    // A new login keeps the switch.
    logIn();
    ASSERT_TRUE(qotest::waitUntil([&] { return children().empty(); }, 10s));
    third.serial = "";
    ASSERT_EQ(bind(third), kernel::kStatusSuccess);
    EXPECT_TRUE(appears("USB\\VID_0781&PID_5567\\SRV1.3.ms")) << devctl({"tree"}).out;
}

TEST_F(HubBindTest, BindingABoundAddressAgainMakesNoSecondChild)
{
    BindFields fields;
    fields.blob = kStorage;
    ASSERT_EQ(bind(fields), kernel::kStatusSuccess);
    ASSERT_TRUE(appears("USB\\VID_0781&PID_5567\\1234"));
    fields.serial = "5678";
    ASSERT_EQ(bind(fields), kernel::kStatusSuccess);
    ASSERT_EQ(bind(fields), kernel::kStatusSuccess);
    BindFields marker = fields;  // a later bind: once it is there, the two above were handled
    marker.address = 9;
    marker.serial = "MARK";
    ASSERT_EQ(bind(marker), kernel::kStatusSuccess);
    ASSERT_TRUE(appears("USB\\VID_0781&PID_5567\\MARK"));
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    const std::vector<std::string> paths = children();
    EXPECT_EQ(paths, (std::vector<std::string>{"USB\\VID_0781&PID_5567\\1234", "USB\\VID_0781&PID_5567\\MARK"}));
}

TEST_F(HubBindTest, UnbindRemovesTheChildAndItsPortIsTakenAgain)
{
    for (uint32_t address : {4u, 5u, 6u}) {
        BindFields fields;
        fields.blob = kStorage;
        fields.address = address;
        fields.serial = "P" + std::to_string(address);
        ASSERT_EQ(bind(fields), kernel::kStatusSuccess);
        ASSERT_TRUE(appears("USB\\VID_0781&PID_5567\\" + fields.serial));
        ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
        EXPECT_EQ(field(show("USB\\VID_0781&PID_5567\\" + fields.serial), "Location"),
                  "Port_#000" + std::to_string(address - 3) + ".Hub_#0001");
    }
    // The pending-request dump lists every port record.
    EXPECT_EQ(client->transmit(message(46)).status, kernel::kStatusSuccess);
    EXPECT_TRUE(logShows("PENDING REQUESTS"));
    EXPECT_TRUE(logShows("    PORT 3"));

    EXPECT_EQ(unbind(5), kernel::kStatusSuccess);
    EXPECT_TRUE(settlesWithout("USB\\VID_0781&PID_5567\\P5"));
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_EQ(children().size(), 2u);

    // An address without a child: logged, and the transmit still succeeds.
    EXPECT_EQ(unbind(77), kernel::kStatusSuccess);
    EXPECT_TRUE(logShows("Device at address 77: 0xc000000e"));

    BindFields next;
    next.blob = kStorage;
    next.address = 8;
    next.serial = "P8";
    ASSERT_EQ(bind(next), kernel::kStatusSuccess);
    ASSERT_TRUE(appears("USB\\VID_0781&PID_5567\\P8"));
    const std::string shown = show("USB\\VID_0781&PID_5567\\P8");
    EXPECT_EQ(field(shown, "Location"), "Port_#0002.Hub_#0001");
    EXPECT_EQ(field(shown, "Address"), "2");
    // It started on the freed record (a child that cannot take a record does not start).
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_EQ(field(show("USB\\VID_0781&PID_5567\\P8"), "State"), "started");
}

// A device unbound while its bind still waits on the device (the OS descriptor request a USB 2
// device is asked first) gets no child once the wait ends; a bind of the same address after
// the unbind does, and only that one.
TEST_F(HubBindTest, AnUnbindWhileTheBindStillWaitsOnTheDeviceLeavesNoChild)
{
    BindFields first;
    first.blob = kStorage;
    first.address = 4;
    first.serial = "W1";
    ASSERT_EQ(bind(first), kernel::kStatusSuccess);
    const std::string waiting = osDescriptorRequest();
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(unbind(4), kernel::kStatusSuccess);
    EXPECT_EQ(client->transmit(controlReply(waiting, -32)).status, kernel::kStatusSuccess);

    // Another address binds after it: once it is there, the first bind has long ended.
    BindFields other;
    other.blob = kStorage;
    other.address = 6;
    other.serial = "W3";
    ASSERT_EQ(bind(other), kernel::kStatusSuccess);
    ASSERT_TRUE(appears("USB\\VID_0781&PID_5567\\W3")) << devctl({"tree"}).out;
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_TRUE(settlesWithout("USB\\VID_0781&PID_5567\\W1"));
    std::vector<std::string> now = children();
    EXPECT_EQ(std::count(now.begin(), now.end(), "USB\\VID_0781&PID_5567\\W1"), 0) << devctl({"tree"}).out;

    // Unbound while waiting, then bound again before either wait ends: the second bind's child
    // alone. (Another product: the first's answer is remembered and asks no more.)
    ASSERT_EQ(unbind(6), kernel::kStatusSuccess);
    ASSERT_TRUE(settlesWithout("USB\\VID_0781&PID_5567\\W3"));
    const std::string otherProduct =
        deviceDescriptor(0x0200, 0, 0, 0, 0x0781, 0x5568, 0x0100, 1) + configurationSet(1, {{0, 0, 8, 6, 0x50}});
    first.blob = otherProduct;
    BindFields again = first;
    again.serial = "W2";
    ASSERT_EQ(bind(first), kernel::kStatusSuccess);
    const std::string firstWaiting = osDescriptorRequest();
    ASSERT_FALSE(firstWaiting.empty());
    EXPECT_EQ(unbind(4), kernel::kStatusSuccess);
    ASSERT_EQ(bind(again), kernel::kStatusSuccess);
    const std::string againWaiting = osDescriptorRequest();
    ASSERT_FALSE(againWaiting.empty());
    EXPECT_EQ(client->transmit(controlReply(againWaiting, -32)).status, kernel::kStatusSuccess);
    EXPECT_EQ(client->transmit(controlReply(firstWaiting, -32)).status, kernel::kStatusSuccess);
    EXPECT_TRUE(appears("USB\\VID_0781&PID_5568\\W2")) << devctl({"tree"}).out;
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    now = children();
    EXPECT_EQ(std::count(now.begin(), now.end(), "USB\\VID_0781&PID_5568\\W1"), 0) << devctl({"tree"}).out;
    EXPECT_EQ(now.size(), 1u) << devctl({"tree"}).out;
}

// The login ends while a bind still waits on its device: once the wait ends no child is made,
// and the next login starts without one.
TEST_F(HubBindTest, ALoginEndingWhileABindStillWaitsOnTheDeviceLeavesNoChild)
{
    BindFields fields;
    fields.blob = kStorage;
    fields.address = 4;
    fields.serial = "L1";
    ASSERT_EQ(bind(fields), kernel::kStatusSuccess);
    ASSERT_FALSE(osDescriptorRequest().empty());
    ASSERT_EQ(client->transmit(message(kLogout)).status, kernel::kStatusSuccess);
    EXPECT_EQ(static_cast<uint8_t>(nextAnswer().output.at(0)), 6);
    // Unanswered, the request ends by its own time limit.
    EXPECT_TRUE(qotest::waitUntil([] { return logShows("Device at address 4 was unbound while it was being bound"); }, 30s))
        << kernelLog();
    logIn();
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_TRUE(children().empty()) << devctl({"tree"}).out;
}

// Each way the children go: the logout once its acknowledgement is taken, a new login, the
// hub powering down (its login stays; devices unbound while it is down do not come back). Each
// time a bind afterwards works again.
TEST_F(HubBindTest, LogoutANewLoginAndPowerDownRemoveEveryChild)
{
    auto bindTwo = [&](const std::string& tag) {
        for (uint32_t address : {4u, 5u}) {
            BindFields fields;
            fields.blob = kStorage;
            fields.address = address;
            fields.serial = tag + std::to_string(address);
            ASSERT_EQ(bind(fields), kernel::kStatusSuccess);
            ASSERT_TRUE(appears("USB\\VID_0781&PID_5567\\" + fields.serial)) << tag;
        }
        ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
        ASSERT_EQ(children().size(), 2u) << tag;
    };
    auto settlesEmpty = [&] {
        return qotest::waitUntil([&] { return children().empty(); }, 10s);
    };

    bindTwo("A");
    ASSERT_EQ(client->transmit(message(kLogout)).status, kernel::kStatusSuccess);
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_EQ(children().size(), 2u) << "the children stay until the acknowledgement is taken";
    EXPECT_EQ(static_cast<uint8_t>(nextAnswer().output.at(0)), 6);
    EXPECT_TRUE(settlesEmpty());

    logIn();
    bindTwo("B");
    logIn();
    EXPECT_TRUE(settlesEmpty());

    bindTwo("C");
    const std::string tree = devctl({"tree"}).out;
    const size_t at = tree.find("USB\\TWHUB\\");
    ASSERT_NE(at, std::string::npos);
    const std::string hub = tree.substr(at, tree.find(' ', at) - at);
    EXPECT_EQ(devctl({"power", hub, "D3"}).exitCode, 0);
    EXPECT_TRUE(settlesEmpty());
    EXPECT_EQ(unbind(4), kernel::kStatusSuccess);
    EXPECT_EQ(unbind(5), kernel::kStatusSuccess);
    EXPECT_EQ(devctl({"power", hub, "D0"}).exitCode, 0);
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_TRUE(children().empty()) << "unbound while the hub was down: " << devctl({"tree"}).out;
    bindTwo("D");  // still logged in: the binds are taken from this handle
}

// The hub's power-down takes the bound devices away, and its return to D0 brings back those that
// are still bound, under their own instance: a device stays usable over a suspend of its hub. A
// device unbound meanwhile, or one of a login that ended meanwhile, stays away.
TEST_F(HubBindTest, ThePowerDownsChildrenComeBackAtD0UnlessUnboundOrLoggedOutMeanwhile)
{
    const std::string tree = devctl({"tree"}).out;
    const size_t at = tree.find("USB\\TWHUB\\");
    ASSERT_NE(at, std::string::npos);
    const std::string hub = tree.substr(at, tree.find(' ', at) - at);
    auto bindAt = [&](uint32_t address, const std::string& serial) {
        BindFields fields;
        fields.blob = kStorage;
        fields.address = address;
        fields.serial = serial;
        ASSERT_EQ(bind(fields), kernel::kStatusSuccess);
        ASSERT_TRUE(appears("USB\\VID_0781&PID_5567\\" + serial));
    };
    auto powerCycle = [&](const std::function<void()>& whileDown) {
        ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
        EXPECT_EQ(devctl({"power", hub, "D3"}).exitCode, 0);
        EXPECT_TRUE(qotest::waitUntil([&] { return children().empty(); }, 10s)) << devctl({"tree"}).out;
        whileDown();
        EXPECT_EQ(devctl({"power", hub, "D0"}).exitCode, 0);
        ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    };
    const std::string kept = "USB\\VID_0781&PID_5567\\P4", dropped = "USB\\VID_0781&PID_5567\\P5";

    bindAt(4, "P4");
    bindAt(5, "P5");
    powerCycle([&] { EXPECT_EQ(unbind(5), kernel::kStatusSuccess); });
    EXPECT_TRUE(appears(kept)) << devctl({"tree"}).out;
    EXPECT_EQ(children(), std::vector<std::string>{kept}) << devctl({"tree"}).out;
    EXPECT_NE(show(kept).find("State: started"), std::string::npos) << show(kept);

    // Twice in a row: what came back is kept again.
    powerCycle([] {});
    EXPECT_TRUE(appears(kept)) << devctl({"tree"}).out;
    EXPECT_EQ(children(), std::vector<std::string>{kept}) << devctl({"tree"}).out;

    powerCycle([&] {
        ASSERT_EQ(client->transmit(message(kLogout)).status, kernel::kStatusSuccess);
        EXPECT_EQ(static_cast<uint8_t>(nextAnswer().output.at(0)), 6);
    });
    EXPECT_TRUE(children().empty()) << "the login ended while the hub was down: " << devctl({"tree"}).out;
}

// Bind records the hub refuses at once, and records it takes but cannot make a device of:
// neither makes a child, and a good record afterwards still does.
TEST_F(HubBindTest, MalformedBindRecordsMakeNoChildAndTheHubKeepsWorking)
{
    const std::string device = deviceDescriptor(0x0200, 0, 0, 0, 0x0781, 0x5567, 0x0100, 1);
    const std::string config = configurationSet(1, {{0, 0, 8, 6, 0x50}});
    auto withByte = [](std::string blob, size_t at, int value) {
        blob[at] = static_cast<char>(value);
        return blob;
    };
    auto withTotal = [](std::string blob, size_t at, unsigned total) {
        blob.replace(at + 2, 2, le16(total));
        return blob;
    };
    const std::string good = device + config;

    struct Refused {
        const char* what;
        std::string bytes;
    };
    const std::string full = bindMessage(BindFields{.blob = good});
    const Refused refused[] = {
        {"no payload", message(kBind, "", 0, -1, 5)},
        {"100 payload bytes", message(kBind, std::string(100, '\x12'), 0, -1, 5)},
        {"one byte short of the record", message(kBind, std::string(kBindPayload - 1, '\0'), 0, -1, 5)},
        {"address 0", bindMessage(BindFields{.address = 0, .blob = good})},
    };
    for (const Refused& r : refused) EXPECT_EQ(client->transmit(r.bytes).status, kernel::kStatusInvalidParameter) << r.what;
    // A payload length past the buffer is refused by the channel before the bind sees it.
    EXPECT_EQ(client->transmit(full.substr(0, 33 + 1000)).status, kernel::kStatusInvalidParameter);
    std::string huge = full;
    huge[29] = huge[30] = huge[31] = huge[32] = '\xFF';
    EXPECT_EQ(client->transmit(huge).status, kernel::kStatusInvalidParameter);

    struct Unusable {
        const char* what;
        std::string blob;
        std::string serial;
    };
    const Unusable unusable[] = {
        {"empty blob", "", "E1"},
        {"device descriptor bLength 0", withByte(good, 0, 0), "E2"},
        {"device descriptor of another type", withByte(good, 1, 2), "E3"},
        {"no configurations", withByte(good, 17, 0), "E4"},
        {"255 configurations, one present", withByte(good, 17, 255), "E5"},
        {"configuration bLength 0", withByte(good, 18, 0), "E6"},
        {"interface bLength 0", withByte(good, 18 + 9, 0), "E7"},
        {"interface running past wTotalLength", withByte(good, 18 + 9, 200), "E8"},
        {"wTotalLength shorter than the configuration descriptor", withTotal(good, 18, 4), "E9"},
        {"wTotalLength 0xFFFF: zeros inside", withTotal(good, 18, 0xFFFF), "E10"},
        {"second configuration's wTotalLength past the end",
         withByte(device, 17, 2) + config + bytes({9, 2, 0xFF, 0xFF, 1, 2, 0, 0x80, 50}), "E11"},
        {"serial without its NUL", good, std::string(kSerialSize, 'S')},
    };
    const size_t faultsBefore = logCount("not bound: ");
    const size_t errorsBefore = logCount("ERROR:HubAddChildDevice");
    uint32_t address = 20;
    for (const Unusable& u : unusable) {
        BindFields fields;
        fields.address = address++;
        fields.blob = u.blob;
        fields.serial = u.serial;
        EXPECT_EQ(bind(fields), kernel::kStatusSuccess) << u.what;
    }
    EXPECT_TRUE(qotest::waitUntil(
        [&] {
            return logCount("not bound: ") == faultsBefore + std::size(unusable) - 1 &&
                   logCount("ERROR:HubAddChildDevice") == errorsBefore + 1;
        },
        10s))
        << kernelLog();
    EXPECT_TRUE(logShows("Device at address 25 not bound: bad configuration descriptor"));
    EXPECT_TRUE(logShows("not bound: wTotalLength past the end"));
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_TRUE(children().empty()) << devctl({"tree"}).out;

    BindFields fine;
    fine.blob = good;
    ASSERT_EQ(bind(fine), kernel::kStatusSuccess);
    EXPECT_TRUE(appears("USB\\VID_0781&PID_5567\\1234")) << devctl({"tree"}).out;
    ASSERT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_EQ(children().size(), 1u);
}

}  // namespace
