#pragma once

#include <cstdint>
#include <string>

namespace testhub {

// Socket set-up for the test server. Every call refuses any address that is not loopback
// (127.0.0.0/8, ::1, their IPv4-mapped forms, and "localhost" taken as 127.0.0.1): the
// test server never listens on, or connects to, anything that leaves this machine.
// Sockets come back non-blocking, close-on-exec, with TCP_NODELAY where they are streams.

// True when host is a numeric loopback address (or "localhost").
bool isLoopbackHost(const std::string& host);

// Listens on host:port (port 0: the system picks one). Returns the socket and the bound port,
// or -1 with error filled.
int listenLoopback(const std::string& host, uint16_t port, uint16_t& boundPort, std::string& error);

// Waits up to timeoutMs for a connection. Returns the new socket and the peer's "address:port",
// or -1 when none came (error empty) or accepting failed (error filled).
int acceptConnection(int listenFd, int timeoutMs, std::string& peer, std::string& error);

// Connects to host:port within timeoutMs. Returns the socket, or -1 with error filled.
int connectLoopback(const std::string& host, uint16_t port, int timeoutMs, std::string& error);

// The peer's IPv4 address bytes (127.0.0.1 for IPv6 loopback peers).
void peerIPv4(int fd, uint8_t out[4]);

}  // namespace testhub
