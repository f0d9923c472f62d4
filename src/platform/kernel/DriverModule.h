#pragma once

#include <string>

#include "platform/kernel/KString.h"
#include "platform/kernel/NtStatus.h"

namespace kernel {

class Driver;

// What the PnP manager hands a driver's entry point.
struct DriverEntryArguments {
    KString serviceName;   // the service the driver runs as ("twhub")
    KString registryPath;  // its service key in the kernel registry
};

// A driver's entry point: creates the driver object (Driver::create, with the service name)
// and returns it through *driver. A failure status keeps the module from being used.
using DriverEntryRoutine = NtStatus (*)(const DriverEntryArguments& arguments, Driver** driver);

// The name under which a driver module (a shared object) exports its entry point, with C
// linkage: extern "C" kernel::NtStatus DriverEntry(const kernel::DriverEntryArguments&, kernel::Driver**).
// Modules link no copy of the framework: they resolve it from the host program that loads them.
inline constexpr const char* kDriverEntrySymbol = "DriverEntry";

// Where a service's code comes from: a module file, or an entry point linked into the process.
struct ServiceSource {
    std::string modulePath;
    DriverEntryRoutine entry = nullptr;
};

}  // namespace kernel
