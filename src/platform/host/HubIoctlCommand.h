#pragma once

#include <cstdint>
#include <string>
#include <vector>

// devctl hub-ioctls INSTANCE [PORT]: the answers of a USB hub's standard I/O controls for the
// port of one of its child devices (the child's address, unless PORT names another), sent to
// the hub from inside the kernel host. Returns the exit code (0, 1 failure, 2 usage).
uint32_t runHubIoctlCommand(const std::vector<std::string>& arguments, std::string* output);
