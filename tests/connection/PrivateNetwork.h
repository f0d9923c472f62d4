#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qotest {

// Moves the calling thread, and every thread it starts from now on, into a network namespace
// of its own: loopback up, with 127.0.0.2 beside 127.0.0.1. The multicast lookup skips
// 127.0.0.1, so the second address is the one interface it queries on; nothing it sends can
// reach another test, let alone leave the machine. Call it before any socket or thread of the
// test is made. Needs the rights that the test runner's own namespace gives.
inline bool enterPrivateNetwork(std::string* error)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) +
                 " (run the tests through `make test`, which gives them a namespace of their own)";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ifreq alias{};
    std::strcpy(alias.ifr_name, "lo:2");
    auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &sin->sin_addr);
    ok = ok && ioctl(fd, SIOCSIFADDR, &alias) == 0;
    if (!ok) *error = std::string("setting up loopback: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
}

// Holds the network namespace the constructing thread is in and puts that thread back into
// it when destroyed: a test that entered a private network leaves the tests after it in the
// same process where they began (an address of its network, such as 127.0.0.2, would
// otherwise change what the resolver offers them).
class NetworkNamespaceKeeper {
public:
    NetworkNamespaceKeeper() : fd_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}
    ~NetworkNamespaceKeeper()
    {
        if (fd_ < 0) return;
        setns(fd_, CLONE_NEWNET);
        ::close(fd_);
    }
    NetworkNamespaceKeeper(const NetworkNamespaceKeeper&) = delete;
    NetworkNamespaceKeeper& operator=(const NetworkNamespaceKeeper&) = delete;

private:
    int fd_;
};

}  // namespace qotest
