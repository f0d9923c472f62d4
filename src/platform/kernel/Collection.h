#pragma once

#include <cstddef>
#include <vector>

#include "platform/kernel/Object.h"

namespace kernel {

// An ordered list of framework objects. The collection holds a reference on every item it
// holds, so an item deleted elsewhere stays readable until it is removed here.
// REQUIRES: external synchronisation (drivers guard a shared collection with a spin lock).
class Collection : public Object {
public:
    static NtStatus create(const ObjectAttributes& attributes, Collection** collection);

    // Appends `item` (the same object may be added once only; a second add is refused with
    // kStatusInvalidParameter).
    NtStatus add(Object* item);

    // Removes `item`; does nothing when it is not held.
    void remove(Object* item);
    void removeAt(size_t index);

    size_t count() const { return items_.size(); }
    // The item at `index`, or null when the index is past the end.
    Object* item(size_t index) const { return index < items_.size() ? items_[index] : nullptr; }
    Object* firstItem() const { return item(0); }
    Object* lastItem() const { return items_.empty() ? nullptr : items_.back(); }

private:
    Collection() = default;
    void beforeDelete() override;

    std::vector<Object*> items_;
};

}  // namespace kernel
