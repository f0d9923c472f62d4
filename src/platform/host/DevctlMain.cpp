// devctl: looks at the kernel of this machine folder and changes its device tree. Every
// command but "log" runs in kernelhost (started when none runs, except for "stop").
//   devctl tree | show INSTANCE | interfaces {GUID} [--all] | log | wait-idle [MS]
//   devctl create-root HARDWARE-ID [MODULE [SERVICE]] [--name NAME] | remove INSTANCE
//   devctl power INSTANCE D0|D3 | stop
//   devctl setup devices [--interface {GUID}] [--class {GUID}] [--enumerator NAME] |
//                drivers INSTANCE | packages | create-root NAME HARDWARE-ID... | install INF...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/KernelHostProtocol.h"
#include "platform/win32/WinError.h"

using platform::kernelhost::kernelFolder;

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty() || arguments[0] == "-h" || arguments[0] == "--help") {
        std::printf(
            "usage: devctl tree | show INSTANCE | interfaces {GUID} [--all] | log | wait-idle [MS] |\n"
            "              create-root HARDWARE-ID [MODULE [SERVICE]] [--name NAME] | remove INSTANCE |\n"
            "              power INSTANCE D0|D1|D2|D3 | stop |\n"
            "              setup devices [--interface {GUID}] [--class {GUID}] [--enumerator NAME] |\n"
            "              setup drivers INSTANCE | setup packages | setup create-root NAME HARDWARE-ID... |\n"
            "              setup install INF...\n");
        return arguments.empty() ? 2 : 0;
    }
    if (arguments[0] == "log" && arguments.size() == 1) {
        std::ifstream in(kernelFolder() + "/kernel.log");
        std::cout << in.rdbuf();
        return 0;
    }
    const bool stopping = arguments[0] == "stop";
    uint32_t code = 1;
    uint32_t error = 0;
    std::string text;
    if (!platform::runKernelHostCommand(arguments, !stopping, &code, &text, &error)) {
        if (stopping && error == platform::kErrorFileNotFound) {
            std::printf("kernelhost is not running\n");
            return 0;
        }
        std::fprintf(stderr, "devctl: cannot reach kernelhost: %s\n", platform::winErrorText(error).c_str());
        return 1;
    }
    std::fwrite(text.data(), 1, text.size(), code == 0 ? stdout : stderr);
    return static_cast<int>(code);
}
