#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/DeviceTypes.h"
#include "platform/kernel/DriverModule.h"
#include "platform/kernel/Guid.h"
#include "platform/kernel/KString.h"

namespace kernel {

class Device;
class Driver;

enum class DeviceNodeState {
    Initialized,  // known, not started yet
    Started,
    NoDriver,     // no service for its identifiers; a child without a driver is started raw
    Failed,       // the driver refused it (device add or start failed)
    Removed,
};

const char* deviceNodeStateName(DeviceNodeState state);

// A snapshot of one node of the device tree.
struct DeviceNodeInfo {
    KString instancePath;
    KString parentPath;  // empty for a root-enumerated node
    std::vector<KString> children;
    std::vector<KString> hardwareIds;
    std::vector<KString> compatibleIds;
    KString description;
    KString location;
    PnpCapabilities capabilities;
    Guid classGuid;
    KString service;
    KString driverKey;  // "{class guid}\NNNN" once a driver is installed
    DeviceNodeState state = DeviceNodeState::Initialized;
    DevicePowerState powerState = DevicePowerState::Unspecified;
    // The interface link names of the node's devices, with whether each is enabled.
    std::vector<std::pair<KString, bool>> interfaces;
};

// The PnP manager: the device tree, the services that drive its nodes and the one thread on
// which every start, stop, removal, power change and child enumeration happens, in the order
// asked for. Driver callbacks run on that thread, never two at once. One per process.
//
// Services: a service is a named driver, either a module file (dlopen'd on first use, its
// DriverEntry called, unloaded when its last device has gone) or an entry point in the
// process. Hardware identifiers are bound to services statically; a node gets the service
// of its first hardware (then compatible) identifier that has one.
class PnpManager {
public:
    static PnpManager& instance();

    // Registers (or replaces) a service. `classGuid` becomes the class of the nodes it drives.
    void registerService(const KString& service, ServiceSource source, const Guid& classGuid);
    // Binds a hardware or compatible identifier to a service (case-insensitive).
    void bindHardwareId(const KString& hardwareId, const KString& service);
    // The default for nodes that no identifier binds: a node with a compatible identifier that
    // starts with `prefix` (case-insensitive) gets `service` (a generic class driver). An empty
    // service takes the default away again.
    void bindCompatibleIdPrefix(const KString& prefix, const KString& service);

    // Chooses the service of a node from the installed driver packages: a registered service,
    // or empty when no package fits (the static bindings are asked then). Called with the
    // manager's lock held: it must not call back into the manager.
    using DriverSelector =
        std::function<KString(const std::vector<KString>& hardwareIds, const std::vector<KString>& compatibleIds)>;
    void setDriverSelector(DriverSelector selector);

    // Creates a root-enumerated node "ROOT\<deviceName>\NNNN" (the first free number) with
    // these hardware identifiers and starts it on the PnP thread. *instancePath names it.
    // kStatusInvalidParameter for an empty name or no identifier.
    NtStatus createRootNode(const KString& deviceName, const std::vector<KString>& hardwareIds, KString* instancePath);
    // Makes `service` the node's driver (whatever its identifiers say) and restarts it.
    NtStatus setNodeService(const KString& instancePath, const KString& service);
    // Stops the node's stack (children, then its functional device, whose module goes when it
    // drove nothing else), then starts it again on the driver chosen afresh. Queued.
    NtStatus restartNode(const KString& instancePath);
    // Removes a node with its children, children first. Queued on the PnP thread.
    NtStatus removeNode(const KString& instancePath);
    // Moves a started node's functional device to `state` (D0 back to work; D1-D3 leave it
    // through its power-down callback). Queued.
    NtStatus setPowerState(const KString& instancePath, DevicePowerState state);

    // Waits until the PnP thread has nothing to do. False at the deadline.
    bool waitIdle(std::chrono::milliseconds deadline);

    std::vector<DeviceNodeInfo> nodes() const;  // parents before their children
    std::optional<DeviceNodeInfo> node(const KString& instancePath) const;
    // The enabled interface links of `interfaceClass` (in the "\??\..." form).
    std::vector<KString> interfaceLinks(const Guid& interfaceClass) const;

    // Removes every node and unloads every module, then stops the PnP thread. The manager
    // may be used again afterwards (tests); registrations are kept.
    void shutdown();

    // For the framework.
    void invalidateBusRelations(Device* busDevice);
    NtStatus addStaticChild(Device* busDevice, Device* child);
    // The physical device under a functional device's node (null for a root node's device).
    Device* physicalDeviceOf(const Device* functionalDevice) const;

private:
    struct Module;
    struct Node;
    PnpManager() = default;

    void post(std::function<void()> task);
    void pnpThreadRoutine();
    Node* findLocked(const KString& instancePath) const;
    Node* findByDeviceLocked(const Device* device) const;
    void startNode(Node* node);
    void removeNodeTree(Node* node);
    void removeFunctionalDevice(Node* node);
    void restartStack(const KString& instancePath, const KString* forcedService);
    void enumerateChildren(Node* node);
    void addChildNode(Node* parent, Device* pdo, std::shared_ptr<ChildList::Entry> entry);
    Module* loadModule(const KString& service);
    void releaseModule(Module* module);
    void collectRetiredModules();
    KString findService(const Node& node) const;
    KString findPrefixService(const Node& node) const;
    DeviceNodeInfo describeLocked(const Node& node) const;

    mutable std::mutex mutex_;  // the tree, registrations and modules
    std::map<std::string, std::pair<ServiceSource, Guid>> services_;
    std::map<std::string, KString> bindings_;
    std::vector<std::pair<std::string, KString>> prefixBindings_;
    DriverSelector selector_;
    std::map<std::string, std::unique_ptr<Module>> modules_;
    // Unloaded drivers whose objects are still referenced (a handle open on a removed device):
    // their code stays mapped until the last reference has gone.
    std::vector<std::unique_ptr<Module>> retired_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::map<const Device*, std::vector<Device*>> staticPending_;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace kernel
