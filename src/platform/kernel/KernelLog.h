#pragma once

#include <string>

// The kernel debug log: what drivers print for a debugger. The host writes it to a file of the
// machine folder, one line per print, so that tools and tests can read it; without a file the
// lines go nowhere. Safe from any thread.
namespace kernel {

// Appends one formatted line (printf rules; a trailing line end is optional).
void kernelPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Directs the log to `path` (appended to; created mode 0644). An empty path stops logging.
void setKernelLogFile(const std::string& path);

// The file the log goes to (empty when none).
std::string kernelLogFile();

}  // namespace kernel
