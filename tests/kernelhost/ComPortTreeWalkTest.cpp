// The walk from a new COM port up the machine's device tree, read through device setup as the
// client reads it: the test driver, loaded on a root node with the hardware id of each case,
// puts a COM port below that node; the arrival of its interface is handed to
// checkComPortAdded, which must tell only of ports below the USB 3 controller.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "core/SharedHelpers.h"
#include "kernelhost/module/TestDriverProtocol.h"
#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/DeviceIoFaults.h"
#include "platform/win32/KernelHostProtocol.h"
#include "platform/win32/SetupDeviceTree.h"
#include "platform/win32/WinError.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kComPortClass = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";

class ComPortTreeWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1);
        platform::clearDeviceIoFaults();
        // The bus layer's child runs the serial service, bound before kernelhost starts.
        const std::string folder = platform::kernelhost::kernelFolder();
        std::filesystem::create_directories(folder);
        qotest::writeFile(folder + "/services.conf", std::string("service ") + testdriver::kSerialService + " " +
                                                         qotest::binPath("testdriver.sys") +
                                                         " {36fc9e60-c465-11cf-8056-444553540000}\nbind " +
                                                         testdriver::kSerialBusChildId + " " +
                                                         testdriver::kSerialService + "\n");
    }
    void TearDown() override
    {
        platform::clearDeviceIoFaults();
        int pid = -1;
        std::ifstream(platform::kernelhost::kernelFolder() + "/kernelhost.pid") >> pid;
        devctl({"stop"});
        if (pid > 0 && !qotest::waitUntil([&] { return !qotest::processAlive(pid); }, 20s)) ::kill(pid, SIGKILL);
    }
    static qotest::ProcessResult devctl(const std::vector<std::string>& args)
    {
        qotest::ProcessOptions options;
        options.deadline = 30s;
        return qotest::runProcess(qotest::binPath("devctl"), args, options);
    }
    // A root node with this hardware id on the test driver, the COM port right below it or,
    // through a bus layer, one level further down; its node.
    static std::string serialController(const std::string& hardwareId, bool throughBus = false)
    {
        auto created = devctl({"create-root", hardwareId, qotest::binPath("testdriver.sys"),
                               throughBus ? testdriver::kSerialBusService : testdriver::kSerialService});
        EXPECT_EQ(created.exitCode, 0) << created.out << created.err;
        EXPECT_EQ(devctl({"wait-idle", "20000"}).exitCode, 0);
        return created.out.substr(0, created.out.find('\n'));
    }
    static std::vector<std::string> interfaces(const std::string& interfaceClass)
    {
        uint32_t error = 0;
        auto list = platform::DeviceInterfaceList::query(interfaceClass, true, &error);
        return list ? list->paths() : std::vector<std::string>{};
    }
    struct Posted {
        std::string portName;
        uint16_t address;
        bool operator==(const Posted&) const = default;
    };
    static std::vector<Posted> arrival(const std::string& interfacePath)
    {
        platform::SetupDeviceTree tree;
        std::vector<Posted> posted;
        checkComPortAdded({platform::DeviceNotificationType::DeviceInterface, interfacePath}, &tree,
                          [&](const wxString& name, uint16_t address) { posted.push_back({name.utf8_string(), address}); });
        return posted;
    }
};

TEST_F(ComPortTreeWalk, TellsOfAComPortOnlyBelowTheUsb3Controller)
{
    const std::vector<Posted> port = {{testdriver::kSerialPortName, testdriver::kSerialChildAddress & 0xFFFF}};
    struct Case {
        const char* what;
        const char* controllerId;
        bool throughBus;        // a bus layer between the controller and the port
        unsigned failingReads;  // hardware-id reads that fail, walking up from the port's parent
        std::vector<Posted> posted;
    };
    const Case cases[] = {
        {"a match in upper case", "ROOT\\TWUSB3HC", false, 0, port},
        {"a match in lower case", "root\\twusb3hc", false, 0, port},
        {"a match two levels up", "ROOT\\TWUSB3HC", true, 0, port},
        {"below the USB 2 controller: no matching ancestor", "ROOT\\TWHCD", true, 0, {}},
        {"a local adapter: no matching ancestor", "ROOT\\SERIALADAPTER", false, 0, {}},
        // The walk goes on past an ancestor it cannot read.
        {"the bus layer's read fails", "ROOT\\TWUSB3HC", true, 1, port},
        // ... and past the controller, ending at the tree's root.
        {"the controller's read fails", "ROOT\\TWUSB3HC", false, 1, {}},
        {"both reads fail", "ROOT\\TWUSB3HC", true, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string controller = serialController(c.controllerId, c.throughBus);
        const std::vector<std::string> ports = interfaces(kComPortClass);
        ASSERT_EQ(ports.size(), 1u) << devctl({"tree"}).out;
        {
            // The port's parent: the bus layer or the controller itself.
            platform::SetupDeviceTree tree;
            const auto parent = tree.parent(tree.locateNode(tree.interfaceInstanceId(ports[0]).value_or("")).value_or(0));
            EXPECT_EQ(tree.hardwareIds(parent.value_or(0)).value_or(std::vector<std::string>{}),
                      std::vector<std::string>{c.throughBus ? testdriver::kSerialBusChildId : c.controllerId});
        }
        if (c.failingReads > 0)
            platform::injectDeviceIoFault(platform::DeviceIoFaultPoint::ReadHardwareIds, platform::kErrorGenFailure,
                                          c.failingReads);
        EXPECT_EQ(arrival(ports[0]), c.posted);
        platform::clearDeviceIoFaults();

        // The test driver's own interfaces are no COM ports: their nodes have no port name.
        const std::vector<std::string> own = interfaces(testdriver::kInterfaceClassText);
        ASSERT_EQ(own.size(), c.throughBus ? 2u : 1u);
        for (const std::string& path : own) EXPECT_TRUE(arrival(path).empty()) << path;

        EXPECT_EQ(devctl({"remove", controller}).exitCode, 0);
        EXPECT_EQ(devctl({"wait-idle", "20000"}).exitCode, 0);
    }
}

TEST_F(ComPortTreeWalk, ReadsTheNodesAsTheConfigurationManagerGivesThem)
{
    const std::string controller = serialController("ROOT\\TWUSB3HC");
    const std::vector<std::string> ports = interfaces(kComPortClass);
    ASSERT_EQ(ports.size(), 1u);
    platform::SetupDeviceTree tree;
    const auto instance = tree.interfaceInstanceId(ports[0]);
    ASSERT_TRUE(instance);
    EXPECT_EQ(*instance, std::string(testdriver::kSerialChildId) + "\\1");
    const auto node = tree.locateNode(*instance);
    ASSERT_TRUE(node);
    // The text as stored, with its terminating zero.
    EXPECT_EQ(tree.hardwareKeyValue(*node, "PortName"), std::string(testdriver::kSerialPortName) + '\0');
    EXPECT_EQ(tree.hardwareKeyValue(*node, "NoSuchValue"), std::nullopt);
    EXPECT_EQ(tree.busAddress(*node), testdriver::kSerialChildAddress);

    const auto parent = tree.parent(*node);
    ASSERT_TRUE(parent);
    EXPECT_EQ(tree.hardwareIds(*parent), std::vector<std::string>{"ROOT\\TWUSB3HC"});
    EXPECT_EQ(tree.busAddress(*parent), std::nullopt) << "a root node has no bus address";
    EXPECT_EQ(tree.hardwareKeyValue(*parent, "PortName"), std::nullopt);
    // Above the root node: the tree's root, without ids and without a parent.
    const auto root = tree.parent(*parent);
    ASSERT_TRUE(root);
    EXPECT_EQ(tree.hardwareIds(*root), std::nullopt);
    EXPECT_EQ(tree.parent(*root), std::nullopt);
    EXPECT_EQ(tree.locateNode(platform::SetupDeviceTree::kRootInstanceId), root);

    EXPECT_EQ(tree.interfaceInstanceId("\\\\?\\ROOT#NOSUCH#0000#" + std::string(kComPortClass)), std::nullopt);
    EXPECT_EQ(tree.locateNode("ROOT\\NOSUCH\\0000"), std::nullopt);
    // A node that went: its handle reads nothing.
    EXPECT_EQ(devctl({"remove", controller}).exitCode, 0);
    EXPECT_EQ(devctl({"wait-idle", "20000"}).exitCode, 0);
    EXPECT_EQ(tree.busAddress(*node), std::nullopt);
    EXPECT_EQ(tree.parent(*node), std::nullopt);
}

}  // namespace
