#pragma once

#include <atomic>

#include "connection/Transport.h"
#include "platform/win32/Socket.h"

// A transport over one TCP socket. An outgoing transport starts without a socket and opens
// one in connect(); a transport made around a socket that a server opened to us starts with
// it. One socket belongs to one transport and is closed exactly once.
//
// The TLS session (connect, the TLS pair, certificate details, freeSSL) is the TLS client's:
// until it is set up here, a TLS transport does not connect and its TLS pair reports failure.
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
    int32_t close() override;

    wxString getPeerCertificateDetails() override;
    void freeSSL() override;
    int32_t getLastError() override;

    // Plain receive: asks for the whole size at once; retries a receive that failed for want
    // of buffers, 15 times with 333 ms pauses. A receive that ends because this transport was
    // closed fails with WSAEINTR, however the system reported it.
    int32_t recv(void* buffer, int32_t size) override;
    int32_t sslRecv(void* buffer, int32_t size) override;
    int32_t send(const void* data, int32_t length) override;
    int32_t sslSend(const void* data, int32_t length) override;
    int32_t getPeerName(void* storage, int32_t* length) override;

protected:
    // One receive on the socket; the byte count, 0 or -1 with the socket error set. Tests
    // replace it to inject failures.
    virtual int receiveOnce(void* buffer, int32_t size);

private:
    wxString connectPlain();
    wxString connectTLS();

    uint32_t connectTimeoutMs_;
    std::atomic<platform::SocketHandle> socket_;
    int32_t lastTLSError_ = 0;
    bool waitAll_ = true;  // the receive flags: the whole request in one call
    std::atomic<bool> closing_{false};
    // The descriptor close() shut down; closed with the transport.
    platform::SocketHandle retiredSocket_ = platform::kInvalidSocket;
};
