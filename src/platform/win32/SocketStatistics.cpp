// The kernel's own counters of a connected socket. Kept apart from Socket.cpp: the counters'
// record is the kernel's (linux/tcp.h), which the C library's TCP header declares in an older form.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/win32/Socket.h"

namespace platform {

uint64_t bytesReceivedOn(SocketHandle socket)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

SendProgress sendProgressOn(SocketHandle socket)
{
    SendProgress progress;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return progress;
    int waiting = 0;
    if (::ioctl(socket, SIOCOUTQ, &waiting) != 0 || waiting < 0) return progress;
    progress.acknowledged = info.tcpi_bytes_acked;
    progress.waiting = static_cast<uint64_t>(waiting);
    return progress;
}

}  // namespace platform
