#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "urb CHILD ...": transfers submitted to a USB device through its generic function driver
// (see kUrbUsage). Returns the exit code (0 success, 1 failure, 2 usage) and the text. Waits
// for the transfers on the caller's thread.
uint32_t runUrbCommand(const std::vector<std::string>& arguments, std::string* output);

extern const char* const kUrbUsage;
