#pragma once

#include "platform/win32/ServiceDispatcher.h"
#include "platform/win32/ServiceRegistry.h"

#include <cstdint>
#include <memory>
#include <string>

// The service manager of the machine: installs, removes, starts and stops services and
// reports their status. Services are kept in the machine folder (see ServiceRegistry.h), so
// every process of the machine sees the same services.
//
// Rights: changing the machine's services needs an elevated caller (processIsElevated()).
// Opening the manager, or a service, with any right beyond looking (kManagerConnect,
// kServiceQueryStatus, kServiceQueryConfig, kServiceInterrogate) fails with kErrorAccessDenied for other callers;
// being root does not count, elevation is the platform's own notion.
//
// Starting a service runs its command line as a new process of its own session, detached
// from the caller (it outlives it; its standard streams are /dev/null), elevated, in the
// caller's environment with this machine folder. The manager records it as start pending
// until the service reports (setServiceStatus); a service process that has gone reads as
// stopped. The stop control is SIGTERM to the service's recorded process, which the
// dispatcher hands to the service's control handler.
//
// Every operation returns false or null on failure with the error number in *error
// (kErrorAccessDenied, kErrorServiceDoesNotExist, kErrorServiceExists,
// kErrorServiceMarkedForDelete, kErrorServiceAlreadyRunning, kErrorServiceNotActive,
// kErrorServiceCannotAcceptControl, kErrorInvalidServiceControl, kErrorInvalidName, or the
// file system's error). Safe to use from any thread and any number of processes.
namespace platform {

enum ServiceManagerAccess : uint32_t {
    kManagerConnect = 0x1,
    kManagerCreateService = 0x2,
    kManagerAllAccess = 0xFFFF,
};

enum ServiceAccess : uint32_t {
    kServiceQueryConfig = 0x1,
    kServiceChangeConfig = 0x2,
    kServiceQueryStatus = 0x4,
    kServiceStart = 0x10,
    kServiceStop = 0x20,
    kServiceInterrogate = 0x80,
    kServiceDelete = 0x100,
    kServiceUserDefinedControl = 0x200,
    kServiceAllAccess = 0xFFFF,
};

// How a new service is created.
struct ServiceConfig {
    std::string displayName;
    std::string commandLine;   // the program (in quotes when it holds blanks), then its arguments
    ServiceStartType startType = ServiceStartType::OnDemand;
};

class ServiceManager {
public:
    // An open service. It names the service; it stays usable when the manager is closed.
    class Service {
    public:
        const std::string& name() const { return name_; }

        bool queryStatus(ServiceStatus* status, uint32_t* error) const;
        // The installed record (display name, description, command line, start type...).
        bool queryConfig(ServiceRecord* record, uint32_t* error) const;
        // Starts the service's process; the status is start pending until it reports.
        bool start(uint32_t* error);
        // Sends the stop control; *status receives the status the service had then.
        bool sendStop(ServiceStatus* status, uint32_t* error);
        // Hands a control to the running service's handler through its control channel (see
        // ServiceDispatcher.h) and waits for its answer: true when it answered 0, else false
        // with *error = its answer. The manager itself refuses with kErrorServiceNotActive when
        // the service does not run, kErrorServiceCannotAcceptControl while it starts or stops
        // or when it has no channel, and kErrorInvalidServiceControl for a stop or power event
        // it does not accept. A device event carries the interface name; device and power
        // events stand for the system's own notices. Rights: kServiceStop for the stop,
        // kServiceInterrogate for interrogate, kServiceUserDefinedControl for every other code.
        // *status receives the status before the control.
        bool sendControl(uint32_t control, uint32_t eventType, const std::string& interfaceName, ServiceStatus* status,
                         uint32_t* error);
        // Deletes the service: at once when stopped, else when it has stopped (until then it
        // is marked for deletion and cannot be started or created again).
        bool remove(uint32_t* error);
        bool setDescription(const std::string& description, uint32_t* error);

    private:
        friend class ServiceManager;
        Service(std::string name, uint32_t access) : name_(std::move(name)), access_(access) {}
        bool allowed(uint32_t right, uint32_t* error) const;
        std::string name_;
        uint32_t access_;
    };

    // Opens the manager with the given rights (ServiceManagerAccess).
    static std::unique_ptr<ServiceManager> open(uint32_t access, uint32_t* error);

    // Opens an installed service with the given rights (ServiceAccess).
    std::unique_ptr<Service> openService(const std::string& name, uint32_t access, uint32_t* error) const;

    // Installs a new service (own process, normal error control, the LocalSystem account)
    // and opens it with the given rights. Needs kManagerCreateService.
    std::unique_ptr<Service> createService(const std::string& name, const ServiceConfig& config, uint32_t access,
                                           uint32_t* error) const;

private:
    explicit ServiceManager(uint32_t access) : access_(access) {}
    uint32_t access_;
};

}  // namespace platform
