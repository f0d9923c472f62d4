#include "platform/win32/DeviceInterfaceWatcher.h"

#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/WinError.h"

#include <chrono>

namespace platform {
namespace {

// How often the watch looks at the interfaces of its class.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::optional<std::vector<std::string>> kernelQuery(const std::string& interfaceClass)
{
    uint32_t error = 0;
    auto list = DeviceInterfaceList::query(interfaceClass, true, &error, false);
    if (!list) return std::nullopt;
    return list->paths();
}

}  // namespace

std::unique_ptr<DeviceInterfaceWatcher> DeviceInterfaceWatcher::start(const std::string& interfaceClass,
                                                                      Present present, Arrival arrival,
                                                                      uint32_t* error, Query query)
{
    std::unique_ptr<DeviceInterfaceWatcher> watcher(new DeviceInterfaceWatcher());
    if (!query) {
        // The class is checked once here, so that a malformed one fails the start. The same
        // answer is the set present at the start: each question to the kernel is a round trip
        // to another process, and a service asks this one before it starts its work.
        auto first = DeviceInterfaceList::query(interfaceClass, true, error, false);
        if (!first && *error == kErrorInvalidParameter) return nullptr;
        if (first && present == Present::Ignored) {
            const std::vector<std::string>& paths = first->paths();
            watcher->known_.insert(paths.begin(), paths.end());
        }
        query = kernelQuery;
    } else if (present == Present::Ignored) {
        if (auto paths = query(interfaceClass)) watcher->known_.insert(paths->begin(), paths->end());
    }
    DeviceInterfaceWatcher* self = watcher.get();
    watcher->thread_ = std::thread([self, interfaceClass, query = std::move(query), arrival = std::move(arrival)] {
        self->watchThreadRoutine(interfaceClass, query, arrival);
    });
    *error = 0;
    return watcher;
}

DeviceInterfaceWatcher::~DeviceInterfaceWatcher()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DeviceInterfaceWatcher::watchThreadRoutine(const std::string& interfaceClass, Query query, Arrival arrival)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
        lock.unlock();
        const std::optional<std::vector<std::string>> paths = query(interfaceClass);
        lock.lock();
        if (paths) {
            // A path that has gone is forgotten: a device that leaves and comes back (a serial
            // device released and used again) brings the same path, and that is an arrival.
            // A kernel out of reach lists nothing and forgets nothing.
            std::set<std::string> present(paths->begin(), paths->end());
            std::erase_if(known_, [&](const std::string& path) { return present.count(path) == 0; });
            for (const std::string& path : *paths) {
                if (stopped_ || !known_.insert(path).second) continue;
                lock.unlock();
                arrival(path);
                lock.lock();
            }
        }
        wake_.wait_for(lock, kPollInterval, [this] { return stopped_; });
    }
}

}  // namespace platform
