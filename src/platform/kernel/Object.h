#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/kernel/NtStatus.h"

namespace kernel {

class Object;
using ObjectCallback = std::function<void(Object*)>;

// Storage of one typed context; the value is value-initialised (a plain struct starts zeroed).
struct ContextSlot {
    virtual ~ContextSlot() = default;
};
template <class T>
struct TypedContextSlot : ContextSlot {
    T value{};
};

// What a new framework object is made with: its parent, its callbacks and the context types
// the framework attaches before the object is handed to anyone.
struct ObjectAttributes {
    // The object is deleted with its parent. Null: the creator deletes it (or, for a device,
    // the device's removal does).
    Object* parent = nullptr;
    // Runs once when the object is deleted, after its children are gone, while it can still
    // be used.
    ObjectCallback cleanup;
    // Runs when the last reference is released, just before the memory is freed.
    ObjectCallback destroy;

    template <class T>
    ObjectAttributes& addContext()
    {
        contextTypes.emplace_back(std::type_index(typeid(T)),
                                  [] { return std::unique_ptr<ContextSlot>(new TypedContextSlot<T>()); });
        return *this;
    }

    std::vector<std::pair<std::type_index, std::function<std::unique_ptr<ContextSlot>()>>> contextTypes;
};

// The base of every framework object: a node in the parent/child tree with typed contexts,
// reference counting and a deletion that cascades to the children.
//
// Lifetime: an object lives until it is deleted (explicitly, or with its parent) and every
// reference taken with reference() has been released. A child holds a reference on its
// parent, so a parent's memory outlives all of its children. Thread-safe.
class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Creates a plain object (no behaviour of its own, for example a marker whose life is a
    // state). Returns kStatusDeletePending when the parent is being deleted.
    static NtStatus create(const ObjectAttributes& attributes, Object** object);

    Object* parent() const { return parent_; }

    // Deletes the object: kind-specific teardown, then its children (last created first),
    // then its cleanup callback; then drops the creation reference. Returns once all of that
    // is done, also when another thread started the deletion. Deleting twice is harmless.
    // Called on the thread that is deleting it (from a cleanup callback), it returns at once.
    void deleteObject();

    bool isDeleted() const;

    // Keeps the memory (and the contexts) alive past deletion until the matching dereference.
    void reference();
    void dereference();
    // How many references keep the memory alive now (the creation reference, reference()
    // calls and one per child whose memory is alive). For the PnP manager, which holds on to a
    // driver's code until nothing of the driver is left.
    int referenceCount() const { return references_.load(); }

    // The context of type T, or null when none was attached.
    template <class T>
    T* context() const
    {
        auto* slot = static_cast<TypedContextSlot<T>*>(findContext(std::type_index(typeid(T))));
        return slot ? &slot->value : nullptr;
    }

    // Attaches a context of type T (value-initialised) and returns it; when one is attached
    // already, returns that one.
    template <class T>
    T* attachContext()
    {
        auto* slot = static_cast<TypedContextSlot<T>*>(addContextSlot(
            std::type_index(typeid(T)), [] { return std::unique_ptr<ContextSlot>(new TypedContextSlot<T>()); }));
        return &slot->value;
    }

protected:
    Object() = default;
    virtual ~Object();

    // Links a newly made object into its parent and attaches its contexts. On failure the
    // object is freed (callers must not touch it again) and the status is returned.
    NtStatus attach(const ObjectAttributes& attributes);

    // attach, then hand the object out through *object on success.
    template <class T>
    static NtStatus attachNew(T* created, const ObjectAttributes& attributes, T** object)
    {
        NtStatus status = created->attach(attributes);
        if (ntSuccess(status)) *object = created;
        return status;
    }

    // Kind-specific teardown, run first by deleteObject (queues stop taking requests, work
    // items wait for a running callback...).
    virtual void beforeDelete() {}
    // Runs on the deleting parent after the child's deleteObject returned, so that a parent
    // also waits for teardown that a child started on another thread.
    virtual void waitAfterDelete() {}
    // True when a deletion begun on another thread waits for what the calling thread is
    // running (a work item's own callback): a deletion from there then returns at once.
    virtual bool deletionWaitsForCaller() const { return false; }

private:
    ContextSlot* findContext(std::type_index type) const;
    ContextSlot* addContextSlot(std::type_index type, const std::function<std::unique_ptr<ContextSlot>()>& make);
    void deleteChildren();
    bool tryReference();
    void unlinkChild(Object* child);

    mutable std::mutex mutex_;
    std::condition_variable deleteDone_;
    Object* parent_ = nullptr;
    std::vector<Object*> children_;
    std::map<std::type_index, std::unique_ptr<ContextSlot>> contexts_;
    std::atomic<int> references_{1};
    bool deleted_ = false;
    bool deleteFinished_ = false;
    std::thread::id deletingThread_;
    ObjectCallback cleanup_;
    ObjectCallback destroy_;
};

}  // namespace kernel
