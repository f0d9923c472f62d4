// pnputil.exe: the platform's driver-store tool. "-e" lists the published packages, one
// block per package with its published name before its provider line; "-d oemN.inf" deletes a
// package from the store (refused while a device uses it); "-a INF -i" adds the package of an
// INF to the store and installs it on the device nodes it is the best driver for. "-a" and
// "-d" change the machine: elevated callers only (else exit 5). Exit code 0 on success, else
// the Windows error; for "-a ... -i", 259 (no more items) when the package was added but no
// device runs it.
#include <cstdio>
#include <filesystem>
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
        // The store reads the package from where the caller names it, not from its own folder.
        std::error_code ignored;
        const std::string inf = std::filesystem::absolute(args[1], ignored).string();
        std::printf("Processing inf :            %s\n", inf.substr(inf.rfind('/') + 1).c_str());
        platform::SetupInstallResult result;
        if (uint32_t error = platform::setupInstallPackages({inf}, &result)) fail(error, "Adding the driver package failed");
        if (result.firstError != 0) {
            if (!result.firstFailure.empty()) std::printf("%s\n", result.firstFailure.c_str());
            fail(result.firstError, "Adding the driver package failed");
        }
        const std::string published = result.publishedNames.empty() ? std::string() : result.publishedNames[0];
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
