#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/kernel/KString.h"
#include "platform/kernel/UsbBusInterfaces.h"

namespace qotest {

// A bus driver's bus information routine against buffers too small, exact and larger at both
// levels: the status, the size it says the answer needs, nothing written past the buffer, the
// bandwidth and as much of the controller's name as fits.
inline void checkBusInformation(kernel::UsbQueryBusInformationRoutine routine, void* context, const kernel::KString& name,
                                uint32_t bandwidth)
{
    using kernel::kStatusBufferTooSmall;
    using kernel::kStatusSuccess;
    const uint32_t nameBytes = static_cast<uint32_t>(name.size() * 2);
    struct Case {
        uint32_t level;
        uint32_t bufferLength;
        kernel::NtStatus status;
        uint32_t needed;
        size_t nameBytesCopied;
    };
    const Case cases[] = {
        {0, 7, kStatusBufferTooSmall, 8, 0},
        {0, 8, kStatusSuccess, 8, 0},
        {0, 64, kStatusSuccess, 8, 0},
        {1, 15, kStatusBufferTooSmall, 16 + nameBytes, 0},
        {1, 16, kStatusSuccess, 16 + nameBytes, std::min<size_t>(4, nameBytes)},
        {1, 16 + nameBytes, kStatusSuccess, 16 + nameBytes, nameBytes},
        {1, 16 + nameBytes + 40, kStatusSuccess, 16 + nameBytes, nameBytes},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.bufferLength + 8, 0xEE);
        uint32_t length = c.bufferLength, actual = 0;
        EXPECT_EQ(routine(context, c.level, buffer.data(), &length, &actual), c.status) << c.level << "/" << c.bufferLength;
        EXPECT_EQ(length, c.needed) << c.level << "/" << c.bufferLength;
        EXPECT_EQ(actual, c.needed) << c.level << "/" << c.bufferLength;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + c.bufferLength, buffer.end()), std::vector<uint8_t>(8, 0xEE))
            << "nothing past the buffer";
        if (!kernel::ntSuccess(c.status)) continue;
        uint32_t head[3] = {};
        std::memcpy(head, buffer.data(), c.level == 0 ? 8 : 12);
        EXPECT_EQ(head[0], bandwidth);
        EXPECT_EQ(head[1], 0u);
        if (c.level == 0) continue;
        EXPECT_EQ(head[2], nameBytes);
        EXPECT_EQ(std::memcmp(buffer.data() + 12, name.data(), c.nameBytesCopied), 0);
    }
}

}  // namespace qotest
