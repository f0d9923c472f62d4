#pragma once

#include <cstdint>

// Faults a test asks the device calls of this process to show, so that the callers' error
// paths run without a misbehaving driver. Each injected fault hits the next calls at its
// point, then the calls behave normally again. Thread-safe.
namespace platform {

enum class DeviceIoFaultPoint {
    QueryInterfaces,     // DeviceInterfaceList::query fails
    EnumerateInterface,  // DeviceInterfaceList::interfaceAt fails
    DetailSize,          // DeviceInterfaceList::detailSize gives this error instead of 122
    Detail,              // DeviceInterfaceList::detail fails
    ReleaseList,         // DeviceInterfaceList::release fails
    Open,                // DeviceHandle::open fails
    CreateOperation,     // OverlappedIo::create fails
    IoControlCall,       // DeviceHandle::ioControl fails at once (nothing is sent)
    IoControlCompletion, // the I/O control is not sent; it completes with the error
};

// The next `count` calls at `point` fail with `error`. For IoControlCompletion, `information`
// is the byte count the failed completion reports (the size a too-small buffer needed).
void injectDeviceIoFault(DeviceIoFaultPoint point, uint32_t error, unsigned count = 1, uint64_t information = 0);

// Forgets every injected fault.
void clearDeviceIoFaults();

// For the device calls: takes one fault of `point` when one is pending.
bool takeDeviceIoFault(DeviceIoFaultPoint point, uint32_t* error, uint64_t* information = nullptr);

}  // namespace platform
