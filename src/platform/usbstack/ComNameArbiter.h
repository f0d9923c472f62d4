#pragma once

#include "platform/kernel/KString.h"

namespace usbstack {

// The COM port names of the machine. A number, once given to a device, stays reserved for it
// in the arbiter's bitmap ("ComDB": bit n-1 for COMn) and the device keeps its name in its
// hardware key ("PortName"), so a device that comes back gets its old name, and a new device
// the lowest number no device holds. Both live in the kernel's registry, so they survive a
// restart of the host. Thread-safe.
class ComNameArbiter {
public:
    // The highest number the bitmap has room for.
    static constexpr unsigned kMaxPortNumber = 256;

    // The name of the device's port ("COM3"): the one its hardware key holds, or the lowest
    // free number, reserved and written there. Empty when every number is taken or the
    // registry refuses.
    static kernel::KString portNameFor(const kernel::KString& instancePath);

    // The number of a name "COMn" (1 to kMaxPortNumber, no leading zero), 0 for anything else.
    static unsigned portNumberOf(const kernel::KString& name);
};

}  // namespace usbstack
