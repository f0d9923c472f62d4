// The bus interfaces a device node of the host-controller extension's root hub hands its
// function driver, in process: the USB bus interface in the version the caller has room for
// (none when too small), the device's speed, the bus time, the bus information with the
// controller's name in the size it needs, and the standard and location interfaces. And the
// enumeration of a device that does not come up at the first go: one that refuses its device
// descriptor, or leaves its configuration descriptor unanswered, once gets its node after the
// hub tries again; one that refuses it every time is given up after three tries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/UsbBusInterfaces.h"
#include "platform/kernel/UsbController.h"
#include "platform/kernel/UsbEndpoint.h"
#include "platform/kernel/UsbdStatus.h"
#include "support/BusInformationCases.h"

using namespace kernel;
using namespace std::chrono_literals;

namespace {

// 0xabcd/0x0077 with one vendor interface and no string descriptors.
const uint8_t kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xcd, 0xab, 0x77, 0x00, 0x00, 0x01, 0, 0, 0, 1};
// Nine bytes of configuration descriptor, then nine of its only interface, which has no endpoints.
// The total length field (18, 0) must stay equal to the size of the array.
const uint8_t kConfiguration[18] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xff, 0, 0, 0};

// Set by the controller driver's device-add and cleared in TearDown, so SetUp can tell from it
// whether this test's controller came up.
UsbController* controller = nullptr;
// Written by the function driver's device-add and polled by the test, hence atomic. Non-null means
// that the plugged device got its node and its driver.
std::atomic<Device*> functionDevice{nullptr};

// What the device gets wrong, the first `faultsLeft` times.
enum class Fault { RefusesDeviceDescriptor, LeavesConfigurationUnanswered };
// Not atomic: a test sets it before it plugs the device in, since answerControl reads it during
// the enumeration.
Fault fault = Fault::RefusesDeviceDescriptor;
// At 0 the device answers properly, which the tests of the interfaces rely on.
std::atomic<int> faultsLeft{0};
std::atomic<int> deviceDescriptorReads{0};

// The device's part of the root hub's enumeration: its descriptors.
void answerControl(UsbEndpoint* endpoint, Request* request)
{
    auto* urb = static_cast<UrbTransfer*>(request->parameters().arguments[0]);
    // A setup packet holds the descriptor type in the high byte of its value field (byte 3) and
    // the requested length in bytes 6 and 7, low byte first: 0x12, 0x00 asks for 18 bytes.
    const uint8_t type = urb->setupPacket[3];
    const uint16_t length = static_cast<uint16_t>(urb->setupPacket[6] | urb->setupPacket[7] << 8);
    // Request 6 is GET_DESCRIPTOR and type 1 the device descriptor. Refused reads count too,
    // because the enumeration test takes this number as the number of tries.
    if (urb->setupPacket[1] == 6 && type == 1) ++deviceDescriptorReads;
    const bool refuse = fault == Fault::RefusesDeviceDescriptor && type == 1;
    // A read of at most 9 bytes, enough for the configuration header with its total length, is
    // still answered. Only a longer one, such as all 18 bytes, is left hanging.
    const bool leave = fault == Fault::LeavesConfigurationUnanswered && type == 2 && length > 9;
    if ((refuse || leave) && faultsLeft > 0) {
        --faultsLeft;
        // Left waiting on its endpoint for an answer that never comes, until it is cancelled.
        if (leave && ntSuccess(endpoint->park(request))) return;
        // Reached by a refusal, and also when parking failed: the request is then still ours and
        // has to be completed here.
        urb->header.status = kUsbdStatusStallPid;
        return request->complete(kStatusUnsuccessful);
    }
    const uint8_t* data = type == 1 ? kDeviceDescriptor : type == 2 ? kConfiguration : nullptr;
    // Other control requests and other descriptor types, strings among them, are stalled.
    if (urb->setupPacket[1] != 6 || !data) {
        urb->header.status = kUsbdStatusStallPid;
        return request->complete(kStatusUnsuccessful);
    }
    // Both descriptors are 18 bytes long, so this bounds the copy for either and reports the bytes
    // really returned: a 9-byte read gets 9, a 255-byte read gets 18.
    urb->transferBufferLength = std::min<uint32_t>(urb->transferBufferLength, 18);
    std::memcpy(urb->transferBuffer, data, urb->transferBufferLength);
    urb->header.status = kUsbdStatusSuccess;
    request->complete(kStatusSuccess);
}

// Device-add builds the controller in a fixed order: the init is prepared for a controller before
// Device::create uses it, and the controller is then created on the finished device.
NtStatus controllerEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = [](Driver*, DeviceInit* init) {
        UsbController::prepareDeviceInit(init);
        Device* fdo = nullptr;
        NtStatus status = Device::create(init, {}, &fdo);
        if (!ntSuccess(status)) return status;
        UsbControllerConfig config;
        config.callbacks.onTransfer = answerControl;
        // Ends a transfer that answerControl left parked. The URB carries a status of its own, so
        // it is set before the request is completed.
        config.callbacks.onCanceled = [](UsbEndpoint*, Request* r) {
            static_cast<UrbHeader*>(r->parameters().arguments[0])->status = kUsbdStatusCanceled;
            r->complete(kStatusCancelled);
        };
        return UsbController::create(fdo, std::move(config), &controller);
    };
    return Driver::create(arguments.serviceName, config, {}, driver);
}

NtStatus functionEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = [](Driver*, DeviceInit* init) {
        Device* fdo = nullptr;
        NtStatus status = Device::create(init, {}, &fdo);
        // Published before device-add returns, so a test that sees the pointer still has to wait
        // for the PnP manager to finish with the node.
        functionDevice = fdo;
        return status;
    };
    return Driver::create(arguments.serviceName, config, {}, driver);
}

// Gives each test a controller node of its own, created in SetUp and removed in TearDown. The
// driver callbacks capture nothing, so they share state with the tests through the globals above.
class UsbRootHubInterfacesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs for each test, but the PnP manager is one instance for the whole process. The
        // static initializer therefore registers the services and their hardware ids just once.
        static const bool registered = [] {
            PnpManager& pnp = PnpManager::instance();
            pnp.registerService(u"qoroothubhc", {"", controllerEntry}, kGuidDeviceClassUsb);
            pnp.bindHardwareId(u"TEST\\QOROOTHUBHC", u"qoroothubhc");
            pnp.registerService(u"qoroothubfn", {"", functionEntry}, kGuidDeviceClassUsb);
            // Has to match the ids in kDeviceDescriptor, stored low byte first: 0xcd, 0xab is VID
            // ABCD and 0x77, 0x00 is PID 0077.
            pnp.bindHardwareId(u"USB\\VID_ABCD&PID_0077", u"qoroothubfn");
            return true;
        }();
        (void)registered;
        ASSERT_EQ(PnpManager::instance().createRootNode(u"USB", {u"TEST\\QOROOTHUBHC"}, &controllerPath_), kStatusSuccess);
        ASSERT_TRUE(PnpManager::instance().waitIdle(10s));
        ASSERT_NE(controller, nullptr);
    }
    void TearDown() override
    {
        // The node goes first and the globals are cleared after the wait, so that callbacks
        // running during the removal still find them. Resetting faultsLeft matters after the case
        // that always refuses: three of its 1000 faults are used, and the other 997 would spoil
        // the next test's device.
        PnpManager::instance().removeNode(controllerPath_);
        PnpManager::instance().waitIdle(10s);
        controller = nullptr;
        functionDevice = nullptr;
        faultsLeft = 0;
    }
    // Plugs in a device of `speed`; returns its function driver's device once it is enumerated
    // (null when it is not within `limit`).
    Device* plugIn(UsbDeviceSpeed speed, uint32_t* port, std::chrono::seconds limit = 10s)
    {
        // Cleared so that the pointer of a device plugged in earlier is not taken for this one's.
        functionDevice = nullptr;
        UsbDeviceConfig config;
        config.speed = speed;
        std::memcpy(config.deviceDescriptor, kDeviceDescriptor, sizeof kDeviceDescriptor);
        UsbDevice* device = nullptr;
        // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
        // the null device is handled by hand.
        EXPECT_EQ(UsbDevice::create(controller, config, {}, &device), kStatusSuccess);
        if (!device) return nullptr;
        EXPECT_EQ(controller->plugIn(device, port), kStatusSuccess);
        waitUntil(limit, [] { return functionDevice != nullptr; });
        // Lets the start of the node finish after device-add has published the device. This wait
        // has its own 10 seconds, even when `limit` is 0.
        PnpManager::instance().waitIdle(10s);
        return functionDevice;
    }
    // Tests the condition at least once, even with a limit of 0, and does not report a time-out:
    // callers check the condition again themselves.
    static void waitUntil(std::chrono::seconds limit, const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) PnpManager::instance().waitIdle(100ms);
    }
    // The version asked for is 1 in every query, so a test steers the answer through `size` alone.
    static NtStatus query(Device* device, const Guid& type, uint16_t size, void* interface)
    {
        InterfaceQuery q;
        q.interfaceType = type;
        q.size = size;
        q.version = 1;
        q.interface = interface;
        return queryDeviceInterface(device, &q);
    }
    KString controllerPath_;
};

TEST_F(UsbRootHubInterfacesTest, TheUsbInterfaceComesInTheVersionTheCallerHasRoomForAndKnowsTheDevicesSpeed)
{
    uint32_t port = 0;
    Device* fdo = plugIn(UsbDeviceSpeed::Full, &port);
    ASSERT_NE(fdo, nullptr);
    UsbBusInterfaceUsbdiV1 usbdi;
    // The 0xAB pattern shows which fields a query wrote. The same holds for the other structures
    // filled this way.
    std::memset(&usbdi, 0xAB, sizeof usbdi);
    const UsbIsDeviceHighSpeedRoutine untouched = usbdi.isDeviceHighSpeed;
    // The buffer has room for version 1, but the size passed claims only version 0, so the fields
    // beyond that size must keep the pattern.
    ASSERT_EQ(query(fdo, kGuidUsbBusInterfaceUsbdi, sizeof(UsbBusInterfaceUsbdiV0), &usbdi), kStatusSuccess);
    EXPECT_EQ(usbdi.size, sizeof(UsbBusInterfaceUsbdiV0));
    EXPECT_EQ(usbdi.version, kUsbBusInterfaceUsbdiVersion0);
    EXPECT_EQ(usbdi.submitIsoOutUrb, nullptr);
    EXPECT_EQ(usbdi.isDeviceHighSpeed, untouched) << "no room for it in the caller's version";

    std::memset(&usbdi, 0xAB, sizeof usbdi);
    ASSERT_EQ(query(fdo, kGuidUsbBusInterfaceUsbdi, sizeof usbdi, &usbdi), kStatusSuccess);
    EXPECT_EQ(usbdi.size, sizeof usbdi);
    EXPECT_EQ(usbdi.version, kUsbBusInterfaceUsbdiVersion1);
    EXPECT_EQ(usbdi.busContext, PnpManager::instance().physicalDeviceOf(fdo)) << "the device's node";
    usbdi.interfaceReference(usbdi.busContext);
    usbdi.interfaceDereference(usbdi.busContext);
    UsbdVersionInformation version{0, 0x1234};
    uint32_t capabilities = 0x77;
    usbdi.getUsbdiVersion(usbdi.busContext, &version, &capabilities);
    EXPECT_EQ(version.usbdiVersion, 0x500u);
    EXPECT_EQ(version.supportedUsbVersion, 0x1234u) << "not written";
    EXPECT_EQ(capabilities, 0x77u) << "not written";
    // The bus time runs with the bus's frames.
    uint32_t first = 0, later = 0;
    EXPECT_EQ(usbdi.queryBusTime(usbdi.busContext, &first), kStatusSuccess);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (later == first && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(usbdi.queryBusTime(usbdi.busContext, &later), kStatusSuccess);
    }
    EXPECT_NE(later, first);

    std::memset(&usbdi, 0xAB, sizeof usbdi);
    // One byte too few even for version 0. The refusal must leave the structure alone, so its size
    // still reads as two pattern bytes, 0xABAB.
    EXPECT_EQ(query(fdo, kGuidUsbBusInterfaceUsbdi, sizeof(UsbBusInterfaceUsbdiV0) - 1, &usbdi), kStatusNotSupported);
    EXPECT_EQ(usbdi.size, 0xABAB);

    // Each device's own speed: high and super speed devices are high speed, the others not.
    struct Case {
        UsbDeviceSpeed speed;
        bool highSpeed;
    };
    const Case cases[] = {{UsbDeviceSpeed::Full, false}, {UsbDeviceSpeed::Low, false},
                          {UsbDeviceSpeed::High, true}, {UsbDeviceSpeed::Super, true}};
    for (const Case& c : cases) {
        // The full speed device is already there. The others are plugged in beside it on the same
        // controller, so each answer has to come from the node behind its own bus context and not
        // from the controller as a whole.
        Device* other = c.speed == UsbDeviceSpeed::Full ? fdo : plugIn(c.speed, &port);
        ASSERT_NE(other, nullptr) << static_cast<int>(c.speed);
        UsbBusInterfaceUsbdiV1 answer{};
        ASSERT_EQ(query(other, kGuidUsbBusInterfaceUsbdi, sizeof answer, &answer), kStatusSuccess);
        EXPECT_EQ(answer.isDeviceHighSpeed(answer.busContext), c.highSpeed) << static_cast<int>(c.speed);
    }
}

TEST_F(UsbRootHubInterfacesTest, BusInformationReportsTheBandwidthAndTheControllersNameWithTheSizeItNeeds)
{
    uint32_t port = 0;
    Device* fdo = plugIn(UsbDeviceSpeed::High, &port);
    ASSERT_NE(fdo, nullptr);
    // The expected name is derived from the controller's device and then looked up among the
    // enabled links, which proves it is a real one before it is compared with the bus information.
    const KString name = KernelNamespace::interfaceLinkName(controller->device(), kGuidDevInterfaceUsbHostController, {});
    const std::vector<KString> links = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbHostController);
    ASSERT_NE(std::find(links.begin(), links.end(), name), links.end()) << "the controller's interface is enabled";
    UsbBusInterfaceUsbdiV1 usbdi{};
    ASSERT_EQ(query(fdo, kGuidUsbBusInterfaceUsbdi, sizeof usbdi, &usbdi), kStatusSuccess);
    // 480000000 is the bit rate of USB high speed, the speed this device was plugged in with.
    qotest::checkBusInformation(usbdi.queryBusInformation, usbdi.busContext, name, 480000000);
}

TEST_F(UsbRootHubInterfacesTest, TheStandardAndLocationInterfaces)
{
    uint32_t port = 0;
    // Takes up port 1, so the device under test lands on port 2 and its location string cannot be
    // right merely by naming the first port.
    ASSERT_NE(plugIn(UsbDeviceSpeed::High, &port), nullptr);
    Device* fdo = plugIn(UsbDeviceSpeed::High, &port);
    ASSERT_NE(fdo, nullptr);
    ASSERT_EQ(port, 2u);
    BusInterfaceStandard standard;
    std::memset(&standard, 0xAB, sizeof standard);
    EXPECT_EQ(query(fdo, kGuidBusInterfaceStandard, sizeof standard - 1, &standard), kStatusNotSupported);
    EXPECT_EQ(standard.size, 0xABAB);
    ASSERT_EQ(query(fdo, kGuidBusInterfaceStandard, sizeof standard, &standard), kStatusSuccess);
    EXPECT_EQ(standard.size, sizeof standard);
    EXPECT_EQ(standard.version, 1);
    // The routines are there to be called but have nothing to offer for a USB device: no
    // translation, no DMA adapter and 0 bytes of bus data moved.
    EXPECT_FALSE(standard.translateBusAddress(standard.context, 0, 0, nullptr, nullptr));
    EXPECT_EQ(standard.getDmaAdapter(standard.context, nullptr, nullptr), nullptr);
    uint8_t data[4] = {};
    EXPECT_EQ(standard.setBusData(standard.context, 0, data, 0, 4), 0u);
    EXPECT_EQ(standard.getBusData(standard.context, 0, data, 0, 4), 0u);

    PnpLocationInterface location;
    std::memset(&location, 0xAB, sizeof location);
    EXPECT_EQ(query(fdo, kGuidPnpLocationInterface, sizeof location - 1, &location), kStatusNotSupported);
    ASSERT_EQ(query(fdo, kGuidPnpLocationInterface, sizeof location, &location), kStatusSuccess);
    EXPECT_EQ(location.size, sizeof location);
    EXPECT_EQ(location.version, 1);
    char16_t* strings = nullptr;
    ASSERT_EQ(location.getLocationString(location.context, &strings), kStatusSuccess);
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(KString(strings), u"USB(2)") << "its port";
    // "USB(2)" fills indexes 0 to 5 and its terminator is at 6, so index 7 holds the second
    // terminator, which closes the list.
    EXPECT_EQ(strings[7], u'\0') << "the empty string that ends the list";
    // The list is allocated from the pool for the caller, who has to free it.
    freePool(strings);

    Guid unknown = kGuidUsbBusInterfaceUsbdi;
    // One flipped bit makes an identifier close to a known one, and the 128-byte buffer keeps the
    // size from being the reason for the refusal.
    unknown.data1 ^= 1;
    uint8_t anything[128] = {};
    EXPECT_EQ(query(fdo, unknown, sizeof anything, anything), kStatusNotSupported);
}

// A device's misbehaviour and what the hub is expected to make of it.
struct EnumerationCase {
    const char* name;
    Fault fault;
    int faults;
    bool node;     // the device gets its node
    int attempts;  // device descriptor reads in all
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// type. Without it, a failure would print the raw bytes of the case.
void PrintTo(const EnumerationCase& c, std::ostream* os)
{
    *os << c.name;
}

// The base fixture is already a ::testing::Test, so only the parameter interface is added here;
// SetUp and TearDown are inherited.
class UsbRootHubEnumerationTest : public UsbRootHubInterfacesTest, public ::testing::WithParamInterface<EnumerationCase> {};

TEST_P(UsbRootHubEnumerationTest, ADeviceThatFailsItsEnumerationIsEnumeratedAgainAFewTimes)
{
    const EnumerationCase& c = GetParam();
    // The fault is set up and the counter reset before plugging in, because the enumeration starts
    // reading descriptors from then on.
    fault = c.fault;
    faultsLeft = c.faults;
    deviceDescriptorReads = 0;
    uint32_t port = 0;
    // Generous: an unanswered step is given up only some seconds after the device's own limit.
    plugIn(UsbDeviceSpeed::High, &port, 0s);
    // A device that recovers is awaited by its driver's device. One that is given up never gets
    // there, so its last expected read is awaited instead.
    waitUntil(60s, [&] { return c.node ? functionDevice != nullptr : deviceDescriptorReads >= c.attempts; });
    if (!c.node) {
        // Past the last try, nothing more comes.
        std::this_thread::sleep_for(2s);
        PnpManager::instance().waitIdle(10s);
    }
    EXPECT_EQ(functionDevice != nullptr, c.node);
    // An exact count, so one try too many fails as well: a fourth read during the pause above
    // would make it 4 instead of 3.
    EXPECT_EQ(deviceDescriptorReads.load(), c.attempts);
}

// With one fault the first try fails and the second succeeds, which makes two device descriptor
// reads. That holds for the unanswered configuration too, as the new try starts again from the
// device descriptor. 1000 faults outlast the hub's patience, so it stops after three reads and no
// node appears.
INSTANTIATE_TEST_SUITE_P(
    Faults, UsbRootHubEnumerationTest,
    ::testing::Values(EnumerationCase{"RefusedOnce", Fault::RefusesDeviceDescriptor, 1, true, 2},
                      EnumerationCase{"UnansweredOnce", Fault::LeavesConfigurationUnanswered, 1, true, 2},
                      EnumerationCase{"RefusedAlways", Fault::RefusesDeviceDescriptor, 1000, false, 3}),
    [](const ::testing::TestParamInfo<EnumerationCase>& info) { return std::string(info.param.name); });

}  // namespace
