#pragma once

#include <algorithm>
#include <cstdint>

// Removes the first entry of a list of records that name a device by address and connection;
// false when none does.
template <class List>
bool takeFirst(List& list, uint32_t address, uint16_t connectionId)
{
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& e) { return e.address == address && e.connectionId == connectionId; });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}
