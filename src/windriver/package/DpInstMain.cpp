// dpinsts.exe: installs every driver package (INF) of its own folder into the machine's
// driver store and onto the devices each is the best driver for. "/SW" (silent, no wizard) is
// how the client runs it; it never shows anything either way.
//
// Exit code (32 bits): top byte 0x80 when nothing could be done at all (no INF, no elevation,
// no kernel), else failed count << 16 | copied count << 8 | installed count, where a package
// that a device runs counts as installed (also when it was installed and current already) and
// one that is in the store only counts as copied.
//
// Every package it added gets an uninstall entry in the machine's registry ("Uninstall\oemN.inf":
// DisplayName naming the provider and the package's service, UninstallString) that runs a copy
// of this program, kept under "<machine>/Program Files/DIFX/oemN/", as "/u oemN.inf": that
// deletes the package from the store, the entry and the copy's folder, and nothing else. The
// copy's manifest asks for elevation. Exit code of "/u": 0, else the Windows error.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/DeviceSetup.h"
#include "platform/win32/InfFile.h"
#include "platform/win32/MachineFolder.h"
#include "platform/win32/MachineRegistry.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/WinError.h"

namespace {

constexpr uint32_t kFatal = 0x80000000u;
constexpr const char* kUninstallRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// A published name as the store gives them: "oem" and a number, ".inf".
bool publishedName(const std::string& name)
{
    if (name.size() < 8 || name.compare(0, 3, "oem") != 0 || name.compare(name.size() - 4, 4, ".inf") != 0) return false;
    return std::all_of(name.begin() + 3, name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

std::string difxFolder(const std::string& published)
{
    return platform::machinePath("Program Files/DIFX/" + published.substr(0, published.size() - 4));
}

// Leaves the uninstaller of one added package; a failure costs only the entry.
void registerUninstaller(const std::string& infPath, const std::string& published)
{
    std::ifstream in(infPath);
    std::stringstream text;
    text << in.rdbuf();
    platform::InfFile inf;
    std::string why;
    if (!publishedName(published) || !platform::parseInf(text.str(), &inf, &why)) return;
    const std::string folder = difxFolder(published);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string copy = folder + "/dpinsts.exe";
    std::filesystem::copy_file(platform::executablePath(), copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        std::fprintf(stderr, "dpinsts: cannot keep the uninstaller in %s\n", folder.c_str());
        return;
    }
    std::ofstream(copy + ".manifest") << "<requestedExecutionLevel level=\"requireAdministrator\"/>\n";
    std::string date = inf.driverVer, version;
    if (size_t comma = date.find(','); comma != std::string::npos) {
        version = date.substr(comma + 1);
        date.resize(comma);
    }
    const std::string service = inf.services.empty() ? inf.className : inf.services[0].name;
    const std::string key = kUninstallRoot + published;
    platform::machineRegistrySetValue(
        key, {"DisplayName", platform::kRegistryString,
              "Driver Package - " + inf.provider + " (" + service + ") " + inf.className + " (" + date + " " + version + ")"});
    platform::machineRegistrySetValue(key, {"Publisher", platform::kRegistryString, inf.provider});
    platform::machineRegistrySetValue(key, {"UninstallString", platform::kRegistryString,
                                            "\"" + copy + "\" /u " + published});
}

[[noreturn]] void uninstall(const std::string& published)
{
    if (!publishedName(published)) {
        std::fprintf(stderr, "dpinsts: not a published package name: %s\n", published.c_str());
        platform::exitProcess(platform::kErrorInvalidParameter);
    }
    uint32_t error = platform::setupDeletePackage(published);
    if (error != 0 && error != platform::kErrorFileNotFound) {
        std::fprintf(stderr, "dpinsts: %s: %s\n", published.c_str(), platform::winErrorText(error).c_str());
        platform::exitProcess(error);
    }
    platform::machineRegistryDeleteKey(kUninstallRoot + published);
    std::error_code ignored;
    std::filesystem::remove_all(difxFolder(published), ignored);
    platform::exitProcess(0);
}

bool isInf(const std::string& name)
{
    if (name.size() < 5) return false;
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".inf";
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "/u" || arg == "/U") && i + 1 < argc) {
            const std::string published = argv[++i];
            for (++i; i < argc; ++i) {
                if (std::string(argv[i]) != "/q" && std::string(argv[i]) != "/Q") {
                    std::fprintf(stderr, "dpinsts: unknown switch %s\n", argv[i]);
                    platform::exitProcess(kFatal);
                }
            }
            uninstall(published);
        }
        if (arg != "/SW" && arg != "/sw" && arg != "/S" && arg != "/s" && arg != "/Q" && arg != "/q") {
            std::fprintf(stderr, "dpinsts: unknown switch %s\n", arg.c_str());
            platform::exitProcess(kFatal);
        }
    }
    std::string exe = platform::executablePath();
    std::string folder = exe.substr(0, exe.rfind('/'));
    std::vector<std::string> infs;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_type != DT_DIR && isInf(entry->d_name)) infs.push_back(folder + "/" + entry->d_name);
        }
        ::closedir(dir);
    }
    std::sort(infs.begin(), infs.end());
    if (infs.empty()) {
        std::fprintf(stderr, "dpinsts: no driver package in %s\n", folder.c_str());
        platform::exitProcess(kFatal);
    }
    platform::SetupInstallResult result;
    uint32_t error = platform::setupInstallPackages(infs, &result);
    if (error != 0) {
        std::fprintf(stderr, "dpinsts: %s\n", platform::winErrorText(error).c_str());
        platform::exitProcess(kFatal);
    }
    std::istringstream report(result.report);
    for (std::string line; std::getline(report, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        if (fields.size() == 3 && (fields[0] == "installed" || fields[0] == "copied")) registerUninstaller(fields[1], fields[2]);
    }
    auto clamp = [](unsigned n) { return std::min(n, 0xFFu); };
    platform::exitProcess(clamp(result.failed) << 16 | clamp(result.copied) << 8 | clamp(result.installed));
}
