// A device stack removed while its drivers' callbacks run: test threads dispatch requests to a
// function driver's device and to the bus child below it, and cancel what they sent, while the
// child is reported missing again and again. The function driver forwards each request down
// and completes it from the forwarded one's completion; the child completes half of its
// requests at once and parks the others. Each driver frees what its callbacks use in its
// self-managed I/O cleanup, as real drivers do, so a callback that still ran after its device's
// removal had passed the queues would touch freed memory (AddressSanitizer and
// ThreadSanitizer see that). Every request must complete exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "TestRequestSender.h"
#include "platform/kernel/ChildList.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Request.h"
#include "support/TestMachine.h"

using namespace kernel;
using namespace std::chrono_literals;
using Sender = TestRequestSender;

namespace {

// Neither driver looks at the code: the test threads and the function driver's forwarded requests
// both use it.
constexpr uint32_t kIoctlWork = ioControlCode(0x8000, 20, TransferMethod::Neither);

// What a driver's callbacks use; freed when the device's I/O is cleaned up.
struct DriverState {
    std::atomic<uint64_t> touches{0};
    // The count is never read. The write itself is the point, since it makes any use of a freed
    // state visible to the sanitizers, and relaxed order adds no synchronisation that could hide a
    // race.
    void touch() { touches.fetch_add(1, std::memory_order_relaxed); }
};

// Used by both drivers' devices. The state is owned here and deleted by freeState; the function
// driver uses neither the park queue nor the received count.
struct STRESS_CONTEXT {
    DriverState* state;
    IoQueue* park;  // the child's
    std::atomic<uint32_t> received;
};

// Compared and copied as raw bytes by the child list callbacks, so a member that brings padding or
// pointers would need other callbacks.
struct STRESS_CHILD_DESCRIPTION {
    uint32_t key;
};

// The devices of the current round, referenced for the test threads.
std::mutex devicesMutex;
Device* currentChild = nullptr;
Device* currentFunction = nullptr;
ChildList* busList = nullptr;

// Each filled slot owns one reference, so a removed device's memory stays valid for threads that
// still pick it up. The new reference is taken before the old one is dropped, and a new round's
// device replaces the last round's.
void keep(Device** slot, Device* device)
{
    device->reference();
    std::lock_guard<std::mutex> lock(devicesMutex);
    if (*slot) (*slot)->dereference();
    *slot = device;
}

void freeState(Device* device)
{
    STRESS_CONTEXT* context = device->context<STRESS_CONTEXT>();
    delete context->state;  // left dangling, as a driver's pointer would be
}

void childRequest(IoQueue* queue, Request* request)
{
    STRESS_CONTEXT* context = queue->device()->context<STRESS_CONTEXT>();
    // Touching the state on both sides of a yield widens the window in which a removal that fails
    // to wait for callbacks would free it.
    context->state->touch();
    std::this_thread::yield();
    context->state->touch();
    // Alternates by arrival: counts 0, 2 and 4 complete at once, 1, 3 and 5 are parked. Nothing
    // ever retrieves from the park queue, so parked requests end only by a cancel or by the
    // removal.
    if (context->received.fetch_add(1) % 2 == 0) {
        request->complete(kStatusSuccess);
        return;
    }
    NtStatus status = request->forwardToQueue(context->park);
    if (!ntSuccess(status)) request->complete(status);
}

NtStatus createChild(ChildList*, const void*, DeviceInit* init)
{
    // The hardware id is the one the test binds to the function driver, and device id plus
    // instance id form the node path STRESS\CHILD\1 that the test looks up.
    init->assignDeviceId(u"STRESS\\CHILD");
    init->addHardwareId(u"STRESS\\CHILD");
    init->assignInstanceId(u"1");
    PnpPowerCallbacks callbacks;
    callbacks.selfManagedIoCleanup = freeState;
    init->setPnpPowerCallbacks(callbacks);
    ObjectAttributes attributes;
    attributes.addContext<STRESS_CONTEXT>();
    Device* child = nullptr;
    NtStatus status = Device::create(init, attributes, &child);
    if (!ntSuccess(status)) return status;
    // Must exist before the queues do, because their callbacks use it without a null check. The
    // cleanup callback set above frees it.
    child->context<STRESS_CONTEXT>()->state = new DriverState();
    IoQueueConfig queue;
    queue.isDefault = true;
    queue.onRequest = childRequest;
    IoQueue* created = nullptr;
    status = IoQueue::create(child, queue, {}, &created);
    if (!ntSuccess(status)) return status;
    IoQueueConfig park;
    park.dispatch = QueueDispatch::Manual;
    // Runs for parked requests that are cancelled, and it uses the state too, so removal has to
    // finish with this queue before freeState runs.
    park.onCanceledOnQueue = [](IoQueue* q, Request* request) {
        q->device()->context<STRESS_CONTEXT>()->state->touch();
        request->complete(kStatusCancelled);
    };
    status = IoQueue::create(child, park, {}, &child->context<STRESS_CONTEXT>()->park);
    // Comes last so that test threads can only find a child whose state and queues are complete.
    if (ntSuccess(status)) keep(&currentChild, child);
    return status;
}

NtStatus busDriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = [](Driver*, DeviceInit* init) {
        ChildListConfig list;
        list.descriptionSize = sizeof(STRESS_CHILD_DESCRIPTION);
        list.compare = [](ChildList*, const void* a, const void* b) {
            return std::memcmp(a, b, sizeof(STRESS_CHILD_DESCRIPTION)) == 0;
        };
        // The list keeps its own copy of the description, so the one the test passes can live on
        // its stack.
        list.duplicate = [](ChildList*, const void* source, void* destination) {
            std::memcpy(destination, source, sizeof(STRESS_CHILD_DESCRIPTION));
            return kStatusSuccess;
        };
        list.createDevice = createChild;
        init->setDefaultChildListConfig(list);
        Device* bus = nullptr;
        NtStatus status = Device::create(init, {}, &bus);
        if (ntSuccess(status)) busList = bus->defaultChildList();
        return status;
    };
    return Driver::create(arguments.serviceName, config, {}, driver);
}

// The function driver: each request goes down and completes when the one sent down has.
void functionRequest(IoQueue* queue, Request* request)
{
    Device* fdo = queue->device();
    fdo->context<STRESS_CONTEXT>()->state->touch();
    // The lambda holds the upper request until the lower one completes and passes its status on,
    // so a child request cancelled while parked makes the upper one cancelled as well. The device
    // pointer is used there without a reference of its own: removal must wait for this completion.
    NtStatus status = fdo->sendInternalDeviceControlDown(kIoctlWork, nullptr, [fdo, request](Request* below) {
        fdo->context<STRESS_CONTEXT>()->state->touch();
        std::this_thread::yield();
        fdo->context<STRESS_CONTEXT>()->state->touch();
        request->complete(below->completionStatus());
    });
    // Relies on a failed send not running the completion lambda; if both ran, the request would
    // complete twice.
    if (!ntSuccess(status)) request->complete(status);
}

NtStatus functionDriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = [](Driver*, DeviceInit* init) {
        PnpPowerCallbacks callbacks;
        callbacks.selfManagedIoCleanup = freeState;
        init->setPnpPowerCallbacks(callbacks);
        ObjectAttributes attributes;
        attributes.addContext<STRESS_CONTEXT>();
        Device* fdo = nullptr;
        NtStatus status = Device::create(init, attributes, &fdo);
        if (!ntSuccess(status)) return status;
        // Set before the queue is created, as in the child, because functionRequest uses it at
        // once.
        fdo->context<STRESS_CONTEXT>()->state = new DriverState();
        IoQueueConfig queue;
        queue.isDefault = true;
        queue.onRequest = functionRequest;
        IoQueue* created = nullptr;
        status = IoQueue::create(fdo, queue, {}, &created);
        if (ntSuccess(status)) keep(&currentFunction, fdo);
        return status;
    };
    return Driver::create(arguments.serviceName, config, {}, driver);
}

// Reading the slot and adding the reference happen under one lock, so keep cannot drop the last
// reference in between. Returns null for an empty slot; otherwise the caller must dereference.
Device* referenced(Device* const* slot)
{
    std::lock_guard<std::mutex> lock(devicesMutex);
    if (*slot) (*slot)->reference();
    return *slot;
}

}  // namespace

TEST(RemovalStress, RemovalWaitsForDispatchCompletionAndCancellation)
{
    setKernelLogFile(qotest::scratchDir() + "/kernel-removal-stress.log");
    PnpManager& pnp = PnpManager::instance();
    // Services and hardware ids are registered before the root node is created, so that both
    // drivers can be found once the bus and later its child appear.
    pnp.registerService(u"stressbus", {"", busDriverEntry}, kGuidDeviceClassUsb);
    pnp.bindHardwareId(u"ROOT\\STRESSBUS", u"stressbus");
    pnp.registerService(u"stressfunction", {"", functionDriverEntry}, kGuidDeviceClassUsb);
    pnp.bindHardwareId(u"STRESS\\CHILD", u"stressfunction");
    KString bus;
    ASSERT_EQ(pnp.createRootNode(u"USB", {u"ROOT\\STRESSBUS"}, &bus), kStatusSuccess);
    ASSERT_TRUE(pnp.waitIdle(10s));
    ASSERT_NE(busList, nullptr);

    std::mutex outcomesMutex;
    std::vector<Sender::OutcomePtr> outcomes;
    size_t rounds = 0, requests = 0, lost = 0, twice = 0, succeeded = 0, cancelled = 0;
    const auto end = std::chrono::steady_clock::now() + 2s;
    std::mt19937 random(5);
    // Runs at least 5 rounds however slow the machine is, then goes on until two seconds have
    // passed, but never beyond 200 rounds.
    while (rounds < 5 || (std::chrono::steady_clock::now() < end && rounds < 200)) {
        ++rounds;
        const STRESS_CHILD_DESCRIPTION description{1};
        ASSERT_EQ(busList->addOrUpdatePresent(&description), kStatusSuccess);
        ASSERT_TRUE(pnp.waitIdle(10s));
        auto node = pnp.node(u"STRESS\\CHILD\\1");
        ASSERT_TRUE(node && node->state == DeviceNodeState::Started);

        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (uint32_t n = 0; !stop; ++n) {
                    // A third of the requests go straight to the child and the rest enter at the
                    // function driver. The offset t staggers the threads: thread 0 picks the child
                    // at n = 0, thread 1 at n = 2, thread 2 at n = 1.
                    Device* target = referenced((n + t) % 3 == 0 ? &currentChild : &currentFunction);
                    Sender::OutcomePtr o = Sender::make(kIoctlWork, {}, 0);
                    {
                        std::lock_guard<std::mutex> lock(outcomesMutex);
                        // Published before the dispatch, so the canceller can hit a request at any
                        // stage: not yet sent, in a callback, parked or already completed.
                        outcomes.push_back(o);
                    }
                    target->dispatchRequest(o->request);
                    target->dereference();
                }
            });
        }
        threads.emplace_back([&] {
            std::mt19937 pick(11);
            while (!stop) {
                Sender::OutcomePtr victim;
                {
                    std::lock_guard<std::mutex> lock(outcomesMutex);
                    // Picks among the newest 64, which are the likeliest to be in flight. With 100
                    // outcomes the index lies between 36 and 99; with 3 the minimum keeps it
                    // between 0 and 2.
                    if (!outcomes.empty()) victim = outcomes[outcomes.size() - 1 - pick() % std::min<size_t>(outcomes.size(), 64)];
                }
                // Cancels outside the lock, because the cancel may run driver callbacks and would
                // otherwise hold up the senders.
                if (victim) victim->request->cancel();
            }
        });
        // Waits 1 to 6 ms, so that removal meets the traffic at different points from round to
        // round.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 6));
        ASSERT_EQ(busList->updateAsMissing(&description), kStatusSuccess);
        // The threads keep sending and cancelling until the removal is done; stopping them first
        // would leave nothing for it to race with. Late requests reach a removed device through
        // the slot's reference and must be completed as well.
        ASSERT_TRUE(pnp.waitIdle(60s));
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_FALSE(pnp.node(u"STRESS\\CHILD\\1"));
        // The stack is gone: every request of the round has completed, once.
        for (const auto& o : outcomes) {
            std::lock_guard<std::mutex> lock(o->mutex);
            lost += o->completions == 0 ? 1 : 0;
            twice += o->completions > 1 ? 1 : 0;
            succeeded += o->status == kStatusSuccess ? 1 : 0;
            cancelled += o->status == kStatusCancelled ? 1 : 0;
        }
        requests += outcomes.size();
        outcomes.clear();
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(twice, 0u);
    // Guards against an empty pass: both outcomes must occur, or the run did not exercise
    // immediate completion and cancellation.
    EXPECT_GT(succeeded, 0u);
    EXPECT_GT(cancelled, 0u);
    std::printf("rounds=%zu requests=%zu succeeded=%zu cancelled=%zu\n", rounds, requests, succeeded, cancelled);
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        // The slots still hold the last round's devices, so these references are given back before
        // the PnP manager shuts down.
        for (Device** slot : {&currentChild, &currentFunction}) {
            if (*slot) (*slot)->dereference();
            *slot = nullptr;
        }
    }
    busList = nullptr;
    pnp.shutdown();
    setKernelLogFile("");
}
