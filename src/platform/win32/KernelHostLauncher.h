#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The kernel of the machine is the kernelhost program; like the kernel of a real computer it
// is always there for a user-mode program: connecting starts it when none runs yet.
namespace platform {

// The kernelhost program: $QOCL_KERNELHOST when set, else "kernelhost" in the folder of the
// running executable.
std::string kernelHostProgram();

// A new connection to the machine's kernelhost (a socket the caller closes). When no host
// answers, starts one (detached, for the machine folder of this process) and waits up to
// `deadline` for it. -1 with *error set (kErrorFileNotFound: no program to start;
// kErrorSemTimeout: it did not come up; kErrorAccessDenied: the host that runs is not for
// this user, and none is started) on failure.
int connectKernelHost(uint32_t* error, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A connection only to a host that runs already; -1 (errno set) when none does. Never
// starts one.
int connectRunningKernelHost();

// Runs one of devctl's commands in the machine's kernelhost (starting a host when `startHost`
// and none runs) and returns true with its exit code and text, or false with *error set when
// no host could be reached or it gave no proper answer. For "stop", returns once the host has
// closed the connection, as it does when it stops.
bool runKernelHostCommand(const std::vector<std::string>& arguments, bool startHost, uint32_t* code,
                          std::string* text, uint32_t* error);

}  // namespace platform
