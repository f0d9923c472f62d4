/*
 * Linear scans of one fixed array, under one mutex, translate in both directions; an all-zero
 * entry is a free slot.
 */
#include "bridge/DriverAddressTable.h"

#include <wx/log.h>

uint8_t DriverAddressTable::compressAddress(uint32_t serverAddress, uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned firstFree = 0;
    for (unsigned index = kFirstAddress; index <= kLastAddress; ++index) {
        const Entry& entry = entries_[index];
        if (entry.serverAddress == serverAddress && entry.connectionId == connectionId)
            return static_cast<uint8_t>(index);
        // The scan continues past a free slot because the pair may sit higher: with connection 1
        // at 4 and connection 2 at 5, closing 1 frees 4, yet 5 must still be found.
        if (firstFree == 0 && entry.free()) firstFree = index;
    }
    if (firstFree == 0) {
        wxLogError("Internal error, out of addresses!");
        return 0;
    }
    entries_[firstFree] = {serverAddress, connectionId};
    return static_cast<uint8_t>(firstFree);
}

void DriverAddressTable::expandAddress(uint8_t localAddress, uint32_t* serverAddress, uint16_t* connectionId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The array ends at 254, so 255 fails this check; 0 to 3 are never assigned and also give
    // zeros.
    const Entry entry = localAddress < entries_.size() ? entries_[localAddress] : Entry{};
    *serverAddress = entry.serverAddress;
    *connectionId = static_cast<uint16_t>(entry.connectionId);
}

void DriverAddressTable::freeConnection(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned index = kFirstAddress; index <= kLastAddress; ++index)
        if (entries_[index].connectionId == connectionId) entries_[index] = {};
}
