#include "platform/kernel/KernelLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kernel {

namespace {

struct LogState {
    std::mutex mutex;
    std::string path;
    FILE* file = nullptr;
};

LogState& state()
{
    static LogState* s = new LogState();  // outlives every thread that may still print at exit
    return *s;
}

}  // namespace

void setKernelLogFile(const std::string& path)
{
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.path = path;
    if (!path.empty()) s.file = std::fopen(path.c_str(), "a");
}

std::string kernelLogFile()
{
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.path;
}

void kernelPrint(const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    const std::string printed(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
    // One line per print: the texts printed come from servers too (a bind record's instance
    // prefix is part of a device's name), and a line break among them would add a line that
    // reads as the kernel's own. It is written as an escape; a single one at the end closes
    // the line as before.
    std::string line;
    const size_t end = !printed.empty() && printed.back() == '\n' ? printed.size() - 1 : printed.size();
    for (size_t i = 0; i < end; ++i) {
        if (printed[i] == '\n')
            line += "\\n";
        else if (printed[i] == '\r')
            line += "\\r";
        else
            line += printed[i];
    }
    line += '\n';
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.file) return;
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
}

}  // namespace kernel
