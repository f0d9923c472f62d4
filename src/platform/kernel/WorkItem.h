#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/kernel/Object.h"

namespace kernel {

class WorkItem;
using WorkItemCallback = std::function<void(WorkItem*)>;

// Deferred work that runs on a system worker thread at passive level (it may wait).
//
// - enqueue() while the item waits to run does nothing; while it runs, the callback runs once
//   more afterwards.
// - The callback may delete its own work item.
// - Deleting the work item, or any ancestor such as its device, waits until a running
//   callback has returned (except on the callback's own thread) and drops a pending run.
class WorkItem : public Object {
public:
    // A work item needs a parent (attributes.parent), whose deletion ends it.
    static NtStatus create(WorkItemCallback callback, const ObjectAttributes& attributes, WorkItem** item);

    void enqueue();

    // The object given as parent at creation.
    Object* parentObject() const { return parent(); }

    // Waits until the item neither waits to run nor runs (returns at once on the callback's
    // own thread).
    void flush();

private:
    enum class State { Idle, Queued, Running };

    explicit WorkItem(WorkItemCallback callback) : callback_(std::move(callback)) {}
    void beforeDelete() override;
    void waitAfterDelete() override { flush(); }
    bool deletionWaitsForCaller() const override;
    void workerThreadRoutine();

    WorkItemCallback callback_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    State state_ = State::Idle;
    bool runAgain_ = false;
    bool ending_ = false;
    std::thread::id callbackThread_;
};

}  // namespace kernel
