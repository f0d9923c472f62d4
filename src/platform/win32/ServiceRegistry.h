#pragma once

#include "platform/win32/ServiceDispatcher.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where the machine keeps its installed services: shared by the service manager (the
// controlling side) and the dispatcher (the service side). One folder per service:
//
//   <machine>/Services/.lock              held (flock) while an entry is changed
//   <machine>/Services/<name>/service.conf   the record, lines "Key=Value"
//   <machine>/Services/<name>/status         the last reported status, lines "Key=Value"
//
// <name> is the service name in lower case (service names do not tell case apart). Values
// write a backslash, line feed and carriage return as \\, \n and \r. Files are replaced
// whole (written aside, then renamed), so a reader never sees half an entry.
namespace platform {

enum class ServiceStartType { Automatic, OnDemand, Disabled };

// The installed service's record.
struct ServiceRecord {
    std::string name;
    std::string displayName;
    std::string description;
    std::string commandLine;     // the program in quotes, then its arguments
    ServiceStartType startType = ServiceStartType::OnDemand;
    std::string account;         // "LocalSystem"
    bool deletePending = false;  // deleted while it ran: goes when it has stopped
    // The account's profile: its folders (home, settings, state) as the service is started
    // with them, whoever starts it, so that it keeps its settings and saved passwords across
    // restarts by other users. Lines "NAME=value"; an unset variable is not listed.
    // Absent (hasProfile false) in a record written before: the caller's folders are taken.
    bool hasProfile = false;
    std::string profile;
};

// The environment variables that name an account's folders.
const std::vector<std::string>& profileVariables();
// The profile of the calling process, in the record's form.
std::string currentProfile();

// The service's runtime status as recorded: the last report and the process that made it.
struct ServiceRuntime {
    ServiceStatus status;
    int processId = 0;
    uint64_t processStartTime = 0;  // tells a reused process id apart
};

// True for a name that can name a service (and its folder).
bool validServiceName(const std::string& name);

// The service's folder, with a trailing '/'.
std::string serviceFolder(const std::string& name);

// Whether no one but this user and root can change the registry (its folder and every folder
// above it). An untrusted registry reads as empty and takes no changes (access denied).
bool serviceRegistryTrusted();

// Runs `change` while holding the registry lock; false (error set) when the lock cannot be
// taken. Processes on this machine wait for each other here; keep the work short.
bool withServiceRegistryLock(const std::function<void()>& change, uint32_t* error);

// Reads the record; false when the service is not installed.
bool readServiceRecord(const std::string& name, ServiceRecord* record);
// Writes the record (creating the folder); false with the error number on failure.
bool writeServiceRecord(const ServiceRecord& record, uint32_t* error);
// Removes the service's folder.
bool removeServiceEntry(const std::string& name, uint32_t* error);

// The recorded runtime status as it stands in the file (stopped when there is none).
ServiceRuntime readServiceRuntime(const std::string& name);
bool writeServiceRuntime(const std::string& name, const ServiceRuntime& runtime, uint32_t* error);

// The service's current status: the recorded one, except that a service whose process has
// gone (ended, or its id now names another process) is stopped, with exit code
// kErrorProcessAborted when it ended without reporting so.
ServiceRuntime currentServiceRuntime(const std::string& name);

// The start time (clock ticks since boot) of a live process; 0 when it has ended or is a
// zombie that nobody reaped.
uint64_t processStartTime(int pid);

}  // namespace platform
