/*
 * Gathers what the program needs to know about its machine and does the set-up of signals and
 * sockets. The Windows version and architecture come from the machine's settings, while
 * osDescription asks the running kernel, so the two may name different systems. windowsIdentity
 * keeps no copy: it reads the settings again on each call, and both Windows checks go through it.
 */
#include "platform/win32/SystemInfo.h"

#include <csignal>
#include <cstdlib>
#include <sys/utsname.h>

#include "platform/win32/MachineFolder.h"

namespace platform {
namespace {

// "a.b.c" with three decimal numbers; false for anything else.
bool parseVersion(const std::string& text, WindowsIdentity* identity)
{
    unsigned parts[3] = {};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const size_t begin = at;
        unsigned long value = 0;
        // Nine digits at most keep the value within 32 bits. A tenth digit stays unread and then
        // fails the dot or end check, so 10.0.1234567890 is refused.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 9)
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        if (at == begin) return false;
        parts[i] = static_cast<unsigned>(value);
    }
    if (at != text.size()) return false;
    identity->major = parts[0];
    identity->minor = parts[1];
    identity->build = parts[2];
    return true;
}

}  // namespace

WindowsIdentity windowsIdentity()
{
    WindowsIdentity identity;
    WindowsIdentity parsed;
    if (parseVersion(machineSetting("windows.version", ""), &parsed)) identity = parsed;
    identity.x64 = machineSetting("windows.arch", "x86") == "x64";
    return identity;
}

bool isWindows64() { return windowsIdentity().x64; }

bool isWindows10OrLater() { return windowsIdentity().major >= 10; }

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
    // A DISPLAY that is set but empty counts as none; no connection is tried.
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

}  // namespace platform
