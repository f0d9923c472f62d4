// The service's control channel: controls sent through the manager reach the handler of a
// service that runs on the dispatcher in this process, with their answers coming back; and
// device-interface arrivals, of which only those after the registration count.

#include "platform/win32/DeviceInterfaceWatcher.h"
#include "platform/win32/ServiceDispatcher.h"
#include "platform/win32/ServiceManager.h"
#include "platform/win32/WinError.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::ServiceManager;

// The interfaces a fake kernel lists, changed by the test.
struct FakeInterfaces {
    using Listed = platform::DeviceInterfaceWatcher::Listed;
    std::mutex mutex;
    std::vector<Listed> listed;
    bool reachable = true;
    int looks = 0;
    platform::DeviceInterfaceWatcher::Query query()
    {
        return [this](const std::string&) -> std::optional<std::vector<Listed>> {
            std::lock_guard<std::mutex> lock(mutex);
            ++looks;
            if (!reachable) return std::nullopt;
            return listed;
        };
    }
    // Paths without appearance numbers.
    void set(const std::vector<std::string>& now, bool up = true)
    {
        setListed(platform::DeviceInterfaceWatcher::listed(now), up);
    }
    void setListed(std::vector<Listed> now, bool up = true)
    {
        std::lock_guard<std::mutex> lock(mutex);
        listed = std::move(now);
        reachable = up;
    }
    int lookCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return looks;
    }
    // Returns once the watch has looked at least twice at what was set before the call.
    bool seenByWatch()
    {
        const int from = lookCount();
        return qotest::waitUntil([&] { return lookCount() >= from + 2; }, 10s);
    }
};

struct Arrivals {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(path);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

TEST(DeviceInterfaceWatcher, ReportsEachArrivalOnceAndPresentOnesOnlyWhenAsked)
{
    for (auto present : {platform::DeviceInterfaceWatcher::Present::Ignored,
                         platform::DeviceInterfaceWatcher::Present::Reported}) {
        const bool reported = present == platform::DeviceInterfaceWatcher::Present::Reported;
        SCOPED_TRACE(reported ? "present reported" : "present ignored");
        FakeInterfaces kernel;
        kernel.set({"a"});
        Arrivals arrivals;
        uint32_t error = 1;
        auto watcher = platform::DeviceInterfaceWatcher::start(
            "{x}", present, [&](const std::string& p) { arrivals.add(p); }, &error, kernel.query());
        ASSERT_TRUE(watcher);
        EXPECT_EQ(error, 0u);
        kernel.set({"a", "b"});
        const auto has = [&](const std::string& p) {
            auto seen = arrivals.get();
            return std::find(seen.begin(), seen.end(), p) != seen.end();
        };
        EXPECT_TRUE(qotest::waitUntil([&] { return has("b"); }, 10s));
        kernel.set({}, false);  // the kernel out of reach for a while
        std::this_thread::sleep_for(300ms);
        kernel.set({"a", "b", "c"});
        EXPECT_TRUE(qotest::waitUntil([&] { return has("c"); }, 10s));
        std::this_thread::sleep_for(300ms);  // several more looks: nothing is reported twice
        watcher.reset();
        const std::vector<std::string> expected =
            reported ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"b", "c"};
        EXPECT_EQ(arrivals.get(), expected);
    }
}

// A watch of the fake kernel's interfaces that reports only those arriving after its start.
std::unique_ptr<platform::DeviceInterfaceWatcher> watchLaterArrivals(FakeInterfaces& kernel, Arrivals& arrivals)
{
    uint32_t error = 1;
    return platform::DeviceInterfaceWatcher::start(
        "{x}", platform::DeviceInterfaceWatcher::Present::Ignored, [&](const std::string& p) { arrivals.add(p); },
        &error, kernel.query());
}

// A device that goes and comes back (a used serial device released and used again) brings the
// same interface path back: it is a new arrival, or its COM port would never be named again.
// Without appearance numbers a look that misses the path ends its appearance; a kernel out of
// reach for a while is no departure.
TEST(DeviceInterfaceWatcher, AnInterfaceThatLeavesAndComesBackArrivesAgain)
{
    FakeInterfaces kernel;
    Arrivals arrivals;
    auto watcher = watchLaterArrivals(kernel, arrivals);
    ASSERT_TRUE(watcher);
    const auto countOf = [&](const std::string& p) {
        auto seen = arrivals.get();
        return std::count(seen.begin(), seen.end(), p);
    };
    kernel.set({"com"});
    ASSERT_TRUE(qotest::waitUntil([&] { return countOf("com") == 1; }, 10s));
    kernel.set({"other"});  // the device is gone, another one is there
    ASSERT_TRUE(kernel.seenByWatch());
    kernel.set({"com", "other"});
    EXPECT_TRUE(qotest::waitUntil([&] { return countOf("com") == 2; }, 10s));
    kernel.set({}, false);
    ASSERT_TRUE(kernel.seenByWatch());
    kernel.set({"com", "other"});
    ASSERT_TRUE(kernel.seenByWatch());
    watcher.reset();
    const std::vector<std::string> expected{"com", "other", "com"};
    EXPECT_EQ(arrivals.get(), expected);
}

// With appearance numbers, a path that went and came back between two looks arrives again.
TEST(DeviceInterfaceWatcher, AnInterfaceMadeAnewBetweenTwoLooksArrivesAgain)
{
    FakeInterfaces kernel;
    kernel.setListed({{"com", 1}});
    Arrivals arrivals;
    auto watcher = watchLaterArrivals(kernel, arrivals);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(kernel.seenByWatch());
    EXPECT_TRUE(arrivals.get().empty()) << "present at the start";
    kernel.setListed({{"com", 2}});
    EXPECT_TRUE(qotest::waitUntil([&] { return arrivals.get().size() == 1; }, 10s));
    ASSERT_TRUE(kernel.seenByWatch());
    watcher.reset();
    EXPECT_EQ(arrivals.get(), std::vector<std::string>{"com"});
}

// What the test service's handler was given, and what it answers.
struct HandlerRecord {
    std::mutex mutex;
    std::vector<std::string> calls;  // "control/eventType/interface" ("-" without data)
    std::atomic<bool> stopped{false};
    uint32_t handle(uint32_t control, uint32_t eventType, const platform::DeviceNotification* data)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(std::to_string(control) + "/" + std::to_string(eventType) + "/" +
                            (data ? data->interfaceName : "-"));
        }
        if (control == platform::kServiceControlStop) stopped = true;
        return control == 200 ? platform::kErrorCallNotImplemented : 0u;
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

class ServiceControlChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QOCL_ELEVATED", "1", 1);
        uint32_t error = 0;
        manager_ = ServiceManager::open(platform::kManagerAllAccess, &error);
        ASSERT_TRUE(manager_) << error;
        platform::ServiceConfig config;
        config.displayName = "Channel";
        config.commandLine = "\"/bin/false\"";
        service_ = manager_->createService("qoclient", config, platform::kServiceAllAccess, &error);
        ASSERT_TRUE(service_) << error;
    }
    void TearDown() override
    {
        record_.stopped = true;
        if (dispatcher_.joinable()) dispatcher_.join();
        uint32_t error = 0;
        platform::removeServiceEntry("qoclient", &error);
        ::unsetenv("QOCL_ELEVATED");
    }
    // Runs the service on the dispatcher, registered for arrivals of the fake kernel's interfaces.
    void runService()
    {
        dispatcher_ = std::thread([this] {
            platform::runServiceDispatcher("qoclient", [this] {
                const uintptr_t handle = platform::registerServiceControlHandler(
                    "qoclient", [this](uint32_t c, uint32_t t, const platform::DeviceNotification* d) {
                        return record_.handle(c, t, d);
                    });
                uint32_t error = 0;
                auto arrivals = platform::registerServiceDeviceNotification(handle, "{x}", &error, kernel_.query());
                platform::setServiceStatus(handle, platform::kServiceRunning);
                while (!record_.stopped) std::this_thread::sleep_for(10ms);
                arrivals.reset();
                platform::setServiceStatus(handle, platform::kServiceStopped);
            });
        });
        ASSERT_TRUE(qotest::waitUntil([&] { return state() == platform::kServiceRunning; }, 10s));
    }
    platform::ServiceState state()
    {
        platform::ServiceStatus status;
        uint32_t error = 0;
        return service_->queryStatus(&status, &error) ? status.state : platform::kServiceStopped;
    }
    uint32_t send(uint32_t control, uint32_t eventType, const std::string& data = "")
    {
        platform::ServiceStatus status;
        uint32_t error = 0;
        const bool ok = service_->sendControl(control, eventType, data, &status, &error);
        EXPECT_EQ(ok, error == 0);
        return error;
    }

    std::unique_ptr<ServiceManager> manager_;
    std::unique_ptr<ServiceManager::Service> service_;
    FakeInterfaces kernel_;
    HandlerRecord record_;
    std::thread dispatcher_;
};

TEST_F(ServiceControlChannel, ControlsReachTheHandlerAndItsAnswerComesBack)
{
    EXPECT_EQ(send(platform::kServiceControlInterrogate, 0), platform::kErrorServiceNotActive) << "not running yet";
    kernel_.set({"\\\\?\\present#{x}"});
    runService();
    struct Case {
        uint32_t control, eventType;
        std::string data;
        uint32_t answer;
        std::string call;
    };
    const Case cases[] = {
        {platform::kServiceControlInterrogate, 0, "", 0, "4/0/-"},
        {platform::kServiceControlPowerEvent, platform::kPowerSuspend, "", 0, "13/4/-"},
        {platform::kServiceControlDeviceEvent, platform::kDeviceEventArrival, "\\\\?\\COM#1", 0,
         "11/32768/\\\\?\\COM#1"},
        {200, 7, "", platform::kErrorCallNotImplemented, "200/7/-"},
    };
    for (const Case& c : cases) EXPECT_EQ(send(c.control, c.eventType, c.data), c.answer) << c.call;
    // An interface that appears now reaches the handler as a device arrival; the one present
    // at the registration never does.
    kernel_.set({"\\\\?\\present#{x}", "\\\\?\\new#{x}"});
    EXPECT_TRUE(qotest::waitUntil([&] { return record_.get().size() == 5; }, 10s));
    EXPECT_EQ(send(platform::kServiceControlStop, 0), 0u);
    EXPECT_TRUE(qotest::waitUntil([&] { return state() == platform::kServiceStopped; }, 10s));
    dispatcher_.join();

    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(c.call);
    expected.push_back("11/32768/\\\\?\\new#{x}");
    expected.push_back("1/0/-");
    EXPECT_EQ(record_.get(), expected);
    EXPECT_EQ(send(platform::kServiceControlInterrogate, 0), platform::kErrorServiceNotActive) << "stopped";
    EXPECT_FALSE(qotest::fileExists(platform::serviceControlChannelPath("qoclient")));
}

TEST_F(ServiceControlChannel, TheManagerRefusesWhatTheServiceDoesNotAccept)
{
    runService();
    // Running services here accept stop and power events; an unelevated caller may only look
    // and interrogate.
    ::unsetenv("QOCL_ELEVATED");
    uint32_t error = 0;
    EXPECT_FALSE(manager_->openService("qoclient", platform::kServiceAllAccess, &error));
    EXPECT_EQ(error, platform::kErrorAccessDenied);
    auto looking = ServiceManager::open(platform::kManagerConnect, &error)
                       ->openService("qoclient", platform::kServiceInterrogate | platform::kServiceQueryStatus, &error);
    ASSERT_TRUE(looking) << error;
    platform::ServiceStatus status;
    EXPECT_TRUE(looking->sendControl(platform::kServiceControlInterrogate, 0, "", &status, &error)) << error;
    EXPECT_FALSE(looking->sendControl(platform::kServiceControlPowerEvent, 4, "", &status, &error));
    EXPECT_EQ(error, platform::kErrorAccessDenied);
    ::setenv("QOCL_ELEVATED", "1", 1);
    EXPECT_EQ(record_.get(), std::vector<std::string>{"4/0/-"});
}

}  // namespace
