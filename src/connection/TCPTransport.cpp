#include "connection/TCPTransport.h"

#include "connection/ResolvableHost.h"
#include "connection/TlsSession.h"

#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A host written as six two-digit hexadecimal numbers separated by colons.
bool looksLikeMACAddress(const std::string& host)
{
    if (host.size() != 17) return false;
    for (size_t i : {2u, 5u, 8u, 11u, 14u})
        if (host[i] != ':') return false;
    return true;
}

// The IPv4 stream address of the first usable neighbour-table row whose physical address,
// written in lower-case hexadecimal, equals the host text exactly.
bool resolveMACAddress(const std::string& host, uint16_t port, platform::SocketAddress* address)
{
    std::vector<platform::NeighbourEntry> rows;
    if (!platform::readNeighbourTable(&rows)) return false;
    for (const auto& row : rows) {
        if (row.type != platform::NeighbourEntry::kDynamic && row.type != platform::NeighbourEntry::kStatic) continue;
        if (row.physicalAddress.size() != 6) continue;
        const auto& m = row.physicalAddress;
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        if (host == text) {
            *address = platform::ipv4StreamAddress(row.addressNetworkOrder, port);
            return true;
        }
    }
    return false;
}

TlsSessionSettings sessionSettings(const TransportSettings& settings)
{
    TlsSessionSettings s;
    s.clientCertSetting = settings.sslClientCert;
    s.caFile = settings.sslCAFile;
    s.connectTimeoutMs = settings.connectTimeoutMs;
    s.readTimeoutMs = settings.tlsReadTimeoutMs;
    return s;
}

}  // namespace

TCPTransport::TCPTransport(const TransportSettings& settings, platform::SocketHandle socket, const wxString& host,
                           int32_t port, bool useTLS)
    : Transport(settings, host, port, useTLS),
      connectTimeoutMs_(settings.connectTimeoutMs),
      socket_(socket)
{
    // The session exists from the start, so that close() on another thread never races its
    // creation on the connect thread.
    if (useTLS_) tls_ = std::make_unique<TlsSession>(host_, port_, sessionSettings(settings));
    if (useTLS_ && socket != platform::kInvalidSocket) setupPassedInSecureSocket();
}

TCPTransport::~TCPTransport()
{
    // A transport that no connection adopted is deleted without freeSSL(): release it here.
    freeSSL();
    if (retiredSocket_ != platform::kInvalidSocket) platform::closeSocket(retiredSocket_);
    const platform::SocketHandle s = socket_.exchange(platform::kInvalidSocket);
    if (s != platform::kInvalidSocket) platform::closeSocket(s);
}

bool TCPTransport::needsConnect() { return socket_ == platform::kInvalidSocket; }

wxString TCPTransport::connect() { return useTLS_ ? connectTLS() : connectPlain(); }

wxString TCPTransport::connectPlain()
{
    // Not through the toolkit's shared UTF-8 converter: it is made on first use, unguarded, and
    // every connection connects on a thread of its own.
    const std::string host = resolvableHost(host_.utf8_string());
    const std::string portText = std::to_string(port_);

    std::vector<platform::SocketAddress> addresses;
    std::string reason;
    if (looksLikeMACAddress(host)) {
        platform::SocketAddress address;
        // Past 65535 the port names none: it is not cut to 16 bits.
        if (port_ >= 0 && port_ <= 65535 && resolveMACAddress(host, static_cast<uint16_t>(port_), &address))
            addresses.push_back(address);
        else
            reason = "MAC error";
    } else {
        auto resolved = platform::resolveAddresses(host, portText,
                                                   platform::kResolveAddressConfigured | platform::kResolveNumericService);
        if (resolved.error != 0)
            reason = resolved.errorText;
        else
            addresses = std::move(resolved.addresses);
    }
    if (!reason.empty()) {
        wxString shownHost = host_;
        shownHost.Replace("%", "%%");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", wxString::FromUTF8(reason), shownHost,
                                wxString(portText));
    }

    for (const auto& address : addresses) {
        const platform::SocketHandle s = platform::openSocket(address);
        if (s == platform::kInvalidSocket) continue;
        bool connected = false;
        if (platform::setNoDelay(s, true) && platform::setBlocking(s, false)) {
            if (platform::connectSocket(s, address) == 0) {
                connected = true;
            } else if (platform::lastSocketError() == platform::kWSAEWOULDBLOCK &&
                       platform::waitWritable(s, static_cast<int>(connectTimeoutMs_)) == 1) {
                int pending = 0;
                connected = platform::pendingSocketError(s, &pending) && pending == 0;
            }
        }
        if (!connected) {
            platform::closeSocket(s);
            continue;
        }
        platform::setBlocking(s, true);
        socket_ = s;
        return {};
    }
    return wxString::Format("Could not connect to %s:%d", host_, port_);
}

wxString TCPTransport::connectTLS()
{
    // A transport is connected once; a server comes back as a new transport.
    if (tlsConnectStarted_.exchange(true)) return wxString::Format("Could not connect to %s:%d", host_, port_);
    return tls_->connect();
}

void TCPTransport::setupPassedInSecureSocket()
{
    tlsConnectStarted_ = true;
    const wxString error = tls_->setUpAcceptedSocket(socket_);
    if (!error.empty()) wxLogMessage("%s", error);
}

int32_t TCPTransport::close()
{
    closing_ = true;
    if (useTLS_ && tls_) {
        tls_->closeNotify();
        // The outgoing socket lives in the TLS session alone: shut it down so that a receive or
        // send waiting on it returns now; freeSSL() closes it.
        if (socket_ == platform::kInvalidSocket) tls_->shutdown();
    }
    const platform::SocketHandle s = socket_.exchange(platform::kInvalidSocket);
    if (s == platform::kInvalidSocket) return -1;
    platform::shutdownSocket(s);
    // The descriptor itself stays ours until the transport goes: a send or receive thread
    // that read it just before may still be using it, and once closed its number could
    // already belong to another connection's socket.
    retiredSocket_ = s;
    return 0;
}

wxString TCPTransport::getPeerCertificateDetails()
{
    if (!useTLS_ || !tls_) return {};
    return tls_->peerCertificateDetails();
}

void TCPTransport::freeSSL()
{
    if (!useTLS_ || !tls_) return;
    if (tls_->socket() == socket_ || tls_->socket() == retiredSocket_) {
        // A socket the server opened to us: close() shuts it down and the destructor closes
        // it; when close() has not run, close it here, once.
        const platform::SocketHandle s = socket_.exchange(platform::kInvalidSocket);
        if (s != platform::kInvalidSocket) platform::closeSocket(s);
        tls_->release(false);
    } else {
        tls_->release(true);
    }
}

int32_t TCPTransport::getLastError() { return lastTLSError_; }

platform::SocketHandle TCPTransport::countedSocket()
{
    const platform::SocketHandle s = socket_;
    if (s == platform::kInvalidSocket && useTLS_ && tls_ && !closing_) return tls_->socket();
    return s;
}

// The socket's own count: a receive waits for all the bytes it asks for, so the frame reader
// hears of a long body only once it is whole. A closed transport has no socket and says 0.
uint64_t TCPTransport::bytesArrived()
{
    const platform::SocketHandle s = countedSocket();
    return s == platform::kInvalidSocket ? 0 : platform::bytesReceivedOn(s);
}

// The server's acknowledgements: a send hands its bytes to the socket long before they reach
// the server on a slow link.
Transport::SendProgress TCPTransport::sendProgress()
{
    const platform::SocketHandle s = countedSocket();
    if (s == platform::kInvalidSocket) return {};
    const platform::SendProgress p = platform::sendProgressOn(s);
    return {p.acknowledged, p.waiting};
}

int32_t TCPTransport::recv(void* buffer, int32_t size)
{
    constexpr int kBufferRetries = 15;
    for (int retries = 0;; ++retries) {
        const int n = receiveOnce(buffer, size);
        // On this platform a receive woken by our own shutdown reports the end of the stream;
        // it is a local close, not the peer's.
        if (closing_ && n <= 0) {
            platform::setLastSocketError(platform::kWSAEINTR);
            return -1;
        }
        if (n >= 0) return n;
        if (platform::lastSocketError() != platform::kWSAENOBUFS || retries >= kBufferRetries) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

int TCPTransport::receiveOnce(void* buffer, int32_t size)
{
    return platform::receiveBytes(socket_, buffer, size, waitAll_);
}

// The TLS pair's result as the framing code reads it.
int32_t TCPTransport::tlsResult(int result)
{
    if (result == TlsSession::kClosing || (closing_ && result <= 0)) {
        platform::setLastSocketError(platform::kWSAEINTR);
        return -1;
    }
    if (result < 0) {
        lastTLSError_ = result;
        // A failed socket call keeps its own error; a failure of the TLS layer itself has none.
        if (result != MBEDTLS_ERR_NET_CONN_RESET && result != MBEDTLS_ERR_NET_RECV_FAILED &&
            result != MBEDTLS_ERR_NET_SEND_FAILED)
            platform::setLastSocketError(platform::kSocketNoError);
    }
    return result;
}

int32_t TCPTransport::sslRecv(void* buffer, int32_t size)
{
    if (!tls_) {
        platform::setLastSocketError(platform::kSocketNoError);
        return -1;
    }
    return tlsResult(tls_->read(buffer, size, closing_));
}

int32_t TCPTransport::send(const void* data, int32_t length)
{
    const int n = platform::sendBytes(socket_, data, length);
    if (closing_ && n < 0) platform::setLastSocketError(platform::kWSAEINTR);
    return n;
}

int32_t TCPTransport::sendGathered(const void* head, int32_t headLength, const void* body, int32_t bodyLength)
{
    if (useTLS_) {
        const int32_t record = tls_ ? tls_->largestWrite() : 0;
        const int32_t joined = record > headLength ? std::min(bodyLength, record - headLength) : bodyLength;
        return Transport::sendGathered(head, headLength, body, joined);
    }
    const int n = platform::sendBytesGathered(socket_, head, headLength, body, bodyLength);
    if (closing_ && n < 0) platform::setLastSocketError(platform::kWSAEINTR);
    return n;
}

int32_t TCPTransport::sslSend(const void* data, int32_t length)
{
    if (!tls_) {
        platform::setLastSocketError(platform::kSocketNoError);
        return -1;
    }
    return tlsResult(tls_->write(data, length, closing_));
}

int32_t TCPTransport::getPeerName(void* storage, int32_t* length)
{
    if (useTLS_) return platform::socketPeerName(tls_ ? tls_->socket() : platform::kInvalidSocket, storage, length);
    return platform::socketPeerName(socket_, storage, length);
}
