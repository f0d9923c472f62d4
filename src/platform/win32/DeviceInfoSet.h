#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A device information set being built into a new root-enumerated node, step by step as
// device setup does it: the set of a setup class, a device in it, the device's hardware ids,
// and its registration, which makes the node. The steps before the registration stay in this
// process; the registration asks the machine (elevated callers only). Each step returns 0 or
// the WinError it failed with; a step out of order fails with kErrorInvalidHandle.
class DeviceInfoSet {
public:
    // A set of the setup class "{guid}"; kErrorInvalidClass for a text that is no GUID.
    uint32_t create(const std::string& classGuid);
    // The new device, named as its root node will be ("USB" gives ROOT\USB\NNNN);
    // kErrorInvalidDevinstName for an empty name or one with a separator or blank.
    uint32_t createDevice(const std::string& name);
    // Its hardware ids, first the one to install by; kErrorInvalidData for an empty list or
    // an id that is empty, too long or holds a blank or ';'.
    uint32_t setHardwareIds(const std::vector<std::string>& hardwareIds);
    // Makes the node; it starts on the store's best driver for it, or without one.
    uint32_t registerDevice();

    // The node's instance path once registered.
    const std::string& instancePath() const { return instancePath_; }

private:
    enum class Step { None, Created, DeviceCreated, IdsSet, Registered };
    Step step_ = Step::None;
    std::string classGuid_;
    std::string name_;
    std::vector<std::string> hardwareIds_;
    std::string instancePath_;
};

}  // namespace platform
