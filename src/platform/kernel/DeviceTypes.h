#pragma once

#include <cstdint>

#include "platform/kernel/Guid.h"
#include "platform/kernel/KString.h"

// Plain values that describe a device to the PnP manager and to its children.
namespace kernel {

// How read and write requests carry their data (device controls follow their code's method).
enum class DeviceIoType { Buffered, Direct };

enum class DevicePowerState { Unspecified, D0, D1, D2, D3, D3Final };
enum class SystemPowerState { Unspecified, Working, Sleeping1, Sleeping2, Sleeping3, Hibernate, Shutdown };

// A capability the driver may leave at the framework's default.
enum class TriState : uint8_t { UseDefault, False, True };

// Sent to the children of a bus device with their bus information.
struct BusInformation {
    Guid busType;
    uint32_t legacyBusType = 0;
    uint32_t busNumber = 0;
};

constexpr uint32_t kCapabilityUseDefault = 0xFFFFFFFF;

// Plug-and-play capabilities of a physical device object. Fields left at UseDefault (or
// kCapabilityUseDefault) keep the value set earlier, or the default.
struct PnpCapabilities {
    TriState removable = TriState::UseDefault;
    TriState uniqueId = TriState::UseDefault;
    TriState surpriseRemovalOk = TriState::UseDefault;
    uint32_t address = kCapabilityUseDefault;
    uint32_t uiNumber = kCapabilityUseDefault;
};

struct PowerCapabilities {
    TriState deviceD1 = TriState::UseDefault;
    TriState deviceD2 = TriState::UseDefault;
    TriState wakeFromD0 = TriState::UseDefault;
    TriState wakeFromD1 = TriState::UseDefault;
    TriState wakeFromD2 = TriState::UseDefault;
    TriState wakeFromD3 = TriState::UseDefault;
    DevicePowerState deviceWake = DevicePowerState::Unspecified;
    SystemPowerState systemWake = SystemPowerState::Unspecified;
};

// Properties a driver can query for its device.
enum class DeviceProperty {
    DriverKeyName,        // "{class guid}\NNNN" of the installed driver (set by the PnP manager)
    DeviceDescription,    // the device text's description
    HardwareId,           // multi-string
    CompatibleIds,        // multi-string
    LocationInformation,  // the device text's location
    PhysicalDeviceObjectName,
    Address,              // u32, from the capabilities
};

// Who opened a file object (the process that was "current" for its create).
struct ProcessIdentity {
    uint32_t processId = 0;
    // The image file name as the kernel reports it (a path); empty when not known.
    KString imageName;
};

}  // namespace kernel
