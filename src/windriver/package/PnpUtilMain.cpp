// pnputil.exe: the platform's driver-store tool. "-e" lists the published packages, one
// block per package with its published name before its provider line; "-d oemN.inf" deletes a
// package from the store (elevated callers only; refused while a device uses it). Exit code 0
// on success, else the Windows error.
#include <cstdio>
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
    std::printf("Usage: pnputil -e | pnputil -d oemN.inf\n");
    std::fflush(stdout);
    platform::exitProcess(platform::kErrorInvalidParameter);
}
