/*
 * Moves bytes over a non-blocking socket: a read waits for data at most once and gives 0 when none
 * came, while a write loops until all bytes are sent or the stream fails.
 */
#include "SocketStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace testhub {

long SocketStream::readSome(uint8_t* data, size_t count, int timeoutMs)
{
    if (closed_)
        return -1;
    if (!waitReady(POLLIN, timeoutMs))
        return closed_ ? -1 : 0;
    ssize_t n = ::recv(fd_, data, count, 0);
    if (n > 0)
        return n;
    // Being ready is only a hint and a signal can interrupt the call, so these errors mean no data
    // yet and leave the stream usable.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    setError(n == 0 ? "closed by the peer" : std::string("receive failed: ") + std::strerror(errno));
    return -1;
}

bool SocketStream::writeAll(const uint8_t* data, size_t count)
{
    size_t done = 0;
    while (done < count) {
        if (closed_)
            return false;
        ssize_t n = ::send(fd_, data + done, count - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The result is not needed: the loop tests closed_ again and retries the send.
            waitReady(POLLOUT, 200);
            continue;
        }
        setError(std::string("send failed: ") + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace testhub
