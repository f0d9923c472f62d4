/*
 * Exercises the life of a device object: it is built from an init object, published in the kernel
 * namespace under a name, links and interfaces, queried for properties, and deleted. The fixture
 * gives each test a fresh functional bus device, and tests hang physical children below it. The
 * namespace is one instance shared by the whole process, so a test that left a name or interface
 * behind would disturb the next one. Lookups there take a reference, which the tests give back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestDriver.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"

using namespace kernel;

namespace {

// A bus driver's functional device on "ROOT\USB\0000" and helpers to make children.
class DeviceFixture : public ::testing::Test {
protected:
    // The same path and name are used for every test, so this succeeds only if the previous test's
    // bus device released them.
    void SetUp() override { ASSERT_EQ(driver_.addDevice(u"ROOT\\USB\\0000", u"\\Device\\QOTESTBUS", &bus_), kStatusSuccess); }
    // The extra devices go first: some are children of the bus, and deleting the bus deletes its
    // children, which would leave dangling pointers in the list. The bus pointer must be valid
    // here, so a test that deletes the bus has to make it again.
    void TearDown() override
    {
        for (Device* d : extra_) d->deleteObject();
        bus_->deleteObject();
    }

    // A physical child of the bus with `deviceId` and, when given, an instance id.
    Device* makeChild(const KString& deviceId, const KString& instanceId, uint32_t address)
    {
        auto init = DeviceInit::forPhysicalDevice(bus_);
        // These checks are EXPECT because gtest's fatal assertions can be used only in functions
        // that return void.
        EXPECT_EQ(init->assignDeviceId(deviceId), kStatusSuccess);
        EXPECT_EQ(init->addHardwareId(deviceId), kStatusSuccess);
        // Without an instance id, the device's path is completed from the parent's prefix and the
        // address, which the root hub in the interface test relies on.
        if (!instanceId.empty()) {
            EXPECT_EQ(init->assignInstanceId(instanceId), kStatusSuccess);
        }
        Device* child = nullptr;
        EXPECT_EQ(Device::create(init.get(), {}, &child), kStatusSuccess);
        // The address is given after creation, through the capabilities; the other fields keep
        // their "use default" values and so change nothing.
        PnpCapabilities caps;
        caps.address = address;
        child->setPnpCapabilities(caps);
        return child;
    }

    TestDriver driver_;
    Device* bus_ = nullptr;
    // Devices that TearDown must delete. A test that deletes one of them itself has to take it out
    // of here, or it would be deleted twice.
    std::vector<Device*> extra_;
};

}  // namespace

TEST_F(DeviceFixture, FunctionalDeviceKeepsItsSettingsAndItsNameIsUnique)
{
    EXPECT_FALSE(bus_->isPhysical());
    EXPECT_EQ(bus_->driver(), driver_.driver());
    EXPECT_EQ(bus_->parent(), driver_.driver());
    EXPECT_EQ(bus_->settings().deviceType(), kFileDeviceBusExtender);
    EXPECT_EQ(bus_->settings().ioType(), DeviceIoType::Direct);
    EXPECT_EQ(bus_->instancePath(), u"ROOT\\USB\\0000");

    // The name differs from the bus's only in case, so the collision shows that device names are
    // compared without regard to case. The output pointer stays null on failure.
    Device* second = nullptr;
    EXPECT_EQ(driver_.addDevice(u"ROOT\\USB\\0001", u"\\device\\qotestbus", &second), kStatusObjectNameCollision);
    EXPECT_EQ(second, nullptr);

    // The lookup adds a reference to the device it returns, so each successful one is paired with
    // a dereference.
    Device* found = KernelNamespace::instance().referenceDevice(u"\\Device\\QOTESTBUS");
    EXPECT_EQ(found, bus_);
    found->dereference();
}

TEST_F(DeviceFixture, SymbolicLinksAreTakenFirstComeFirstServed)
{
    Device* other = nullptr;
    ASSERT_EQ(driver_.addDevice(u"ROOT\\USB\\0001", u"\\Device\\QOTESTBUS2", &other), kStatusSuccess);
    extra_.push_back(other);
    // The way a controller picks "the first free \??\HCDn".
    auto takeFirstFree = [](Device* d) {
        // A collision moves on to the next number. With HCD0 held by the bus, the other device
        // fails at 0 and gets 1; if 0 to 21 were all taken, the result would be -1.
        for (int n = 0; n < 22; ++n) {
            KString link = u"\\??\\HCD" + toKString(std::to_string(n));
            if (ntSuccess(d->createSymbolicLink(link))) return n;
        }
        return -1;
    };
    EXPECT_EQ(takeFirstFree(bus_), 0);
    EXPECT_EQ(takeFirstFree(other), 1);
    EXPECT_EQ(bus_->createSymbolicLink(u"\\??\\hcd1"), kStatusObjectNameCollision);
    EXPECT_EQ(bus_->createSymbolicLink(u"HCD9"), kStatusObjectNameInvalid);

    Device* found = KernelNamespace::instance().referenceDevice(u"\\??\\HCD1");
    EXPECT_EQ(found, other);
    found->dereference();

    // Deleted here to see its link go; the list is emptied so that TearDown does not delete it
    // again.
    other->deleteObject();
    extra_.clear();
    EXPECT_EQ(KernelNamespace::instance().referenceDevice(u"\\??\\HCD1"), nullptr);
    // The bus still holds HCD0, so the scan fails there and stops at 1. One device may thus hold
    // several links.
    EXPECT_EQ(takeFirstFree(bus_), 1);  // the freed link can be taken again
}

TEST_F(DeviceFixture, InterfaceLinksHaveTheWindowsFormAndListOnlyWhenEnabled)
{
    ASSERT_EQ(bus_->createDeviceInterface(kGuidDevInterfaceUsbHostController), kStatusSuccess);
    ASSERT_EQ(bus_->createDeviceInterface(kGuidDevInterfaceTwHcd), kStatusSuccess);
    // The root hub: a static child with no instance id of its own, at address 1.
    Device* hub = makeChild(u"USB\\TWHUB", u"", 1);
    ASSERT_EQ(hub->createDeviceInterface(kGuidDevInterfaceUsbHub), kStatusSuccess);
    // A second "hub" elsewhere, so that the scans below must choose.
    Device* otherHub = makeChild(u"USB\\ROOT_HUB20", u"4&2a1b&0", 0);
    ASSERT_EQ(otherHub->createDeviceInterface(kGuidDevInterfaceUsbHub), kStatusSuccess);

    // Creating an interface only registers it; it is not listed until it is enabled. Enabling
    // without naming an interface switches on those the device has, here both of the bus's.
    EXPECT_TRUE(KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbHostController).empty());
    bus_->setInterfacesEnabled(true);
    otherHub->setInterfacesEnabled(true);
    hub->setInterfacesEnabled(true);

    std::vector<KString> controllers = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbHostController);
    ASSERT_EQ(controllers.size(), 1u);
    EXPECT_EQ(controllers[0], u"\\??\\ROOT#USB#0000#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}");
    EXPECT_NE(controllers[0].find(u"ROOT#USB#"), KString::npos);

    std::vector<KString> hubs = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbHub);
    ASSERT_EQ(hubs.size(), 2u);
    // This hub was enabled before the root hub but is listed after it: the order is that in which
    // the interfaces were created.
    EXPECT_EQ(hubs[1], u"\\??\\USB#ROOT_HUB20#4&2a1b&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
    // "The first link that contains TW" finds the root hub, whose path carries the parent's
    // prefix and its address.
    auto tw = std::find_if(hubs.begin(), hubs.end(), [](const KString& l) { return l.find(u"TW") != KString::npos; });
    ASSERT_NE(tw, hubs.end());
    EXPECT_EQ(tw->rfind(u"\\??\\USB#TWHUB#", 0), 0u);
    // The address 1 closes the generated instance id, just before the # that precedes the GUID.
    EXPECT_NE(tw->find(u"&0&1#{f18a0e88-"), KString::npos) << toUtf8(*tw);
    // A second child with the same id and address gets the same path, so the prefix comes from the
    // parent and not from a running count.
    EXPECT_EQ(hub->instancePath(), makeChild(u"USB\\TWHUB", u"", 1)->instancePath());  // stable prefix

    Device* opened = KernelNamespace::instance().referenceDevice(*tw);
    EXPECT_EQ(opened, hub);
    opened->dereference();

    // The null reference string picks the interface that was created without one.
    hub->setInterfaceState(kGuidDevInterfaceUsbHub, nullptr, false);
    EXPECT_EQ(KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbHub).size(), 1u);
    // The extra argument asks for disabled interfaces too: the root hub's is still registered, so
    // the count is 2 again.
    EXPECT_EQ(KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbHub, true).size(), 2u);
    EXPECT_EQ(KernelNamespace::instance().referenceDevice(*tw), nullptr);  // a disabled link opens nothing

    KString reference = u"ref";
    ASSERT_EQ(hub->createDeviceInterface(kGuidDevInterfaceUsbDevice, &reference), kStatusSuccess);
    hub->setInterfaceState(kGuidDevInterfaceUsbDevice, &reference, true);
    // A GUID in braces has 38 characters, so the hub link's length less 38 is where its GUID
    // starts. Both links belong to one device and share what comes before; the rest is the other
    // GUID, a backslash and the reference string.
    EXPECT_EQ(KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbDevice)[0].substr(tw->size() - 38),
              u"{a5dcbf10-6530-11d2-901f-00c04fb951ed}\\ref");
}

TEST_F(DeviceFixture, DeletingADeviceForgetsItsNamesLinksAndInterfaces)
{
    Device* child = makeChild(u"USB\\VID_0781&PID_5567", u"1234", 1);
    ASSERT_EQ(child->createDeviceInterface(kGuidDevInterfaceUsbDevice), kStatusSuccess);
    child->setInterfacesEnabled(true);
    ASSERT_EQ(KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbDevice),
              std::vector<KString>{u"\\??\\USB#VID_0781&PID_5567#1234#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"});
    bus_->deleteObject();  // children go with their bus
    EXPECT_TRUE(KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbDevice, true).empty());
    EXPECT_EQ(KernelNamespace::instance().referenceDevice(u"\\Device\\QOTESTBUS"), nullptr);
    // Adding the bus again shows that its name and path are free, and gives TearDown a valid
    // device to delete.
    ASSERT_EQ(driver_.addDevice(u"ROOT\\USB\\0000", u"\\Device\\QOTESTBUS", &bus_), kStatusSuccess);
}

// A watcher that lists interfaces now and then tells a device made anew under the same link
// from the one it saw before by the appearance number, which every enabling renews.
TEST_F(DeviceFixture, EachEnablingOfAnInterfaceIsANewAppearanceUnderTheSameLink)
{
    // Returns the links with their appearance numbers; the two lists run in parallel, one number
    // for each link.
    const auto listed = [] {
        std::vector<uint64_t> appearances;
        std::vector<KString> links =
            KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbDevice, false, &appearances);
        EXPECT_EQ(links.size(), appearances.size());
        return std::make_pair(links, appearances);
    };
    Device* child = makeChild(u"USB\\VID_1234&PID_8002", u"M1", 1);
    ASSERT_EQ(child->createDeviceInterface(kGuidDevInterfaceUsbDevice), kStatusSuccess);
    child->setInterfacesEnabled(true);
    const auto [links, first] = listed();
    ASSERT_EQ(first.size(), 1u);
    child->setInterfacesEnabled(true);  // enabled already: the same appearance
    EXPECT_EQ(listed().second, first);

    // Off and on again: the link text stays the same, and only the larger number tells that the
    // interface was away.
    child->setInterfaceState(kGuidDevInterfaceUsbDevice, nullptr, false);
    child->setInterfaceState(kGuidDevInterfaceUsbDevice, nullptr, true);
    const auto [again, second] = listed();
    EXPECT_EQ(again, links);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GT(second[0], first[0]);

    child->deleteObject();  // the device goes and is made anew
    Device* anew = makeChild(u"USB\\VID_1234&PID_8002", u"M1", 1);
    extra_.push_back(anew);
    ASSERT_EQ(anew->createDeviceInterface(kGuidDevInterfaceUsbDevice), kStatusSuccess);
    anew->setInterfacesEnabled(true);
    const auto [remade, third] = listed();
    EXPECT_EQ(remade, links);
    ASSERT_EQ(third.size(), 1u);
    // The number goes on growing across the deletion, so it does not start over with a new device
    // object. If it did, a watcher could take the new device for the old one.
    EXPECT_GT(third[0], second[0]);
}

TEST_F(DeviceFixture, PhysicalDeviceInitRules)
{
    // Ids and forwarding to a parent belong to physical devices, so an init for a functional
    // device refuses them.
    auto fdoInit = DeviceInit::forFunctionDevice(driver_.driver(), u"ROOT\\X\\0000");
    EXPECT_EQ(fdoInit->assignDeviceId(u"USB\\X"), kStatusInvalidDeviceRequest);
    EXPECT_EQ(fdoInit->allowForwardingRequestToParent(), kStatusInvalidDeviceRequest);
    EXPECT_EQ(DeviceInit::forPhysicalDevice(nullptr), nullptr);

    auto init = DeviceInit::forPhysicalDevice(bus_);
    EXPECT_EQ(init->addHardwareId(u""), kStatusInvalidParameter);
    Device* child = nullptr;
    // The failed attempt does not use up the init: the same one is completed below and then
    // creates the device.
    EXPECT_EQ(Device::create(init.get(), {}, &child), kStatusInvalidDeviceState);  // no device id yet
    ASSERT_EQ(init->assignDeviceId(u"USB\\VID_0781&PID_5567"), kStatusSuccess);
    ASSERT_EQ(init->addHardwareId(u"USB\\VID_0781&PID_5567&REV_0100"), kStatusSuccess);
    ASSERT_EQ(init->addHardwareId(u"USB\\VID_0781&PID_5567"), kStatusSuccess);
    ASSERT_EQ(init->addCompatibleId(u"USB\\Class_08"), kStatusSuccess);
    ASSERT_EQ(init->addDeviceText({u"Test Disk", u"Port_#0001.Hub_#0001", 0x409}), kStatusSuccess);
    ASSERT_EQ(init->setDefaultLocale(0x409), kStatusSuccess);
    ASSERT_EQ(init->allowForwardingRequestToParent(), kStatusSuccess);
    init->setDeviceType(kFileDeviceUsb);
    ASSERT_EQ(Device::create(init.get(), {}, &child), kStatusSuccess);
    EXPECT_EQ(init->createdDevice(), child);
    Device* again = nullptr;
    EXPECT_EQ(Device::create(init.get(), {}, &again), kStatusInvalidDeviceState);  // one device per init

    EXPECT_TRUE(child->isPhysical());
    EXPECT_EQ(child->parentDevice(), bus_);
    EXPECT_EQ(child->parent(), bus_);
    // The ids are kept in the order they were added, the more specific one with the revision
    // first.
    EXPECT_EQ(child->settings().hardwareIds(),
              (std::vector<KString>{u"USB\\VID_0781&PID_5567&REV_0100", u"USB\\VID_0781&PID_5567"}));
    EXPECT_TRUE(child->settings().forwardingToParentAllowed());
}

TEST_F(DeviceFixture, ChildrenSeeTheBusInformationOfTheirParent)
{
    Device* child = makeChild(u"USB\\TWHUB", u"", 1);
    BusInformation info;
    EXPECT_FALSE(child->busInformation(&info));
    // The child was made before this call and still sees the information, so a bus may set it
    // after it has children.
    bus_->setBusInformationForChildren({kGuidBusTypeUsb, kLegacyBusTypePnpBus, 1});
    ASSERT_TRUE(child->busInformation(&info));
    EXPECT_EQ(info.busType, kGuidBusTypeUsb);
    EXPECT_EQ(info.legacyBusType, 15u);
    EXPECT_EQ(info.busNumber, 1u);
    EXPECT_FALSE(bus_->busInformation(&info));  // a functional device is nobody's child here
}

TEST_F(DeviceFixture, CapabilitiesMergeOnlyTheFieldsThatAreGiven)
{
    // The child starts with address 1 from its making. The two later calls leave the address at
    // its default, so it must survive both, and the second must not reset the removable flag set
    // by the first.
    Device* child = makeChild(u"USB\\TWHUB", u"", 1);
    PnpCapabilities pnp;
    pnp.removable = TriState::False;
    child->setPnpCapabilities(pnp);
    PnpCapabilities later;
    later.uniqueId = TriState::True;
    child->setPnpCapabilities(later);
    PnpCapabilities now = child->pnpCapabilities();
    EXPECT_EQ(now.removable, TriState::False);
    EXPECT_EQ(now.uniqueId, TriState::True);
    EXPECT_EQ(now.surpriseRemovalOk, TriState::UseDefault);
    EXPECT_EQ(now.address, 1u);
    EXPECT_EQ(now.uiNumber, kCapabilityUseDefault);

    PowerCapabilities power;
    power.deviceD1 = TriState::True;
    power.deviceWake = DevicePowerState::D2;
    child->setPowerCapabilities(power);
    PowerCapabilities more;
    // Only the system wake state is given this time; the D1 and device wake values from the first
    // call must remain.
    more.systemWake = SystemPowerState::Working;
    child->setPowerCapabilities(more);
    EXPECT_EQ(child->powerCapabilities().deviceD1, TriState::True);
    EXPECT_EQ(child->powerCapabilities().deviceWake, DevicePowerState::D2);
    EXPECT_EQ(child->powerCapabilities().systemWake, SystemPowerState::Working);
}

TEST_F(DeviceFixture, PropertyQueriesReportTheSizeTheyNeed)
{
    Device* child = makeChild(u"USB\\TWHUB", u"", 1);
    const KString driverKey = u"{36fc9e60-c465-11cf-8056-444553540000}\\0001";
    child->setProperty(DeviceProperty::DriverKeyName, driverKey);
    // Sizes are in bytes and include the terminating NUL: the key has 38 characters of GUID and 5
    // of "\0001", so (43 + 1) * 2 = 88 bytes.
    const size_t keyBytes = (driverKey.size() + 1) * 2;
    // USB\TWHUB, NUL, final NUL.
    const size_t idBytes = (9 + 1 + 1) * 2;

    struct Case {
        DeviceProperty property;
        size_t bufferLength;
        NtStatus expected;
        size_t resultLength;
    };
    // The driver key is tried with no room, one byte short, an exact fit and room to spare; the
    // needed size is reported each time. A property that was never set is not found and needs 0
    // bytes, however large the buffer.
    const Case cases[] = {
        {DeviceProperty::DriverKeyName, 0, kStatusBufferTooSmall, keyBytes},
        {DeviceProperty::DriverKeyName, keyBytes - 1, kStatusBufferTooSmall, keyBytes},
        {DeviceProperty::DriverKeyName, keyBytes, kStatusSuccess, keyBytes},
        {DeviceProperty::DriverKeyName, 1024, kStatusSuccess, keyBytes},
        {DeviceProperty::HardwareId, 1024, kStatusSuccess, idBytes},
        {DeviceProperty::Address, 4, kStatusSuccess, 4},
        {DeviceProperty::Address, 3, kStatusBufferTooSmall, 4},
        {DeviceProperty::CompatibleIds, 1024, kStatusObjectNameNotFound, 0},
        {DeviceProperty::DeviceDescription, 1024, kStatusObjectNameNotFound, 0},
    };
    for (const Case& c : cases) {
        // One byte more than the query is told about serves as a guard, filled with a pattern to
        // show any write. For a length of 0, the first byte is that guard.
        std::vector<uint8_t> buffer(c.bufferLength + 1, 0xEE);
        // A starting value that no case expects, so a query that left the size unset would fail
        // the check.
        size_t result = 12345;
        EXPECT_EQ(child->queryProperty(c.property, c.bufferLength, buffer.data(), &result), c.expected)
            << static_cast<int>(c.property) << " / " << c.bufferLength;
        EXPECT_EQ(result, c.resultLength) << static_cast<int>(c.property) << " / " << c.bufferLength;
        if (!ntSuccess(c.expected)) {
            EXPECT_EQ(buffer[0], 0xEE) << "nothing is copied on failure";
        }
        EXPECT_EQ(buffer[c.bufferLength], 0xEE) << "never past the buffer";
    }
    std::vector<char16_t> key(driverKey.size() + 1);
    size_t result = 0;
    ASSERT_EQ(child->queryProperty(DeviceProperty::DriverKeyName, key.size() * 2, key.data(), &result), kStatusSuccess);
    EXPECT_EQ(KString(key.data()), driverKey);
    // With no driver key set, the answer is "not found" even for an empty buffer; "too small" is
    // kept for properties that exist, so callers may probe for the size with a null buffer.
    EXPECT_EQ(bus_->queryProperty(DeviceProperty::DriverKeyName, 0, nullptr, &result), kStatusObjectNameNotFound);
}
