/*
 * Expands the event list into a constant table, proves at compile time that its ids rise strictly,
 * and finds rows by binary search, which depends on that order.
 */
#include "core/ThreadEventIds.h"

#include <algorithm>

namespace {

constexpr ThreadEventInfo kEvents[] = {
#define QO_THREAD_EVENT_INFO(id, name, argument, payloadClass, forwarded) \
    {id, #name, ThreadEventArgument::argument, payloadClass, forwarded},
    QO_THREAD_EVENTS(QO_THREAD_EVENT_INFO)
#undef QO_THREAD_EVENT_INFO
};

constexpr bool ascending()
{
    for (size_t i = 1; i < std::size(kEvents); ++i)
        if (kEvents[i - 1].id >= kEvents[i].id) return false;
    return true;
}
static_assert(ascending(), "thread event ids must be listed in ascending order");

}  // namespace

std::span<const ThreadEventInfo> allThreadEvents()
{
    return kEvents;
}

const ThreadEventInfo* threadEventInfo(int id)
{
    // For 9, which has no row, the search stops at the row of 10; the comparison of ids below then
    // turns that into nullptr.
    const auto found = std::lower_bound(std::begin(kEvents), std::end(kEvents), id,
                                        [](const ThreadEventInfo& info, int wanted) { return info.id < wanted; });
    return (found != std::end(kEvents) && found->id == id) ? &*found : nullptr;
}

const char* threadEventName(int id)
{
    const ThreadEventInfo* info = threadEventInfo(id);
    return info ? info->name : "";
}
