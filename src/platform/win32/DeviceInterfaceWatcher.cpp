#include "platform/win32/DeviceInterfaceWatcher.h"

#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/WinError.h"

#include <chrono>

namespace platform {
namespace {

// How often the watch looks at the interfaces of its class.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::vector<DeviceInterfaceWatcher::Listed> listedOf(const DeviceInterfaceList& list)
{
    std::vector<DeviceInterfaceWatcher::Listed> out;
    for (size_t i = 0; i < list.count(); ++i) out.push_back({list.paths()[i], list.appearances()[i]});
    return out;
}

std::optional<std::vector<DeviceInterfaceWatcher::Listed>> kernelQuery(const std::string& interfaceClass)
{
    uint32_t error = 0;
    auto list = DeviceInterfaceList::query(interfaceClass, true, &error, false);
    if (!list) return std::nullopt;
    return listedOf(*list);
}

}  // namespace

std::vector<DeviceInterfaceWatcher::Listed> DeviceInterfaceWatcher::listed(const std::vector<std::string>& paths)
{
    std::vector<Listed> out;
    for (const std::string& path : paths) out.push_back({path, 0});
    return out;
}

void DeviceInterfaceWatcher::rememberPresent(const std::vector<Listed>& present)
{
    known_.insert(present.begin(), present.end());
}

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
        if (first && present == Present::Ignored) watcher->rememberPresent(listedOf(*first));
        query = kernelQuery;
    } else if (present == Present::Ignored) {
        if (auto listed = query(interfaceClass)) watcher->rememberPresent(*listed);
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
        const std::optional<std::vector<Listed>> listed = query(interfaceClass);
        lock.lock();
        if (listed) {
            // What is not listed now has gone: a device that leaves and comes back (a serial
            // device released and used again) brings the same path, and that is an arrival.
            // A kernel out of reach lists nothing and forgets nothing.
            const std::set<Listed> present(listed->begin(), listed->end());
            std::erase_if(known_, [&](const Listed& entry) { return present.count(entry) == 0; });
            for (const Listed& entry : *listed) {
                if (stopped_ || !known_.insert(entry).second) continue;
                lock.unlock();
                arrival(entry.path);
                lock.lock();
            }
        }
        wake_.wait_for(lock, kPollInterval, [this] { return stopped_; });
    }
}

}  // namespace platform
