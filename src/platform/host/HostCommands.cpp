#include "HostCommands.h"

#include "UrbCommand.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/kernel/Guid.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/usbstack/GenericUsbDriver.h"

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
    "          urb CHILD control|bulk|interrupt|loop ... (devctl --help)\n";

}  // namespace

HostCommands::HostCommands(std::string servicesFile) : servicesFile_(std::move(servicesFile)) {}

void HostCommands::loadServices()
{
    std::ifstream in(servicesFile_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, a, b, c;
        fields >> tag >> a >> b >> c;
        if (tag == "service" && !a.empty() && !b.empty()) {
            Guid classGuid = kGuidDeviceClassUsb;
            if (!c.empty()) parseGuid(toKString(c), &classGuid);
            PnpManager::instance().registerService(toKString(a), {b, nullptr}, classGuid);
        } else if (tag == "bind" && !a.empty() && !b.empty()) {
            PnpManager::instance().bindHardwareId(toKString(a), toKString(b));
        }
    }
}

void HostCommands::appendService(const std::string& line)
{
    std::ofstream out(servicesFile_, std::ios::app);
    out << line << "\n";
}

uint32_t HostCommands::run(const std::vector<std::string>& args, std::string* output, bool* stopAfterReply)
{
    // A transfer may wait long for its device: it holds no lock.
    if (!args.empty() && args[0] == "urb") return runUrbCommand(args, output);
    std::lock_guard<std::mutex> lock(mutex_);
    PnpManager& pnp = PnpManager::instance();
    std::ostringstream out;
    const std::string command = args.empty() ? "" : args[0];
    uint32_t code = 0;
    if (command == "tree" && args.size() == 1) {
        std::vector<DeviceNodeInfo> nodes = pnp.nodes();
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
            for (const KString& link : KernelNamespace::instance().interfaceLinks(guid, args.size() == 3)) {
                out << toUtf8(link) << "\n";
            }
        }
    } else if (command == "wait-idle" && args.size() <= 2) {
        long ms = args.size() == 2 ? std::atol(args[1].c_str()) : 10000;
        if (!pnp.waitIdle(std::chrono::milliseconds(ms > 0 ? ms : 10000))) {
            out << "PnP is still busy\n";
            code = 1;
        }
    } else if (command == "create-root") {
        code = createRoot(args, output);
        return code;
    } else if (command == "remove" && args.size() == 2) {
        if (!ntSuccess(pnp.removeNode(toKString(args[1])))) {
            out << "no device node " << args[1] << "\n";
            code = 1;
        }
    } else if (command == "power" && args.size() == 3) {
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
        out << "kernelhost stopping\n";
        *stopAfterReply = true;
    } else {
        out << kUsage;
        code = 2;
    }
    *output = out.str();
    return code;
}

uint32_t HostCommands::createRoot(const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> positional;
    std::string name = "USB";
    for (size_t i = 1; i < args.size(); ++i) {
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
        if (module.empty() || module[0] != '/' || module.find_first_of(" \t\n") != std::string::npos) {
            *output = "the driver module must be an absolute path without blanks: " + module + "\n";
            return 2;
        }
        std::string service = positional.size() == 3 ? positional[2] : module.substr(module.rfind('/') + 1);
        if (size_t dot = service.find('.'); positional.size() < 3 && dot != std::string::npos) service.resize(dot);
        if (service.empty() || service.find_first_of(" \t\n") != std::string::npos ||
            hardwareId.find_first_of(" \t\n") != std::string::npos) {
            *output = "service names and hardware ids have no blanks\n";
            return 2;
        }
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
