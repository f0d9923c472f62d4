#pragma once

#include <memory>
#include <string>

#include "HubStream.h"

namespace testhub {

// Where the server's certificate and key come from, and whether clients must show one.
struct TlsSettings {
    std::string certFile;
    std::string keyFile;      // may be the certificate file when it holds both
    std::string keyPassword;  // empty: the key is not encrypted
    std::string clientCAFile; // not empty: client certificates are checked against it
    bool requireClientCert = false;
};

// TLS in the server role, shared by every session of one server. The client is always the
// TLS client, also when the server opened the TCP connection (reverse mode).
class TlsServerConfig {
public:
    TlsServerConfig();
    ~TlsServerConfig();
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    // Loads the files. False with error filled when one cannot be read.
    bool load(const TlsSettings& settings, std::string& error);

    // Runs the server handshake on a connected socket within timeoutMs. Returns the stream
    // (which then owns fd), or null with error filled; fd is closed on failure.
    std::unique_ptr<HubStream> accept(int fd, int timeoutMs, std::string& error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testhub
