#pragma once

#include <string>

// Facts about the operating system and process-wide set-up that the program does at start.
namespace platform {

// The program is a 32-bit Windows program; on this platform it never runs under a 64-bit
// Windows, and it is never a Windows 10 or later (the USB 2 driver set is the one used).
bool isWindows64();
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
