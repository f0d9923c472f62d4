#pragma once

#include <wx/string.h>

#include <cstdint>

// What a transport takes from the configuration when it is made. The defaults are those of
// the configuration keys; the caller fills the struct from the configuration.
struct TransportSettings {
    // "/Transport/CompressionLimit": messages longer than this many bytes are offered to LZ4.
    // Compared as unsigned, so a negative limit never compresses.
    int32_t compressionLimit = 384;

    // How long a plain connect waits for each address to answer. Not a configuration key.
    uint32_t connectTimeoutMs = 7000;

    // TLS transports only. "/General/SSLClientCert": the client certificate per server (see
    // selectAppropriateSSLClientCert); "/General/SSLCAFile": the CA certificates that a
    // server's certificate must chain to.
    wxString sslClientCert;
    wxString sslCAFile;
    // How long one wait for the TLS peer may last during the handshake. Not a configuration key.
    uint32_t tlsReadTimeoutMs = 5000;
};

class Application;

// The settings above as the configuration holds them now.
TransportSettings readTransportSettings(const Application& app);
