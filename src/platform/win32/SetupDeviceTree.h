#pragma once

#include <string>
#include <vector>

#include "platform/win32/DeviceTree.h"

namespace platform {

// The machine's device tree read through device setup (DeviceSetup.h), as the configuration
// manager's property calls read it: every root-enumerated node hangs below the tree's root,
// which has no hardware ids (reading them fails) and no parent. Each read goes to the machine
// afresh; a node handle names a node by its instance path and stays valid while that node
// exists. The property reads go into buffers of 2048 bytes as the callers give them: an
// instance id, a hardware-id list or a value that does not fit reads as nothing.
//
// A test makes the next hardware-id reads of this process fail with
// injectDeviceIoFault(DeviceIoFaultPoint::ReadHardwareIds, ...).
class SetupDeviceTree : public DeviceTree {
public:
    // The tree's root.
    static constexpr const char* kRootInstanceId = "HTREE\\ROOT\\0";
    static constexpr size_t kPropertyBufferBytes = 2048;

    std::optional<std::string> interfaceInstanceId(const std::string& interfaceName) override;
    std::optional<Node> locateNode(const std::string& instanceId) override;
    std::optional<std::string> hardwareKeyValue(Node node, const std::string& valueName) override;
    std::optional<uint32_t> busAddress(Node node) override;
    std::optional<std::vector<std::string>> hardwareIds(Node node) override;
    std::optional<Node> parent(Node node) override;

private:
    Node handleOf(const std::string& instanceId);
    const std::string* instanceOf(Node node) const;

    std::vector<std::string> nodes_;  // handle n names nodes_[n - 1]
};

}  // namespace platform
