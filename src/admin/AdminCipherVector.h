#pragma once

#include <cstdint>

// The administration cipher's initialisation vector: one fixed value for every operation in
// both directions, the same on the client and on the servers (testhub takes it from here).
inline constexpr uint8_t kAdminCipherVector[8] = {0x3a, 0x91, 0x5c, 0x07, 0xe4, 0x2b, 0xd8, 0x66};
