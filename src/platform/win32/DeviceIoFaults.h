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
    ReadHardwareIds,     // SetupDeviceTree::hardwareIds reads nothing
};

// The next `count` calls at `point` fail with `error`. For IoControlCompletion, `information`
// is the byte count the failed completion reports (the size a too-small buffer needed).
// For the two I/O control points, `ioControlCode` (when not 0) limits the fault to calls of
// that control, so a test can aim at one of several threads that issue controls at once.
void injectDeviceIoFault(DeviceIoFaultPoint point, uint32_t error, unsigned count = 1, uint64_t information = 0,
                         uint32_t ioControlCode = 0);

// Forgets every injected fault.
void clearDeviceIoFaults();

// For the device calls: takes one fault of `point` when one is pending.
// `ioControlCode`: the control being called (0 for the other points).
bool takeDeviceIoFault(DeviceIoFaultPoint point, uint32_t* error, uint64_t* information = nullptr,
                       uint32_t ioControlCode = 0);

}  // namespace platform
