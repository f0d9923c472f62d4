/*
 * These tests drive kernel work items through their whole life: an item is created below a parent
 * object, enqueued, run on another thread, flushed and deleted. Callbacks and the test thread keep
 * step through events, with waits stretched by `qotest::patient` so that a slow machine does not
 * fail them. The later cases pin down deletion: who waits for a running callback, and who must
 * not. Callbacks capture the test's locals by reference, so a test has to see its callback
 * finished before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/kernel/Event.h"
#include "platform/kernel/WorkItem.h"
#include "support/Patience.h"

using namespace kernel;
using namespace std::chrono_literals;

namespace {

struct WORKITEM_CONTEXT {
    int runs;
};

// Attributes for an item owned by `parent`, with a WORKITEM_CONTEXT attached that the callback
// reaches through `context<WORKITEM_CONTEXT>()`.
ObjectAttributes under(Object* parent)
{
    ObjectAttributes attributes;
    attributes.parent = parent;
    attributes.addContext<WORKITEM_CONTEXT>();
    return attributes;
}

}  // namespace

TEST(WorkItems, RunOnAWorkerThreadWithTheirContext)
{
    Object* parent = nullptr;
    ASSERT_EQ(Object::create({}, &parent), kStatusSuccess);
    Event done(EventType::Notification);
    std::thread::id ranOn;
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItem::create(
                  [&](WorkItem* self) {
                      ranOn = std::this_thread::get_id();
                      self->context<WORKITEM_CONTEXT>()->runs++;
                      EXPECT_EQ(self->parentObject(), parent);
                      // Set last, so the thread id and the run count are written before the test
                      // thread wakes and reads them.
                      done.set();
                  },
                  under(parent), &item),
              kStatusSuccess);
    item->enqueue();
    ASSERT_EQ(done.waitFor(qotest::patient(5s)), kStatusSuccess);
    // The event fires from inside the callback, which may still be returning; the flush waits for
    // that to end.
    item->flush();
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(item->context<WORKITEM_CONTEXT>()->runs, 1);
    parent->deleteObject();
}

TEST(WorkItems, NeedAParent)
{
    WorkItem* item = nullptr;
    // The empty attributes name no parent, so creation is refused.
    EXPECT_EQ(WorkItem::create([](WorkItem*) {}, {}, &item), kStatusInvalidParameter);
}

TEST(WorkItems, EnqueueWhileRunningRunsOnceMore)
{
    Object* parent = nullptr;
    ASSERT_EQ(Object::create({}, &parent), kStatusSuccess);
    Event entered(EventType::Synchronization);
    Event proceed(EventType::Synchronization);
    std::atomic<int> runs{0};
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItem::create(
                  [&](WorkItem*) {
                      // Only the first run blocks. The second sees 2 and passes straight through,
                      // so one `proceed.set()` is enough.
                      if (++runs == 1) {
                          entered.set();
                          proceed.waitFor(qotest::patient(5s));
                      }
                  },
                  under(parent), &item),
              kStatusSuccess);
    item->enqueue();
    ASSERT_EQ(entered.waitFor(qotest::patient(5s)), kStatusSuccess);
    item->enqueue();
    item->enqueue();  // folded into the same second run
    proceed.set();
    item->flush();
    // Three enqueues give two runs: the first was already running when the other two came, and
    // those share one rerun. The flush has to cover that rerun too, or this could read 1.
    EXPECT_EQ(runs.load(), 2);
    parent->deleteObject();
}

TEST(WorkItems, DeletingTheParentWaitsForARunningCallback)
{
    Object* device = nullptr;
    ASSERT_EQ(Object::create({}, &device), kStatusSuccess);
    Event entered(EventType::Synchronization);
    std::atomic<bool> callbackReturned{false};
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItem::create(
                  [&](WorkItem*) {
                      entered.set();
                      // Keeps the callback busy well after `entered` is set, so a deletion that
                      // did not wait would return while the flag is still false.
                      std::this_thread::sleep_for(100ms);
                      callbackReturned = true;
                  },
                  under(device), &item),
              kStatusSuccess);
    item->enqueue();
    ASSERT_EQ(entered.waitFor(qotest::patient(5s)), kStatusSuccess);
    device->deleteObject();
    EXPECT_TRUE(callbackReturned.load());
}

TEST(WorkItems, CallbackMayDeleteItsOwnItemWhileTheParentIsDeleted)
{
    Object* device = nullptr;
    ASSERT_EQ(Object::create({}, &device), kStatusSuccess);
    Event deletedItself(EventType::Synchronization);
    std::atomic<bool> callbackReturned{false};
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItem::create(
                  [&](WorkItem* self) {
                      // The item is deleted from within its own callback, so this call cannot wait
                      // for that callback to end.
                      self->deleteObject();
                      deletedItself.set();
                      std::this_thread::sleep_for(50ms);
                      callbackReturned = true;
                  },
                  under(device), &item),
              kStatusSuccess);
    item->enqueue();
    ASSERT_EQ(deletedItself.waitFor(qotest::patient(5s)), kStatusSuccess);
    device->deleteObject();  // the item is gone from the tree, yet its callback is still waited for
    EXPECT_TRUE(callbackReturned.load());
}

TEST(WorkItems, CallbackMayDeleteItsOwnItemWhileTheParentsDeletionWaitsForIt)
{
    Object* device = nullptr;
    ASSERT_EQ(Object::create({}, &device), kStatusSuccess);
    Event entered(EventType::Synchronization);
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItem::create(
                  [&](WorkItem* self) {
                      entered.set();
                      // By now the parent's deletion has reached this item and waits for
                      // this callback: deleting the item here must not wait for that deletion.
                      std::this_thread::sleep_for(200ms);
                      self->deleteObject();
                  },
                  under(device), &item),
              kStatusSuccess);
    item->enqueue();
    ASSERT_EQ(entered.waitFor(qotest::patient(5s)), kStatusSuccess);
    // Shared with the detached thread, so the event outlives this test if the wait below times
    // out.
    auto deleted = std::make_shared<Event>(EventType::Notification);
    // Deletion runs on its own thread, detached rather than joined: a deadlock then shows up as a
    // failed wait instead of hanging the test program.
    std::thread([device, deleted] {
        device->deleteObject();
        deleted->set();
    }).detach();
    EXPECT_EQ(deleted->waitFor(qotest::patient(10s)), kStatusSuccess) << "the deletions wait for each other";
}

TEST(WorkItems, EnqueueAfterDeletionIsIgnored)
{
    Object* device = nullptr;
    ASSERT_EQ(Object::create({}, &device), kStatusSuccess);
    std::atomic<int> runs{0};
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItem::create([&](WorkItem*) { ++runs; }, under(device), &item), kStatusSuccess);
    // This extra reference keeps the item's memory valid for the calls made after its deletion;
    // the matching `dereference` gives it up.
    item->reference();
    item->deleteObject();
    item->enqueue();
    // With the enqueue ignored there is nothing to wait for, so this must return rather than
    // block.
    item->flush();
    item->dereference();
    device->deleteObject();
    EXPECT_EQ(runs.load(), 0);
}
