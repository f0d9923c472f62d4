#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Watches the device interfaces of one class ("{guid}") of present devices and reports each
// interface that arrives, once per appearance, on a thread of its own. An interface that goes
// and comes back under the same path (a device removed and made anew) arrives again, even
// when both happen between two looks: the kernel numbers each appearance. This is what device-interface
// notifications to a window or a service are made of.
//
// Whether the interfaces present when the watch starts count as arrivals is the caller's
// choice: a window is told of them too (see MessageWindow.h), a service only of later ones.
// When the kernel cannot be reached, the watch looks again later; when it cannot be reached
// at the start, every interface it finds later is an arrival. The watch never starts the
// machine's kernel itself: until one runs, no interface can arrive.
namespace platform {

class DeviceInterfaceWatcher {
public:
    // One interface as a look finds it: its path and the number of its appearance (0 when the
    // lister does not know it: an appearance then ends only at a look that misses the path).
    struct Listed {
        std::string path;
        uint64_t appearance = 0;
        bool operator<(const Listed& other) const
        {
            return path != other.path ? path < other.path : appearance < other.appearance;
        }
    };
    // The interfaces of a class, or nothing when they cannot be listed right now.
    using Query = std::function<std::optional<std::vector<Listed>>(const std::string& interfaceClass)>;
    // Paths without appearance numbers, for listers that have none.
    static std::vector<Listed> listed(const std::vector<std::string>& paths);
    using Arrival = std::function<void(const std::string& interfacePath)>;
    enum class Present { Reported, Ignored };

    // Starts the watch. Null with *error = kErrorInvalidParameter for a malformed class. The
    // default query asks the machine's kernel.
    static std::unique_ptr<DeviceInterfaceWatcher> start(const std::string& interfaceClass, Present present,
                                                         Arrival arrival, uint32_t* error, Query query = {});
    // Stops the watch: no arrival is reported after it returns. Not from the arrival callback.
    ~DeviceInterfaceWatcher();
    DeviceInterfaceWatcher(const DeviceInterfaceWatcher&) = delete;
    DeviceInterfaceWatcher& operator=(const DeviceInterfaceWatcher&) = delete;

private:
    DeviceInterfaceWatcher() = default;
    void watchThreadRoutine(const std::string& interfaceClass, Query query, Arrival arrival);

    void rememberPresent(const std::vector<Listed>& present);

    std::set<Listed> known_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace platform
