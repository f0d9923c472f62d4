// The main window's device-change handling: COM-port interfaces that appear after the window
// registered arrive, on the main thread, at checkComPortAdded; those present at the
// registration, removals and interfaces after the registration ended do not.

#include "core/ComPortAddedPayload.h"
#include "core/SeenEvents.h"
#include "core/ThreadEventIds.h"
#include "gui/GUIFrame.h"
#include "platform/win32/DeviceTree.h"
#include "platform/win32/MessageWindow.h"
#include "support/EventLoopRunner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every interface "\\?\PORT#<n>" is COM<n>, its device at address n right below the USB 3
// controller (node 1000).
class PortsBelowUsb3 : public platform::DeviceTree {
public:
    std::optional<std::string> interfaceInstanceId(const std::string& name) override
    {
        if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
        return "USB\\PORT\\" + name.substr(std::string(kPrefix).size());
    }
    std::optional<Node> locateNode(const std::string& id) override { return Node(std::stoul(id.substr(9))); }
    std::optional<std::string> hardwareKeyValue(Node node, const std::string& value) override
    {
        if (node == kController || value != "PortName") return std::nullopt;
        return "COM" + std::to_string(node) + '\0';
    }
    std::optional<uint32_t> busAddress(Node node) override { return node; }
    std::optional<std::vector<std::string>> hardwareIds(Node node) override
    {
        if (node != kController) return std::nullopt;
        return std::vector<std::string>{"ROOT\\TWUSB3HC"};
    }
    std::optional<Node> parent(Node node) override
    {
        return node == kController ? std::nullopt : std::optional<Node>(kController);
    }
    static std::string port(int n) { return kPrefix + std::to_string(n); }

private:
    static constexpr const char* kPrefix = "\\\\?\\PORT#";
    static constexpr Node kController = 1000;
};

// The COM-port interfaces a fake kernel lists, changed by the test.
struct FakeKernel {
    std::mutex mutex;
    std::vector<std::string> paths;
    void set(std::vector<std::string> now)
    {
        std::lock_guard<std::mutex> lock(mutex);
        paths = std::move(now);
    }
    platform::DeviceInterfaceWatcher::Query query()
    {
        return [this](const std::string& interfaceClass)
                   -> std::optional<std::vector<platform::DeviceInterfaceWatcher::Listed>> {
            EXPECT_EQ(interfaceClass, "{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
            std::lock_guard<std::mutex> lock(mutex);
            return platform::DeviceInterfaceWatcher::listed(paths);
        };
    }
};

std::vector<wxString> portsSeen(const coretest::SeenEvents& seen)
{
    std::vector<wxString> names;
    for (size_t i = 0; i < seen.count(EVT_COM_PORT_ADDED); ++i) {
        const auto port = seen.payload<ComPortAddedPayload>(EVT_COM_PORT_ADDED, i);
        EXPECT_EQ(wxString::Format("COM%u", port.address), port.portName) << "the port's own address";
        names.push_back(port.portName);
    }
    return names;
}

TEST(MainWindowComPorts, OnlyInterfacesThatAppearWhileRegisteredArrive)
{
    PortsBelowUsb3 tree;
    FakeKernel kernel;
    // The window is never shown: a hidden one hears of arrivals all the same.
    auto* frame = new GUIFrame();
    ASSERT_TRUE(frame->Create(nullptr, wxID_ANY, "ports"));
    frame->setDeviceTree(&tree);
    coretest::SeenEvents seen({EVT_COM_PORT_ADDED}, false);

    kernel.set({PortsBelowUsb3::port(1)});
    ASSERT_TRUE(frame->registerComPortNotification(kernel.query()));
    kernel.set({PortsBelowUsb3::port(1), PortsBelowUsb3::port(2)});
    EXPECT_TRUE(runEventLoopUntil([&] { return seen.size() >= 1; }, 10s));
    kernel.set({PortsBelowUsb3::port(2), PortsBelowUsb3::port(3)});
    EXPECT_TRUE(runEventLoopUntil([&] { return seen.size() >= 2; }, 10s));
    runEventLoopFor(500ms);  // several more looks: nothing arrives twice
    EXPECT_EQ(portsSeen(seen), (std::vector<wxString>{"COM2", "COM3"}));

    // Other device changes are not arrivals.
    platform::DeviceNotification removal{platform::DeviceNotificationType::DeviceInterface, PortsBelowUsb3::port(4)};
    frame->onDeviceChange(0x8004, removal);
    drainEventLoop();
    EXPECT_EQ(seen.size(), 2u);

    // After the registration ends nothing arrives; a new one counts from its own start.
    frame->unregisterComPortNotification();
    kernel.set({PortsBelowUsb3::port(4)});
    runEventLoopFor(500ms);
    EXPECT_EQ(seen.size(), 2u);
    ASSERT_TRUE(frame->registerComPortNotification(kernel.query()));
    kernel.set({PortsBelowUsb3::port(4), PortsBelowUsb3::port(5)});
    EXPECT_TRUE(runEventLoopUntil([&] { return seen.size() >= 3; }, 10s));
    runEventLoopFor(300ms);
    EXPECT_EQ(portsSeen(seen), (std::vector<wxString>{"COM2", "COM3", "COM5"}));

    // The window's end ends the registration with it.
    frame->Destroy();
    kernel.set({PortsBelowUsb3::port(6)});
    runEventLoopFor(300ms);
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
