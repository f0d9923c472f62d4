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
    std::string line(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
    if (line.empty() || line.back() != '\n') line += '\n';
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.file) return;
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
}

}  // namespace kernel
