/*
 * Drives device I/O queues with requests from a test sender and checks how often, in what order
 * and with which status they complete. The first tests use devices without a test driver behind
 * them; the others share a fixture whose driver forwards each park request into a manual queue,
 * where it stays pending. From there a release by id, a direct retrieval, a cancel, a purge or the
 * device's removal can end it, and the tests set these paths against one another. A retrieved
 * request belongs to its retriever, who must complete or forward it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestDriver.h"
#include "TestRequestSender.h"
#include "platform/kernel/WorkItem.h"
#include "support/Patience.h"

using namespace kernel;
using namespace std::chrono_literals;
using Sender = TestRequestSender;

namespace {

class QueueFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(driver_.addDevice(u"ROOT\\QOTEST\\0000", u"\\Device\\QOTESTQ", &device_), kStatusSuccess);
        park_ = device_->context<TestDriver::TEST_DEVICE_CONTEXT>()->parkQueue;
    }
    void TearDown() override
    {
        // The pointer is null when addDevice failed or when a test has already deleted the device
        // itself.
        if (device_) device_->deleteObject();
    }

    // The id sent here ends up in the request's context, where release and the tests' predicates
    // look for it. A successful park leaves the outcome pending, so callers check completions or
    // the waiting count instead of calling wait.
    Sender::OutcomePtr park(uint32_t id, FileObject* file = nullptr)
    {
        return Sender::send(device_, TestDriver::kIoctlPark, u32Bytes(id), 16, file);
    }
    // A release has an outcome of its own, separate from that of the parked request it completes:
    // success if the id was found, kStatusNoMoreEntries if not.
    Sender::OutcomePtr release(uint32_t id) { return Sender::send(device_, TestDriver::kIoctlRelease, u32Bytes(id), 0); }

    TestDriver driver_;
    Device* device_ = nullptr;
    IoQueue* park_ = nullptr;
};

// A device with nothing but a default queue of the given configuration.
Device* bareDevice(const KString& path, IoQueueConfig config)
{
    auto init = DeviceInit::forFunctionDevice(nullptr, path);
    Device* device = nullptr;
    EXPECT_EQ(Device::create(init.get(), {}, &device), kStatusSuccess);
    config.isDefault = true;
    IoQueue* queue = nullptr;
    EXPECT_EQ(IoQueue::create(device, config, {}, &queue), kStatusSuccess);
    return device;
}

}  // namespace

TEST(ParallelQueue, PresentsOnTheCallersThreadWithoutSerialising)
{
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    IoQueueConfig config;
    config.onRequest = [&](IoQueue*, Request* r) {
        int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a lock. With now 3 and seen 1 the exchange is tried; if
        // another thread stored 2 meanwhile, the failed exchange reloads seen with 2 and the loop
        // tries again, and if it stored 4 the loop ends.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holds each callback open long enough for the four senders to overlap. A queue that
        // presented one request at a time would leave the maximum at 1 and fail the check below.
        std::this_thread::sleep_for(30ms);
        --inside;
        // Information carries the presenting thread, compared by the sender below.
        r->completeWithInformation(kStatusSuccess, std::hash<std::thread::id>()(std::this_thread::get_id()));
    };
    Device* device = bareDevice(u"ROOT\\QOPAR\\0000", config);
    std::vector<std::thread> senders;
    std::atomic<int> onOwnThread{0};
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            auto o = Sender::send(device, 1, {}, 0);
            if (o->wait() && o->information == std::hash<std::thread::id>()(std::this_thread::get_id())) ++onOwnThread;
        });
    }
    // Joining comes before the checks and the delete, since the sender lambdas use the device and
    // the counters by reference.
    for (auto& t : senders) t.join();
    EXPECT_EQ(onOwnThread.load(), 4);
    EXPECT_GT(most.load(), 1);
    device->deleteObject();
}

TEST(ParallelQueue, DeviceWithoutADefaultQueueRefusesRequests)
{
    auto init = DeviceInit::forFunctionDevice(nullptr, u"ROOT\\QONOQ\\0000");
    Device* device = nullptr;
    ASSERT_EQ(Device::create(init.get(), {}, &device), kStatusSuccess);
    // The same status is expected for two different reasons: here the device has no default queue
    // at all, further down it has one that nobody handles requests for.
    auto o = Sender::send(device, 1, {}, 0);
    ASSERT_TRUE(o->wait());
    EXPECT_EQ(o->status, kStatusInvalidDeviceRequest);
    IoQueueConfig config;
    config.isDefault = true;
    IoQueue* q1 = nullptr;
    IoQueue* q2 = nullptr;
    ASSERT_EQ(IoQueue::create(device, config, {}, &q1), kStatusSuccess);
    EXPECT_EQ(IoQueue::create(device, config, {}, &q2), kStatusInvalidDeviceState);  // one default queue
    o = Sender::send(device, 1, {}, 0);  // a queue without a callback
    ASSERT_TRUE(o->wait());
    EXPECT_EQ(o->status, kStatusInvalidDeviceRequest);
    device->deleteObject();
}

TEST_F(QueueFixture, ManualQueueHoldsRequestsUntilRetrievedInOrder)
{
    auto a = park(1);
    auto b = park(2);
    auto c = park(3);
    // Nothing waits before this count, so it relies on each send returning only after the driver
    // has parked its request.
    EXPECT_EQ(park_->waitingCount(), 3u);
    EXPECT_EQ(a->completions, 0);
    std::vector<uint32_t> order;
    // Looking through the queue removes nothing: the releases and retrievals below still find all
    // three requests.
    park_->forEachRequest([&](Request* r) { order.push_back(r->context<TestDriver::REQUEST_CONTEXT>()->id); });
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));

    // By id, from the middle.
    auto r = release(2);
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->status, kStatusSuccess);
    ASSERT_TRUE(b->wait());
    EXPECT_EQ(b->status, kStatusSuccess);
    EXPECT_EQ(b->information, 2u);
    r = release(2);  // gone already
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->status, kStatusNoMoreEntries);

    Request* next = nullptr;
    // With 2 released, the queue holds 1 and 3, so the oldest is 1. Retrieval takes it out of the
    // queue, and from here on this test has to complete it.
    ASSERT_EQ(park_->retrieveNextRequest(&next), kStatusSuccess);
    EXPECT_EQ(next->context<TestDriver::REQUEST_CONTEXT>()->id, 1u);
    // Completion from another thread.
    std::thread([next] { next->completeWithInformation(kStatusSuccess, 77); }).join();
    ASSERT_TRUE(a->wait());
    EXPECT_EQ(a->information, 77u);
    EXPECT_EQ(park_->waitingCount(), 1u);
    ASSERT_EQ(park_->retrieveNextRequest(&next), kStatusSuccess);
    next->complete(kStatusSuccess);
    // Request 3 was the last one, and an empty manual queue answers at once instead of blocking.
    EXPECT_EQ(park_->retrieveNextRequest(&next), kStatusNoMoreEntries);
    ASSERT_TRUE(c->wait());
}

TEST_F(QueueFixture, CancellingAQueuedRequestRunsTheCancelCallbackOnce)
{
    auto a = park(5);
    a->request->cancel();
    ASSERT_TRUE(a->wait());
    EXPECT_EQ(a->status, kStatusCancelled);
    a->request->cancel();  // after completion: nothing
    EXPECT_EQ(a->completions, 1);
    // The driver logs one event per cancel callback, so a single entry shows that the second
    // cancel did not reach it again.
    EXPECT_EQ(driver_.events(), std::vector<std::string>{"cancel 5"});
    EXPECT_EQ(park_->waitingCount(), 0u);
}

TEST_F(QueueFixture, RequestCancelledInTheDriversHandsIsCancelledWhenItEntersAQueue)
{
    // Unlike send, make builds the request without dispatching it, which gives the test a moment
    // to cancel while no queue holds it.
    auto o = Sender::make(TestDriver::kIoctlPark, u32Bytes(9), 16);
    o->request->cancel();  // not in a queue yet: only marked
    EXPECT_EQ(o->completions, 0);
    EXPECT_TRUE(o->request->isCanceled());
    device_->dispatchRequest(o->request);
    ASSERT_TRUE(o->wait());
    EXPECT_EQ(o->status, kStatusCancelled);
}

TEST_F(QueueFixture, CancellationAndRetrievalNeverBothCompleteOneRequest)
{
    // Each round: a parked request, cancelled on one thread while another retrieves it by id.
    int cancelledWins = 0;
    int retrievalWins = 0;
    for (uint32_t id = 1; id <= 300; ++id) {
        auto o = park(id);
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            // Both threads spin on the flag so that they set off as close together as possible;
            // starting work straight away would let the canceller, created first, win nearly every
            // round.
            while (!go) {
            }
            o->request->cancel();
        });
        std::thread retriever([&] {
            while (!go) {
            }
            Request* found = nullptr;
            // Finding and removing the request must be one step against cancel. If the cancel came
            // first, the predicate no longer gets a match to hand out and nothing is completed
            // here; if retrieval came first, the cancel must not complete the request.
            if (ntSuccess(park_->retrieveRequestIf(
                    [id](Request* r) { return r->context<TestDriver::REQUEST_CONTEXT>()->id == id; }, &found))) {
                found->complete(kStatusSuccess);
            }
        });
        go = true;
        canceller.join();
        retriever.join();
        // The fatal checks come after both joins, because returning from the test with a joinable
        // std::thread would terminate the process.
        ASSERT_TRUE(o->wait());
        ASSERT_EQ(o->completions, 1) << id;
        (o->status == kStatusCancelled ? cancelledWins : retrievalWins)++;
    }
    EXPECT_EQ(cancelledWins + retrievalWins, 300);
    EXPECT_EQ(park_->waitingCount(), 0u);
}

TEST_F(QueueFixture, PurgeCancelsWhatWaitsAndRefusesForwardsUntilStarted)
{
    auto a = park(1);
    auto b = park(2);
    // The call does not promise that the cancelled requests have completed on return, hence the
    // waits on both outcomes.
    park_->purgeNoWait();
    ASSERT_TRUE(a->wait());
    ASSERT_TRUE(b->wait());
    EXPECT_EQ(a->status, kStatusCancelled);
    EXPECT_EQ(b->status, kStatusCancelled);
    EXPECT_EQ(driver_.events(), (std::vector<std::string>{"cancel 1", "cancel 2"}));
    EXPECT_FALSE(park_->isAccepting());

    // The driver's forward is refused; it completes the request itself (no such device).
    auto refused = park(3);
    ASSERT_TRUE(refused->wait());
    EXPECT_EQ(refused->status, kStatusNoSuchDevice);

    park_->start();
    EXPECT_TRUE(park_->isAccepting());
    // Request 4 is left parked on purpose of the count check; TearDown then deletes the device
    // with it still waiting.
    auto accepted = park(4);
    EXPECT_EQ(accepted->completions, 0);
    EXPECT_EQ(park_->waitingCount(), 1u);
}

TEST_F(QueueFixture, RemovalRefusesForGoodAndCancelsWhatWaits)
{
    auto waiting = park(1);
    device_->stopAcceptingRequests();
    ASSERT_TRUE(waiting->wait());
    EXPECT_EQ(waiting->status, kStatusCancelled);
    // The refusal differs from the purge case: there the driver received the request and failed to
    // forward it, here the sender gets kStatusInvalidDeviceState.
    auto late = Sender::send(device_, TestDriver::kIoctlEcho, {1}, 1);
    ASSERT_TRUE(late->wait());
    EXPECT_EQ(late->status, kStatusInvalidDeviceState);
    // After a purge, start reopens the queue; after the device has stopped accepting requests it
    // must have no effect.
    park_->start();
    EXPECT_FALSE(park_->isAccepting());
}

TEST_F(QueueFixture, ForwardingIsOnlyToQueuesOfTheSameDevice)
{
    Device* other = nullptr;
    ASSERT_EQ(driver_.addDevice(u"ROOT\\QOTEST\\0001", u"\\Device\\QOTESTQ2", &other), kStatusSuccess);
    IoQueue* foreign = other->context<TestDriver::TEST_DEVICE_CONTEXT>()->parkQueue;
    auto o = park(1);
    Request* r = nullptr;
    ASSERT_EQ(park_->retrieveNextRequest(&r), kStatusSuccess);
    // A refused forward leaves the request with its holder, which is why the same request can be
    // tried three times and finally go back to its own queue.
    EXPECT_EQ(r->forwardToQueue(foreign), kStatusInvalidDeviceRequest);
    EXPECT_EQ(r->forwardToParentDeviceQueue(foreign), kStatusInvalidDeviceRequest);  // not a child
    EXPECT_EQ(r->forwardToQueue(park_), kStatusSuccess);
    other->deleteObject();
}

TEST_F(QueueFixture, ChildForwardsToItsParentsQueueOnlyWhenAllowed)
{
    for (bool allowed : {false, true}) {
        auto init = DeviceInit::forPhysicalDevice(device_);
        ASSERT_EQ(init->assignDeviceId(u"USB\\VID_0781&PID_5567"), kStatusSuccess);
        if (allowed) {
            // Permission is part of the init data, so it has to be given before Device::create
            // uses it.
            ASSERT_EQ(init->allowForwardingRequestToParent(), kStatusSuccess);
        }
        Device* child = nullptr;
        ASSERT_EQ(Device::create(init.get(), {}, &child), kStatusSuccess);
        IoQueueConfig config;
        config.isDefault = true;
        IoQueue* parentQueue = park_;
        config.onRequest = [parentQueue](IoQueue*, Request* r) {
            // The id is attached in the child's callback so that release(42), sent to the parent,
            // can find this request in the parent's queue.
            r->attachContext<TestDriver::REQUEST_CONTEXT>()->id = 42;
            NtStatus status = r->forwardToParentDeviceQueue(parentQueue);
            // A refused forward has to be completed here, or the sender would wait in vain. This
            // is the path of the first pass, where forwarding is not allowed.
            if (!ntSuccess(status)) r->complete(status);
        };
        IoQueue* childQueue = nullptr;
        ASSERT_EQ(IoQueue::create(child, config, {}, &childQueue), kStatusSuccess);
        auto o = Sender::send(child, 1, {}, 0);
        if (!allowed) {
            ASSERT_TRUE(o->wait());
            EXPECT_EQ(o->status, kStatusInvalidDeviceRequest);
        } else {
            EXPECT_EQ(o->completions, 0);
            EXPECT_EQ(park_->waitingCount(), 1u);
            EXPECT_EQ(o->request->device(), device_);  // now the parent's request
            auto r = release(42);
            ASSERT_TRUE(o->wait());
            EXPECT_EQ(o->status, kStatusSuccess);
        }
        child->deleteObject();
    }
}

TEST_F(QueueFixture, DeletingADeviceWaitsForItsWorkItems)
{
    Event entered(EventType::Synchronization);
    std::atomic<bool> returned{false};
    ObjectAttributes attributes;
    // Making the device the item's parent ties the two lifetimes together, and the callback finds
    // its way back to the device through parentObject.
    attributes.parent = device_;
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItem::create(
                  [&](WorkItem* self) {
                      entered.set();
                      // A delivery that waits for its receive request; removal ends the wait.
                      auto* queue = static_cast<Device*>(self->parentObject())
                                        ->context<TestDriver::TEST_DEVICE_CONTEXT>()
                                        ->parkQueue;
                      while (queue->isAccepting()) std::this_thread::sleep_for(5ms);
                      // Gives a delete that does not wait time to return first, which would leave
                      // the flag false at the final check.
                      std::this_thread::sleep_for(50ms);
                      returned = true;
                  },
                  attributes, &item),
              kStatusSuccess);
    item->enqueue();
    // Makes sure the callback is running before the delete starts; otherwise the item might still
    // be queued and the wait would go untested.
    ASSERT_EQ(entered.waitFor(qotest::patient(5s)), kStatusSuccess);
    device_->deleteObject();
    // Keeps TearDown from deleting the device a second time.
    device_ = nullptr;
    EXPECT_TRUE(returned.load());
}
