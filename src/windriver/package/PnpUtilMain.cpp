// pnputil.exe: the platform's driver-store tool. "-e" lists the published packages, one
// block per package with its published name before its provider line; "-d oemN.inf" deletes a
// package from the store (refused while a device uses it); "-a INF -i" adds the package of an
// INF to the store and installs it on the device nodes it is the best driver for. "-a" and
// "-d" change the machine: elevated callers only (else exit 5). Exit code 0 on success, else
// the Windows error; for "-a ... -i", 259 (no more items) when the package was added but no
// device runs it.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/DeviceSetup.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/WinError.h"

namespace {

[[noreturn]] void fail(uint32_t error, const std::string& what)
{
    std::printf("%s: %s\n", what.c_str(), platform::winErrorText(error).c_str());
    std::fflush(stdout);
    platform::exitProcess(error);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::printf("PnP Utility\n\n");
    if (args.size() == 1 && args[0] == "-e") {
        std::vector<platform::SetupPackage> packages;
        if (uint32_t error = platform::setupListPackages(&packages)) fail(error, "Failed to list the driver packages");
        for (const platform::SetupPackage& p : packages) {
            std::string date = p.driverVer, version;
            if (size_t comma = date.find(','); comma != std::string::npos) {
                version = date.substr(comma + 1);
                date.resize(comma);
            }
            std::printf("Published name :            %s\n", p.publishedName.c_str());
            std::printf("Driver package provider :   %s\n", p.provider.c_str());
            std::printf("Class :                     Universal Serial Bus controllers\n");
            std::printf("Driver date and version :   %s %s\n\n", date.c_str(), version.c_str());
        }
        std::fflush(stdout);
        platform::exitProcess(0);
    }
    if (args.size() == 2 && args[0] == "-d") {
        if (uint32_t error = platform::setupDeletePackage(args[1])) fail(error, "Deleting the driver package failed");
        std::printf("Driver package deleted successfully.\n");
        std::fflush(stdout);
        platform::exitProcess(0);
    }
    if (args.size() == 3 && args[0] == "-a" && args[2] == "-i") {
        const std::string& inf = args[1];
        std::printf("Processing inf :            %s\n", inf.substr(inf.rfind('/') + 1).c_str());
        platform::SetupInstallResult result;
        if (uint32_t error = platform::setupInstallPackages({inf}, &result)) fail(error, "Adding the driver package failed");
        // The store's line about the package: "installed" or "copied", the INF and its
        // published name; or "failed", the INF, the Windows error and why.
        std::vector<std::string> fields;
        std::istringstream report(result.report);
        for (std::string line; std::getline(report, line) && fields.empty();) {
            std::istringstream in(line);
            for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
            if (fields.empty() || fields[0] == "summary") fields.clear();
        }
        if (fields.size() >= 3 && fields[0] == "failed") {
            if (fields.size() >= 4) std::printf("%s\n", fields[3].c_str());
            fail(static_cast<uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 10)), "Adding the driver package failed");
        }
        if (fields.size() < 3) fail(platform::kErrorInvalidParameter, "Adding the driver package failed");
        const std::string& published = fields[2];
        if (result.installed != 0) std::printf("Successfully installed the driver on a device on the system.\n");
        std::printf("Driver package added successfully.\n");
        std::printf("Published name :            %s\n", published.c_str());
        std::fflush(stdout);
        platform::exitProcess(result.installed != 0 ? 0u : static_cast<uint32_t>(platform::kErrorNoMoreItems));
    }
    std::printf("Usage: pnputil -e | pnputil -a INF -i | pnputil -d oemN.inf\n");
    std::fflush(stdout);
    platform::exitProcess(platform::kErrorInvalidParameter);
}
