#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "com PORT write HEX [--timeout MS] | com PORT read LENGTH [--timeout MS]": opens the COM
// port named PORT ("COM3", its "\??\COM3" link) as a handle of process `callerId` would,
// writes the bytes to it or reads until LENGTH bytes have come, up to the time-out (default
// 5000 ms; a write the device has not taken by then is cancelled), and closes it again.
// Returns the exit code (0 success, 1 failure or fewer bytes than asked for, 2 usage) and the
// text. Waits on the caller's thread.
uint32_t runComCommand(const std::vector<std::string>& arguments, uint32_t callerId, std::string* output);

extern const char* const kComUsage;
