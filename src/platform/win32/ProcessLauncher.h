#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Starting programs, plainly or elevated ("runas").
//
// Elevation is a policy of the machine: the machine setting "elevation" is "grant" (the
// default: the user confirms the prompt) or "refuse" (the user cancels it). A granted
// launch starts the program with QOCL_ELEVATED=1 in its environment, which is how a program
// knows it runs elevated; a refused one starts nothing and fails with kErrorCancelled, as a
// cancelled prompt does. A caller that runs elevated already (an administrator's start, the
// service) gets no prompt: its elevated launch starts whatever the policy says. A program whose manifest (the file "<program>.manifest" beside it)
// asks for "requireAdministrator" starts only elevated: a plain start from a process that
// does not run elevated fails with kErrorElevationRequired.
namespace platform {

struct LaunchRequest {
    std::string program;             // a path, or a bare name looked up on PATH
    std::vector<std::string> args;   // the arguments after the program name
    bool elevated = false;           // the "runas" verb
    bool wait = false;               // wait for the program to end and report its exit code
    std::string workingDir;          // empty: the caller's
    bool captureOutput = false;      // with wait: its standard output and error into `output`
};

struct LaunchResult {
    uint32_t error = 0;      // 0 when started; else a WinError (kErrorFileNotFound, kErrorCancelled...)
    int pid = -1;
    bool exited = false;     // with wait: the program ended (normally or by a signal)
    uint32_t exitCode = 0;   // with wait: its exit code, all 32 bits as the program returned them
    std::string output;      // with captureOutput: what it wrote, until it closed its end
};

// Starts a program. Without wait it returns at once and the program is reaped in the
// background, so no zombie remains.
LaunchResult launchProcess(const LaunchRequest& request);

// Ends this process with a 32-bit exit code (stdio flushed, atexit handlers run). A launcher
// that waits for it reads all 32 bits back; others see the low byte, as POSIX keeps no more.
[[noreturn]] void exitProcess(uint32_t code);

// True when this process was started elevated.
bool processIsElevated();

// The full path of the running executable.
std::string executablePath();

// A program of the system (the platform's own tools, "pnputil.exe"...): they lie beside the
// running executable.
std::string systemProgramPath(const std::string& name);

// Splits a parameter text into arguments by the Windows command-line rules (blanks separate,
// double quotes group, backslashes escape only before a quote), as a launched program
// would see them.
std::vector<std::string> splitCommandLine(const std::string& text);

}  // namespace platform
