#pragma once

#include "HubStream.h"

namespace testhub {

// A plain TCP session stream on a non-blocking socket.
class SocketStream : public HubStream {
public:
    explicit SocketStream(int fd) : HubStream(fd) {}

    long readSome(uint8_t* data, size_t count, int timeoutMs) override;
    bool writeAll(const uint8_t* data, size_t count) override;
};

}  // namespace testhub
