#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HubMessage.h"

namespace testhub {

// Largest message, and largest value of either frame size, that a peer accepts.
constexpr uint32_t kFrameSizeLimit = 52428800;
// Messages longer than this are offered to LZ4 by default.
constexpr uint32_t kDefaultCompressionLimit = 384;
constexpr size_t kFrameHeaderSize = 8;

// How a message is framed when it is sent.
enum class FrameMode {
    Auto,    // the peer's rule: longer than the compression limit and the block fits -> LZ4
    Stored,  // always as it is (compressedSize 0)
    LZ4,     // always as one LZ4 block, even when the block is longer than the message
};

// "auto", "stored", "lz4".
std::optional<FrameMode> parseFrameMode(const std::string& text);

// The 8 bytes in front of every message: compressedSize, then uncompressedSize.
std::vector<uint8_t> frameHeaderBytes(uint32_t compressedSize, uint32_t uncompressedSize);

// Frames the message's bytes as they are (also a message whose header lies about its length,
// for fault injection). uncompressedSize is always the byte count of the message.
std::vector<uint8_t> encodeFrame(const HubMessage& message, FrameMode mode,
                                 uint32_t compressionLimit = kDefaultCompressionLimit);

// One LZ4 block of the bytes with unlimited room (never 0 bytes for a non-empty input).
std::vector<uint8_t> compressBlock(const std::vector<uint8_t>& bytes);

// What one received frame held.
struct DecodedFrame {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    HubMessage message;
};

// Splits a byte stream into messages. Bytes go in as they arrive, in any pieces; next()
// gives each whole frame once. After an error the decoder stays failed: a peer that sent a
// corrupt frame has lost the framing, and the session must end.
class FrameDecoder {
public:
    enum class Status { NeedMore, Frame, Error };

    void feed(const uint8_t* data, size_t count);
    // Frame: `frame` holds the next message. Error: error() says why.
    Status next(DecodedFrame& frame);

    const std::string& error() const { return error_; }
    // Bytes received but not yet part of a returned frame.
    size_t buffered() const { return buffer_.size() - consumed_; }

private:
    Status fail(std::string text);

    std::vector<uint8_t> buffer_;
    size_t consumed_ = 0;
    std::string error_;
};

}  // namespace testhub
