#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Device setup: the device nodes of the machine, the drivers the driver store holds for them,
// creating a root-enumerated node and installing driver packages. The machine's kernelhost
// answers; every call returns 0 or a WinError (kErrorAccessDenied when a change is asked by a
// process that does not run elevated).
namespace platform {

struct SetupDevice {
    std::string instancePath;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string state;    // "started", "no driver"...
    std::string service;  // the driver that runs it, empty without one
};

struct SetupDeviceQuery {
    std::string interfaceClass;  // "{guid}": nodes with an interface of the class, enabled or not
    std::string deviceClass;     // "{guid}": nodes of that setup class
    std::string enumerator;      // "ROOT": nodes whose instance path begins with it
};

struct SetupDriverInfo {
    std::string publishedName;  // "oem0.inf"
    std::string infName;        // the package's own INF name
    uint64_t driverDate = 0;    // file time
    uint64_t driverVersion = 0;
    std::string driverVer;      // as the INF writes it
    std::string provider;
};

uint32_t setupListDevices(const SetupDeviceQuery& query, std::vector<SetupDevice>* devices);
// The store's drivers for a node, best first.
uint32_t setupCompatibleDrivers(const std::string& instancePath, std::vector<SetupDriverInfo>* drivers);
// The step of making a root node that failed: reaching the device manager at all (the device
// information list), the node itself (its name), its hardware ids, or its registration by the
// class installer (everything else, the refusal of an unelevated caller among it).
enum class SetupCreateStep { DeviceList, Device, HardwareIds, ClassInstaller };

// A new node "ROOT\<name>\NNNN" with these hardware ids; it starts on the best driver of the
// store, or without one. Needs elevation. On failure *failedStep (when given) says where.
uint32_t setupCreateRootDevice(const std::string& name, const std::vector<std::string>& hardwareIds,
                               std::string* instancePath, SetupCreateStep* failedStep = nullptr);

// Installs the store's best driver on a node that exists: 0 when the store holds one for it
// (a node starts on that driver by itself, so nothing more is to be done),
// kErrorNoDriverSelected when it holds none, kErrorDevNotExist without such a node.
uint32_t setupInstallDevice(const std::string& instancePath);

// The device installation library ("newdev.dll"), whose DiInstallDevice (setupInstallDevice)
// came with Windows Vista (6.0): a machine of an older Windows lacks it. Loading never fails.
struct NewDevLibrary {
    bool hasDiInstallDevice = false;
};
uint32_t loadNewDevLibrary(NewDevLibrary* library);

// UpdateDriverForPlugAndPlayDevices: adds the package of the INF (absolute path) to the store
// and installs it on the nodes that have the id among their hardware or compatible ids.
// kErrorNoSuchDevinst when no node has it, kErrorNoMoreItems when the package is not what any
// of them runs afterwards. Needs elevation.
uint32_t setupUpdateDriverForDevices(const std::string& hardwareId, const std::string& infPath);

struct SetupInstallResult {
    unsigned installed = 0;  // packages a started node now runs
    unsigned copied = 0;     // packages in the store that no node runs
    unsigned failed = 0;     // packages that could not be added
    std::string report;      // one line per package
    std::vector<std::string> publishedNames;  // per INF, in order: "oemN.inf", empty when it failed
    uint32_t firstError = 0;  // the WinError of the first package that failed, with why
    std::string firstFailure;
};
// Adds the packages (absolute INF paths) to the store and installs each on the nodes it is the
// best driver for, replacing an older driver on a running node. Needs elevation.
uint32_t setupInstallPackages(const std::vector<std::string>& infPaths, SetupInstallResult* result);

// Removes a node with its children from every hardware profile; a root node does not come
// back. kErrorDevNotExist when there is no such node. Needs elevation.
uint32_t setupRemoveDevice(const std::string& instancePath);

// The packages of the store, in the order they were published.
struct SetupPackage {
    std::string publishedName;  // "oem0.inf"
    std::string infName;
    std::string driverVer;
    std::string provider;
};
uint32_t setupListPackages(std::vector<SetupPackage>* packages);

// Deletes a published package from the store: kErrorFileNotFound for an unknown name,
// kErrorInfInUseByDevices while a running device uses it. Needs elevation.
uint32_t setupDeletePackage(const std::string& publishedName);

// Reading the device tree, as the configuration manager's property calls do; any caller may.
// The node that exposes a device interface (its path as user mode opens it, "\\?\..."):
// kErrorDevNotExist when no node has it.
uint32_t setupInterfaceDevice(const std::string& interfacePath, std::string* instancePath);

// A node's place in the tree and the properties of it that are read.
struct SetupNodeProperties {
    std::string parentPath;          // empty for a root-enumerated node (its parent is the tree's root)
    std::optional<uint32_t> address;  // its address on its parent's bus, when it has one
    std::vector<std::string> hardwareIds;
};
uint32_t setupNodeProperties(const std::string& instancePath, SetupNodeProperties* properties);

// A value of the node's hardware key, as stored (for a text: UTF-16LE with its zero).
// kErrorFileNotFound when the key has no such value, kErrorDevNotExist without such a node.
struct SetupRegistryValue {
    uint32_t type = 0;  // 1 text, 3 bytes, 4 number, 7 list of texts
    std::string data;
};
uint32_t setupHardwareKeyValue(const std::string& instancePath, const std::string& valueName,
                               SetupRegistryValue* value);

}  // namespace platform
