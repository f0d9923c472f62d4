// The PnP manager with drivers linked into the test: node start and removal, services and
// their unloading, dynamic and static children, interface queries, power, the registry and
// routine lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KernelRegistry.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/SystemRoutines.h"
#include "support/TestMachine.h"

using namespace kernel;

namespace {

// The eight single bytes appear as 0102-030405060708 in the interface link that the root node test
// expects, so this value and that string have to change together.
constexpr Guid kBusInterface{0x11112222, 0x3333, 0x4444, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kChildInterface{0x55556666, 0x7777, 0x8888, {8, 7, 6, 5, 4, 3, 2, 1}};
// This type and the next are never registered as device interfaces. They exist only as queries,
// answered by the two preprocessors below.
constexpr Guid kAnsweredByChild{0xAAAA0001, 0, 0, {0}};
constexpr Guid kAnsweredByBus{0xAAAA0002, 0, 0, {0}};

// One child's description: a key (what identifies it) and a payload that may change.
struct TEST_CHILD_DESCRIPTION {
    // The list's compare callback looks at this field alone, so {1, 0} and {1, 99} are the same
    // child.
    uint32_t key;
    uint32_t payload;
};

// What the test bus driver's callbacks saw, in order.
struct Journal {
    // Guards lines only. Tests set the flags before they start a node, and use list and bus after
    // busDeviceAdd has filled them in.
    std::mutex mutex;
    std::vector<std::string> lines;
    // list and bus are borrowed. Each busDeviceAdd overwrites them, so with two buses they name
    // the one added last, and nothing clears them when that bus is removed.
    ChildList* list = nullptr;
    Device* bus = nullptr;
    bool failDeviceAdd = false;
    bool withStaticChild = false;

    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    // Hands over the lines and empties the journal under one lock, so no line is lost or seen
    // twice. A test calls it to drop the lines of its setup, then again to compare what came
    // after.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(lines, {});
    }
};
Journal journal;
// Atomic because several reporting threads can be in the list's callbacks at once.
std::atomic<int> duplicates{0};
std::atomic<int> cleanups{0};

// The state's numeric value is the index, so the table has to follow the order of the enum. Index
// 0 stands for no real state, and a value above 5 would read past the end.
std::string powerName(DevicePowerState s)
{
    const char* names[] = {"?", "D0", "D1", "D2", "D3", "D3Final"};
    return names[static_cast<int>(s)];
}

// Sets the status before dispatching and dispatches in either case. A query for kAnsweredByBus
// passes through here with its status untouched and is answered one level up, by
// busQueryInterface.
NtStatus childQueryInterface(Device* device, InterfaceQuery* query)
{
    if (query->interfaceType == kAnsweredByChild) query->status = kStatusSuccess;
    return dispatchPreprocessedQuery(device, query);
}

// The same pattern for the parent. A type that neither preprocessor matches, such as
// kBusInterface, ends as kStatusNotSupported although the bus registered it as a device interface:
// links and queries are separate things.
NtStatus busQueryInterface(Device* device, InterfaceQuery* query)
{
    if (query->interfaceType == kAnsweredByBus) query->status = kStatusSuccess;
    return dispatchPreprocessedQuery(device, query);
}

// With this transfer method the request carries the sender's own pointer and childRequest writes
// straight through it. The target has to stay valid until the request completes, which the global
// answerFromBelow does.
constexpr uint32_t kIoctlAnswerBelow = ioControlCode(0x8000, 9, TransferMethod::Neither);

// A child's default queue: the internal control above writes the child's answer (its key) into
// the sender's argument 1.
void childRequest(IoQueue* queue, Request* request)
{
    // Type and code must both match, so the same code sent as an ordinary device control is turned
    // down. Both paths complete the request, because one that is never completed would stay with
    // the driver.
    const RequestParameters& p = request->parameters();
    if (p.type != RequestType::InternalDeviceControl || p.ioControlCode != kIoctlAnswerBelow) {
        request->complete(kStatusInvalidDeviceRequest);
        return;
    }
    *static_cast<uint32_t*>(p.arguments[0]) = queue->device()->pnpCapabilities().address;
    // The answer is written before this call because the sender's completion callback reads it.
    // The 4 is the size of the uint32_t written, and comes back as the request's information.
    request->completeWithInformation(kStatusSuccess, 4);
}

// Turns a description into a physical device. Key 1 gives the path TEST\CHILD\1, the text "Test
// child 1" and the location "Port_#0001". Everything set on init has to be there before
// Device::create; the capabilities, the queue and the interface need the created device and follow
// it. A failing step returns its status to the child list.
NtStatus createChild(ChildList*, const void* description, DeviceInit* init)
{
    auto* d = static_cast<const TEST_CHILD_DESCRIPTION*>(description);
    // The largest uint32_t has ten digits, so 32 characters are more than enough.
    char id[32];
    std::snprintf(id, sizeof id, "%u", d->key);
    init->assignDeviceId(u"TEST\\CHILD");
    // The more specific id goes first. The key in it lets a test bind a driver to one single
    // child.
    init->addHardwareId(u"TEST\\CHILD&KEY_" + toKString(id));
    init->addHardwareId(u"TEST\\CHILD");
    init->addCompatibleId(u"TEST\\CLASS_01");
    // The key doubles as the instance id, so each key gives a different instance path and tests
    // can look a child up by it.
    init->assignInstanceId(toKString(id));
    init->addDeviceText({u"Test child " + toKString(id), u"Port_#000" + toKString(id), 0x409});
    // The same locale as the text above, which is how the node's description and location come
    // from that entry.
    init->setDefaultLocale(0x409);
    init->setQueryInterfacePreprocessor(childQueryInterface);
    PnpPowerCallbacks callbacks;
    callbacks.selfManagedIoInit = [](Device* dev) {
        journal.add("child init " + toUtf8(dev->instancePath()));
        return kStatusSuccess;
    };
    callbacks.selfManagedIoCleanup = [](Device* dev) { journal.add("child cleanup " + toUtf8(dev->instancePath())); };
    init->setPnpPowerCallbacks(callbacks);
    Device* child = nullptr;
    NtStatus status = Device::create(init, {}, &child);
    if (!ntSuccess(status)) return status;
    PnpCapabilities caps;
    // The address carries the key to two places: the node's capabilities, and the answer that
    // childRequest gives to a driver above.
    caps.address = d->key;
    caps.removable = TriState::True;
    child->setPnpCapabilities(caps);
    IoQueueConfig queue;
    // As the default queue it receives the internal control that the function driver sends down,
    // without any routing set up for that code.
    queue.isDefault = true;
    queue.onRequest = childRequest;
    IoQueue* created = nullptr;
    status = IoQueue::create(child, queue, {}, &created);
    if (!ntSuccess(status)) return status;
    // The interface is registered by the child itself, so its link exists even when no function
    // driver is found for the child.
    return child->createDeviceInterface(kChildInterface);
}

// Journals before anything can fail, so a failed add leaves its line too. It serves both the
// testbus service and the driver that one test creates directly.
NtStatus busDeviceAdd(Driver*, DeviceInit* init)
{
    journal.add("device add " + toUtf8(init->instancePath()));
    // Returns before a device is created, so the manager sees a driver that failed to add its
    // device and has nothing of it to remove.
    if (journal.failDeviceAdd) return kStatusInsufficientResources;
    PnpPowerCallbacks callbacks;
    callbacks.d0Entry = [](Device*, DevicePowerState previous) {
        journal.add("d0 entry from " + powerName(previous));
        return kStatusSuccess;
    };
    callbacks.d0Exit = [](Device*, DevicePowerState target) {
        journal.add("d0 exit to " + powerName(target));
        return kStatusSuccess;
    };
    callbacks.selfManagedIoInit = [](Device*) {
        journal.add("bus init");
        return kStatusSuccess;
    };
    callbacks.selfManagedIoCleanup = [](Device*) { journal.add("bus cleanup"); };
    init->setPnpPowerCallbacks(callbacks);
    ChildListConfig list;
    // The size of one description as the list handles it. Each callback below casts its untyped
    // pointers to this same struct, so the two have to agree.
    list.descriptionSize = sizeof(TEST_CHILD_DESCRIPTION);
    list.compare = [](ChildList*, const void* a, const void* b) {
        return static_cast<const TEST_CHILD_DESCRIPTION*>(a)->key == static_cast<const TEST_CHILD_DESCRIPTION*>(b)->key;
    };
    // Counts the copies; the cleanup callback counts the releases. The difference is the number of
    // descriptions the list still holds, which the concurrency test relies on.
    list.duplicate = [](ChildList*, const void* source, void* destination) {
        ++duplicates;
        std::memcpy(destination, source, sizeof(TEST_CHILD_DESCRIPTION));
        return kStatusSuccess;
    };
    list.cleanup = [](ChildList*, void* d) {
        ++cleanups;
        journal.add("description cleanup " + std::to_string(static_cast<TEST_CHILD_DESCRIPTION*>(d)->key));
    };
    list.createDevice = createChild;
    // The default child list is part of init, so it is made together with the device and can be
    // fetched from the bus as soon as creation has succeeded.
    init->setDefaultChildListConfig(list);
    init->setQueryInterfacePreprocessor(busQueryInterface);
    Device* bus = nullptr;
    NtStatus status = Device::create(init, {}, &bus);
    if (!ntSuccess(status)) return status;
    bus->createDeviceInterface(kBusInterface);
    journal.bus = bus;
    journal.list = bus->defaultChildList();
    if (journal.withStaticChild) {
        // A static child is made by the driver itself, not from a description, so neither
        // createChild nor the list's callbacks see it. It sets no power callbacks and leaves no
        // lines in the journal. It gets no instance id here either, so a test can rely only on the
        // first part of its path.
        std::unique_ptr<DeviceInit> childInit = DeviceInit::forPhysicalDevice(bus);
        childInit->assignDeviceId(u"TEST\\STATIC");
        childInit->addHardwareId(u"TEST\\STATIC");
        Device* child = nullptr;
        if (ntSuccess(Device::create(childInit.get(), {}, &child))) {
            child->setPnpCapabilities({TriState::UseDefault, TriState::UseDefault, TriState::UseDefault, 1,
                                       kCapabilityUseDefault});
            addStaticChild(bus, child);
        }
    }
    return kStatusSuccess;
}

// Each load of the module writes one entry line and each unload one unload line, so the tests can
// tell whether a module was kept, dropped or loaded again.
NtStatus busDriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    journal.add("entry " + toUtf8(arguments.serviceName));
    DriverConfig config;
    config.onDeviceAdd = busDeviceAdd;
    config.onUnload = [](Driver*) { journal.add("unload"); };
    return Driver::create(arguments.serviceName, config, {}, driver);
}

// A function driver on a child: on start it asks the child below through the internal control.
uint32_t answerFromBelow = 0;

// Takes its name from the arguments, so one entry function can stand behind two services, as in
// the compatible id test.
NtStatus functionDriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = [](Driver*, DeviceInit* init) {
        PnpPowerCallbacks callbacks;
        // The result of the send is the result of the init callback, so a refused send is reported
        // as a failed init. The answer itself arrives in the completion callback.
        callbacks.selfManagedIoInit = [](Device* fdo) {
            return fdo->sendInternalDeviceControlDown(kIoctlAnswerBelow, &answerFromBelow, [](Request* request) {
                char line[64];
                // For child 42 this gives "below answered 0x00000000 4 42": the status, the number
                // of bytes and the key.
                std::snprintf(line, sizeof line, "below answered 0x%08x %u %u", request->completionStatus(),
                              static_cast<unsigned>(request->information()), answerFromBelow);
                journal.add(line);
            });
        };
        init->setPnpPowerCallbacks(callbacks);
        Device* fdo = nullptr;
        return Device::create(init, {}, &fdo);
    };
    return Driver::create(arguments.serviceName, config, {}, driver);
}

// The PnP manager is one instance for the whole process, so the fixture registers the bus service
// before each test and shuts the manager down after it. Nodes, and with them instance numbers such
// as 0000, start afresh for each test.
class PnpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The previous test's shutdown may have removed devices and journaled that after its last
        // take, so those lines are dropped here.
        journal.take();
        journal.failDeviceAdd = false;
        journal.withStaticChild = false;
        setKernelLogFile(qotest::scratchDir() + "/kernel.log");
        PnpManager& pnp = PnpManager::instance();
        // The class GUID given here becomes the first part of each node's driver key, which the
        // root node test spells out.
        pnp.registerService(u"testbus", {"", busDriverEntry}, kGuidDeviceClassUsb);
        pnp.bindHardwareId(u"ROOT\\TESTBUS", u"testbus");
    }
    void TearDown() override
    {
        // Comes before the log is switched, so that what the manager prints while it removes the
        // last nodes still goes to the scratch log.
        PnpManager::instance().shutdown();
        setKernelLogFile("");
    }
    // Starts, removals and power changes are carried out after the call that asks for them has
    // returned, so tests wait here before they look. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    static void idle() { ASSERT_TRUE(PnpManager::instance().waitIdle(std::chrono::seconds(10))); }
    // Returns once the bus has been started or has failed to start; a test that cares looks at the
    // node's state. It uses EXPECT because it returns a value.
    static KString startBus()
    {
        KString path;
        EXPECT_EQ(PnpManager::instance().createRootNode(u"USB", {u"ROOT\\TESTBUS"}, &path), kStatusSuccess);
        EXPECT_TRUE(PnpManager::instance().waitIdle(std::chrono::seconds(10)));
        return path;
    }
    // The description can live on the stack because the list makes its own copy. journal.list must
    // be set, so a bus has to be started first.
    static void report(uint32_t key, uint32_t payload = 0)
    {
        TEST_CHILD_DESCRIPTION d{key, payload};
        ASSERT_EQ(journal.list->addOrUpdatePresent(&d), kStatusSuccess);
    }
    // A bus that no longer exists also counts as 0, so a zero alone doesn't prove that the bus is
    // still there.
    static size_t childCount(const KString& bus)
    {
        auto node = PnpManager::instance().node(bus);
        return node ? node->children.size() : 0;
    }
};

TEST_F(PnpTest, RootNodeStartsItsBoundDriverAndEnablesItsInterfaces)
{
    KString path = startBus();
    EXPECT_EQ(path, u"ROOT\\USB\\0000");
    // A new device enters D0 as if it came from D3, and self-managed I/O starts only after that.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"entry testbus", "device add ROOT\\USB\\0000",
                                                        "d0 entry from D3", "bus init"}));
    // Looked up in lower case on purpose: instance paths are compared without regard to case.
    auto node = PnpManager::instance().node(u"root\\usb\\0000");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, DeviceNodeState::Started);
    EXPECT_EQ(node->service, u"testbus");
    EXPECT_EQ(node->driverKey, u"{36fc9e60-c465-11cf-8056-444553540000}\\0000");
    // In the link each backslash of the instance path becomes a #, and the interface's GUID
    // follows: ROOT\USB\0000 gives ROOT#USB#0000#{...}.
    EXPECT_EQ(PnpManager::instance().interfaceLinks(kBusInterface),
              (std::vector<KString>{u"\\??\\ROOT#USB#0000#{11112222-3333-4444-0102-030405060708}"}));
    size_t length = 0;
    // Sizes are passed in bytes: 64 characters are 128. The key needs 44 characters, 38 for the
    // GUID with its braces, 5 for the number part and one for the ending zero.
    char16_t key[64] = {};
    EXPECT_EQ(journal.bus->queryProperty(DeviceProperty::DriverKeyName, sizeof key, key, &length), kStatusSuccess);
    EXPECT_EQ(KString(key), node->driverKey);

    // A second node under the same name takes the next instance number, and its driver key the
    // next number within the class.
    KString second;
    ASSERT_EQ(PnpManager::instance().createRootNode(u"USB", {u"ROOT\\TESTBUS"}, &second), kStatusSuccess);
    idle();
    EXPECT_EQ(second, u"ROOT\\USB\\0001");
    EXPECT_EQ(PnpManager::instance().node(second)->driverKey, u"{36fc9e60-c465-11cf-8056-444553540000}\\0001");
}

TEST_F(PnpTest, NodesWithoutServiceOrWithFailingDriverDoNotStart)
{
    KString path;
    ASSERT_EQ(PnpManager::instance().createRootNode(u"USB", {u"ROOT\\NOBODY"}, &path), kStatusSuccess);
    idle();
    // Creating a node nobody drives is no error. The node stays, and can be given a driver later.
    EXPECT_EQ(PnpManager::instance().node(path)->state, DeviceNodeState::NoDriver);

    // The node without a driver already holds number 0000, so this one becomes ROOT\USB\0001.
    journal.failDeviceAdd = true;
    KString failing = startBus();
    EXPECT_EQ(PnpManager::instance().node(failing)->state, DeviceNodeState::Failed);
    // The module that drives nothing is unloaded again.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"entry testbus", "device add ROOT\\USB\\0001", "unload"}));

    EXPECT_EQ(PnpManager::instance().createRootNode(u"", {u"X"}, &path), kStatusInvalidParameter);
    // A node needs at least one hardware id, as there would be nothing to choose a driver by.
    EXPECT_EQ(PnpManager::instance().createRootNode(u"USB", {}, &path), kStatusInvalidParameter);
    EXPECT_EQ(PnpManager::instance().removeNode(u"ROOT\\USB\\0099"), kStatusNoSuchDevice);
}

TEST_F(PnpTest, NodeGivenAServiceRestartsOnIt)
{
    KString path;
    ASSERT_EQ(PnpManager::instance().createRootNode(u"USB", {u"ROOT\\NOBODY"}, &path), kStatusSuccess);
    idle();
    // An unknown service is refused by the call itself, before the node is restarted.
    EXPECT_EQ(PnpManager::instance().setNodeService(path, u"nosuchservice"), kStatusObjectNameNotFound);
    ASSERT_EQ(PnpManager::instance().setNodeService(path, u"testbus"), kStatusSuccess);
    idle();
    EXPECT_EQ(PnpManager::instance().node(path)->state, DeviceNodeState::Started);
    // Again: the old functional device goes (and the module with it) before the new one comes.
    journal.take();
    ASSERT_EQ(PnpManager::instance().setNodeService(path, u"testbus"), kStatusSuccess);
    idle();
    // The stop mirrors the start: the device leaves D0 first, then its self-managed I/O is cleaned
    // up. This node was the module's only user, so the module is unloaded and entered again. The
    // node keeps its instance path throughout.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"d0 exit to D3Final", "bus cleanup", "unload", "entry testbus",
                                                        "device add ROOT\\USB\\0000", "d0 entry from D3", "bus init"}));
}

TEST_F(PnpTest, AnInstalledDriverComesBeforeTheStaticBindingAndARestartTakesTheNewChoice)
{
    // The selector stands for the driver store: it names the service for an id it knows.
    KString installed;
    // Captures installed by reference, so the assignment further down changes what the selector
    // answers without setting it again.
    PnpManager::instance().setDriverSelector([&installed](const std::vector<KString>& hardwareIds,
                                                          const std::vector<KString>&) {
        // An empty result means the selector has no choice to make, and the manager goes on to the
        // static bindings.
        return !hardwareIds.empty() && hardwareIds[0] == u"ROOT\\NOBODY" ? installed : KString();
    });
    KString bound = startBus();  // the static binding, as the selector knows nothing of it
    EXPECT_EQ(PnpManager::instance().node(bound)->service, u"testbus");
    KString path;
    ASSERT_EQ(PnpManager::instance().createRootNode(u"USB", {u"ROOT\\NOBODY"}, &path), kStatusSuccess);
    idle();
    EXPECT_EQ(PnpManager::instance().node(path)->state, DeviceNodeState::NoDriver);

    // Installed now: a restart starts the node on it; the stack goes first, whole.
    installed = u"testbus";
    journal.take();
    ASSERT_EQ(PnpManager::instance().restartNode(path), kStatusSuccess);
    idle();
    EXPECT_EQ(PnpManager::instance().node(path)->state, DeviceNodeState::Started);
    EXPECT_EQ(PnpManager::instance().node(path)->service, u"testbus");
    // There is no entry line, because the first bus already keeps the testbus module loaded.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"device add ROOT\\USB\\0001", "d0 entry from D3", "bus init"}));
    ASSERT_EQ(PnpManager::instance().restartNode(path), kStatusSuccess);
    idle();
    // For the same reason the module is neither unloaded nor entered again while this node
    // restarts.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"d0 exit to D3Final", "bus cleanup", "device add ROOT\\USB\\0001",
                                                        "d0 entry from D3", "bus init"}));
    EXPECT_EQ(PnpManager::instance().restartNode(u"ROOT\\USB\\0099"), kStatusNoSuchDevice);
    // The selector refers to a local variable and the manager outlives this test, so it has to be
    // taken away before the test returns.
    PnpManager::instance().setDriverSelector(nullptr);
}

TEST_F(PnpTest, ServiceIsUnloadedWhenItsLastDeviceIsRemoved)
{
    // Both nodes use the one testbus module, which is loaded once.
    KString first = startBus();
    KString second = startBus();
    journal.take();
    ASSERT_EQ(PnpManager::instance().removeNode(first), kStatusSuccess);
    idle();
    // No unload line yet, as the second node still needs the module.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"d0 exit to D3Final", "bus cleanup"}));
    EXPECT_FALSE(PnpManager::instance().node(first));
    ASSERT_EQ(PnpManager::instance().removeNode(second), kStatusSuccess);
    idle();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"d0 exit to D3Final", "bus cleanup", "unload"}));
    EXPECT_TRUE(PnpManager::instance().nodes().empty());
}

TEST_F(PnpTest, DynamicChildrenFollowReportsAndScans)
{
    KString bus = startBus();
    report(1);
    report(2);
    report(1, 99);  // the same child again: updated, no second device
    idle();
    ASSERT_EQ(childCount(bus), 2u);
    auto child = PnpManager::instance().node(u"TEST\\CHILD\\1");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->parentPath, bus);
    EXPECT_EQ(child->hardwareIds, (std::vector<KString>{u"TEST\\CHILD&KEY_1", u"TEST\\CHILD"}));
    EXPECT_EQ(child->compatibleIds, (std::vector<KString>{u"TEST\\CLASS_01"}));
    EXPECT_EQ(child->description, u"Test child 1");
    EXPECT_EQ(child->location, u"Port_#0001");
    EXPECT_EQ(child->capabilities.address, 1u);
    EXPECT_EQ(child->capabilities.removable, TriState::True);
    // No service is bound to the child's ids, so it stays without a driver, but its device and
    // interface are there.
    EXPECT_EQ(child->state, DeviceNodeState::NoDriver);
    ASSERT_EQ(child->interfaces.size(), 1u);
    EXPECT_TRUE(child->interfaces[0].second);

    // Key 7 was never reported, so there is nothing to mark as missing.
    TEST_CHILD_DESCRIPTION unknown{7, 0};
    EXPECT_EQ(journal.list->updateAsMissing(&unknown), kStatusNoSuchDevice);

    // A scan that reports only child 2 removes child 1.
    journal.take();
    // Between beginScan and endScan the reports say which children are still present. At endScan
    // the children that were not reported again are taken to be gone.
    journal.list->beginScan();
    report(2);
    journal.list->endScan();
    idle();
    // The child's device goes before its description is released. Child 2 leaves no line, so being
    // reported again neither restarts it nor replaces its description here.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"child cleanup TEST\\CHILD\\1", "description cleanup 1"}));
    EXPECT_FALSE(PnpManager::instance().node(u"TEST\\CHILD\\1"));

    // A child can also be taken away outside a scan. It is found by its key through the compare
    // callback.
    TEST_CHILD_DESCRIPTION two{2, 0};
    EXPECT_EQ(journal.list->updateAsMissing(&two), kStatusSuccess);
    idle();
    EXPECT_EQ(childCount(bus), 0u);
    // A device's links go with it, so a removed child can't be found through its interface any
    // more.
    EXPECT_TRUE(PnpManager::instance().interfaceLinks(kChildInterface).empty());
}

TEST_F(PnpTest, ConcurrentReportsOfOneChildMakeOneDevice)
{
    KString bus = startBus();
    // The counters are shared by the whole process, and earlier tests have left their own counts
    // in them.
    duplicates = 0;
    cleanups = 0;
    std::vector<std::thread> reporters;
    for (int i = 0; i < 8; ++i) {
        // Eight threads with 50 reports each make 400 reports of key 9. The payload changes from
        // one report to the next, so the list also has updates to apply, not just repeats.
        reporters.emplace_back([] {
            for (int n = 0; n < 50; ++n) {
                TEST_CHILD_DESCRIPTION d{9, static_cast<uint32_t>(n)};
                journal.list->addOrUpdatePresent(&d);
            }
        });
    }
    // Joined before waiting, so no report can arrive after the manager has been found idle.
    for (auto& t : reporters) t.join();
    idle();
    EXPECT_EQ(childCount(bus), 1u);
    EXPECT_EQ(duplicates - cleanups, 1);  // every copy but the one kept was released
}

// A compatible-id prefix is the default: an exact binding of another id wins over it, and a
// node without such a compatible id (the root bus) keeps its own binding.
TEST_F(PnpTest, ACompatibleIdPrefixBindsTheChildrenThatNoIdentifierBinds)
{
    PnpManager& pnp = PnpManager::instance();
    pnp.registerService(u"testfunction", {"", functionDriverEntry}, kGuidDeviceClassUsb);
    // Written in lower case although the children say TEST\CLASS_01: the prefix is matched without
    // regard to case.
    pnp.bindCompatibleIdPrefix(u"test\\class_", u"testfunction");
    pnp.registerService(u"testexact", {"", functionDriverEntry}, kGuidDeviceClassUsb);
    // Child 43 matches both this id and the prefix, so its service shows which binding wins.
    pnp.bindHardwareId(u"TEST\\CHILD&KEY_43", u"testexact");
    const KString startedBus = startBus();
    report(42);
    report(43);
    idle();
    EXPECT_EQ(pnp.node(u"TEST\\CHILD\\42")->service, u"testfunction");
    EXPECT_EQ(pnp.node(u"TEST\\CHILD\\42")->state, DeviceNodeState::Started);
    EXPECT_EQ(pnp.node(u"TEST\\CHILD\\43")->service, u"testexact");
    EXPECT_EQ(pnp.node(startedBus)->service, u"testbus");
    pnp.bindCompatibleIdPrefix(u"TEST\\CLASS_", u"");
    // A new key makes the manager choose a driver under the changed binding. Children 42 and 43
    // already have theirs.
    report(44);
    idle();
    EXPECT_EQ(pnp.node(u"TEST\\CHILD\\44")->state, DeviceNodeState::NoDriver);
}

TEST_F(PnpTest, FunctionDriverSendsAnInternalControlToItsPhysicalDevice)
{
    PnpManager::instance().registerService(u"testfunction", {"", functionDriverEntry}, kGuidDeviceClassUsb);
    PnpManager::instance().bindHardwareId(u"TEST\\CHILD&KEY_42", u"testfunction");
    startBus();
    // Only the lines from the child's start on matter here.
    journal.take();
    report(42);
    idle();
    std::vector<std::string> lines = journal.take();
    // Searched for rather than compared with the whole journal, because the child's own start
    // writes lines as well.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "below answered 0x00000000 4 42"), lines.end());
    EXPECT_EQ(PnpManager::instance().node(u"TEST\\CHILD\\42")->state, DeviceNodeState::Started);

    // A root node's device has nothing below it.
    bool called = false;
    // A send that can't be made is reported by its return value, and the completion callback isn't
    // run. A caller must not wait for it then.
    EXPECT_EQ(journal.bus->sendInternalDeviceControlDown(kIoctlAnswerBelow, &answerFromBelow,
                                                         [&](Request*) { called = true; }),
              kStatusInvalidDeviceState);
    EXPECT_FALSE(called);
}

TEST_F(PnpTest, RemovingTheBusRemovesChildrenFirst)
{
    journal.withStaticChild = true;
    KString bus = startBus();
    report(5);
    idle();
    auto node = PnpManager::instance().node(bus);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->children.size(), 2u);  // the static child and child 5
    ASSERT_EQ(node->children[0].substr(0, 12), u"TEST\\STATIC\\");
    journal.take();
    PnpManager::instance().removeNode(bus);
    idle();
    // The static child goes too, but has no callbacks to journal it. The bus leaves D0 only when
    // its children are gone, and the module follows last.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"child cleanup TEST\\CHILD\\5", "description cleanup 5",
                                                        "d0 exit to D3Final", "bus cleanup", "unload"}));
    EXPECT_TRUE(PnpManager::instance().nodes().empty());
}

// The removal of a bus releases its list's children, then deletes the bus, which waits for its
// work items: a child one of them reports in between is released when the list goes.
TEST_F(PnpTest, AChildReportedAfterTheListWasReleasedIsReleasedWithTheList)
{
    // The driver is created directly, without the PnP manager, so each step happens within its
    // call and the test needs no waiting.
    Driver* driver = nullptr;
    DriverConfig config;
    config.onDeviceAdd = busDeviceAdd;
    ASSERT_EQ(Driver::create(u"testbuslate", config, {}, &driver), kStatusSuccess);
    Device* bus = nullptr;
    ASSERT_EQ(driver->addDevice(u"ROOT\\TESTBUSLATE\\0000", &bus), kStatusSuccess);
    report(3);
    // Releases child 3 and its description, but leaves the list able to take another report, as
    // the next line shows.
    journal.list->releaseAll();
    report(7);
    // Drops the lines of the device add and of child 3, so that only the deletion of the bus is
    // compared.
    journal.take();
    bus->deleteObject();
    // Deleting the device directly runs no power or self-managed callbacks, and this config has no
    // unload callback, so the release of the late description is all that is left to see.
    EXPECT_EQ(journal.take(), std::vector<std::string>{"description cleanup 7"});
    driver->unload();
}

TEST_F(PnpTest, ChildDescriptionIsRetrievedForItsDevice)
{
    startBus();
    report(3, 42);
    idle();
    auto links = PnpManager::instance().interfaceLinks(kChildInterface);
    ASSERT_EQ(links.size(), 1u);
    // Finds the device by its link and takes a reference on it, which the end of the test gives
    // back.
    Device* child = KernelNamespace::instance().referenceDevice(links[0]);
    ASSERT_NE(child, nullptr);
    TEST_CHILD_DESCRIPTION d{};
    EXPECT_EQ(journal.list->retrieveIdentificationDescription(child, &d), kStatusSuccess);
    EXPECT_EQ(d.key, 3u);
    EXPECT_EQ(d.payload, 42u);
    // The bus owns the list but is not one of its children, so it has no description in it.
    EXPECT_EQ(journal.list->retrieveIdentificationDescription(journal.bus, &d), kStatusNoSuchDevice);

    // Interface queries: the child answers its own, passes the rest to its parent.
    struct {
        Guid type;
        NtStatus expected;
    } cases[] = {{kAnsweredByChild, kStatusSuccess}, {kAnsweredByBus, kStatusSuccess}, {kBusInterface, kStatusNotSupported}};
    for (const auto& c : cases) {
        // A new query for each case, because the status is kept in the query and one answer would
        // carry over to the next.
        InterfaceQuery query;
        query.interfaceType = c.type;
        EXPECT_EQ(queryDeviceInterface(child, &query), c.expected);
    }
    child->dereference();
}

TEST_F(PnpTest, PowerDownCallsTheFunctionalDevicesExitAndBack)
{
    KString bus = startBus();
    journal.take();
    ASSERT_EQ(PnpManager::instance().setPowerState(bus, DevicePowerState::D3), kStatusSuccess);
    idle();
    EXPECT_EQ(PnpManager::instance().node(bus)->powerState, DevicePowerState::D3);
    ASSERT_EQ(PnpManager::instance().setPowerState(bus, DevicePowerState::D0), kStatusSuccess);
    idle();
    // Self-managed I/O is not touched by a power change; its callbacks belong to the start and the
    // removal of the device. The exit names the state being entered, the entry the state being
    // left.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"d0 exit to D3", "d0 entry from D3"}));
    // D3Final is the state a removal passes to d0Exit. It can't be asked for as a power state.
    EXPECT_EQ(PnpManager::instance().setPowerState(bus, DevicePowerState::D3Final), kStatusInvalidParameter);
}

TEST(KernelRegistryTest, KeysAndValuesPersistInTheBackingFile)
{
    std::string file = qotest::newScratchDir("registry") + "/kernel.reg";
    // The registry is one instance for the whole process, so the test starts by clearing what
    // others may have left in it.
    KernelRegistry& registry = KernelRegistry::instance();
    registry.clear();
    registry.setBackingFile(file);
    const KString key = kUsbFlagsKeyPath + u"\\078155670100";
    std::unique_ptr<RegistryKey> handle;
    // Opening never creates a key. A missing key and, further down, a missing value give the same
    // status.
    EXPECT_EQ(registry.openKey(key, &handle), kStatusObjectNameNotFound);
    ASSERT_EQ(registry.createKey(key, &handle), kStatusSuccess);
    RegistryValue value;
    EXPECT_EQ(handle->queryValue(u"osvc", &value), kStatusObjectNameNotFound);
    ASSERT_EQ(handle->setValue(u"osvc", {RegistryValueType::Binary, {0x00, 0x00}}), kStatusSuccess);

    registry.clear();  // forgets, and empties the file...
    ASSERT_EQ(registry.createKey(key, &handle), kStatusSuccess);
    ASSERT_EQ(handle->setValue(u"osvc", {RegistryValueType::Binary, {0x01, 0x02}}), kStatusSuccess);
    // ...then a fresh load from the file gives back what was written.
    registry.setBackingFile(file);
    // The path is in lower case here, so this also checks that keys are found without regard to
    // case after a load.
    ASSERT_EQ(registry.openKey(u"\\registry\\machine\\system\\currentcontrolset\\control\\usbflags\\078155670100", &handle),
              kStatusSuccess);
    ASSERT_EQ(handle->queryValue(u"osvc", &value), kStatusSuccess);
    EXPECT_EQ(value.type, RegistryValueType::Binary);
    EXPECT_EQ(value.data, (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_EQ(registry.openKey(kUsbFlagsKeyPath, &handle), kStatusSuccess);  // parents exist
    // Deleting a key takes the keys below it along, as the next line shows.
    EXPECT_EQ(registry.deleteKey(kUsbFlagsKeyPath), kStatusSuccess);
    EXPECT_EQ(registry.openKey(key, &handle), kStatusObjectNameNotFound);
    registry.setBackingFile("");
}

// A save whose writes fail (as on a full disk) leaves the last good file in place, whole.
TEST(KernelRegistryTest, AFailedSaveKeepsTheLastGoodFile)
{
    const std::string file = qotest::newScratchDir("registry") + "/kernel.reg";
    KernelRegistry& registry = KernelRegistry::instance();
    registry.clear();
    registry.setBackingFile(file);
    std::unique_ptr<RegistryKey> handle;
    // Eight keys with a value each make the file large enough for the size limit below to cut off
    // any full rewrite.
    for (int i = 0; i < 8; ++i) {
        const KString key = kUsbFlagsKeyPath + u"\\07815567010" + static_cast<char16_t>(u'0' + i);
        ASSERT_EQ(registry.createKey(key, &handle), kStatusSuccess);
        ASSERT_EQ(handle->setValue(u"osvc", {RegistryValueType::Binary, {0x01, 0x02}}), kStatusSuccess);
    }
    struct stat good {};
    ASSERT_EQ(::stat(file.c_str(), &good), 0);
    // More than 512 bytes is over twice the limit of 256, so a save of the whole registry can't
    // fit.
    ASSERT_GT(good.st_size, 512);

    // Runs in a child process, so neither the limit nor the added key reaches this process. The
    // lambda gives 0 when createKey succeeds: the key is made in memory even though saving it
    // fails.
    const int code = qotest::inChildWithFileSizeLimit(256, [&registry] {
        std::unique_ptr<RegistryKey> changed;
        return registry.createKey(kUsbFlagsKeyPath + u"\\0781556701ff", &changed) == kStatusSuccess ? 0 : 1;
    });
    ASSERT_EQ(code, 0);

    registry.setBackingFile("");
    // clear() empties the backing file that is set, so the file under test must not be it at this
    // point. The next line then loads that file from disk.
    registry.clear();
    registry.setBackingFile(file);
    for (int i = 0; i < 8; ++i) {
        const KString key = kUsbFlagsKeyPath + u"\\07815567010" + static_cast<char16_t>(u'0' + i);
        // Each of the eight keys must come back; a save cut short in place would have lost some of
        // them.
        EXPECT_EQ(registry.openKey(key, &handle), kStatusSuccess) << i;
    }
    EXPECT_NE(::access((file + ".new").c_str(), F_OK), 0);  // no half-written file left over
    registry.setBackingFile("");
}

TEST(SystemRoutinesTest, ImageNameOfTheOpenerIsKnownInFileCreate)
{
    EXPECT_EQ(systemRoutineAddress(u"NoSuchRoutine"), nullptr);
    // The lookup returns an untyped address. The cast has to name the routine's real signature, as
    // nothing checks it.
    auto query = reinterpret_cast<QueryInformationProcessRoutine>(systemRoutineAddress(u"ZwQueryInformationProcess"));
    ASSERT_NE(query, nullptr);
    uint8_t outside[64];
    // No create callback is running, so there is no current process to ask about.
    EXPECT_EQ(query(kCurrentProcessHandle, ProcessInformationClass::ImageFileName, outside, sizeof outside, nullptr),
              kStatusUnsuccessful);

    // Static so that the callbacks can use them without a capture, and the values can be read
    // after the open has returned.
    static KString seen;
    static NtStatus shortStatus;
    DriverConfig config;
    config.onDeviceAdd = [](Driver*, DeviceInit* init) {
        FileObjectConfig files;
        files.onCreate = [](Device*, Request* request, FileObject*) {
            auto q = reinterpret_cast<QueryInformationProcessRoutine>(systemRoutineAddress(u"ZwQueryInformationProcess"));
            // Eight bytes can't hold the string header together with the path, which gives the
            // length mismatch that is checked after the open.
            uint8_t small[8];
            uint32_t needed = 0;
            shortStatus = q(kCurrentProcessHandle, ProcessInformationClass::ImageFileName, small, sizeof small, &needed);
            std::vector<uint8_t> buffer(1024);
            if (ntSuccess(q(kCurrentProcessHandle, ProcessInformationClass::ImageFileName, buffer.data(), 1024, &needed))) {
                // The result is a counted string at the start of the buffer, followed through its
                // buffer pointer to the characters.
                auto* name = reinterpret_cast<CountedString*>(buffer.data());
                // The length is in bytes and a character takes two: the 19 characters of
                // /opt/app/twuihelper are 38 bytes. The text is copied out before the local buffer
                // goes.
                seen.assign(name->buffer, name->length / 2);
            }
            // The create request has to be completed for the open to succeed, and its status is
            // what the opener gets.
            request->complete(kStatusSuccess);
        };
        init->setFileObjectConfig(files);
        Device* device;
        return Device::create(init, {}, &device);
    };
    Driver* driver = nullptr;
    ASSERT_EQ(Driver::create(u"imagetest", config, {}, &driver), kStatusSuccess);
    Device* device = nullptr;
    ASSERT_EQ(driver->addDevice(u"ROOT\\IMAGE\\0000", &device), kStatusSuccess);
    FileObject* file = nullptr;
    ASSERT_EQ(FileObject::open(device, {1234, u"/opt/app/twuihelper"}, &file), kStatusSuccess);
    EXPECT_EQ(shortStatus, kStatusInfoLengthMismatch);
    EXPECT_EQ(seen, u"/opt/app/twuihelper");
    // The handle is closed before the driver and its device go.
    file->closeHandle();
    driver->unload();
}

}  // namespace
