#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Stream sockets as the connection code uses them. Every operation that fails leaves a
// Windows Sockets error number (WSAE...) in the calling thread's last socket error, which is
// what the connection code tests and prints; the numbers keep their Windows values because
// log texts carry them.
namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

enum SocketError : int {
    kSocketNoError = 0,
    kWSAEINTR = 10004,  // also: the socket was closed locally during the call
    kWSAEBADF = 10009,
    kWSAEACCES = 10013,
    kWSAEFAULT = 10014,
    kWSAEINVAL = 10022,
    kWSAEMFILE = 10024,
    kWSAEWOULDBLOCK = 10035,
    kWSAEINPROGRESS = 10036,
    kWSAEALREADY = 10037,
    kWSAENOTSOCK = 10038,
    kWSAEMSGSIZE = 10040,
    kWSAEPROTONOSUPPORT = 10043,
    kWSAEAFNOSUPPORT = 10047,
    kWSAEADDRINUSE = 10048,
    kWSAEADDRNOTAVAIL = 10049,
    kWSAENETDOWN = 10050,
    kWSAENETUNREACH = 10051,
    kWSAENETRESET = 10052,
    kWSAECONNABORTED = 10053,
    kWSAECONNRESET = 10054,
    kWSAENOBUFS = 10055,
    kWSAEISCONN = 10056,
    kWSAENOTCONN = 10057,
    kWSAESHUTDOWN = 10058,
    kWSAETIMEDOUT = 10060,
    kWSAECONNREFUSED = 10061,
    kWSAEHOSTDOWN = 10064,
    kWSAEHOSTUNREACH = 10065,
};

// The calling thread's last socket error, as the last failed operation of this layer left it.
int lastSocketError();
void setLastSocketError(int error);

// The socket error number for a POSIX errno value. A timed-out receive or send (EAGAIN on a
// blocking socket with a time limit) is WSAETIMEDOUT; an unlisted value is 10000 + errno.
int socketErrorFromErrno(int err);

// The system's address family numbers, as SocketAddress::family holds them.
extern const int kFamilyIPv4;
extern const int kFamilyIPv6;

// One address to connect to, as name resolution yields it.
struct SocketAddress {
    int family = 0;
    int socketType = 0;
    int protocol = 0;
    uint32_t length = 0;
    alignas(8) unsigned char storage[128] = {};
};

enum ResolveFlags : unsigned {
    kResolveDefault = 0,
    kResolveAddressConfigured = 1,  // only families that this machine has an address of
    kResolveNumericService = 2,     // the service is a decimal port number
    kResolvePassive = 4,            // addresses to listen on; an empty host means every local address
};

// The result of name resolution: error 0 and the addresses in the order the resolver gave
// them, or the resolver's error code and its text ("Name or service not known").
struct ResolveResult {
    int error = 0;
    std::string errorText;
    std::vector<SocketAddress> addresses;
};

// Resolves host and port for any family (an empty port, or a number past 65535, never
// resolves); stream sockets over TCP, or datagram sockets over UDP.
ResolveResult resolveAddresses(const std::string& host, const std::string& port, unsigned flags,
                               bool datagram = false);

// A stream address for an IPv4 address (network byte order) and a port.
SocketAddress ipv4StreamAddress(uint32_t addressNetworkOrder, uint16_t port);

// Creates a socket for the address's family, type and protocol; kInvalidSocket on failure.
SocketHandle openSocket(const SocketAddress& address);

// Socket options and modes; each returns true on success.
bool setNoDelay(SocketHandle socket, bool on);
bool setBlocking(SocketHandle socket, bool blocking);

// Starts a connection. 0 when it is made at once; -1 otherwise, with WSAEWOULDBLOCK as the
// last socket error when a non-blocking socket is still connecting.
int connectSocket(SocketHandle socket, const SocketAddress& address);

// Waits until the socket is writable: 1 when it is, 0 when timeoutMs ran out (a negative
// timeout waits without limit), -1 on an error (WSAEINTR when a signal interrupted the wait).
int waitWritable(SocketHandle socket, int timeoutMs);

// Reads the socket's pending error (SO_ERROR) as a socket error number into *error.
// Returns false when the option cannot be read.
bool pendingSocketError(SocketHandle socket, int* error);

// Receives up to length bytes; with waitAll the call returns only when length bytes have
// arrived, the peer closed or an error occurred. Returns the byte count, 0 when the peer
// closed, or -1. A thread whose receives keep ending soon looks for the data for a short while
// before it blocks (the rule of WorkCondition.h).
int receiveBytes(SocketHandle socket, void* buffer, int length, bool waitAll);

// Sends up to length bytes; returns the count taken or -1. A peer that has gone makes the call
// fail with an error, never end the process.
int sendBytes(SocketHandle socket, const void* data, int length);

// Sends up to firstLength bytes of first and then up to secondLength of second in one call, as
// if they lay one after the other; returns the count taken from both together, or -1, as
// sendBytes does. A frame's head and body leave together without being joined in memory.
int sendBytesGathered(SocketHandle socket, const void* first, int firstLength, const void* second, int secondLength);

// How many bytes of its stream the connected socket has taken from the peer so far, whether or
// not a receive has handed them over yet (0 when the system cannot say). It moves while a long
// receive still waits for the rest of its bytes.
uint64_t bytesReceivedOn(SocketHandle socket);

// How far the peer has taken what this side sent: the bytes it has acknowledged so far, and
// those still waiting in the socket for its acknowledgement (sent or not yet). Both 0 when the
// system cannot say.
struct SendProgress {
    uint64_t acknowledged = 0;
    uint64_t waiting = 0;
};
SendProgress sendProgressOn(SocketHandle socket);

// Shuts both directions down; a receive blocked on another thread returns.
int shutdownSocket(SocketHandle socket);

// Closes the socket; 0 or -1.
int closeSocket(SocketHandle socket);

// The peer's address into storage (length bytes in, the address length out); 0 or -1.
int socketPeerName(SocketHandle socket, void* storage, int32_t* length);

// The numeric text of an IPv4 (dotted) or IPv6 (short form) address held in storage as
// socketPeerName writes it; empty for any other family.
std::string numericAddressText(const void* storage, int32_t length);

// Listening for servers that connect to us.

// Sets SO_REUSEADDR; IPV6_V6ONLY (for an IPv6 socket: false accepts IPv4 peers too).
bool setReuseAddress(SocketHandle socket, bool on);
bool setIPv6Only(SocketHandle socket, bool on);

// Binds the socket to the address; 0 or -1.
int bindSocket(SocketHandle socket, const SocketAddress& address);
// Starts listening with the given backlog; 0 or -1.
int listenSocket(SocketHandle socket, int backlog);
// Takes one pending connection: the new socket with the peer's address in *peer, or
// kInvalidSocket with the socket error set.
SocketHandle acceptSocket(SocketHandle listener, SocketAddress* peer);
// The address the socket is bound to; 0 or -1.
int socketLocalName(SocketHandle socket, SocketAddress* local);

// The numeric host text and numeric service (port) text of an address, as getnameinfo writes
// them; false with *errorText filled when the address cannot be written.
bool numericHostAndService(const SocketAddress& address, std::string* host, std::string* service,
                           std::string* errorText);

// Waits until the socket is readable: 1 when it is, 0 when timeoutMs ran out, -1 on an error.
int waitReadable(SocketHandle socket, int timeoutMs);
// Waits until any of the sockets is readable, for at most timeoutMs. The count of readable
// sockets (ready[i] tells which), 0 when the time ran out, -1 on an error.
int waitReadableAny(const std::vector<SocketHandle>& sockets, int timeoutMs, std::vector<bool>* ready);

// UDP over IPv4, for multicast queries. Addresses are IPv4 addresses in network byte order.

SocketHandle openDatagramSocketIPv4();
SocketAddress ipv4DatagramAddress(uint32_t addressNetworkOrder, uint16_t port);
bool setMulticastTTL(SocketHandle socket, int ttl);
bool setMulticastLoop(SocketHandle socket, bool on);
// Joins the group on the interface that holds interfaceAddress.
bool joinMulticastGroup(SocketHandle socket, uint32_t groupNetworkOrder, uint32_t interfaceAddressNetworkOrder);
// Multicast that this socket sends leaves through the interface that holds interfaceAddress.
bool setMulticastInterface(SocketHandle socket, uint32_t interfaceAddressNetworkOrder);
// Sends one datagram; the count sent or -1.
int sendTo(SocketHandle socket, const void* data, int length, const SocketAddress& to);
// Receives one datagram of at most length bytes (a longer one is cut); the count or -1.
// The sender's address goes to *from when it is not null.
int receiveFrom(SocketHandle socket, void* buffer, int length, SocketAddress* from);
// The local port of a bound socket; 0 when it cannot be read.
uint16_t localPort(SocketHandle socket);

// The IPv4 address a.b.c.d in network byte order.
uint32_t ipv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// Numeric texts of raw addresses: four bytes of IPv4 (dotted) and sixteen of IPv6 (short form).
std::string ipv4Text(const uint8_t* bytes);
std::string ipv6Text(const uint8_t* bytes);

// One row of the IPv4 neighbour (ARP) table.
struct NeighbourEntry {
    enum Type { kOther = 1, kInvalid = 2, kDynamic = 3, kStatic = 4 };
    uint32_t addressNetworkOrder = 0;
    Type type = kInvalid;
    std::vector<uint8_t> physicalAddress;
};

// Reads the machine's IPv4 neighbour table into *rows; false when it cannot be read.
bool readNeighbourTable(std::vector<NeighbourEntry>* rows);

// Parses the text form of the neighbour table (/proc/net/arp) into rows; lines that do not
// parse are skipped.
std::vector<NeighbourEntry> parseNeighbourTable(const std::string& text);

}  // namespace platform
