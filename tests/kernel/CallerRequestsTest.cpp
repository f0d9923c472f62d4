// The requests sent for an outside caller: when the caller goes, what it has outstanding is
// cancelled through the queue it waits in, what completed is let go, and what it sends later
// is cancelled at once; the caller may go while it is still sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "TestDriver.h"
#include "TestRequestSender.h"
#include "platform/kernel/CallerRequests.h"

using namespace kernel;
using Sender = TestRequestSender;

namespace {

class CallerRequestsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(driver_.addDevice(u"ROOT\\QOCALLER\\0000", u"\\Device\\QOCALLER", &device_), kStatusSuccess);
    }
    void TearDown() override
    {
        if (device_) device_->deleteObject();
    }
    // Sends a request that parks, bound to the thread's caller as a command's sender binds it.
    Sender::OutcomePtr parkForCaller(uint32_t id)
    {
        Sender::OutcomePtr outcome = Sender::make(TestDriver::kIoctlPark, u32Bytes(id), 16);
        addToCurrentCaller(outcome->request);
        device_->dispatchRequest(outcome->request);
        return outcome;
    }
    size_t parkedCount() const { return device_->context<TestDriver::TEST_DEVICE_CONTEXT>()->parkQueue->waitingCount(); }

    TestDriver driver_;
    Device* device_ = nullptr;
};

}  // namespace

TEST_F(CallerRequestsFixture, WhatTheCallerHasOutstandingWhenItGoesIsCancelledThroughItsQueue)
{
    CallerRequests caller;
    std::vector<Sender::OutcomePtr> parked;
    {
        CallerRequests::Scope scope(&caller);
        EXPECT_EQ(CallerRequests::current(), &caller);
        EXPECT_TRUE(currentCallerIsPresent());
        for (uint32_t id : {1u, 2u, 3u}) parked.push_back(parkForCaller(id));
    }
    EXPECT_EQ(CallerRequests::current(), nullptr);
    EXPECT_TRUE(currentCallerIsPresent()) << "the host's own thread has no caller to lose";

    // One is answered before the caller goes; the others are cancelled from another thread,
    // as the host's watch of the caller's connection does.
    ASSERT_TRUE(Sender::send(device_, TestDriver::kIoctlRelease, u32Bytes(2), 0)->wait());
    ASSERT_TRUE(parked[1]->wait());
    EXPECT_EQ(parked[1]->status, kStatusSuccess);
    std::thread([&] { caller.cancelAll(); }).join();
    for (size_t i : {0u, 2u}) {
        ASSERT_TRUE(parked[i]->wait()) << i;
        EXPECT_EQ(parked[i]->status, kStatusCancelled) << i;
        EXPECT_EQ(parked[i]->completions, 1) << i;
    }
    const std::vector<std::string> events = driver_.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "cancel 1"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "cancel 3"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "cancel 2"), 0);

    // Gone: senders are told so, and a request bound anyway is cancelled at once.
    EXPECT_FALSE(caller.isPresent());
    CallerRequests::Scope scope(&caller);
    EXPECT_FALSE(currentCallerIsPresent());
    Sender::OutcomePtr late = parkForCaller(4);
    ASSERT_TRUE(late->wait());
    EXPECT_EQ(late->status, kStatusCancelled);
    caller.cancelAll();  // once only
    EXPECT_EQ(parkedCount(), 0u);
}

TEST_F(CallerRequestsFixture, ACallerThatGoesWhileItSendsLeavesNothingWaiting)
{
    constexpr uint32_t kRequests = 300;
    for (int round = 0; round < 5; ++round) {
        CallerRequests caller;
        std::vector<Sender::OutcomePtr> sent;
        std::thread sender([&] {
            CallerRequests::Scope scope(&caller);
            for (uint32_t id = 1; id <= kRequests; ++id) sent.push_back(parkForCaller(id));
        });
        // The caller goes after a different number of its requests each round (the first:
        // before any).
        const size_t after = static_cast<size_t>(round) * kRequests / 5;
        while (parkedCount() < after) std::this_thread::yield();
        caller.cancelAll();
        sender.join();
        for (const Sender::OutcomePtr& outcome : sent) {
            ASSERT_TRUE(outcome->wait());
            EXPECT_EQ(outcome->status, kStatusCancelled);
        }
        EXPECT_EQ(parkedCount(), 0u) << round;
    }
}
