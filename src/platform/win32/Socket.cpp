/*
 * Wraps POSIX sockets so that callers see plain integers and Windows Sockets error numbers. A
 * failing socket call passes errno through one translation into a per-thread variable and returns
 * -1, false or an invalid handle; name resolution and numeric formatting report their errors in
 * their results instead. Addresses travel as raw sockaddr bytes inside SocketAddress, filled by
 * resolution, by the IPv4 builders or by the kernel, and handed back unchanged to connect, bind
 * and sendto. A client opens, connects and then transfers; a server opens, sets options, binds,
 * listens and accepts. The end of the code turns the kernel's ARP table text into rows.
 */
#include "platform/win32/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win32/WorkCondition.h"

namespace platform {

namespace {

// Success does not reset this value, so it has meaning only right after a call that reported
// failure. Being per thread, it cannot be overwritten by a failure on another thread.
thread_local int t_lastSocketError = 0;

// Records errno as the thread's socket error and returns -1, the failure result of every call.
int failFromErrno()
{
    // errno must still be the one the failed call left, so this has to run before any other call
    // that may change it.
    t_lastSocketError = socketErrorFromErrno(errno);
    return -1;
}

}  // namespace

// These let callers compare SocketAddress::family without including the system's socket headers.
const int kFamilyIPv4 = AF_INET;
const int kFamilyIPv6 = AF_INET6;

int lastSocketError() { return t_lastSocketError; }

void setLastSocketError(int error) { t_lastSocketError = error; }

int socketErrorFromErrno(int err)
{
    switch (err) {
    case 0: return kSocketNoError;
    case EINTR: return kWSAEINTR;
    case EBADF: return kWSAEBADF;
    case EACCES:
    case EPERM: return kWSAEACCES;
    case EFAULT: return kWSAEFAULT;
    case EINVAL: return kWSAEINVAL;
    case EMFILE:
    case ENFILE: return kWSAEMFILE;
    case EINPROGRESS: return kWSAEWOULDBLOCK;  // a non-blocking connect under way
    case EALREADY: return kWSAEALREADY;
    case ENOTSOCK: return kWSAENOTSOCK;
    case EMSGSIZE: return kWSAEMSGSIZE;
    case EPROTONOSUPPORT: return kWSAEPROTONOSUPPORT;
    case EAFNOSUPPORT: return kWSAEAFNOSUPPORT;
    case EADDRINUSE: return kWSAEADDRINUSE;
    case EADDRNOTAVAIL: return kWSAEADDRNOTAVAIL;
    case ENETDOWN: return kWSAENETDOWN;
    case ENETUNREACH: return kWSAENETUNREACH;
    case ENETRESET: return kWSAENETRESET;
    case ECONNABORTED: return kWSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return kWSAECONNRESET;  // writing to a peer that has reset or gone
    case ENOBUFS:
    case ENOMEM: return kWSAENOBUFS;
    case EISCONN: return kWSAEISCONN;
    case ENOTCONN: return kWSAENOTCONN;
    case ESHUTDOWN: return kWSAESHUTDOWN;
    // On Linux EWOULDBLOCK has the same number as EAGAIN, so a non-blocking receive that finds no
    // data also ends up as WSAETIMEDOUT. WSAEWOULDBLOCK comes only from EINPROGRESS above.
    case EAGAIN:  // a blocking socket whose receive or send time limit ran out
    case ETIMEDOUT: return kWSAETIMEDOUT;
    case ECONNREFUSED: return kWSAECONNREFUSED;
    case EHOSTDOWN: return kWSAEHOSTDOWN;
    case EHOSTUNREACH: return kWSAEHOSTUNREACH;
    // The errno stays recoverable from the result: 71 becomes 10071.
    default: return 10000 + err;
    }
}

// Failures are reported in the result alone; the thread's last socket error is left untouched.
ResolveResult resolveAddresses(const std::string& host, const std::string& port, unsigned flags, bool datagram)
{
    ResolveResult result;
    if (port.empty()) {
        // No service is no port, whatever the resolver would make of it.
        result.error = EAI_NONAME;
        result.errorText = gai_strerror(EAI_NONAME);
        return result;
    }
    // A number names a port only up to 65535: the resolver here would take it modulo 65536
    // and reach another port than the one named (70000 is no port 4464).
    errno = 0;
    char* end = nullptr;
    // Only text that is a number to its last character is range-checked here. A service name such
    // as "http" stops the conversion at once and goes on to the resolver. A negative number wraps
    // to a huge value and is refused as too large.
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (*end == '\0' && (errno == ERANGE || number > 65535)) {
        result.error = EAI_SERVICE;
        result.errorText = gai_strerror(EAI_SERVICE);
        return result;
    }
    addrinfo hints{};
    // Any family is accepted, but type and protocol are fixed, so an address is not repeated for
    // each kind of socket.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = datagram ? IPPROTO_UDP : IPPROTO_TCP;
    if (flags & kResolveAddressConfigured) hints.ai_flags |= AI_ADDRCONFIG;
    if (flags & kResolveNumericService) hints.ai_flags |= AI_NUMERICSERV;
    if (flags & kResolvePassive) hints.ai_flags |= AI_PASSIVE;
    // Only a passive lookup may leave the host out: an empty host anywhere else is a name
    // that does not resolve, never this machine.
    const char* hostName = (flags & kResolvePassive) && host.empty() ? nullptr : host.c_str();
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(hostName, port.c_str(), &hints, &list);
    if (rc != 0) {
        result.error = rc;
        // EAI_SYSTEM only says that a system call failed; the actual reason is in errno.
        result.errorText = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return result;
    }
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(SocketAddress::storage)) continue;
        SocketAddress entry;
        entry.family = a->ai_family;
        entry.socketType = a->ai_socktype;
        entry.protocol = a->ai_protocol;
        entry.length = a->ai_addrlen;
        // The bytes are copied because the resolver's list is freed below.
        std::memcpy(entry.storage, a->ai_addr, a->ai_addrlen);
        result.addresses.push_back(entry);
    }
    freeaddrinfo(list);
    return result;
}

// The two arguments differ in byte order: the address is already in network order, while the port
// is in host order and swapped here. Port 80 is stored as the bytes 00 50.
SocketAddress ipv4StreamAddress(uint32_t addressNetworkOrder, uint16_t port)
{
    SocketAddress entry;
    entry.family = AF_INET;
    entry.socketType = SOCK_STREAM;
    entry.protocol = IPPROTO_TCP;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = addressNetworkOrder;
    entry.length = sizeof sin;
    std::memcpy(entry.storage, &sin, sizeof sin);
    return entry;
}

SocketHandle openSocket(const SocketAddress& address)
{
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program started with exec, and sets
    // this in the same step as the creation, so no other thread can start one in between.
    const int fd = ::socket(address.family, address.socketType | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) failFromErrno();
    return fd < 0 ? kInvalidSocket : fd;
}

// Turning this on disables Nagle's algorithm, so small writes leave without waiting for earlier
// data to be acknowledged.
bool setNoDelay(SocketHandle socket, bool on)
{
    const int value = on ? 1 : 0;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        failFromErrno();
        return false;
    }
    return true;
}

bool setBlocking(SocketHandle socket, bool blocking)
{
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) {
        failFromErrno();
        return false;
    }
    // Only the O_NONBLOCK bit changes; the other status flags are written back as they were read.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(socket, F_SETFL, wanted) != 0) {
        failFromErrno();
        return false;
    }
    return true;
}

// After WSAEWOULDBLOCK the outcome is still open: wait with waitWritable, then read it with
// pendingSocketError.
int connectSocket(SocketHandle socket, const SocketAddress& address)
{
    if (::connect(socket, reinterpret_cast<const sockaddr*>(address.storage), address.length) == 0) return 0;
    return failFromErrno();
}

int waitWritable(SocketHandle socket, int timeoutMs)
{
    // poll, not select: select cannot watch descriptors numbered 1024 or above.
    pollfd p{socket, POLLOUT, 0};
    // poll also reports errors and hang-ups, though only POLLOUT is asked for. A result of 1 after
    // a connect therefore means that it has finished, not that it succeeded.
    const int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) return failFromErrno();
    return rc;
}

bool pendingSocketError(SocketHandle socket, int* error)
{
    int value = 0;
    socklen_t length = sizeof value;
    // Reading SO_ERROR also clears it, so a second call would find 0. A true return means the
    // option was read; the connection is good only if *error is then kSocketNoError.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) {
        failFromErrno();
        return false;
    }
    *error = socketErrorFromErrno(value);
    return true;
}

int receiveBytes(SocketHandle socket, void* buffer, int length, bool waitAll)
{
    // A reader whose data keeps coming soon looks for the next before it sleeps in the
    // receive; a shutdown makes the socket readable, so it ends the spin as it ends the wait.
    const auto started = std::chrono::steady_clock::now();
    pollfd p{socket, POLLIN, 0};
    // The zero timeout makes each look return at once. A poll error ends the spin too, and the
    // receive below then gives the real result.
    spinUntil([&] { return ::poll(&p, 1, 0) != 0; });
    const ssize_t n = ::recv(socket, buffer, static_cast<size_t>(length), waitAll ? MSG_WAITALL : 0);
    // The time noted covers both the spin and the blocking receive, so it is the whole wait the
    // caller saw.
    noteWait(std::chrono::steady_clock::now() - started);
    if (n < 0) return failFromErrno();
    return static_cast<int>(n);
}

int sendBytes(SocketHandle socket, const void* data, int length)
{
    // MSG_NOSIGNAL turns the SIGPIPE of a vanished peer into EPIPE, which is reported as
    // WSAECONNRESET. The count may be below length, so a caller with more to send has to continue
    // from there.
    const ssize_t n = ::send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0) return failFromErrno();
    return static_cast<int>(n);
}

int sendBytesGathered(SocketHandle socket, const void* first, int firstLength, const void* second, int secondLength)
{
    // iovec has no const form, hence the casts; sending only reads the pieces. A partial count
    // runs across both: with a first piece of 8 bytes, a result of 10 means all of it and 2 bytes
    // of the second.
    iovec pieces[2] = {{const_cast<void*>(first), static_cast<size_t>(firstLength)},
                       {const_cast<void*>(second), static_cast<size_t>(secondLength)}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0) return failFromErrno();
    return static_cast<int>(n);
}

// The descriptor stays open and still has to go to closeSocket.
int shutdownSocket(SocketHandle socket)
{
    if (::shutdown(socket, SHUT_RDWR) != 0) return failFromErrno();
    return 0;
}

// Closing frees the descriptor number for reuse by the next open. A thread still blocked on the
// socket should be woken with shutdownSocket and be done with it first.
int closeSocket(SocketHandle socket)
{
    if (::close(socket) != 0) return failFromErrno();
    return 0;
}

int socketPeerName(SocketHandle socket, void* storage, int32_t* length)
{
    // A negative length would turn into a huge unsigned size in the cast below and let the kernel
    // write past the buffer.
    if (*length < 0) {
        t_lastSocketError = kWSAEFAULT;
        return -1;
    }
    socklen_t len = static_cast<socklen_t>(*length);
    // The kernel cuts the address to the given size but reports its full size, so *length can come
    // back larger than it went in.
    if (::getpeername(socket, static_cast<sockaddr*>(storage), &len) != 0) return failFromErrno();
    *length = static_cast<int32_t>(len);
    return 0;
}

std::string numericAddressText(const void* storage, int32_t length)
{
    // The family field must be present before it can be read; the branches below then ask for the
    // full structure of that family. Port and IPv6 scope are left out of the text.
    if (length < static_cast<int32_t>(sizeof(sa_family_t))) return {};
    sa_family_t family;
    // Copying avoids any demand on the alignment of the caller's storage.
    std::memcpy(&family, storage, sizeof family);
    char text[64] = {};
    if (family == AF_INET && length >= static_cast<int32_t>(sizeof(sockaddr_in))) {
        sockaddr_in sin;
        std::memcpy(&sin, storage, sizeof sin);
        if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) == nullptr) return {};
    } else if (family == AF_INET6 && length >= static_cast<int32_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, storage, sizeof sin6);
        if (inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text) == nullptr) return {};
    } else {
        return {};
    }
    return text;
}

namespace {

// Shared by the options whose value is a plain int; a failure leaves the thread's socket error
// set.
bool setIntOption(SocketHandle socket, int level, int name, int value)
{
    if (setsockopt(socket, level, name, &value, sizeof value) != 0) {
        failFromErrno();
        return false;
    }
    return true;
}

}  // namespace

// This has to be set before bindSocket to have effect. On Linux it lets a server take its port
// again while old connections on it are still in TIME_WAIT.
bool setReuseAddress(SocketHandle socket, bool on) { return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

// This too must come before bindSocket. When it is off, IPv4 peers appear as IPv6 addresses of the
// form ::ffff:a.b.c.d.
bool setIPv6Only(SocketHandle socket, bool on) { return setIntOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0); }

// With port 0 the system picks a free port, which localPort can then read.
int bindSocket(SocketHandle socket, const SocketAddress& address)
{
    if (::bind(socket, reinterpret_cast<const sockaddr*>(address.storage), address.length) != 0) return failFromErrno();
    return 0;
}

int listenSocket(SocketHandle socket, int backlog)
{
    if (::listen(socket, backlog) != 0) return failFromErrno();
    return 0;
}

SocketHandle acceptSocket(SocketHandle listener, SocketAddress* peer)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // On Linux the new socket does not inherit the listener's non-blocking mode; it starts out
    // blocking.
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        failFromErrno();
        return kInvalidSocket;
    }
    if (peer != nullptr) {
        *peer = SocketAddress{};
        peer->family = ss.ss_family;
        peer->socketType = SOCK_STREAM;
        // The reported length is limited to the storage, so the copy below cannot run past it.
        peer->length = std::min<uint32_t>(len, sizeof peer->storage);
        std::memcpy(peer->storage, &ss, peer->length);
    }
    return fd;
}

// Type and protocol stay 0 in *local, since the kernel's answer holds only the address.
int socketLocalName(SocketHandle socket, SocketAddress* local)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return failFromErrno();
    *local = SocketAddress{};
    local->family = ss.ss_family;
    local->length = std::min<uint32_t>(len, sizeof local->storage);
    std::memcpy(local->storage, &ss, local->length);
    return 0;
}

bool numericHostAndService(const SocketAddress& address, std::string* host, std::string* service,
                           std::string* errorText)
{
    char hostText[1025] = {};
    char serviceText[32] = {};
    // The numeric flags keep this from asking a name server. Unlike numericAddressText, the host
    // text of a link-local IPv6 address can carry its scope, as in fe80::1%eth0.
    const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(address.storage), address.length, hostText,
                               sizeof hostText, serviceText, sizeof serviceText, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        // The reason goes only to errorText; the thread's last socket error does not change.
        if (errorText != nullptr) *errorText = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return false;
    }
    if (host != nullptr) *host = hostText;
    if (service != nullptr) *service = serviceText;
    return true;
}

// A closed connection or a pending error counts as readable too, and the next receive then returns
// 0 or -1. A listener becomes readable when a connection is waiting to be accepted.
int waitReadable(SocketHandle socket, int timeoutMs)
{
    pollfd p{socket, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) return failFromErrno();
    return rc;
}

int waitReadableAny(const std::vector<SocketHandle>& sockets, int timeoutMs, std::vector<bool>* ready)
{
    std::vector<pollfd> polls;
    polls.reserve(sockets.size());
    // Entry i belongs to sockets[i]. poll ignores negative descriptors, so a kInvalidSocket keeps
    // its place in the list and is never marked ready.
    for (SocketHandle s : sockets) polls.push_back(pollfd{s, POLLIN, 0});
    // Sized before the wait, so *ready matches sockets even when the call fails or times out.
    ready->assign(sockets.size(), false);
    const int rc = ::poll(polls.data(), polls.size(), timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) return failFromErrno();
    int count = 0;
    for (size_t i = 0; i < polls.size(); ++i) {
        // Errors and hang-ups count as ready, so the caller's next receive picks them up.
        if (polls[i].revents & (POLLIN | POLLERR | POLLHUP)) {
            (*ready)[i] = true;
            ++count;
        }
    }
    return count;
}

SocketHandle openDatagramSocketIPv4()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) failFromErrno();
    return fd < 0 ? kInvalidSocket : fd;
}

// The address bytes are the same for TCP and UDP; only type and protocol are replaced.
SocketAddress ipv4DatagramAddress(uint32_t addressNetworkOrder, uint16_t port)
{
    SocketAddress entry = ipv4StreamAddress(addressNetworkOrder, port);
    entry.socketType = SOCK_DGRAM;
    entry.protocol = IPPROTO_UDP;
    return entry;
}

// The value limits how many routers a datagram may pass; 1 keeps it on the local network.
bool setMulticastTTL(SocketHandle socket, int ttl) { return setIntOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, ttl); }

// Decides whether multicast sent from this socket is also delivered to group members on this same
// machine.
bool setMulticastLoop(SocketHandle socket, bool on)
{
    return setIntOption(socket, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

// This governs receiving only; the way out is chosen by setMulticastInterface. An interface
// address of 0 leaves the choice to the system, and closing the socket ends the membership.
bool joinMulticastGroup(SocketHandle socket, uint32_t groupNetworkOrder, uint32_t interfaceAddressNetworkOrder)
{
    ip_mreq request{};
    request.imr_multiaddr.s_addr = groupNetworkOrder;
    request.imr_interface.s_addr = interfaceAddressNetworkOrder;
    if (setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        failFromErrno();
        return false;
    }
    return true;
}

bool setMulticastInterface(SocketHandle socket, uint32_t interfaceAddressNetworkOrder)
{
    in_addr address{};
    address.s_addr = interfaceAddressNetworkOrder;
    if (setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0) {
        failFromErrno();
        return false;
    }
    return true;
}

int sendTo(SocketHandle socket, const void* data, int length, const SocketAddress& to)
{
    const ssize_t n = ::sendto(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(to.storage), to.length);
    if (n < 0) return failFromErrno();
    return static_cast<int>(n);
}

int receiveFrom(SocketHandle socket, void* buffer, int length, SocketAddress* from)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Unlike on a stream, a result of 0 is an empty datagram and not a closed peer.
    const ssize_t n = ::recvfrom(socket, buffer, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return failFromErrno();
    if (from != nullptr) {
        *from = SocketAddress{};
        from->family = ss.ss_family;
        from->socketType = SOCK_DGRAM;
        from->length = std::min<uint32_t>(len, sizeof from->storage);
        std::memcpy(from->storage, &ss, from->length);
    }
    return static_cast<int>(n);
}

uint16_t localPort(SocketHandle socket)
{
    SocketAddress local;
    // 0 is free to mean failure because a bound socket never has port 0.
    if (socketLocalName(socket, &local) != 0) return 0;
    if (local.family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, local.storage, sizeof sin);
        return ntohs(sin.sin_port);
    }
    if (local.family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, local.storage, sizeof sin6);
        return ntohs(sin6.sin6_port);
    }
    return 0;
}

uint32_t ipv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d);
}

std::string ipv4Text(const uint8_t* bytes)
{
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, bytes, text, sizeof text) == nullptr) return {};
    return text;
}

std::string ipv6Text(const uint8_t* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, bytes, text, sizeof text) == nullptr) return {};
    return text;
}

bool readNeighbourTable(std::vector<NeighbourEntry>* rows)
{
    std::ifstream in("/proc/net/arp");
    if (!in) return false;
    std::stringstream text;
    // The table is read whole before parsing, and *rows is replaced, not added to. If the file
    // cannot be opened, *rows keeps its old content.
    text << in.rdbuf();
    *rows = parseNeighbourTable(text.str());
    return true;
}

std::vector<NeighbourEntry> parseNeighbourTable(const std::string& text)
{
    // "IP address  HW type  Flags  HW address  Mask  Device", one row per line after the title.
    constexpr unsigned kComplete = 0x2;  // ATF_COM: a learned (dynamic) entry
    // An entry with both bits, 0x6, counts as static because this bit is tested first.
    constexpr unsigned kPermanent = 0x4;  // ATF_PERM: a static entry
    std::vector<NeighbourEntry> rows;
    std::istringstream lines(text);
    std::string line;
    // The title line is dropped unread; empty text simply yields no rows.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        char ip[64], hwType[16], flags[16], mac[64];
        // Each width is one less than its buffer, leaving room for the zero. Only the first four
        // columns are needed; mask and device are ignored.
        if (std::sscanf(line.c_str(), "%63s %15s %15s %63s", ip, hwType, flags, mac) != 4) continue;
        NeighbourEntry row;
        in_addr addr{};
        if (inet_pton(AF_INET, ip, &addr) != 1) continue;
        row.addressNetworkOrder = addr.s_addr;
        // Base 0 lets strtoul accept the 0x prefix that the flags are written with.
        const unsigned f = static_cast<unsigned>(std::strtoul(flags, nullptr, 0));
        row.type = (f & kPermanent) ? NeighbourEntry::kStatic
                   : (f & kComplete) ? NeighbourEntry::kDynamic
                                     : NeighbourEntry::kInvalid;
        std::string hw(mac);
        // Splits the hardware address at its colons and reads each part as hex: "00:1a:2b" gives
        // 0x00, 0x1a, 0x2b. The number of parts is not fixed.
        for (size_t pos = 0; pos < hw.size();) {
            const size_t colon = hw.find(':', pos);
            const std::string part = hw.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            char* end = nullptr;
            const unsigned long byte = std::strtoul(part.c_str(), &end, 16);
            // One bad part empties the whole physical address, so no partial one is kept; the row
            // itself is still added.
            if (part.empty() || *end != '\0' || byte > 0xff) {
                row.physicalAddress.clear();
                break;
            }
            row.physicalAddress.push_back(static_cast<uint8_t>(byte));
            if (colon == std::string::npos) break;
            pos = colon + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace platform
