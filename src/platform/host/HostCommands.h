#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/PnpManager.h"
#include "platform/win32/DriverStore.h"

// The commands that devctl and the device setup calls send to kernelhost, run against the
// host's PnP manager.
//
// It keeps the machine's service table ("<kernel folder>/services.conf": "service NAME MODULE
// CLASS" and "bind HARDWARE-ID NAME" lines), so the drivers' tests can bind hardware ids to
// driver modules without installing them; the driver store ("<kernel folder>/DriverStore"),
// whose packages come before those bindings; and the root nodes made by device setup
// ("<kernel folder>/rootnodes.conf"), which come back when the host starts again until they
// are removed.
//
// The "setup" commands change the machine only for an elevated caller; others get
// kErrorAccessDenied (5) as their exit code, as every setup command reports a WinError.
class HostCommands {
public:
    explicit HostCommands(std::string kernelFolder);

    // Registers the services and bindings the table holds.
    void loadServices();
    // Reads the driver store, registers its services and makes the saved root nodes again.
    void loadDriverStore();

    // Runs one command for process `callerId`; returns its exit code (0 success, 1 failure, 2
    // usage; a WinError for "setup") and its text. "stop" sets *stopAfterReply.
    uint32_t run(const std::vector<std::string>& arguments, uint32_t callerId, std::string* output,
                 bool* stopAfterReply);

private:
    uint32_t createRoot(const std::vector<std::string>& arguments, std::string* output);
    uint32_t setup(const std::vector<std::string>& arguments, uint32_t callerId, std::string* output);
    // The values of a node's hardware key ("NAME\tTYPE\tHEX-DATA" lines), or the one named.
    uint32_t deviceKey(const std::string& instancePath, const std::string& valueName, std::string* output);
    uint32_t installPackages(const std::vector<std::string>& infPaths, std::string* output);
    // Removes a node with its children; a root node also leaves the saved list.
    uint32_t removeDevice(const std::string& instancePath, std::string* output);
    void forgetIfRootNode(const kernel::DeviceNodeInfo& node);
    // Deletes a package from the store, refused while a started node runs it.
    uint32_t deletePackage(const std::string& publishedName, std::string* output);
    void appendService(const std::string& line);
    // Registers, for every service of the store, the binary of its newest package.
    void registerStoreServices();

    std::string folder_;
    std::string servicesFile_;
    std::mutex mutex_;  // one command at a time
    // The store; the PnP manager's driver selector reads it with storeMutex_ held, so that
    // lock is never held while calling the PnP manager.
    std::mutex storeMutex_;
    platform::DriverStore store_;
};
