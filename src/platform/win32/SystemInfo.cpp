#include "platform/win32/SystemInfo.h"

#include <csignal>
#include <cstdlib>
#include <sys/utsname.h>

namespace platform {

bool isWindows64() { return false; }

bool isWindows10OrLater() { return false; }

std::string osDescription()
{
    utsname u{};
    if (uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

void hardenLibrarySearchPath() {}

void ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

int startSockets()
{
    ignoreBrokenPipeSignal();
    return 0;
}

bool displayAvailable()
{
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

}  // namespace platform
