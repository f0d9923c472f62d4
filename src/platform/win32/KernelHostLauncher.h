#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The kernel of the machine is the kernelhost program; like the kernel of a real computer it
// is always there for a user-mode program: connecting starts it when none runs yet.
namespace platform {

// The kernelhost program: $QOCL_KERNELHOST when set, else "kernelhost" in the folder of the
// running executable.
std::string kernelHostProgram();

// A new connection to the machine's kernelhost (a socket the caller closes). When no host
// answers, starts one (detached, for the machine folder of this process) and waits up to
// `deadline` for it. -1 with *error set (kErrorFileNotFound: no program to start;
// kErrorSemTimeout: it did not come up) on failure.
int connectKernelHost(uint32_t* error, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A connection only to a host that runs already; -1 when none does. Never starts one.
int connectRunningKernelHost();

}  // namespace platform
