#pragma once

#include <string>

// Facts about the operating system and process-wide set-up that the program does at start.
namespace platform {

// Which Windows the machine is: its settings "windows.version" (major.minor.build, for example
// 10.0.19045 or 6.1.7601) and "windows.arch" (x86 or x64) in machine.conf. A machine that
// says nothing, or something that is no such value, is a 32-bit Windows 10 (10.0.19045, x86).
struct WindowsIdentity {
    unsigned major = 10;
    unsigned minor = 0;
    unsigned build = 19045;
    bool x64 = false;
};
WindowsIdentity windowsIdentity();

// The program is a 32-bit Windows program: true when the machine is a 64-bit Windows.
bool isWindows64();
// True on Windows 10 and later (Windows 11 included): the NT family with major version 10 or
// higher.
bool isWindows10OrLater();

// A one-line description of the operating system ("Linux 6.1.0 x86_64").
std::string osDescription();

// Removes the current folder from the library search order. Programs on this platform
// load libraries only from fixed paths, so there is nothing to remove.
void hardenLibrarySearchPath();

// Starts the socket library; 0 on success. Also makes writes to a closed socket fail with
// an error instead of killing the process (SIGPIPE ignored process-wide).
int startSockets();

// Makes writes to a closed socket or pipe fail with an error instead of ending the process.
void ignoreBrokenPipeSignal();

// True when the graphical roles can open a display.
bool displayAvailable();

}  // namespace platform
