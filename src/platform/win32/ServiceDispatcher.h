#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The service side of the service manager: what a service process calls to run as a service.
//
// On this platform `runServiceDispatcher` runs the service in the foreground of the process
// that calls it: the service main runs on a worker thread, and SIGTERM or SIGINT arrive at
// the registered control handler as the stop control. The machine setting
// "service.dispatcher_error" makes the dispatcher fail with that error number instead, as
// starting a service program from a console does on Windows.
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

enum ServiceState : uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
};

using ServiceMain = std::function<void()>;
// Called on the dispatcher's control thread with the control code and its event type.
using ServiceControlHandler = std::function<void(uint32_t control, uint32_t eventType)>;

// Runs the service main for the named service and returns when it has returned: 0, or the
// error number of a dispatcher that could not start.
uint32_t runServiceDispatcher(const std::string& serviceName, const ServiceMain& serviceMain);

// Registers the service's control handler; returns a non-zero status handle, or 0 when no
// dispatcher runs for that service in this process.
uintptr_t registerServiceControlHandler(const std::string& serviceName, ServiceControlHandler handler);

// Reports the service's state to the service manager. False for an unknown handle.
bool setServiceStatus(uintptr_t statusHandle, ServiceState state, uint32_t win32ExitCode = 0);

// The state last reported through setServiceStatus (kServiceStopped when none).
ServiceState reportedServiceState();

}  // namespace platform
