/*
 * Turns a host text and port into a checked loopback address and makes listening, accepted and
 * connected TCP sockets from it. Listening and connecting both go through loopbackSocket, which
 * calls resolve before it creates a socket, so a refused address never gets a descriptor. The
 * sockets are non-blocking, and poll supplies the timeouts for accepting and connecting. A
 * descriptor that is returned belongs to the caller; on failure it is closed here and -1 is
 * returned.
 */
#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testhub {

namespace {

bool isLoopbackAddress(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// Numeric resolution only: a name never reaches a resolver that could ask the network.
bool resolve(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& length, std::string& error)
{
    const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(numeric.c_str(), service.c_str(), &hints, &result);
    if (rc != 0 || result == nullptr) {
        error = "not a numeric address: " + host;
        return false;
    }
    // The result is checked and copied before freeaddrinfo releases it. For a refused address, out
    // and length keep what the caller put there.
    const bool loopback = isLoopbackAddress(result->ai_addr);
    if (loopback) {
        std::memcpy(&out, result->ai_addr, result->ai_addrlen);
        length = result->ai_addrlen;
    }
    freeaddrinfo(result);
    if (!loopback) {
        error = "refused: " + host + " is not a loopback address";
        return false;
    }
    return true;
}

// A stream socket for the loopback address host:port (the address is returned too).
int loopbackSocket(const std::string& host, uint16_t port, sockaddr_storage& address, socklen_t& length,
                   std::string& error)
{
    if (!resolve(host, port, address, length, error))
        return -1;
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        error = std::string("socket: ") + std::strerror(errno);
    return fd;
}

// Must run before connect, which would otherwise block past the caller's timeout. Accepted sockets
// need it too, since accept4 is asked only for close-on-exec. TCP_NODELAY sends small writes at
// once instead of holding them until earlier data is acknowledged.
void prepare(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string addressText(const sockaddr* address, socklen_t length)
{
    // Both start empty, so a failed lookup yields ":" and not stray bytes. IPv6 addresses get no
    // brackets: ::1 with port 5000 reads "::1:5000".
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + service;
}

}  // namespace

bool isLoopbackHost(const std::string& host)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string error;
    // Port 0 only fills the parameter; no socket is opened for this check.
    return resolve(host, 0, address, length, error);
}

int listenLoopback(const std::string& host, uint16_t port, uint16_t& boundPort, std::string& error)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    int fd = loopbackSocket(host, port, address, length, error);
    if (fd < 0)
        return -1;
    int one = 1;
    // Has to be set before bind; it lets a restarted server take a fixed port again while old
    // connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 64) != 0) {
        // The text is built before close, which may change errno.
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // A connection can vanish between poll and accept4; on a blocking listener accept4 would then
    // wait for the next one.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // With port 0 the system chooses the number at bind, so it is read back from the socket and
    // not taken from the argument.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    boundPort = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return fd;
}

int acceptConnection(int listenFd, int timeoutMs, std::string& peer, std::string& error)
{
    // Cleared first, so that text left from an earlier call can't make a plain timeout look like a
    // failure.
    error.clear();
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return -1;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        // A peer that gave up before we took it is no failure of the listener.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
            error = std::string("accept: ") + std::strerror(errno);
        return -1;
    }
    prepare(fd);
    peer = addressText(reinterpret_cast<sockaddr*>(&address), length);
    return fd;
}

int connectLoopback(const std::string& host, uint16_t port, int timeoutMs, std::string& error)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    int fd = loopbackSocket(host, port, address, length, error);
    if (fd < 0)
        return -1;
    prepare(fd);
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is collected below.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
        error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int soError = 0;
    socklen_t soLength = sizeof soError;
    // Writable only means that the attempt is over, not that it succeeded, so SO_ERROR is asked
    // for the result. After a timeout getsockopt is not reached and soError stays 0, which selects
    // the "timed out" text.
    if (poll(&p, 1, timeoutMs) <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0 ||
        soError != 0) {
        error = "cannot connect to " + host + ":" + std::to_string(port) + ": " +
                (soError != 0 ? std::strerror(soError) : "timed out");
        close(fd);
        return -1;
    }
    return fd;
}

void peerIPv4(int fd, uint8_t out[4])
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Set first as the answer for each path that finds no IPv4 address: a failed getpeername, or
    // an IPv6 peer such as ::1 that is not a mapped one.
    out[0] = 127, out[1] = 0, out[2] = 0, out[3] = 1;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    if (address.ss_family == AF_INET)
        std::memcpy(out, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, 4);
    else if (IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr))
        std::memcpy(out, reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr.s6_addr + 12, 4);
}

}  // namespace testhub
