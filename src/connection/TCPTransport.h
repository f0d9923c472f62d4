#pragma once

#include <atomic>
#include <memory>

#include "connection/Transport.h"
#include "platform/win32/Socket.h"

class TlsSession;

// A transport over one TCP socket. An outgoing transport starts without a socket and opens
// one in connect(); a transport made around a socket that a server opened to us starts with
// it. One socket belongs to one transport and is closed exactly once.
//
// With TLS we are always the TLS client. An outgoing TLS transport keeps its socket in the TLS
// session only; a TLS transport around a socket that a server opened to us runs the handshake
// in its constructor (a failure is logged; reads and writes then fail at once) and keeps the
// socket in both places, closed once by whichever of close() and freeSSL() comes first.
class TCPTransport : public Transport {
public:
    // socket is platform::kInvalidSocket for an outgoing transport.
    TCPTransport(const TransportSettings& settings, platform::SocketHandle socket, const wxString& host, int32_t port,
                 bool useTLS);
    ~TCPTransport() override;

    bool needsConnect() override;

    // Resolves the host (a MAC address "aa:bb:cc:dd:ee:ff" through the neighbour table, any
    // other host by name resolution) and tries each address in turn, each for at most the
    // settings' connect time limit. Texts: "Error '<reason>' getaddrinfo failed for
    // <host>:<port>" (every "%" of the host written twice) and "Could not connect to <host>:<port>".
    wxString connect() override;

    // Marks the transport closing, then shuts the socket down in both directions and closes it.
    // With TLS it first sends the close-notify alert; an outgoing TLS socket is shut down (so
    // waits on it end) but closed only by freeSSL(), and close() then returns -1.
    int32_t close() override;

    // The server's certificate on one line; empty without TLS or before a handshake.
    wxString getPeerCertificateDetails() override;
    // Releases the TLS state (and an outgoing TLS socket). Only after the threads have ended.
    void freeSSL() override;
    int32_t getLastError() override;

    // Plain receive: asks for the whole size at once; retries a receive that failed for want
    // of buffers, 15 times with 333 ms pauses. A receive that ends because this transport was
    // closed fails with WSAEINTR, however the system reported it.
    int32_t recv(void* buffer, int32_t size) override;
    // The TLS pair retries while the library waits for the socket and the transport is not
    // closing; a call that ends because this transport was closed fails with WSAEINTR.
    // Negative library results are kept for getLastError().
    int32_t sslRecv(void* buffer, int32_t size) override;
    int32_t send(const void* data, int32_t length) override;
    int32_t sslSend(const void* data, int32_t length) override;
    // Without TLS both pieces go to the socket in one call, unjoined. With TLS one write
    // takes one record: the head is joined only with the part of the body that fills its
    // record, and the rest of the body is written from where it lies.
    int32_t sendGathered(const void* head, int32_t headLength, const void* body, int32_t bodyLength) override;
    int32_t getPeerName(void* storage, int32_t* length) override;
    uint64_t bytesArrived() override;
    SendProgress sendProgress() override;

protected:
    // One receive on the socket; the byte count, 0 or -1 with the socket error set. Tests
    // replace it to inject failures.
    virtual int receiveOnce(void* buffer, int32_t size);

private:
    // The socket whose counters tell how the link goes: the plain one, or an outgoing TLS
    // transport's in its session; invalid once closed.
    platform::SocketHandle countedSocket();
    wxString connectPlain();
    wxString connectTLS();
    void setupPassedInSecureSocket();
    int32_t tlsResult(int result);

    uint32_t connectTimeoutMs_;
    std::atomic<platform::SocketHandle> socket_;
    std::atomic<int32_t> lastTLSError_{0};
    bool waitAll_ = true;  // the receive flags: the whole request in one call
    std::atomic<bool> closing_{false};
    // The descriptor close() shut down; closed with the transport.
    platform::SocketHandle retiredSocket_ = platform::kInvalidSocket;

    std::unique_ptr<TlsSession> tls_;  // with TLS only; made with the transport
    std::atomic<bool> tlsConnectStarted_{false};
};
