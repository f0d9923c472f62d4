#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32/DeviceInterfaceWatcher.h"
#include "platform/win32/DeviceTree.h"

// The service side of the service manager: what a service process calls to run as a service.
//
// On this platform `runServiceDispatcher` runs the service in the foreground of the process
// that calls it: the service main runs on the calling thread, and SIGTERM or SIGINT arrive at
// the registered control handler, on a thread of the dispatcher, as the stop control. When the service is installed (see
// ServiceManager.h), every reported status is also recorded in the machine folder, where the
// service manager of other processes reads it, and the manager's stop control arrives as
// SIGTERM. The machine setting "service.dispatcher_error" makes the dispatcher fail with
// that error number instead, as starting a service program from a console does on Windows.
//
// Control channel: an installed service also serves a socket "<service folder>control" (mode
// 0600, only its own user and root may connect) while it runs, through which the manager's
// ServiceManager::Service::sendControl hands any control to the handler and gets its result
// back. A second instance started by hand beside a running one has no channel. One request
// per connection, one sequenced packet each way: the request is the text
// "<control> <event type>\n<interface name>", the reply the handler's result in decimal.
namespace platform {

enum ServiceControl : uint32_t {
    kServiceControlStop = 1,
    kServiceControlInterrogate = 4,
    kServiceControlShutdown = 5,
    kServiceControlDeviceEvent = 11,
    kServiceControlPowerEvent = 13,
};

// The power event of a suspend.
inline constexpr uint32_t kPowerSuspend = 4;
// The device event of an arrival (the same value as the window's device-change arrival).
inline constexpr uint32_t kDeviceEventArrival = 0x8000;

enum ServiceState : uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
};

// The controls a running service accepts (ServiceStatus::controlsAccepted).
enum ServiceAcceptedControl : uint32_t {
    kServiceAcceptStop = 0x1,
    kServiceAcceptPowerEvent = 0x40,
};

// One status report of a service: all of it is replaced by each report.
struct ServiceStatus {
    ServiceState state = kServiceStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;   // grows while a pending state makes progress
    uint32_t waitHint = 0;     // ms until the next report of a pending state is due
};

using ServiceMain = std::function<void()>;
// Called on a control thread of the dispatcher with the control code, its event type and,
// for a device event, the notification (null otherwise). Returns 0 when the control was
// handled, or an error number (kErrorCallNotImplemented for a control it does not know).
// Must not block.
using ServiceControlHandler =
    std::function<uint32_t(uint32_t control, uint32_t eventType, const DeviceNotification* eventData)>;

// Runs the service main for the named service and returns when it has returned: 0, or the
// error number of a dispatcher that could not start.
uint32_t runServiceDispatcher(const std::string& serviceName, const ServiceMain& serviceMain);

// Registers the service's control handler; returns a non-zero status handle, or 0 when no
// dispatcher runs for that service in this process.
uintptr_t registerServiceControlHandler(const std::string& serviceName, ServiceControlHandler handler);

// Reports the service's status to the service manager. False for an unknown handle. When
// the service is installed, the report is recorded for the manager, unless another live
// process is the service the manager knows (a second instance started by hand).
bool setServiceStatus(uintptr_t statusHandle, const ServiceStatus& status);

// The same with check point and wait hint 0; a running or stop-pending service accepts the
// stop control and power events.
bool setServiceStatus(uintptr_t statusHandle, ServiceState state, uint32_t win32ExitCode = 0);

// The state last reported through setServiceStatus (kServiceStopped when none).
ServiceState reportedServiceState();

// Registers the service for arrivals of device interfaces of the class "{guid}": each
// interface of a present device that appears after the registration reaches the control
// handler once as kServiceControlDeviceEvent with event type kDeviceEventArrival and its
// notification (type DeviceInterface, the interface's path). Interfaces present already do
// not count. Destroying the result ends the registration. Null with *error for an unknown
// status handle (kErrorInvalidHandle) or a malformed class. The query is the kernel's unless
// a test gives its own.
std::unique_ptr<DeviceInterfaceWatcher> registerServiceDeviceNotification(uintptr_t statusHandle,
                                                                          const std::string& interfaceClass,
                                                                          uint32_t* error,
                                                                          DeviceInterfaceWatcher::Query query = {});

// The socket of the named service's control channel.
std::string serviceControlChannelPath(const std::string& serviceName);

}  // namespace platform
