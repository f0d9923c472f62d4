#pragma once

#include <array>
#include <cstdint>
#include <mutex>

// The one-byte addresses the kernel driver knows remote devices by. Server device addresses
// are 32-bit and unique only within one connection; each {server address, connection id}
// pair gets the lowest free local address from 4 to 254 on its first message to the driver
// and keeps it until its connection closes, so 251 devices can be mapped at a time over all
// connections together. 0 names no device. Thread-safe.
class DriverAddressTable {
public:
    static constexpr unsigned kFirstAddress = 4;
    static constexpr unsigned kLastAddress = 254;

    // The local address of the pair, assigned on first use; 0 (logged) when every address
    // is taken.
    uint8_t compressAddress(uint32_t serverAddress, uint16_t connectionId);
    // The pair behind a local address; {0, 0} for a free entry and for 255, which has none.
    void expandAddress(uint8_t localAddress, uint32_t* serverAddress, uint16_t* connectionId) const;
    // Frees every address of the connection.
    void freeConnection(uint16_t connectionId);

private:
    struct Entry {
        uint32_t serverAddress = 0;
        uint32_t connectionId = 0;
        bool free() const { return serverAddress == 0 && connectionId == 0; }
    };
    mutable std::mutex mutex_;
    std::array<Entry, kLastAddress + 1> entries_{};
};
