// devctl: looks at the kernel of this machine folder and changes its device tree. Every
// command but "log" runs in kernelhost (started when none runs, except for "stop").
//   devctl tree | show INSTANCE | interfaces {GUID} [--all] | log | wait-idle [MS]
//   devctl create-root HARDWARE-ID [MODULE [SERVICE]] [--name NAME] | remove INSTANCE
//   devctl power INSTANCE D0|D3 | stop
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/KernelHostProtocol.h"
#include "platform/win32/WinError.h"

using namespace platform::kernelhost;

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty() || arguments[0] == "-h" || arguments[0] == "--help") {
        std::printf(
            "usage: devctl tree | show INSTANCE | interfaces {GUID} [--all] | log | wait-idle [MS] |\n"
            "              create-root HARDWARE-ID [MODULE [SERVICE]] [--name NAME] | remove INSTANCE |\n"
            "              power INSTANCE D0|D1|D2|D3 | stop\n");
        return arguments.empty() ? 2 : 0;
    }
    if (arguments[0] == "log" && arguments.size() == 1) {
        std::ifstream in(kernelFolder() + "/kernel.log");
        std::cout << in.rdbuf();
        return 0;
    }
    int fd;
    if (arguments[0] == "stop") {
        fd = platform::connectRunningKernelHost();
        if (fd < 0) {
            std::printf("kernelhost is not running\n");
            return 0;
        }
    } else {
        uint32_t error = 0;
        fd = platform::connectKernelHost(&error);
        if (fd < 0) {
            std::fprintf(stderr, "devctl: cannot reach kernelhost: %s\n", platform::winErrorText(error).c_str());
            return 1;
        }
    }
    FrameWriter command(FrameKind::Command);
    command.u32(static_cast<uint32_t>(arguments.size()));
    for (const std::string& a : arguments) command.text(a);
    std::string frame;
    if (!writeFrame(fd, command.finish()) || !readFrame(fd, &frame)) {
        std::fprintf(stderr, "devctl: kernelhost did not answer\n");
        ::close(fd);
        return 1;
    }
    FrameReader reader(frame);
    uint32_t code = 1;
    std::string text;
    if (reader.kind() != FrameKind::CommandResult || !reader.u32(&code) || !reader.blob(&text)) {
        std::fprintf(stderr, "devctl: malformed answer\n");
        ::close(fd);
        return 1;
    }
    if (arguments[0] == "stop") {
        // Wait until the host has let go of the socket, so the caller may rely on it.
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    }
    ::close(fd);
    std::fwrite(text.data(), 1, text.size(), code == 0 ? stdout : stderr);
    return static_cast<int>(code);
}
