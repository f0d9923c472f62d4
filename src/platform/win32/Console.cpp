#include "platform/win32/Console.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

bool writeConsoleLine(const std::string& text)
{
    std::string line = text + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace platform
