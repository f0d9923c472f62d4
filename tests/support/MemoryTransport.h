#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "connection/Transport.h"
#include "platform/win32/Socket.h"

namespace qotest {

// A transport over memory: receives come from a byte string (in pieces of at most `piece`
// bytes; its end is the end of the stream), sends are appended to `sent`.
class MemoryTransport : public Transport {
public:
    explicit MemoryTransport(TransportSettings settings = {}) : Transport(settings, "memory", 1, false) {}

    // The bytes to receive; they must outlive the reads.
    void setSource(const uint8_t* data, size_t size, size_t piece = SIZE_MAX)
    {
        data_ = data;
        size_ = size;
        piece_ = piece;
        offset_ = 0;
    }

    bool needsConnect() override { return false; }
    wxString connect() override { return {}; }
    int32_t close() override { return -1; }
    wxString getPeerCertificateDetails() override { return {}; }
    void freeSSL() override {}
    int32_t getLastError() override { return 0; }
    int32_t recv(void* buffer, int32_t size) override
    {
        platform::setLastSocketError(0);
        const size_t n = std::min({static_cast<size_t>(size), size_ - offset_, piece_});
        if (n > 0) std::memcpy(buffer, data_ + offset_, n);
        offset_ += n;
        return static_cast<int32_t>(n);
    }
    int32_t sslRecv(void* buffer, int32_t size) override { return recv(buffer, size); }
    int32_t send(const void* data, int32_t length) override
    {
        const auto* p = static_cast<const uint8_t*>(data);
        sent.insert(sent.end(), p, p + length);
        return length;
    }
    int32_t sslSend(const void* data, int32_t length) override { return send(data, length); }
    int32_t getPeerName(void*, int32_t*) override { return -1; }

    std::vector<uint8_t> sent;

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t piece_ = SIZE_MAX;
    size_t offset_ = 0;
};

}  // namespace qotest
