#include "platform/win32/DeviceIoFaults.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace platform {

namespace {

struct Fault {
    uint32_t error;
    uint64_t information;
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

void injectDeviceIoFault(DeviceIoFaultPoint point, uint32_t error, unsigned count, uint64_t information)
{
    std::lock_guard<std::mutex> lock(faultMutex());
    for (unsigned i = 0; i < count; ++i) faults()[point].push_back({error, information});
}

void clearDeviceIoFaults()
{
    std::lock_guard<std::mutex> lock(faultMutex());
    faults().clear();
}

bool takeDeviceIoFault(DeviceIoFaultPoint point, uint32_t* error, uint64_t* information)
{
    std::lock_guard<std::mutex> lock(faultMutex());
    auto it = faults().find(point);
    if (it == faults().end() || it->second.empty()) return false;
    Fault f = it->second.front();
    it->second.pop_front();
    *error = f.error;
    if (information) *information = f.information;
    return true;
}

}  // namespace platform
