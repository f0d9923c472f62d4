/*
 * Implements the parent/child tree, the reference counts and the cascading deletion. An object
 * starts with one creation reference; attach adds one on the parent, which the child's final
 * dereference gives back after freeing the child. deleteObject marks the object deleted, runs
 * teardown, children and cleanup, then drops the creation reference, so the memory may outlive the
 * deletion. mutex_ guards the child list, the contexts and the deletion flags, and is not held
 * while the cleanup and destroy callbacks run.
 */
#include "platform/kernel/Object.h"

#include <algorithm>

#include "platform/kernel/KernelDebug.h"

namespace kernel {

NtStatus Object::create(const ObjectAttributes& attributes, Object** object)
{
    auto* created = new Object();
    return attachNew(created, attributes, object);
}

Object::~Object() = default;

NtStatus Object::attach(const ObjectAttributes& attributes)
{
    cleanup_ = attributes.cleanup;
    destroy_ = attributes.destroy;
    for (const auto& [type, make] : attributes.contextTypes) contexts_.emplace(type, make());
    if (Object* parent = attributes.parent) {
        std::lock_guard<std::mutex> lock(parent->mutex_);
        // Checked under the parent's lock, which deleteObject also takes to set deleted_, so a
        // child is either linked before the parent deletes its children or refused.
        if (parent->deleted_) {
            delete this;
            return kStatusDeletePending;
        }
        parent->references_.fetch_add(1);
        parent->children_.push_back(this);
        parent_ = parent;
    }
    return kStatusSuccess;
}

bool Object::isDeleted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return deleted_;
}

void Object::reference()
{
    references_.fetch_add(1);
}

// Adds a reference only while the count is above 0, which a plain increment could not ensure: a
// child whose last reference is gone must not be revived. A failed exchange reloads current, and
// the loop tests it again.
bool Object::tryReference()
{
    int current = references_.load();
    while (current > 0) {
        if (references_.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
}

void Object::dereference()
{
    int before = references_.fetch_sub(1);
    if (before > 1) return;
    if (before < 1) {
        reportViolation("object reference released more often than taken");
        return;
    }
    Object* parent = parent_;
    // A deleted child stays in its parent's list until here, so that deleting the parent
    // still waits for teardown the child runs on another thread.
    if (parent) parent->unlinkChild(this);
    if (destroy_) destroy_(this);
    delete this;
    // Comes last because it may free the parent in turn; the local copy is needed as parent_ went
    // with the object.
    if (parent) parent->dereference();
}

void Object::deleteObject()
{
    const bool waitedForByDeleter = deletionWaitsForCaller();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (deleted_) {
            if (deletingThread_ != std::this_thread::get_id() && !waitedForByDeleter) {
                deleteDone_.wait(lock, [this] { return deleteFinished_; });
            }
            return;
        }
        deleted_ = true;
        deletingThread_ = std::this_thread::get_id();
    }
    beforeDelete();
    deleteChildren();
    if (cleanup_) cleanup_(this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deleteFinished_ = true;
    }
    deleteDone_.notify_all();
    dereference();
}

void Object::deleteChildren()
{
    for (;;) {
        Object* child;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (children_.empty()) return;
            child = children_.back();
            children_.pop_back();
            // The child may be running its own deletion on another thread; keep it alive
            // until we have waited for that. One whose last reference is going is skipped.
            if (!child->tryReference()) continue;
        }
        child->deleteObject();
        child->waitAfterDelete();
        child->dereference();
    }
}

void Object::unlinkChild(Object* child)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(children_.begin(), children_.end(), child);
    if (it != children_.end()) children_.erase(it);
}

ContextSlot* Object::findContext(std::type_index type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(type);
    return it == contexts_.end() ? nullptr : it->second.get();
}

ContextSlot* Object::addContextSlot(std::type_index type, const std::function<std::unique_ptr<ContextSlot>()>& make)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(type);
    // Under the lock, a second thread asking for the same type gets the first one's slot.
    if (it != contexts_.end()) return it->second.get();
    return contexts_.emplace(type, make()).first->second.get();
}

}  // namespace kernel
