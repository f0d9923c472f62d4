/*
 * Turns a command sent to the host into calls on the PnP manager, the kernel namespace and the
 * driver store, and the results into text and an exit code. run() picks the handler: transfers,
 * COM commands and setup queries proceed without a lock, the rest take turns under mutex_. Two
 * text files, services.conf and rootnodes.conf, carry bindings and root nodes over to the next
 * start. The PnP manager calls back through the driver selector, which locks storeMutex_, so code
 * needing both reads the nodes first, then locks, and unlocks before it changes nodes.
 */
#include "HostCommands.h"
#include "ComCommand.h"
#include "CommandText.h"
#include "HubIoctlCommand.h"

#include "SetupQueries.h"
#include "UrbCommand.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/kernel/Guid.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KernelRegistry.h"
#include "platform/kernel/PnpManager.h"
#include "platform/usbstack/GenericUsbDriver.h"
#include "platform/win32/WinError.h"

using namespace kernel;

namespace {

std::string idList(const std::vector<KString>& ids)
{
    std::string text;
    for (const KString& id : ids) text += (text.empty() ? "" : " ") + toUtf8(id);
    return text;
}

std::string triState(TriState t)
{
    return t == TriState::True ? "yes" : t == TriState::False ? "no" : "default";
}

std::string powerName(DevicePowerState state)
{
    switch (state) {
        case DevicePowerState::D0: return "D0";
        case DevicePowerState::D1: return "D1";
        case DevicePowerState::D2: return "D2";
        case DevicePowerState::D3: return "D3";
        case DevicePowerState::D3Final: return "D3Final";
        default: return "-";
    }
}

const char* kUsage =
    "commands: tree | show INSTANCE | interfaces {GUID} [--all] | wait-idle [MS] |\n"
    "          create-root HARDWARE-ID [MODULE [SERVICE]] [--name NAME] | remove INSTANCE |\n"
    "          power INSTANCE D0|D1|D2|D3 | stop |\n"
    "          urb CHILD control|bulk|interrupt|loop ... (devctl --help) | hub-ioctls CHILD [PORT] |\n"
    "          com PORT write HEX [--timeout MS] | com PORT read LENGTH [--timeout MS]\n";

}  // namespace

HostCommands::HostCommands(std::string kernelFolder)
    : folder_(kernelFolder), servicesFile_(kernelFolder + "/services.conf"), store_(kernelFolder + "/DriverStore")
{
}

// Replays services.conf in file order. Fields are split at blanks, so "service cam /opt/cam.so"
// gives the name cam, the module /opt/cam.so and no class. A missing file ends the loop at once
// and registers nothing; lines with another tag or too few fields are skipped.
void HostCommands::loadServices()
{
    std::ifstream in(servicesFile_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, a, b, c;
        fields >> tag >> a >> b >> c;
        if (tag == "service" && !a.empty() && !b.empty()) {
            // The class is the optional fourth field; without it the service falls into the USB
            // class.
            Guid classGuid = kGuidDeviceClassUsb;
            if (!c.empty()) parseGuid(toKString(c), &classGuid);
            PnpManager::instance().registerService(toKString(a), {b, nullptr}, classGuid);
        } else if (tag == "bind" && !a.empty() && !b.empty()) {
            PnpManager::instance().bindHardwareId(toKString(a), toKString(b));
        }
    }
}

// The line must already be in the format that loadServices() reads, since nothing is checked here.
// Appending keeps the earlier lines, which are replayed before this one.
void HostCommands::appendService(const std::string& line)
{
    std::ofstream out(servicesFile_, std::ios::app);
    out << line << "\n";
}

// The order of the tests matters: what is decided before the lock_guard can run beside a change in
// progress, what comes after it waits for its turn. Handlers whose result is returned directly
// write *output themselves; the other branches fill the local stream, which is copied to *output
// at the end.
uint32_t HostCommands::run(const std::vector<std::string>& args, uint32_t callerId, std::string* output,
                           bool* stopAfterReply)
{
    // A transfer may wait long for its device: it holds no lock.
    if (!args.empty() && args[0] == "urb") return runUrbCommand(args, output);
    if (!args.empty() && args[0] == "com") return runComCommand(args, callerId, output);
    // Reading the device tree changes nothing: it need not wait for a change in progress.
    if (isSetupQuery(args)) return runSetupQuery(args, output);
    // Held until the command returns, including the waits for the PnP manager to settle, so a
    // second change cannot start in the middle of this one.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!args.empty() && args[0] == "setup") return setup(args, callerId, output);
    PnpManager& pnp = PnpManager::instance();
    std::ostringstream out;
    // An empty argument list becomes an empty command name, which matches no branch and ends at
    // the usage text with code 2.
    const std::string command = args.empty() ? "" : args[0];
    uint32_t code = 0;
    if (command == "tree" && args.size() == 1) {
        std::vector<DeviceNodeInfo> nodes = pnp.nodes();
        // Child paths are looked up in the one snapshot taken above, so a child that is not in it
        // is left out. The lambda sits in a std::function because it has to call itself. A
        // grandchild of a root is printed at depth 2, behind four blanks.
        std::function<void(const DeviceNodeInfo&, int)> print = [&](const DeviceNodeInfo& node, int depth) {
            out << std::string(depth * 2, ' ') << toUtf8(node.instancePath) << " [" << deviceNodeStateName(node.state)
                << "]";
            if (!node.service.empty()) out << " " << toUtf8(node.service);
            out << "\n";
            for (const KString& child : node.children) {
                for (const DeviceNodeInfo& n : nodes) {
                    if (n.instancePath == child) print(n, depth + 1);
                }
            }
        };
        for (const DeviceNodeInfo& node : nodes) {
            // Printing starts only at nodes without a parent; the others are reached through the
            // child lists.
            if (node.parentPath.empty()) print(node, 0);
        }
    } else if (command == "show" && args.size() == 2) {
        std::optional<DeviceNodeInfo> node = pnp.node(toKString(args[1]));
        if (!node) {
            out << "no device node " << args[1] << "\n";
            code = 1;
        } else {
            out << "Instance: " << toUtf8(node->instancePath) << "\n"
                << "Parent: " << toUtf8(node->parentPath) << "\n"
                << "State: " << deviceNodeStateName(node->state) << "\n"
                << "Power: " << powerName(node->powerState) << "\n"
                << "Hardware IDs: " << idList(node->hardwareIds) << "\n"
                << "Compatible IDs: " << idList(node->compatibleIds) << "\n"
                << "Description: " << toUtf8(node->description) << "\n"
                << "Location: " << toUtf8(node->location) << "\n"
                << "Class: " << toUtf8(node->classGuid.toString()) << "\n"
                << "Service: " << toUtf8(node->service) << "\n"
                << "Driver key: " << toUtf8(node->driverKey) << "\n"
                << "Removable: " << triState(node->capabilities.removable)
                << ", UniqueID: " << triState(node->capabilities.uniqueId)
                << ", SurpriseRemovalOK: " << triState(node->capabilities.surpriseRemovalOk) << "\n";
            // The default marker is not an address, so the line is left out for it.
            if (node->capabilities.address != kCapabilityUseDefault) out << "Address: " << node->capabilities.address << "\n";
            for (const KString& child : node->children) out << "Child: " << toUtf8(child) << "\n";
            for (const auto& [link, enabled] : node->interfaces) {
                out << "Interface: " << toUtf8(link) << (enabled ? " (enabled)" : " (disabled)") << "\n";
            }
            out << usbstack::describeDevice(node->instancePath);
        }
    } else if (command == "interfaces" && (args.size() == 2 || (args.size() == 3 && args[2] == "--all"))) {
        Guid guid;
        if (!parseGuid(toKString(args[1]), &guid)) {
            out << "not an interface class: " << args[1] << "\n";
            code = 2;
        } else {
            // The condition above lets a third argument through only if it is --all, so the count
            // alone serves as the flag.
            for (const KString& link : KernelNamespace::instance().interfaceLinks(guid, args.size() == 3)) {
                out << toUtf8(link) << "\n";
            }
        }
    } else if (command == "wait-idle" && args.size() <= 2) {
        // atol gives 0 for text that is not a number, and the next line turns 0 and negative
        // values into the default: both "abc" and "-5" wait up to 10000 ms.
        long ms = args.size() == 2 ? std::atol(args[1].c_str()) : 10000;
        if (!pnp.waitIdle(std::chrono::milliseconds(ms > 0 ? ms : 10000))) {
            out << "PnP is still busy\n";
            code = 1;
        }
    } else if (command == "hub-ioctls") {
        return runHubIoctlCommand(args, output);
    } else if (command == "create-root") {
        code = createRoot(args, output);
        return code;
    } else if (command == "remove" && args.size() == 2) {
        // The node is copied out before the removal because forgetIfRootNode() needs its path,
        // parent and hardware ids afterwards.
        std::optional<DeviceNodeInfo> node = pnp.node(toKString(args[1]));
        if (!node || !ntSuccess(pnp.removeNode(node->instancePath))) {
            out << "no device node " << args[1] << "\n";
            code = 1;
        } else {
            forgetIfRootNode(*node);
        }
    } else if (command == "power" && args.size() == 3) {
        // Built on first use and then kept. D3Final is not in the table, so asking for it gives
        // the usage text and code 2.
        static const std::map<std::string, DevicePowerState> states = {
            {"D0", DevicePowerState::D0}, {"D1", DevicePowerState::D1},
            {"D2", DevicePowerState::D2}, {"D3", DevicePowerState::D3}};
        auto state = states.find(args[2]);
        if (state == states.end()) {
            out << kUsage;
            code = 2;
        } else if (!ntSuccess(pnp.setPowerState(toKString(args[1]), state->second))) {
            out << "no device node " << args[1] << "\n";
            code = 1;
        }
    } else if (command == "stop" && args.size() == 1) {
        // Nothing is stopped here: the flag leaves that to the caller, which can first send this
        // text back.
        out << "kernelhost stopping\n";
        *stopAfterReply = true;
    } else {
        out << kUsage;
        code = 2;
    }
    *output = out.str();
    return code;
}

// Makes a root node for a hardware id and, when a module is given, first registers and saves a
// service bound to that id. --name may stand anywhere after the command; what remains is taken by
// position as hardware id, module and service. Unlike "setup create-root", it does not write the
// node itself to rootnodes.conf.
uint32_t HostCommands::createRoot(const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> positional;
    std::string name = "USB";
    for (size_t i = 1; i < args.size(); ++i) {
        // A --name at the very end has no value to take and is kept as a positional argument.
        if (args[i] == "--name" && i + 1 < args.size()) {
            name = args[++i];
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.empty() || positional.size() > 3) {
        *output = kUsage;
        return 2;
    }
    PnpManager& pnp = PnpManager::instance();
    const std::string& hardwareId = positional[0];
    if (positional.size() >= 2) {
        const std::string& module = positional[1];
        // services.conf separates its fields by blanks, so a blank inside the path would shift the
        // fields when loadServices() reads the line back.
        if (module.empty() || module[0] != '/' || module.find_first_of(" \t\n") != std::string::npos) {
            *output = "the driver module must be an absolute path without blanks: " + module + "\n";
            return 2;
        }
        // Without a third positional argument the service is named after the file, cut at its
        // first dot: /opt/drv/cam.1.so gives cam. A name that was given keeps its dots. A module
        // ending in a slash leaves an empty name, which is refused below.
        std::string service = positional.size() == 3 ? positional[2] : module.substr(module.rfind('/') + 1);
        if (size_t dot = service.find('.'); positional.size() < 3 && dot != std::string::npos) service.resize(dot);
        if (service.empty() || service.find_first_of(" \t\n") != std::string::npos ||
            hardwareId.find_first_of(" \t\n") != std::string::npos) {
            *output = "service names and hardware ids have no blanks\n";
            return 2;
        }
        // The service and its binding have to be in place before createRootNode() below, so that
        // the new node can find its driver. The same two facts are then saved for the next start.
        pnp.registerService(toKString(service), {module, nullptr}, kGuidDeviceClassUsb);
        pnp.bindHardwareId(toKString(hardwareId), toKString(service));
        appendService("service " + service + " " + module + " " + toUtf8(kGuidDeviceClassUsb.toString()));
        appendService("bind " + hardwareId + " " + service);
    }
    KString path;
    if (!ntSuccess(pnp.createRootNode(toKString(name), {toKString(hardwareId)}, &path))) {
        *output = "cannot create a root node named " + name + "\n";
        return 1;
    }
    *output = toUtf8(path) + "\n";
    return 0;
}

// ---- Device setup and the driver store ----

namespace {

// The store takes UTF-8 ids while the PnP manager hands out KString, so each query converts the
// lists first. The order of the ids is kept.
std::vector<std::string> utf8List(const std::vector<KString>& ids)
{
    std::vector<std::string> out;
    for (const KString& id : ids) out.push_back(toUtf8(id));
    return out;
}

// Joins ids with semicolons: ROOT\A and ROOT\B become ROOT\A;ROOT\B. Ids accepted by validId()
// contain no semicolon, so loadDriverStore() can split a saved list again without doubt.
std::string joined(const std::vector<KString>& ids)
{
    std::string text;
    for (const KString& id : ids) text += (text.empty() ? "" : ";") + toUtf8(id);
    return text;
}

// Whether a process runs elevated: what its launcher put into its environment.
bool callerIsElevated(uint32_t processId)
{
    // Entries in this file end with a NUL byte, not a newline, hence the delimiter below. If the
    // file cannot be opened, the loop does not run and the answer is false. The whole entry is
    // compared, so another value of the same variable does not count.
    std::ifstream in("/proc/" + std::to_string(processId) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        if (entry == "QOCL_ELEVATED=1") return true;
    }
    return false;
}

// Tab, semicolon and newline have a meaning in rootnodes.conf, where they end the name, an id and
// the line, so an id containing one could not be read back. Blanks and carriage returns are
// refused too, and the length must be 1 to 199 bytes.
bool validId(const std::string& text)
{
    return !text.empty() && text.size() < 200 && text.find_first_of(" \t\r\n;") == std::string::npos;
}

const char* kSetupUsage =
    "setup devices [--interface {GUID}] [--class {GUID}] [--enumerator NAME] | setup drivers INSTANCE |\n"
    "setup create-root NAME HARDWARE-ID... | setup install INF... | setup packages |\n"
    "setup remove INSTANCE | setup delete-package PUBLISHED-NAME | setup device-key INSTANCE [VALUE]\n";

}  // namespace

// The order of the steps matters: the store is read, its services are registered, the selector is
// installed, and only then are the saved root nodes made. A node created earlier could look for a
// driver before the store is able to name one.
void HostCommands::loadDriverStore()
{
    std::vector<std::string> problems;
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        store_.load(&problems);
    }
    for (const std::string& problem : problems) kernelPrint("DriverStore: %s", problem.c_str());
    registerStoreServices();
    // Lets the store choose the service for a node. The first match is taken as the best and the
    // first service of its package is named; an empty string means that the store has nothing to
    // offer. The lambda captures this, so the object must live for as long as the PnP manager may
    // call the selector.
    PnpManager::instance().setDriverSelector(
        [this](const std::vector<KString>& hardwareIds, const std::vector<KString>& compatibleIds) -> KString {
            std::lock_guard<std::mutex> lock(storeMutex_);
            auto matches = store_.compatibleDrivers(utf8List(hardwareIds), utf8List(compatibleIds));
            if (matches.empty() || matches[0].package->inf.services.empty()) return KString();
            return toKString(matches[0].package->inf.services[0].name);
        });
    std::ifstream in(folder_ + "/rootnodes.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, ids;
        // A line holds a name, a tab and the ids: CAM, a tab and ROOT\A;ROOT\B make a node named
        // CAM with two ids. Without a tab the first getline takes the whole line, the second one
        // fails and the line is skipped.
        if (!std::getline(fields, name, '\t') || !std::getline(fields, ids) || !validId(name)) continue;
        std::vector<KString> hardwareIds;
        std::istringstream list(ids);
        for (std::string id; std::getline(list, id, ';');) {
            // An unusable id is dropped on its own; the node is still made from those that remain,
            // and is skipped only when none do.
            if (validId(id)) hardwareIds.push_back(toKString(id));
        }
        KString path;
        if (!hardwareIds.empty()) PnpManager::instance().createRootNode(toKString(name), hardwareIds, &path);
    }
}

// Several packages may carry a service of the same name, but each name is registered with one
// binary. So a winner is picked for each name under the lock, and the winners are registered
// afterwards.
void HostCommands::registerStoreServices()
{
    // Holds copies instead of pointers into the store, so the data stays valid once storeMutex_ is
    // released.
    struct Registration {
        std::string module;
        Guid classGuid;
        uint64_t date = 0, version = 0;
    };
    std::map<std::string, Registration> newest;
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        for (const platform::StoredPackage* package : store_.packages()) {
            Guid classGuid = kGuidDeviceClassUsb;
            if (!package->inf.classGuid.empty()) parseGuid(toKString(package->inf.classGuid), &classGuid);
            for (const platform::InfService& service : package->inf.services) {
                auto [it, added] = newest.try_emplace(service.name);
                Registration& r = it->second;
                const uint64_t date = package->inf.driverDate, version = package->inf.driverVersion;
                // The date decides and the version only breaks a tie: date 20 with version 1 beats
                // date 10 with version 9. When both are equal, the package met first stays. The
                // added flag is needed for a package whose date and version are both 0, which
                // would not beat the zeros of a fresh entry.
                if (added || date > r.date || (date == r.date && version > r.version)) {
                    r = {platform::DriverStore::binaryPath(*package, service), classGuid, date, version};
                }
            }
        }
    }
    // Runs after the lock is released, because the PnP manager must stay free to call the
    // selector, which takes storeMutex_.
    for (const auto& [name, r] : newest) PnpManager::instance().registerService(toKString(name), {r.module, nullptr}, r.classGuid);
}

// Expects mutex_ to be held, as run() does. Listings have one item on each line with tabs between
// the fields; the branches that return a helper's result leave *output to that helper.
uint32_t HostCommands::setup(const std::vector<std::string>& args, uint32_t callerId, std::string* output)
{
    PnpManager& pnp = PnpManager::instance();
    std::ostringstream out;
    const std::string command = args.size() >= 2 ? args[1] : "";
    const bool changes =
        command == "create-root" || command == "install" || command == "remove" || command == "delete-package";
    // The check comes before the branches, so a refused command has changed nothing. The commands
    // that only read are not subject to it.
    if (changes && !callerIsElevated(callerId)) {
        *output = "setup changes need an elevated caller\n";
        return platform::kErrorAccessDenied;
    }
    if (command == "devices") {
        std::string interfaceClass, deviceClass, enumerator;
        // Options come in pairs from index 2, so a well-formed command has an even number of
        // arguments. The loop stops before an option without a value, and the parity test after it
        // catches that: "setup devices --class" has three arguments and is refused.
        for (size_t i = 2; i + 1 < args.size(); i += 2) {
            if (args[i] == "--interface") interfaceClass = args[i + 1];
            else if (args[i] == "--class") deviceClass = args[i + 1];
            else if (args[i] == "--enumerator") enumerator = args[i + 1];
            else return *output = kSetupUsage, platform::kErrorInvalidParameter;
        }
        // The comma operator stores the text first and then yields the error code as the return
        // value.
        if (args.size() % 2 != 0) return *output = kSetupUsage, platform::kErrorInvalidParameter;
        Guid interfaceGuid, classGuid;
        if ((!interfaceClass.empty() && !parseGuid(toKString(interfaceClass), &interfaceGuid)) ||
            (!deviceClass.empty() && !parseGuid(toKString(deviceClass), &classGuid))) {
            *output = "not a GUID\n";
            return platform::kErrorInvalidParameter;
        }
        std::vector<KString> links;
        // Fetched once for all nodes. Passing true asks for the same links as "interfaces" does
        // with --all.
        if (!interfaceClass.empty()) links = KernelNamespace::instance().interfaceLinks(interfaceGuid, true);
        for (const DeviceNodeInfo& node : pnp.nodes()) {
            if (!interfaceClass.empty()) {
                bool has = false;
                for (const auto& iface : node.interfaces) {
                    for (const KString& link : links) has = has || equalsIgnoringCase(iface.first, link);
                }
                if (!has) continue;
            }
            if (!deviceClass.empty() && !(node.classGuid == classGuid)) continue;
            if (!enumerator.empty()) {
                std::string path = toUtf8(node.instancePath);
                // The backslash after the prefix makes the match a whole one: usb fits USB\X\1 but
                // not USBSTOR\X\1. The length is tested first so that the index stays inside the
                // path.
                if (path.size() <= enumerator.size() || path[enumerator.size()] != '\\' ||
                    !equalsIgnoringCase(toKString(path.substr(0, enumerator.size())), toKString(enumerator)))
                    continue;
            }
            out << toUtf8(node.instancePath) << "\t" << joined(node.hardwareIds) << "\t" << joined(node.compatibleIds)
                << "\t" << deviceNodeStateName(node.state) << "\t" << toUtf8(node.service) << "\n";
        }
    } else if (command == "drivers" && args.size() == 3) {
        // The node is read before storeMutex_ is taken, because the PnP manager must not be called
        // with that lock held.
        std::optional<DeviceNodeInfo> node = pnp.node(toKString(args[2]));
        if (!node) {
            *output = "no device node " + args[2] + "\n";
            return platform::kErrorDevNotExist;
        }
        std::lock_guard<std::mutex> lock(storeMutex_);
        for (const platform::DriverMatch& match :
             store_.compatibleDrivers(utf8List(node->hardwareIds), utf8List(node->compatibleIds))) {
            const platform::InfFile& inf = match.package->inf;
            out << match.package->publishedName << "\t" << match.package->originalName << "\t" << inf.driverDate
                << "\t" << inf.driverVersion << "\t" << inf.driverVer << "\t" << inf.provider << "\n";
        }
    } else if (command == "packages" && args.size() == 2) {
        std::lock_guard<std::mutex> lock(storeMutex_);
        for (const platform::StoredPackage* package : store_.packages()) {
            out << package->publishedName << "\t" << package->originalName << "\t" << package->inf.driverVer << "\t"
                << package->inf.provider << "\n";
        }
    } else if (command == "create-root" && args.size() >= 4) {
        std::vector<KString> ids;
        for (size_t i = 3; i < args.size(); ++i) {
            if (!validId(args[i])) return *output = "not a hardware id: " + args[i] + "\n", platform::kErrorInvalidParameter;
            ids.push_back(toKString(args[i]));
        }
        KString path;
        // The name is tested first, so one that could not be saved does not create a node.
        if (!validId(args[2]) || !ntSuccess(pnp.createRootNode(toKString(args[2]), ids, &path))) {
            *output = "cannot create a root node named " + args[2] + "\n";
            return platform::kErrorInvalidParameter;
        }
        // Saved only once the node exists, so a failed creation does not come back at the next
        // start. forgetIfRootNode() later compares this whole line, so both places must build it
        // the same way.
        std::ofstream saved(folder_ + "/rootnodes.conf", std::ios::app);
        saved << args[2] << "\t" << joined(ids) << "\n";
        // The node has started (on a driver, or without one) before its caller goes on: an
        // installation that follows at once would otherwise find it not yet started and start
        // it a second time on the new driver.
        pnp.waitIdle(std::chrono::seconds(60));
        out << toUtf8(path) << "\n";
    } else if (command == "device-key" && (args.size() == 3 || args.size() == 4)) {
        return deviceKey(args[2], args.size() == 4 ? args[3] : std::string(), output);
    } else if (command == "install" && args.size() >= 3) {
        return installPackages(std::vector<std::string>(args.begin() + 2, args.end()), output);
    } else if (command == "remove" && args.size() == 3) {
        return removeDevice(args[2], output);
    } else if (command == "delete-package" && args.size() == 3) {
        return deletePackage(args[2], output);
    } else {
        *output = kSetupUsage;
        return platform::kErrorInvalidParameter;
    }
    *output = out.str();
    return 0;
}

uint32_t HostCommands::deviceKey(const std::string& instancePath, const std::string& valueName, std::string* output)
{
    std::optional<DeviceNodeInfo> node = PnpManager::instance().node(toKString(instancePath));
    if (!node) {
        *output = "no device node " + instancePath + "\n";
        return platform::kErrorDevNotExist;
    }
    // The values below are read by path; opening the key serves to tell a missing key, which is an
    // error, from one without values.
    const KString path = deviceParametersKeyPath(node->instancePath);
    std::unique_ptr<RegistryKey> key;
    if (!ntSuccess(KernelRegistry::instance().openKey(path, &key))) {
        *output = "no hardware key for " + instancePath + "\n";
        return platform::kErrorFileNotFound;
    }
    std::ostringstream out;
    // Without a name the listing succeeds even if the key is empty, so found starts as true. With
    // a name it becomes true only on a match, which ignores case.
    bool found = valueName.empty();
    for (const auto& [name, value] : KernelRegistry::instance().values(path)) {
        if (!valueName.empty() && !equalsIgnoringCase(name, toKString(valueName))) continue;
        found = true;
        out << toUtf8(name) << "\t" << static_cast<uint32_t>(value.type) << "\t" << hexText(value.data) << "\n";
    }
    if (!found) {
        *output = "no value " + valueName + " in the hardware key of " + instancePath + "\n";
        return platform::kErrorFileNotFound;
    }
    *output = out.str();
    return 0;
}

// Works in three passes: add the packages, restart the nodes they affect, then report on each INF.
// storeMutex_ is released between the passes so that the PnP manager can use the selector. A
// package that fails does not stop the others, and the result is 0 even then; the caller finds
// failures in the text.
uint32_t HostCommands::installPackages(const std::vector<std::string>& infPaths, std::string* output)
{
    PnpManager& pnp = PnpManager::instance();
    std::ostringstream out;
    const std::vector<DeviceNodeInfo> before = pnp.nodes();
    // Expects storeMutex_ to be held and does not lock it. An empty result means that no package
    // fits the node.
    auto bestOf = [this](const DeviceNodeInfo& node) -> std::string {
        auto matches = store_.compatibleDrivers(utf8List(node.hardwareIds), utf8List(node.compatibleIds));
        return matches.empty() ? std::string() : matches[0].package->publishedName;
    };
    std::map<std::string, std::string> bestBefore;
    std::vector<std::string> published(infPaths.size());
    unsigned failed = 0;
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        // This has to run before the first addPackage(), since it is the baseline that later shows
        // which nodes got a different best driver.
        for (const DeviceNodeInfo& node : before) bestBefore[toUtf8(node.instancePath)] = bestOf(node);
        for (size_t i = 0; i < infPaths.size(); ++i) {
            bool existing = false;
            std::string why;
            uint32_t error = store_.addPackage(infPaths[i], &published[i], &existing, &why);
            if (error != 0) {
                ++failed;
                // An empty name marks this INF as failed, so the report at the end passes over it;
                // its line is written here.
                published[i].clear();
                out << "failed\t" << infPaths[i] << "\t" << error << "\t" << why << "\n";
                kernelPrint("DriverStore: cannot add %s: %s", infPaths[i].c_str(), why.c_str());
            } else if (!existing) {
                const platform::StoredPackage* p = store_.find(published[i]);
                kernelPrint("DriverStore: added %s as %s (%s)", p->originalName.c_str(), p->publishedName.c_str(),
                            p->inf.driverVer.c_str());
            }
        }
    }
    // Locks storeMutex_ itself, so it has to stand outside the block above: one thread cannot lock
    // a std::mutex twice. It also has to precede the restarts, so that the services of new
    // packages are known by then.
    registerStoreServices();

    // Restart every node whose best driver changed or that has none running yet; a node under
    // one that restarts comes back with its parent.
    std::vector<KString> restart;
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        for (const DeviceNodeInfo& node : before) {
            const std::string best = bestOf(node);
            if (best.empty()) continue;
            const bool running = node.state == DeviceNodeState::Started;
            // A started node whose best package was a.inf and is now b.inf goes on to be
            // restarted; with a.inf both times it is left running. A node that is not started goes
            // on in either case.
            if (running && best == bestBefore[toUtf8(node.instancePath)]) continue;
            bool parentRestarts = false;
            for (const KString& r : restart) {
                // The added backslash keeps ROOT\CAM\1 from matching ROOT\CAM\10. The second test
                // catches children whose own path does not begin with that of their parent.
                parentRestarts = parentRestarts || toUtf8(node.instancePath).rfind(toUtf8(r) + "\\", 0) == 0 ||
                                 equalsIgnoringCase(node.parentPath, r);
            }
            if (parentRestarts) continue;
            const platform::StoredPackage* p = store_.find(best);
            kernelPrint("DriverStore: installing %s (%s %s) on %s", best.c_str(), p->originalName.c_str(),
                        p->inf.driverVer.c_str(), toUtf8(node.instancePath).c_str());
            restart.push_back(node.instancePath);
        }
    }
    // storeMutex_ is free at this point, which the restarts need because the selector locks it to
    // choose a driver.
    for (const KString& path : restart) pnp.restartNode(path);
    // Children that appear meanwhile start on the store's drivers by themselves.
    pnp.waitIdle(std::chrono::seconds(60));

    // A package counts as installed when a started node runs it, else as copied.
    unsigned installed = 0, copied = 0;
    // A fresh snapshot, because the states and services in before date from ahead of the restarts.
    // If the wait above ran out, nodes that are still starting do not count as using a package.
    const std::vector<DeviceNodeInfo> after = pnp.nodes();
    std::lock_guard<std::mutex> lock(storeMutex_);
    for (size_t i = 0; i < infPaths.size(); ++i) {
        if (published[i].empty()) continue;
        const platform::StoredPackage* p = store_.find(published[i]);
        bool inUse = false;
        for (const DeviceNodeInfo& node : after) {
            if (node.state != DeviceNodeState::Started || p->inf.services.empty()) continue;
            // Both tests are needed: a package can be the best match for a node that runs a
            // service bound in another way. Only the first service is compared because it is the
            // one the selector names.
            inUse = inUse || (bestOf(node) == published[i] &&
                              equalsIgnoringCase(node.service, toKString(p->inf.services[0].name)));
        }
        (inUse ? installed : copied)++;
        out << (inUse ? "installed\t" : "copied\t") << infPaths[i] << "\t" << published[i] << "\n";
    }
    // The counts are of INF files, not of devices: three files of which one runs, one is only
    // stored and one failed give 1, 1 and 1.
    out << "summary\t" << installed << "\t" << copied << "\t" << failed << "\n";
    *output = out.str();
    return 0;
}

uint32_t HostCommands::removeDevice(const std::string& instancePath, std::string* output)
{
    PnpManager& pnp = PnpManager::instance();
    std::optional<DeviceNodeInfo> node = pnp.node(toKString(instancePath));
    if (!node || !ntSuccess(pnp.removeNode(node->instancePath))) {
        *output = "no device node " + instancePath + "\n";
        return platform::kErrorDevNotExist;
    }
    // The saved line is dropped only after the removal was accepted and the PnP manager has had up
    // to 60 seconds to settle.
    pnp.waitIdle(std::chrono::seconds(60));
    forgetIfRootNode(*node);
    *output = "removed\t" + toUtf8(node->instancePath) + "\n";
    return 0;
}

void HostCommands::forgetIfRootNode(const DeviceNodeInfo& node)
{
    // A removed root node made by device setup must not come back with the next start.
    const std::string path = toUtf8(node.instancePath);
    // For ROOT\CAM\0000 the last backslash is at index 8, so the name is the 3 characters from
    // index 5, CAM. The position must be above 5, or there would be no name between the two
    // backslashes.
    const size_t last = path.rfind('\\');
    if (!node.parentPath.empty() || last <= 5 || !equalsIgnoringCase(toKString(path.substr(0, 5)), u"ROOT\\")) return;
    const std::string name = path.substr(5, last - 5);
    const std::string hardwareIds = joined(node.hardwareIds);
    const std::string file = folder_ + "/rootnodes.conf";
    std::ifstream in(file);
    std::string kept, line;
    // Just one line is dropped for each removed node, so other saved nodes with the same name and
    // ids still come back.
    bool dropped = false;
    while (std::getline(in, line)) {
        // Nodes of one name and the same ids are alike: which line goes does not matter.
        if (!dropped && line == name + "\t" + hardwareIds) {
            dropped = true;
            continue;
        }
        kept += line + "\n";
    }
    in.close();
    // Without a match the node was not in the saved list, as with one made by createRoot(), and
    // the file stays untouched.
    if (!dropped) return;
    // The kept lines go to a second file that takes the place of the old one by rename, so a
    // failed write leaves the saved list whole. The stream is closed before the test because
    // buffered text is written at that point and an error shows only then.
    std::ofstream out(file + ".new", std::ios::trunc);
    out << kept;
    out.close();
    if (!out || std::rename((file + ".new").c_str(), file.c_str()) != 0)
        kernelPrint("DeviceSetup: cannot rewrite %s", file.c_str());
}

uint32_t HostCommands::deletePackage(const std::string& publishedName, std::string* output)
{
    const std::vector<DeviceNodeInfo> nodes = PnpManager::instance().nodes();
    // Held from the lookup to the removal: package and the matches point into the store and are
    // compared by address, so the store must not change in between. The nodes were read before the
    // lock for the same reason as elsewhere.
    std::lock_guard<std::mutex> lock(storeMutex_);
    const platform::StoredPackage* package = store_.find(publishedName);
    if (!package) {
        *output = "no published package " + publishedName + "\n";
        return platform::kErrorFileNotFound;
    }
    // A package that a running device uses stays.
    for (const DeviceNodeInfo& node : nodes) {
        if (node.state != DeviceNodeState::Started) continue;
        auto matches = store_.compatibleDrivers(utf8List(node.hardwareIds), utf8List(node.compatibleIds));
        // A node blocks the deletion only if this package is its best match and it runs one of the
        // package's services. A node that merely fits the package but has a better one does not.
        if (matches.empty() || matches[0].package != package) continue;
        for (const platform::InfService& service : package->inf.services) {
            if (equalsIgnoringCase(node.service, toKString(service.name))) {
                *output = publishedName + " is in use by " + toUtf8(node.instancePath) + "\n";
                return platform::kErrorInfInUseByDevices;
            }
        }
    }
    // Copied now because package must not be used once removePackage() has run, and the log line
    // still needs the name.
    const std::string original = package->originalName;
    std::string why;
    uint32_t error = store_.removePackage(publishedName, &why);
    if (error != 0) {
        *output = why + "\n";
        return error;
    }
    kernelPrint("DriverStore: deleted %s (%s)", publishedName.c_str(), original.c_str());
    *output = "deleted\t" + publishedName + "\n";
    return 0;
}
