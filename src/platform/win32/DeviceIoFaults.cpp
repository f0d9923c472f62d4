/*
 * Holds the pending faults of the whole process in one table, a queue per point, behind a single
 * mutex. Injecting appends one entry for each call that is to fail, and a device call that asks
 * for a fault removes the entry it gets, so an entry is spent once.
 */
#include "platform/win32/DeviceIoFaults.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace platform {

namespace {

struct Fault {
    uint32_t error;
    uint64_t information;
    uint32_t ioControlCode;  // 0: any
};

std::mutex& faultMutex()
{
    static std::mutex m;
    return m;
}

std::map<DeviceIoFaultPoint, std::deque<Fault>>& faults()
{
    static std::map<DeviceIoFaultPoint, std::deque<Fault>> f;
    return f;
}

}  // namespace

void injectDeviceIoFault(DeviceIoFaultPoint point, uint32_t error, unsigned count, uint64_t information,
                         uint32_t ioControlCode)
{
    std::lock_guard<std::mutex> lock(faultMutex());
    for (unsigned i = 0; i < count; ++i) faults()[point].push_back({error, information, ioControlCode});
}

void clearDeviceIoFaults()
{
    std::lock_guard<std::mutex> lock(faultMutex());
    faults().clear();
}

bool takeDeviceIoFault(DeviceIoFaultPoint point, uint32_t* error, uint64_t* information, uint32_t ioControlCode)
{
    std::lock_guard<std::mutex> lock(faultMutex());
    auto it = faults().find(point);
    if (it == faults().end()) return false;
    auto& pending = it->second;
    // Entries aimed at another control are passed over and stay queued: with entries for codes 5
    // and 0 pending, a call with code 7 takes the second.
    auto match = std::find_if(pending.begin(), pending.end(), [&](const Fault& f) {
        return f.ioControlCode == 0 || f.ioControlCode == ioControlCode;
    });
    if (match == pending.end()) return false;
    // Copied first, because erasing ends the life of the entry.
    Fault f = *match;
    pending.erase(match);
    *error = f.error;
    if (information) *information = f.information;
    return true;
}

}  // namespace platform
