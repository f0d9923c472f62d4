#include "platform/win32/ServiceDispatcher.h"

#include "platform/win32/MachineFolder.h"
#include "platform/win32/NamedMutex.h"
#include "platform/win32/ServiceRegistry.h"
#include "platform/win32/WinError.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

struct Dispatcher {
    std::mutex mutex;
    std::string serviceName;
    ServiceControlHandler handler;
    std::atomic<ServiceState> state{kServiceStopped};
    bool active = false;
    std::string channelPath;  // the control channel's socket while it takes controls
    std::unique_ptr<NamedMutex> channelName;  // held as long as the channel is this process's
    bool reported = false;  // lastStatus holds the service's last report
    ServiceStatus lastStatus;
};

// How long after its start, and after another live instance last held the channel or the status
// record, an instance looks whether others started at the same moment have left them to it:
// those that do not stay end, but on a loaded machine their end can take a long time.
constexpr auto kTakeOverWindow = std::chrono::seconds(10);

Dispatcher& dispatcher()
{
    static Dispatcher d;
    return d;
}

constexpr uintptr_t kStatusHandle = 0x5e41u;

uint32_t deliverControl(uint32_t control, uint32_t eventType, const DeviceNotification* eventData)
{
    ServiceControlHandler handler;
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        handler = dispatcher().handler;
    }
    return handler ? handler(control, eventType, eventData) : kErrorServiceCannotAcceptControl;
}

// Takes the control channel's socket away: no control reaches the service any more. Done
// before a stopped service says so, so that whoever removes its folder then finds it complete.
void closeControlChannel()
{
    std::string path;
    std::unique_ptr<NamedMutex> name;
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        path.swap(dispatcher().channelPath);
        name.swap(dispatcher().channelName);
    }
    if (!path.empty()) ::unlink(path.c_str());
}

// The largest request the control channel takes: the two numbers and an interface path.
constexpr size_t kControlRequestLimit = 4096;

// Opens the control channel of an installed service; -1 when it is not installed, another
// live instance serves the channel (*heldElsewhere is then set), or the socket cannot be made.
// *name takes the channel's name (let go by the caller when no channel was made): two
// instances started at once would both find no channel, and the later bind would take it from
// the earlier one, which then runs on without controls (or, ending first, takes the channel
// away from the one that stays).
int openControlChannel(const std::string& serviceName, std::unique_ptr<NamedMutex>* name, bool* heldElsewhere)
{
    *heldElsewhere = false;
    ServiceRecord record;
    if (!readServiceRecord(serviceName, &record)) return -1;
    std::string lockName = "Service." + record.name + ".control";
    for (char& c : lockName) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    *name = NamedMutex::create(lockName, heldElsewhere);
    if (*name && *heldElsewhere) {
        name->reset();
        return -1;
    }
    *heldElsewhere = false;
    const std::string path = serviceControlChannelPath(serviceName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::close(fd);  // a running instance has it
        *heldElsewhere = true;
        return -1;
    }
    ::unlink(path.c_str());  // left by an instance that has gone
    // Only this user and root may connect (each peer is checked again when it does).
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Answers one request on an accepted channel connection.
void serveControlRequest(int client)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        (cred.uid != ::getuid() && cred.uid != 0))
        return;
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request(kControlRequestLimit, '\0');
    const ssize_t got = ::recv(client, request.data(), request.size(), 0);
    if (got <= 0) return;
    request.resize(static_cast<size_t>(got));
    char* end = nullptr;
    const unsigned long control = std::strtoul(request.c_str(), &end, 10);
    if (end == request.c_str() || *end != ' ') return;
    const char* typeText = end + 1;
    const unsigned long eventType = std::strtoul(typeText, &end, 10);
    if (end == typeText || *end != '\n') return;
    DeviceNotification notification;
    notification.type = DeviceNotificationType::DeviceInterface;
    notification.interfaceName = request.substr(static_cast<size_t>(end + 1 - request.c_str()));
    const bool deviceEvent = control == kServiceControlDeviceEvent;
    const uint32_t result = deliverControl(static_cast<uint32_t>(control), static_cast<uint32_t>(eventType),
                                           deviceEvent ? &notification : nullptr);
    const std::string reply = std::to_string(result);
    (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Records the report for the service manager of the machine, when the service is installed
// and no other live process is the service that the manager started or knows. With takeOver
// only a record that is not this process's already is written, with the service's last report
// as it stands once the registry is locked: a report read before could be older than one the
// service made meanwhile, and would then stand for good. False when another live process's
// record stays.
bool recordStatus(const std::string& serviceName, const ServiceStatus& status, bool takeOver = false)
{
    ServiceRecord record;
    if (!readServiceRecord(serviceName, &record)) return true;
    bool heldElsewhere = false;
    withServiceRegistryLock(
        [&] {
            ServiceRuntime recorded = currentServiceRuntime(serviceName);
            int self = static_cast<int>(getpid());
            heldElsewhere = recorded.status.state != kServiceStopped && recorded.processId != self;
            if (heldElsewhere) return;
            if (takeOver && recorded.processId == self) return;
            ServiceRuntime runtime;
            runtime.status = status;
            if (takeOver) {
                std::lock_guard<std::mutex> lock(dispatcher().mutex);
                runtime.status = dispatcher().lastStatus;
            }
            runtime.processId = self;
            runtime.processStartTime = processStartTime(self);
            writeServiceRuntime(serviceName, runtime, nullptr);
        },
        nullptr);
    return !heldElsewhere;
}

// Opens the control channel and makes it this process's; -1 when it cannot (*heldElsewhere:
// because another live instance has it).
int takeControlChannel(const std::string& serviceName, bool* heldElsewhere)
{
    std::unique_ptr<NamedMutex> name;
    const int channel = openControlChannel(serviceName, &name, heldElsewhere);
    if (channel < 0) return -1;
    std::lock_guard<std::mutex> lock(dispatcher().mutex);
    dispatcher().channelPath = serviceControlChannelPath(serviceName);
    dispatcher().channelName = std::move(name);
    return channel;
}

// Serves the control channel until `done`. Of instances started at the same moment one may
// have taken the channel or the status record and then ended, as it was not the one to stay:
// for a while after its start, and for as long as such an instance lives, the one that stays
// takes them over from it.
void controlChannelThreadRoutine(const std::string& serviceName, int listener, const std::atomic<bool>& done)
{
    auto takeOverUntil = std::chrono::steady_clock::now() + kTakeOverWindow;
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (dispatcher().state != kServiceStopped && now < takeOverUntil) {
            bool channelElsewhere = false;
            if (listener < 0) listener = takeControlChannel(serviceName, &channelElsewhere);
            ServiceStatus status;
            bool reported = false;
            {
                std::lock_guard<std::mutex> lock(dispatcher().mutex);
                reported = dispatcher().reported;
                status = dispatcher().lastStatus;
            }
            bool recordElsewhere = false;
            if (reported && status.state != kServiceStopped) recordElsewhere = !recordStatus(serviceName, status, true);
            if (channelElsewhere || recordElsewhere) takeOverUntil = now + kTakeOverWindow;
        }
        if (listener < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serveControlRequest(client);
        ::close(client);
    }
    if (listener >= 0) ::close(listener);
}

}  // namespace

uint32_t runServiceDispatcher(const std::string& serviceName, const ServiceMain& serviceMain)
{
    std::string forced = machineSetting("service.dispatcher_error", "");
    if (!forced.empty()) {
        unsigned long code = std::strtoul(forced.c_str(), nullptr, 10);
        return code ? static_cast<uint32_t>(code) : 1063u;
    }
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        dispatcher().serviceName = serviceName;
        dispatcher().active = true;
        dispatcher().reported = false;
    }

    // The stop signals are taken by the control thread only: block them here, before any
    // other thread exists, so every thread the service starts inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);

    // The service main runs on this thread, as soon as the threads that take the controls
    // exist: a stop signal or a controller's connection that comes first waits for them.
    bool channelElsewhere = false;
    const int channel = takeControlChannel(serviceName, &channelElsewhere);
    std::atomic<bool> done{false};
    std::thread control([&] {
        while (!done) {
            timespec wait{0, 100 * 1000 * 1000};
            int sig = sigtimedwait(&stopSignals, nullptr, &wait);
            if (sig == SIGTERM || sig == SIGINT) deliverControl(kServiceControlStop, 0, nullptr);
        }
    });
    std::thread channelThread(
        [&serviceName, channel, &done] { controlChannelThreadRoutine(serviceName, channel, done); });
    serviceMain();
    done = true;
    control.join();
    channelThread.join();
    closeControlChannel();

    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        dispatcher().handler = nullptr;
        dispatcher().active = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 0;
}

uintptr_t registerServiceControlHandler(const std::string& serviceName, ServiceControlHandler handler)
{
    std::lock_guard<std::mutex> lock(dispatcher().mutex);
    if (!dispatcher().active || dispatcher().serviceName != serviceName) return 0;
    dispatcher().handler = std::move(handler);
    return kStatusHandle;
}

bool setServiceStatus(uintptr_t statusHandle, const ServiceStatus& status)
{
    if (statusHandle != kStatusHandle) return false;
    std::string serviceName;
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        serviceName = dispatcher().serviceName;
    }
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        dispatcher().reported = true;
        dispatcher().lastStatus = status;
    }
    dispatcher().state = status.state;
    if (status.state == kServiceStopped) closeControlChannel();
    recordStatus(serviceName, status);
    return true;
}

bool setServiceStatus(uintptr_t statusHandle, ServiceState state, uint32_t win32ExitCode)
{
    ServiceStatus status;
    status.state = state;
    status.win32ExitCode = win32ExitCode;
    if (state == kServiceRunning || state == kServiceStopPending)
        status.controlsAccepted = kServiceAcceptStop | kServiceAcceptPowerEvent;
    return setServiceStatus(statusHandle, status);
}

ServiceState reportedServiceState() { return dispatcher().state; }

std::unique_ptr<DeviceInterfaceWatcher> registerServiceDeviceNotification(uintptr_t statusHandle,
                                                                          const std::string& interfaceClass,
                                                                          uint32_t* error,
                                                                          DeviceInterfaceWatcher::Query query)
{
    if (statusHandle != kStatusHandle) {
        *error = kErrorInvalidHandle;
        return nullptr;
    }
    return DeviceInterfaceWatcher::start(
        interfaceClass, DeviceInterfaceWatcher::Present::Ignored,
        [](const std::string& path) {
            DeviceNotification notification;
            notification.type = DeviceNotificationType::DeviceInterface;
            notification.interfaceName = path;
            deliverControl(kServiceControlDeviceEvent, kDeviceEventArrival, &notification);
        },
        error, std::move(query));
}

std::string serviceControlChannelPath(const std::string& serviceName) { return serviceFolder(serviceName) + "control"; }

}  // namespace platform
