#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

// One remote device bound through the bridge: its server address within its connection.
struct BoundDeviceKey {
    uint32_t serverAddress = 0;
    uint16_t connectionId = 0;
    bool operator==(const BoundDeviceKey&) const = default;
};

struct BoundDeviceKeyHash {
    size_t operator()(const BoundDeviceKey& key) const
    {
        return std::hash<uint64_t>()((uint64_t{key.connectionId} << 32) | key.serverAddress);
    }
};

// The devices whose bind the driver has taken, each with the root port the driver reported
// for it (0 on the USB 2 hub). The owner guards it with its own lock.
using BoundDeviceMap = std::unordered_map<BoundDeviceKey, uint16_t, BoundDeviceKeyHash>;
