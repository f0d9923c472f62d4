// dpinsts.exe: installs every driver package (INF) of its own folder into the machine's
// driver store and onto the devices each is the best driver for. "/SW" (silent, no wizard) is
// how the client runs it; it never shows anything either way.
//
// Exit code (32 bits): top byte 0x80 when nothing could be done at all (no INF, no elevation,
// no kernel), else failed count << 16 | copied count << 8 | installed count, where a package
// that a device runs counts as installed (also when it was installed and current already) and
// one that is in the store only counts as copied.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/DeviceSetup.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/WinError.h"

namespace {

constexpr uint32_t kFatal = 0x80000000u;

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
    auto clamp = [](unsigned n) { return std::min(n, 0xFFu); };
    platform::exitProcess(clamp(result.failed) << 16 | clamp(result.copied) << 8 | clamp(result.installed));
}
