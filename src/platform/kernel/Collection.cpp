/*
 * Holds objects in the order added, with one reference each, taken in add and dropped on removal
 * or when the collection is deleted.
 */
#include "platform/kernel/Collection.h"

#include <algorithm>

namespace kernel {

NtStatus Collection::create(const ObjectAttributes& attributes, Collection** collection)
{
    auto* created = new Collection();
    return attachNew(created, attributes, collection);
}

NtStatus Collection::add(Object* item)
{
    if (!item || std::find(items_.begin(), items_.end(), item) != items_.end()) return kStatusInvalidParameter;
    item->reference();
    items_.push_back(item);
    return kStatusSuccess;
}

void Collection::remove(Object* item)
{
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return;
    // The entry goes first: the dereference may drop the last reference, and the list must not
    // keep a dangling pointer.
    items_.erase(it);
    item->dereference();
}

void Collection::removeAt(size_t index)
{
    if (index >= items_.size()) return;
    Object* item = items_[index];
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    item->dereference();
}

void Collection::beforeDelete()
{
    std::vector<Object*> items;
    // Emptied before the dereferences, so anything they set off finds no items here.
    items.swap(items_);
    for (Object* item : items) item->dereference();
}

}  // namespace kernel
