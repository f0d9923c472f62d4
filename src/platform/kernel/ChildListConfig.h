#pragma once

#include <cstddef>
#include <functional>

#include "platform/kernel/Guid.h"
#include "platform/kernel/NtStatus.h"

namespace kernel {

class ChildList;
class Device;
class DeviceInit;

// How a bus driver describes its dynamic children. A description is a block of
// `descriptionSize` bytes that identifies one child; the list keeps its own copies. Every
// callback is optional: duplicate and copy default to a byte copy, compare to a byte
// comparison, cleanup to nothing. createDevice is required for children to appear.
struct ChildListConfig {
    size_t descriptionSize = 0;
    // Fills the list's own copy from the caller's description (reporting a child present).
    std::function<NtStatus(ChildList*, const void* source, void* destination)> duplicate;
    // Fills a caller's buffer from the list's copy (retrieving a child's description).
    std::function<void(ChildList*, const void* source, void* destination)> copy;
    // The list's copy is no longer needed (the child is gone, or the report failed).
    std::function<void(ChildList*, void* description)> cleanup;
    // True when both describe the same child.
    std::function<bool(ChildList*, const void* a, const void* b)> compare;
    // Creates the child's physical device from `init` (Device::create). Runs on the PnP thread.
    std::function<NtStatus(ChildList*, const void* description, DeviceInit* init)> createDevice;
};

// A query of a device stack for a bus interface (a table of routines the bus driver fills).
struct InterfaceQuery {
    Guid interfaceType;
    uint16_t size = 0;     // bytes of `interface` the caller provides
    uint16_t version = 0;  // the version the caller asks for
    void* interface = nullptr;
    void* interfaceSpecificData = nullptr;
    // Not supported until someone in the stack answers.
    NtStatus status = kStatusNotSupported;
};

// A device's own handling of an interface query. It may fill the interface and set
// query->status; it then passes the query on with dispatchPreprocessedQuery and returns what
// that returns.
using QueryInterfacePreprocessor = std::function<NtStatus(Device*, InterfaceQuery*)>;

}  // namespace kernel
