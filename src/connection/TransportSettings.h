#pragma once

#include <cstdint>

// What a transport takes from the configuration when it is made. The defaults are those of
// the configuration keys; the caller fills the struct from the configuration.
struct TransportSettings {
    // "/Transport/CompressionLimit": messages longer than this many bytes are offered to LZ4.
    // Compared as unsigned, so a negative limit never compresses.
    int32_t compressionLimit = 384;

    // How long a plain connect waits for each address to answer. Not a configuration key.
    uint32_t connectTimeoutMs = 7000;
};
