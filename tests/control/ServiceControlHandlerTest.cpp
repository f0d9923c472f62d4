// The service's control handler: what each control does and answers.

#include "control/Service.h"
#include "core/ComPortAddedPayload.h"
#include "core/SeenEvents.h"
#include "platform/win32/DeviceTree.h"
#include "platform/win32/ServiceDispatcher.h"
#include "platform/win32/WinError.h"
#include "support/EventLoopRunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds controls to serviceControlHandler and checks both halves of its result: the value it
// returns and the events it posts to the event loop. A fake device tree, installed through
// setServiceDeviceTreeSource, lets a port arrival resolve to a known name and address. Posted
// events are only counted after drainEventLoop has run, with a SeenEvents set up before the
// handler is called. Nothing here reverses serviceApplicationEnded, so the test that calls it
// comes last.
constexpr char kPort[] = "\\\\?\\USB#VID_0403&PID_6001#S1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

// One COM port ("COM5", its device on root port 2) directly below the USB 3 controller.
class OnePortTree : public platform::DeviceTree {
public:
    std::optional<std::string> interfaceInstanceId(const std::string& name) override
    {
        // Only an exact match of the whole interface name resolves; the "other arrival" name gets
        // nullopt, so no node can be found for it.
        return name == kPort ? std::optional<std::string>("USB\\S1") : std::nullopt;
    }
    std::optional<Node> locateNode(const std::string& id) override
    {
        return id == "USB\\S1" ? std::optional<Node>(2) : std::nullopt;
    }
    std::optional<std::string> hardwareKeyValue(Node node, const std::string& value) override
    {
        // The explicit length 5 keeps the terminating NUL inside the string, which a plain "COM5"
        // literal would lose. The test expects a portName of "COM5", so the NUL has to be gone by
        // the time the payload is read.
        return node == 2 && value == "PortName" ? std::optional<std::string>(std::string("COM5\0", 5)) : std::nullopt;
    }
    // The port number sits in the low part of the value: 0x70002 has to come out as address 2,
    // with the 7 above it dropped.
    std::optional<uint32_t> busAddress(Node node) override { return node == 2 ? std::optional<uint32_t>(0x70002) : std::nullopt; }
    std::optional<std::vector<std::string>> hardwareIds(Node node) override
    {
        // The controller's ID belongs to node 1 alone, so it is reached from the port's node 2
        // only by way of parent().
        return node == 1 ? std::optional<std::vector<std::string>>({"ROOT\\TWUSB3HC"}) : std::nullopt;
    }
    std::optional<Node> parent(Node node) override { return node == 2 ? std::optional<Node>(1) : std::nullopt; }
};

TEST(ServiceControlHandler, AnswersAndPostsAsTheTableOfControlsSays)
{
    OnePortTree tree;
    // The source hands out a pointer to a local, so it must be replaced before this test returns.
    setServiceDeviceTreeSource([&] { return &tree; });
    const platform::DeviceNotification arrival{platform::DeviceNotificationType::DeviceInterface, kPort};
    const platform::DeviceNotification other{platform::DeviceNotificationType::DeviceInterface, "\\\\?\\OTHER#1"};
    struct Case {
        const char* what;
        uint32_t control, eventType;
        const platform::DeviceNotification* data;
        uint32_t answer;
        std::vector<int> posted;
    };
    // The removal row reuses the arrival's data, so only the event type can keep it from posting.
    // An unsupported control differs from an ignored one by its answer: pause returns
    // kErrorCallNotImplemented, resume returns 0, and neither posts.
    const Case cases[] = {
        {"stop", platform::kServiceControlStop, 0, nullptr, 0, {EVT_APP_EXIT_REQUEST}},
        {"interrogate", platform::kServiceControlInterrogate, 0, nullptr, 0, {}},
        {"suspend", platform::kServiceControlPowerEvent, platform::kPowerSuspend, nullptr, 0, {EVT_SYSTEM_SUSPEND}},
        {"resume", platform::kServiceControlPowerEvent, 7, nullptr, 0, {}},
        {"COM port arrival", platform::kServiceControlDeviceEvent, platform::kDeviceEventArrival, &arrival, 0,
         {EVT_COM_PORT_ADDED}},
        {"other arrival", platform::kServiceControlDeviceEvent, platform::kDeviceEventArrival, &other, 0, {}},
        {"removal", platform::kServiceControlDeviceEvent, 0x8004, &arrival, 0, {}},
        {"pause", 2, 0, nullptr, platform::kErrorCallNotImplemented, {}},
        {"shutdown", platform::kServiceControlShutdown, 0, nullptr, platform::kErrorCallNotImplemented, {}},
        {"user-defined", 200, 0, nullptr, platform::kErrorCallNotImplemented, {}},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each row keeps events of earlier rows out of the comparison.
        coretest::SeenEvents seen({EVT_APP_EXIT_REQUEST, EVT_SYSTEM_SUSPEND, EVT_COM_PORT_ADDED}, false);
        EXPECT_EQ(serviceControlHandler(c.control, c.eventType, c.data), c.answer) << c.what;
        drainEventLoop();
        EXPECT_EQ(seen.ids(), c.posted) << c.what;
        // Only a row that expects a post has a payload to read; "other arrival" and "removal" are
        // skipped.
        if (c.control == platform::kServiceControlDeviceEvent && !c.posted.empty()) {
            const auto port = seen.payload<ComPortAddedPayload>(EVT_COM_PORT_ADDED);
            EXPECT_EQ(port.portName, "COM5");
            EXPECT_EQ(port.address, 2u);
        }
    }
    // Without a device tree an arrival changes nothing.
    setServiceDeviceTreeSource([] { return static_cast<platform::DeviceTree*>(nullptr); });
    coretest::SeenEvents seen({EVT_COM_PORT_ADDED}, false);
    EXPECT_EQ(serviceControlHandler(platform::kServiceControlDeviceEvent, platform::kDeviceEventArrival, &arrival), 0u);
    // Without draining first, a wrongly posted event could still be queued and the zero count
    // would prove nothing.
    drainEventLoop();
    EXPECT_EQ(seen.size(), 0u);
}

// Once the application's main loop has ended, its loop is being destroyed: a stop, a suspend
// or a COM port that comes then (the dispatcher's and the COM watch's threads outlive the
// application) is answered as before but posted nowhere.
TEST(ServiceControlHandler, AfterTheApplicationsMainLoopEndedAControlPostsNothing)
{
    OnePortTree tree;
    setServiceDeviceTreeSource([&] { return &tree; });
    const platform::DeviceNotification arrival{platform::DeviceNotificationType::DeviceInterface, kPort};
    // The tree stays installed and the port resolvable, so a missing COM port event comes from
    // this call and not from a failed lookup.
    serviceApplicationEnded();
    coretest::SeenEvents seen({EVT_APP_EXIT_REQUEST, EVT_SYSTEM_SUSPEND, EVT_COM_PORT_ADDED}, false);
    EXPECT_EQ(serviceControlHandler(platform::kServiceControlStop, 0, nullptr), 0u);
    EXPECT_EQ(serviceControlHandler(platform::kServiceControlPowerEvent, platform::kPowerSuspend, nullptr), 0u);
    EXPECT_EQ(serviceControlHandler(platform::kServiceControlDeviceEvent, platform::kDeviceEventArrival, &arrival), 0u);
    drainEventLoop();
    EXPECT_EQ(seen.size(), 0u);
    // Drops the lambda that refers to the local tree before that tree is destroyed.
    setServiceDeviceTreeSource({});
}

}  // namespace
