#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The device-interface class every COM port registers.
inline constexpr const char* kComPortInterfaceClass = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";

// What kind of device a device-change notification is about.
enum class DeviceNotificationType : uint32_t {
    Oem = 0,
    Volume = 2,
    Port = 3,
    DeviceInterface = 5,
    Handle = 6,
};

// The common part of a device-change notification, as the window procedure and the service's
// device-event control receive it.
struct DeviceNotification {
    DeviceNotificationType type = DeviceNotificationType::Oem;
    // For a device interface: its symbolic link name.
    std::string interfaceName;
};

// Read access to the machine's device tree: device interfaces, device nodes, their
// properties and their hardware keys in the registry. Every query answers nothing when the
// thing asked for does not exist or cannot be read; none of them changes the tree. An
// implementation is safe to use from one thread at a time.
class DeviceTree {
public:
    // A device node of the tree, valid while the node exists.
    using Node = uint32_t;

    virtual ~DeviceTree() = default;

    // The device instance identifier of the device that exposes the interface.
    virtual std::optional<std::string> interfaceInstanceId(const std::string& interfaceName) = 0;
    // The node of a present device with this instance identifier.
    virtual std::optional<Node> locateNode(const std::string& instanceId) = 0;
    // A text value of the node's hardware key (as stored: it may hold zero characters);
    // nothing when the node has no hardware key or the key no such value.
    virtual std::optional<std::string> hardwareKeyValue(Node node, const std::string& valueName) = 0;
    // The node's address on its bus.
    virtual std::optional<uint32_t> busAddress(Node node) = 0;
    // The node's hardware identifiers, most specific first.
    virtual std::optional<std::vector<std::string>> hardwareIds(Node node) = 0;
    // The node's parent; nothing for the root of the tree.
    virtual std::optional<Node> parent(Node node) = 0;
};

}  // namespace platform
