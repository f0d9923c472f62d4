/*
 * Carries a session's bytes over TLS on top of a socket, with mbedTLS calling back into two small
 * functions for the raw traffic. The handshake has to succeed before data is read or written. All
 * three operations share one pattern: try the TLS call under the lock, and if it reports that the
 * socket is not ready, release the lock, wait for the direction it named and try again.
 */
#include "TlsStream.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>

namespace testhub {

namespace {

// Our own socket calls: MSG_NOSIGNAL, so that a peer gone away is an error, not a signal.
int bioSend(void* context, const unsigned char* data, size_t count)
{
    const int fd = *static_cast<int*>(context);
    ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    // An interrupted call counts as "not ready" too, so the caller's loop simply repeats it.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int bioRecv(void* context, unsigned char* data, size_t count)
{
    const int fd = *static_cast<int*>(context);
    ssize_t n = ::recv(fd, data, count, 0);
    // Zero, the peer's end of stream, is passed on unchanged and is not treated as an error here.
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

}  // namespace

TlsStream::TlsStream(int fd, const mbedtls_ssl_config* config) : HubStream(fd), bioFd_(fd)
{
    mbedtls_ssl_init(&ssl_);
    if (mbedtls_ssl_setup(&ssl_, config) == 0) {
        // mbedTLS keeps the address of bioFd_ and hands it to the callbacks as their context, so
        // the stream must stay at the same address while ssl_ is in use.
        mbedtls_ssl_set_bio(&ssl_, &bioFd_, bioSend, bioRecv, nullptr);
        ready_ = true;
    }
}

TlsStream::~TlsStream()
{
    mbedtls_ssl_free(&ssl_);
}

// mbedTLS codes are negative, so the code is negated before printing: -29184 becomes "-0x7200".
void TlsStream::setTlsError(const char* what, int code)
{
    char text[160];
    mbedtls_strerror(code, text, sizeof text);
    char number[16];
    snprintf(number, sizeof number, "-0x%04x", static_cast<unsigned>(-code));
    setError(std::string(what) + " " + number + ": " + text);
}

bool TlsStream::handshake(int timeoutMs)
{
    if (!ready_) {
        setError("TLS set-up failed");
        return false;
    }
    // A fixed end time on the steady clock keeps the total bounded however many rounds the
    // handshake takes, and clock changes do not affect it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int rc;
        {
            std::lock_guard<std::mutex> guard(lock_);
            rc = mbedtls_ssl_handshake(&ssl_);
        }
        if (rc == 0)
            return true;
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
            setTlsError("TLS handshake failed", rc);
            // Clearing ready_ makes later reads and writes fail at once instead of using a context
            // whose handshake broke off.
            ready_ = false;
            return false;
        }
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              end - std::chrono::steady_clock::now())
                                              .count());
        if (left <= 0 || closed_) {
            setError("TLS handshake timed out");
            ready_ = false;
            return false;
        }
        // Waits are cut into slices of at most 200 ms so that closed_ is looked at regularly. With
        // 500 ms left and a silent peer, the waits are about 200, 200 and 100 ms.
        waitReady(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, std::min(left, 200));
    }
}

// Returns the number of bytes read, 0 when the time ran out with the stream still usable, or -1
// when it is closed or broken. The TLS call comes before any wait, because decrypted bytes may
// already be buffered inside mbedTLS where poll cannot see them; a timeout of 0 therefore still
// makes one attempt.
long TlsStream::readSome(uint8_t* data, size_t count, int timeoutMs)
{
    if (closed_ || !ready_)
        return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int rc;
        {
            std::lock_guard<std::mutex> guard(lock_);
            rc = mbedtls_ssl_read(&ssl_, data, count);
        }
        if (rc > 0)
            return rc;
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            setError("closed by the peer");
            return -1;
        }
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
            setTlsError("TLS receive failed", rc);
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 0;
        // Readable does not mean that data is available: part of a record may have arrived, so the
        // loop tries again with the time left.
        if (!waitReady(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left.count())))
            return closed_ ? -1 : 0;
    }
}

// Has no overall deadline: it keeps going until everything is sent, the stream is closed or TLS
// reports an error.
bool TlsStream::writeAll(const uint8_t* data, size_t count)
{
    if (!ready_)
        return false;
    size_t done = 0;
    while (done < count) {
        if (closed_)
            return false;
        int rc;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // One call may take only part of the data. With a 16384-byte record limit, 40000 bytes
            // go out as 16384, 16384 and 7232.
            rc = mbedtls_ssl_write(&ssl_, data + done, count - done);
        }
        if (rc > 0) {
            done += static_cast<size_t>(rc);
            continue;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // done is unchanged here, so the retry passes the same pointer and length, as mbedTLS
            // requires after an unfinished write.
            waitReady(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, 200);
            continue;
        }
        setTlsError("TLS send failed", rc);
        return false;
    }
    return true;
}

}  // namespace testhub
