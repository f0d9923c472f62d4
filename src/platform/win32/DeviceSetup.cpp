/*
 * Sends device setup requests as "setup" commands to the kernel host and parses the tab-separated
 * lines it prints into structs. runSetup reduces the outcome to one error number, and the listing
 * functions parse the text only when that is 0. setupCreateRootDevice calls the launcher directly,
 * because it must tell a command that could not run from one that was refused. setupInstallDevice
 * and setupUpdateDriverForDevices send nothing themselves but combine other functions here.
 */
#include "platform/win32/DeviceSetup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/SystemInfo.h"
#include "platform/win32/WinError.h"

namespace platform {
namespace {

// Returns the launcher's error when the command could not be run, otherwise the command's exit
// code. The caller gets a single number and cannot tell which of the two it was.
uint32_t runSetup(std::vector<std::string> arguments, std::string* text)
{
    arguments.insert(arguments.begin(), "setup");
    uint32_t code = 0, error = 0;
    if (!runKernelHostCommand(arguments, true, &code, text, &error)) return error;
    return code;
}

std::vector<std::string> splitOn(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline yields no part after a final separator, so "a\tb\t" would give two fields. The empty
    // third is added here, because the callers check exact field counts and a last field may be
    // empty. Text that ends in a newline therefore gives one empty last line, which those checks
    // drop.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

std::vector<std::string> idList(const std::string& text)
{
    std::vector<std::string> ids;
    for (std::string& id : splitOn(text, ';')) {
        // Empty parts are dropped: "a;;b;" gives two ids and an empty field gives an empty list.
        if (!id.empty()) ids.push_back(std::move(id));
    }
    return ids;
}

}  // namespace

uint32_t setupListDevices(const SetupDeviceQuery& query, std::vector<SetupDevice>* devices)
{
    // Cleared before the command runs, so that a failure leaves an empty list and not the result
    // of an earlier call.
    devices->clear();
    std::vector<std::string> args{"devices"};
    // A filter left empty is not passed at all. With all three empty the command is plain
    // "devices", which is what setupUpdateDriverForDevices relies on to search without a filter.
    if (!query.interfaceClass.empty()) args.insert(args.end(), {"--interface", query.interfaceClass});
    if (!query.deviceClass.empty()) args.insert(args.end(), {"--class", query.deviceClass});
    if (!query.enumerator.empty()) args.insert(args.end(), {"--enumerator", query.enumerator});
    std::string text;
    uint32_t error = runSetup(args, &text);
    if (error != 0) return error;
    for (const std::string& line : splitOn(text, '\n')) {
        std::vector<std::string> fields = splitOn(line, '\t');
        // Lines of another shape are skipped without an error. A device without a service still
        // counts five fields, the last one empty.
        if (fields.size() != 5) continue;
        devices->push_back({fields[0], idList(fields[1]), idList(fields[2]), fields[3], fields[4]});
    }
    return 0;
}

uint32_t setupCompatibleDrivers(const std::string& instancePath, std::vector<SetupDriverInfo>* drivers)
{
    drivers->clear();
    std::string text;
    uint32_t error = runSetup({"drivers", instancePath}, &text);
    if (error != 0) return error;
    for (const std::string& line : splitOn(text, '\n')) {
        std::vector<std::string> fields = splitOn(line, '\t');
        if (fields.size() != 6) continue;
        SetupDriverInfo info;
        info.publishedName = fields[0];
        info.infName = fields[1];
        info.driverDate = std::strtoull(fields[2].c_str(), nullptr, 10);
        info.driverVersion = std::strtoull(fields[3].c_str(), nullptr, 10);
        info.driverVer = fields[4];
        info.provider = fields[5];
        drivers->push_back(std::move(info));
    }
    return 0;
}

uint32_t setupCreateRootDevice(const std::string& name, const std::vector<std::string>& hardwareIds,
                               std::string* instancePath, SetupCreateStep* failedStep)
{
    // "setup" is written out here because this call does not go through runSetup, which would add
    // it.
    std::vector<std::string> args{"setup", "create-root", name};
    args.insert(args.end(), hardwareIds.begin(), hardwareIds.end());
    uint32_t code = 0, error = 0;
    std::string text;
    if (!runKernelHostCommand(args, true, &code, &text, &error)) {
        if (failedStep) *failedStep = SetupCreateStep::DeviceList;
        return error;
    }
    if (code != 0) {
        // kernelhost names what it refused.
        SetupCreateStep step = SetupCreateStep::ClassInstaller;
        // Both refusals carry the same error code, so only the start of the message separates
        // them. rfind with position 0 matches at the very beginning only, not later in the text.
        // If the host's wording changes, the step falls back to ClassInstaller.
        if (code == kErrorInvalidParameter && text.rfind("not a hardware id", 0) == 0) step = SetupCreateStep::HardwareIds;
        if (code == kErrorInvalidParameter && text.rfind("cannot create a root node", 0) == 0) step = SetupCreateStep::Device;
        if (failedStep) *failedStep = step;
        return code;
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (instancePath) *instancePath = text;
    return 0;
}

uint32_t setupInstallDevice(const std::string& instancePath)
{
    std::vector<SetupDriverInfo> drivers;
    if (uint32_t error = setupCompatibleDrivers(instancePath, &drivers)) return error;
    return drivers.empty() ? static_cast<uint32_t>(kErrorNoDriverSelected) : 0u;
}

uint32_t setupInstallPackages(const std::vector<std::string>& infPaths, SetupInstallResult* result)
{
    *result = SetupInstallResult();
    std::vector<std::string> args{"install"};
    args.insert(args.end(), infPaths.begin(), infPaths.end());
    uint32_t error = runSetup(args, &result->report);
    if (error != 0) return error;
    // Each package line adds one entry to publishedNames, an empty one for a failure, which keeps
    // the names in step with the INF files. For example "failed", "x", "5", "why" adds an empty
    // name and, as the first failure, sets firstError to 5 and firstFailure to "why".
    for (const std::string& line : splitOn(result->report, '\n')) {
        std::vector<std::string> fields = splitOn(line, '\t');
        if (fields.size() >= 3 && (fields[0] == "installed" || fields[0] == "copied")) {
            result->publishedNames.push_back(fields[2]);
        } else if (fields.size() >= 3 && fields[0] == "failed") {
            result->publishedNames.emplace_back();
            if (result->firstError == 0) {
                result->firstError = static_cast<uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
                // A number that cannot be read comes out as 0, which would look like success and
                // let a later failure take its place as the first.
                if (result->firstError == 0) result->firstError = kErrorInvalidData;
                if (fields.size() >= 4) result->firstFailure = fields[3];
            }
        }
        // The three counts come from the summary line and are not added up from the package lines;
        // without that line they stay 0.
        if (fields.size() == 4 && fields[0] == "summary") {
            result->installed = static_cast<unsigned>(std::strtoul(fields[1].c_str(), nullptr, 10));
            result->copied = static_cast<unsigned>(std::strtoul(fields[2].c_str(), nullptr, 10));
            result->failed = static_cast<unsigned>(std::strtoul(fields[3].c_str(), nullptr, 10));
        }
    }
    // Zero means that the command itself succeeded. A package that failed shows only in
    // firstError, so callers have to look at that too, as setupUpdateDriverForDevices does.
    return 0;
}

uint32_t loadNewDevLibrary(NewDevLibrary* library)
{
    // Only the major number counts: 5.1 gives false, 6.0 and 6.1 give true.
    library->hasDiInstallDevice = windowsIdentity().major >= 6;
    return 0;
}

uint32_t setupUpdateDriverForDevices(const std::string& hardwareId, const std::string& infPath)
{
    std::vector<SetupDevice> devices;
    if (uint32_t error = setupListDevices({}, &devices)) return error;
    auto named = [&](const std::vector<std::string>& ids) {
        for (const std::string& id : ids) {
            // The sizes must be compared first: this form of std::equal takes no end for the
            // second range and would read past a shorter hardwareId.
            if (id.size() == hardwareId.size() &&
                std::equal(id.begin(), id.end(), hardwareId.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                }))
                return true;
        }
        return false;
    };
    bool present = false;
    for (const SetupDevice& device : devices) present = present || named(device.hardwareIds) || named(device.compatibleIds);
    // Checked before anything is installed, so an id that no node has leaves the store unchanged.
    if (!present) return kErrorNoSuchDevinst;
    SetupInstallResult result;
    if (uint32_t error = setupInstallPackages({infPath}, &result)) return error;
    // The order matters: a package that failed also counts as not installed, and its own error
    // says more than kErrorNoMoreItems. A package that was only copied has no error and ends in
    // the last line.
    if (result.firstError != 0) return result.firstError;
    return result.installed != 0 ? 0u : static_cast<uint32_t>(kErrorNoMoreItems);
}

uint32_t setupRemoveDevice(const std::string& instancePath)
{
    std::string text;
    return runSetup({"remove", instancePath}, &text);
}

uint32_t setupListPackages(std::vector<SetupPackage>* packages)
{
    packages->clear();
    std::string text;
    uint32_t error = runSetup({"packages"}, &text);
    if (error != 0) return error;
    for (const std::string& line : splitOn(text, '\n')) {
        std::vector<std::string> fields = splitOn(line, '\t');
        if (fields.size() == 4) packages->push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    return 0;
}

uint32_t setupDeletePackage(const std::string& publishedName)
{
    std::string text;
    return runSetup({"delete-package", publishedName}, &text);
}

// Takes the first line of the answer, or the whole text when it holds no newline.
uint32_t setupInterfaceDevice(const std::string& interfacePath, std::string* instancePath)
{
    std::string text;
    const uint32_t error = runSetup({"interface-device", interfacePath}, &text);
    if (error != 0) return error;
    *instancePath = text.substr(0, text.find('\n'));
    return 0;
}

uint32_t setupNodeProperties(const std::string& instancePath, SetupNodeProperties* properties)
{
    *properties = {};
    std::string text;
    const uint32_t error = runSetup({"node", instancePath}, &text);
    if (error != 0) return error;
    for (const std::string& line : splitOn(text, '\n')) {
        // Only the first tab separates name and value, so later ones stay in the value. Lines with
        // a name not handled below are ignored.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string name = line.substr(0, tab), field = line.substr(tab + 1);
        if (name == "Parent") properties->parentPath = field;
        else if (name == "Address") properties->address = static_cast<uint32_t>(std::strtoul(field.c_str(), nullptr, 10));
        else if (name == "HardwareIds") properties->hardwareIds = idList(field);
    }
    return 0;
}

uint32_t setupHardwareKeyValue(const std::string& instancePath, const std::string& valueName,
                               SetupRegistryValue* value)
{
    *value = {};
    std::string text;
    const uint32_t error = runSetup({"device-key", instancePath, valueName}, &text);
    if (error != 0) return error;
    // "NAME\tTYPE\tHEX": the value's name as stored, its type and its bytes.
    const size_t nameEnd = text.find('\t');
    // Each check that fails returns kErrorInvalidData, possibly after the type and some bytes are
    // already stored, so *value counts only when the result is 0.
    if (nameEnd == std::string::npos) return kErrorInvalidData;
    // With the name gone, the next tab found is the one that ends the type.
    text.erase(0, nameEnd + 1);
    const size_t tab = text.find('\t');
    if (tab == std::string::npos) return kErrorInvalidData;
    value->type = static_cast<uint32_t>(std::strtoul(text.substr(0, tab).c_str(), nullptr, 10));
    // For "1\t4100\n" the tab is at 1 and the newline at 6, so 6 - 1 - 1 = 4 characters are taken:
    // "4100", the bytes 0x41 and 0x00. Without a newline the length becomes huge and substr stops
    // at the end of the text.
    const std::string hex = text.substr(tab + 1, text.find('\n', tab) - tab - 1);
    if (hex.size() % 2 != 0) return kErrorInvalidData;
    for (size_t i = 0; i < hex.size(); i += 2) {
        // Both digits are tested before the conversion, because stoul throws on "zz" and would
        // quietly read "4g" as 4.
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return kErrorInvalidData;
        value->data.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return 0;
}

}  // namespace platform
