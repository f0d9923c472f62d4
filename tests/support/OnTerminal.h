#pragma once

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace qotest {

// Runs `child` in a process of its own whose standard streams are a new terminal (raw, so
// that the terminal adds nothing of its own) and returns all the terminal was given once that
// process has gone. *status: its wait status, -1 when it could not be started or waited for.
// `child` ends the process itself; one that returns ends it with 127.
inline std::string runOnTerminal(const std::function<void()>& child, int* status)
{
    *status = -1;
    int terminal = -1;
    termios raw{};
    cfmakeraw(&raw);
    const pid_t pid = forkpty(&terminal, nullptr, &raw, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
        child();
        _exit(127);
    }
    std::string seen;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the child is gone
        seen.append(buffer, size_t(n));
    }
    ::close(terminal);
    int waited = 0;
    while (::waitpid(pid, &waited, 0) < 0) {
        if (errno != EINTR) return seen;
    }
    *status = waited;
    return seen;
}

}  // namespace qotest
