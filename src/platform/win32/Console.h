#pragma once

#include <string>

namespace platform {

// Writes one reply of a one-shot action to the console the program was started from
// (standard output), followed by a line end, and flushes it. True when all of it was written.
bool writeConsoleLine(const std::string& text);

}  // namespace platform
