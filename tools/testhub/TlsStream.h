#pragma once

#include <mbedtls/ssl.h>

#include <mutex>

#include "HubStream.h"

namespace testhub {

// A TLS session stream (server side). One TLS context is not safe for a reader and a writer
// at once, so both take the context lock for each TLS call; neither holds it while it waits
// for the socket, so a reader waiting for data never holds up a writer.
class TlsStream : public HubStream {
public:
    // Takes a socket and a configuration that outlives the stream.
    TlsStream(int fd, const mbedtls_ssl_config* config);
    ~TlsStream() override;

    // The server handshake; false with error() filled when it fails or takes longer than timeoutMs.
    bool handshake(int timeoutMs);

    long readSome(uint8_t* data, size_t count, int timeoutMs) override;
    bool writeAll(const uint8_t* data, size_t count) override;

private:
    void setTlsError(const char* what, int code);

    std::mutex lock_;
    mbedtls_ssl_context ssl_;
    int bioFd_;
    bool ready_ = false;
};

}  // namespace testhub
