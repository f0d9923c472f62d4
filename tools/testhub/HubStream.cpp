#include "HubStream.h"

#include <poll.h>
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace testhub {

HubStream::HubStream(int fd) : fd_(fd) {}

HubStream::~HubStream()
{
    ::close(fd_);
}

void HubStream::shutdownWrite()
{
    ::shutdown(fd_, SHUT_WR);
}

void HubStream::abortWithReset()
{
    // A zero linger time makes the last close of the socket send a reset. dup2 closes the
    // connected socket in place and leaves a harmless unconnected one under the same number.
    linger noLinger{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare >= 0) {
        ::dup2(spare, fd_);
        ::close(spare);
    } else {
        ::shutdown(fd_, SHUT_RDWR);
    }
    closed_ = true;
}

void HubStream::close()
{
    if (!closed_.exchange(true))
        ::shutdown(fd_, SHUT_RDWR);
}

std::string HubStream::error() const
{
    std::lock_guard<std::mutex> guard(errorLock_);
    return error_;
}

void HubStream::setError(const std::string& text)
{
    // The first failure is the one worth reporting; later ones follow from it.
    std::lock_guard<std::mutex> guard(errorLock_);
    if (error_.empty())
        error_ = text;
}

bool HubStream::waitReady(short events, int timeoutMs)
{
    // Short steps, so that a close from another thread ends the wait promptly.
    const int step = 50;
    for (int waited = 0; !closed_; waited += step) {
        pollfd p{fd_, events, 0};
        int rc = poll(&p, 1, timeoutMs < 0 ? step : std::min(step, timeoutMs - waited));
        if (rc > 0)
            return (p.revents & POLLNVAL) == 0;
        if (rc < 0 && errno != EINTR)
            return false;
        if (timeoutMs >= 0 && waited + step >= timeoutMs)
            return false;
    }
    return false;
}

}  // namespace testhub
