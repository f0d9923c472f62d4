#include "SetupQueries.h"

#include <cstdio>
#include <optional>
#include <sstream>

#include "platform/kernel/KernelRegistry.h"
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
    return args[1] == "interface-device" || args[1] == "node" || args[1] == "hardware-key";
}

uint32_t runSetupQuery(const std::vector<std::string>& args, std::string* output)
{
    std::ostringstream out;
    const std::string& command = args[1];
    if (command == "interface-device" && args.size() == 3) {
        std::optional<DeviceNodeInfo> node = nodeExposing(args[2]);
        if (!node) return *output = "no device interface " + args[2] + "\n", platform::kErrorDevNotExist;
        out << toUtf8(node->instancePath) << "\n";
    } else if (command == "node" && args.size() == 3) {
        std::optional<DeviceNodeInfo> node = PnpManager::instance().node(toKString(args[2]));
        if (!node) return *output = "no device node " + args[2] + "\n", platform::kErrorDevNotExist;
        out << "Parent\t" << toUtf8(node->parentPath) << "\n";
        if (node->capabilities.address != kCapabilityUseDefault) out << "Address\t" << node->capabilities.address << "\n";
        out << "HardwareIds\t" << joined(node->hardwareIds) << "\n";
    } else if (command == "hardware-key" && args.size() == 4) {
        std::optional<DeviceNodeInfo> node = PnpManager::instance().node(toKString(args[2]));
        if (!node) return *output = "no device node " + args[2] + "\n", platform::kErrorDevNotExist;
        std::unique_ptr<RegistryKey> key;
        RegistryValue value;
        if (!ntSuccess(KernelRegistry::instance().openKey(deviceParametersKeyPath(node->instancePath), &key)) ||
            !ntSuccess(key->queryValue(toKString(args[3]), &value))) {
            return *output = "no value " + args[3] + "\n", platform::kErrorFileNotFound;
        }
        out << static_cast<uint32_t>(value.type) << "\t";
        for (uint8_t byte : value.data) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            out << hex;
        }
        out << "\n";
    } else {
        *output = "setup interface-device PATH | setup node INSTANCE | setup hardware-key INSTANCE NAME\n";
        return platform::kErrorInvalidParameter;
    }
    *output = out.str();
    return 0;
}
