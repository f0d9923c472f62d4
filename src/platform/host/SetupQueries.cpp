/*
 * Answers two read-only questions about the device tree as text: which node exposes an interface
 * path, and what a node's parent, address and hardware ids are. isSetupQuery is the gate and
 * runSetupQuery the worker, which looks nodes up in the PnpManager and either fills the output
 * with the answer or with a one-line reason beside an error code.
 */
#include "SetupQueries.h"

#include <optional>
#include <sstream>

#include "platform/kernel/PnpManager.h"
#include "platform/win32/WinError.h"

using namespace kernel;

namespace {

// "\\?\ROOT#..." (the path user mode opens) is the kernel's link "\??\ROOT#...".
KString kernelLink(const std::string& path)
{
    if (path.rfind("\\\\?\\", 0) == 0) return toKString("\\??\\" + path.substr(4));
    return toKString(path);
}

std::string joined(const std::vector<KString>& ids)
{
    std::string text;
    for (const KString& id : ids) text += (text.empty() ? "" : ";") + toUtf8(id);
    return text;
}

std::optional<DeviceNodeInfo> nodeExposing(const std::string& path)
{
    const KString link = kernelLink(path);
    for (DeviceNodeInfo& node : PnpManager::instance().nodes()) {
        for (const auto& iface : node.interfaces) {
            if (equalsIgnoringCase(iface.first, link)) return std::move(node);
        }
    }
    return std::nullopt;
}

}  // namespace

bool isSetupQuery(const std::vector<std::string>& args)
{
    if (args.size() < 2 || args[0] != "setup") return false;
    return args[1] == "interface-device" || args[1] == "node";
}

// Reads args[1] unchecked, so call it only after isSetupQuery has accepted the same arguments.
uint32_t runSetupQuery(const std::vector<std::string>& args, std::string* output)
{
    std::ostringstream out;
    const std::string& command = args[1];
    if (command == "interface-device" && args.size() == 3) {
        std::optional<DeviceNodeInfo> node = nodeExposing(args[2]);
        // The comma stores the message first and then returns the error code.
        if (!node) return *output = "no device interface " + args[2] + "\n", platform::kErrorDevNotExist;
        out << toUtf8(node->instancePath) << "\n";
    } else if (command == "node" && args.size() == 3) {
        std::optional<DeviceNodeInfo> node = PnpManager::instance().node(toKString(args[2]));
        if (!node) return *output = "no device node " + args[2] + "\n", platform::kErrorDevNotExist;
        out << "Parent\t" << toUtf8(node->parentPath) << "\n";
        if (node->capabilities.address != kCapabilityUseDefault) out << "Address\t" << node->capabilities.address << "\n";
        out << "HardwareIds\t" << joined(node->hardwareIds) << "\n";
    } else {
        *output = "setup interface-device PATH | setup node INSTANCE\n";
        return platform::kErrorInvalidParameter;
    }
    *output = out.str();
    return 0;
}
