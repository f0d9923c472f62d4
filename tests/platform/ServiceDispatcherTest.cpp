/*
 * Runs a service main on the dispatcher inside the test process and follows it from registration
 * to its stopped state, with a real SIGTERM as the request to stop. The handler sets a flag under
 * a mutex and wakes the main, which waits for it on a condition variable. The second test makes
 * the dispatcher fail through a machine setting.
 */
#include "platform/win32/MachineFolder.h"
#include "platform/win32/ServiceDispatcher.h"
#include "support/Patience.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ServiceDispatcher, RunsTheServiceMainAndTurnsSigtermIntoTheStopControl)
{
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    std::thread::id mainThread = std::this_thread::get_id();
    std::thread::id serviceThread;

    uint32_t error = platform::runServiceDispatcher("qoclient", [&] {
        serviceThread = std::this_thread::get_id();
        uintptr_t handle = platform::registerServiceControlHandler("qoclient", [&](uint32_t control, uint32_t, const platform::DeviceNotification*) {
            if (control != platform::kServiceControlStop) return 0u;
            std::lock_guard<std::mutex> lock(m);
            stopped = true;
            cv.notify_all();
            return 0u;
        });
        ASSERT_NE(handle, 0u);
        // A name other than the one the dispatcher was started with gets no handle.
        EXPECT_EQ(platform::registerServiceControlHandler("another", nullptr), 0u);
        platform::setServiceStatus(handle, platform::kServiceRunning);
        EXPECT_EQ(platform::reportedServiceState(), platform::kServiceRunning);

        // The signal goes to this very process, and by default it would end the test program, so
        // it is sent once the handler is registered.
        kill(getpid(), SIGTERM);
        std::unique_lock<std::mutex> lock(m);
        // The flag is checked as well as the wake-up, so a stop handled before this wait begins is
        // not missed.
        EXPECT_TRUE(cv.wait_for(lock, qotest::patient(5s), [&] { return stopped; }));
        platform::setServiceStatus(handle, platform::kServiceStopped);
    });

    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(stopped);
    // The service main waits for the stop while the control reaches its handler: the
    // controls come on a thread of their own, the main runs on the caller's.
    EXPECT_EQ(serviceThread, mainThread) << "the service main runs on the thread that started the dispatcher";
    EXPECT_EQ(platform::reportedServiceState(), platform::kServiceStopped);
}

TEST(ServiceDispatcher, FailsAsTheMachineAsksWithoutRunningTheService)
{
    ASSERT_TRUE(platform::setMachineSetting("service.dispatcher_error", "1063"));
    bool ran = false;
    // The setting's text "1063" comes back as the number 1063.
    EXPECT_EQ(platform::runServiceDispatcher("qoclient", [&] { ran = true; }), 1063u);
    EXPECT_FALSE(ran);
}

}  // namespace
