/*
 * Converts between messages and the length-prefixed frames of the byte stream, with LZ4 as an
 * optional step. For sending, encodeFrame chooses the body and puts the two sizes in front; a
 * compressedSize of 0 marks a stored body. For receiving, feed appends to buffer_ and next reads
 * from consumed_, which moves on only when a whole frame has passed the checks. The first failure
 * sets error_, and from then on feed drops its input and next repeats the error.
 */
#include "FrameCodec.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

namespace testhub {

std::optional<FrameMode> parseFrameMode(const std::string& text)
{
    if (text == "auto")
        return FrameMode::Auto;
    if (text == "stored")
        return FrameMode::Stored;
    if (text == "lz4")
        return FrameMode::LZ4;
    return std::nullopt;
}

std::vector<uint8_t> frameHeaderBytes(uint32_t compressedSize, uint32_t uncompressedSize)
{
    std::vector<uint8_t> out(kFrameHeaderSize);
    putU32(out.data(), compressedSize);
    putU32(out.data() + 4, uncompressedSize);
    return out;
}

std::vector<uint8_t> compressBlock(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(block.data()),
                                 static_cast<int>(bytes.size()), static_cast<int>(block.size()));
    // LZ4 returns 0 when it fails. The empty block then makes encodeFrame send the message stored,
    // even in LZ4 mode.
    block.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return block;
}

std::vector<uint8_t> encodeFrame(const HubMessage& message, FrameMode mode, uint32_t compressionLimit)
{
    const std::vector<uint8_t>& bytes = message.bytes();
    const uint32_t total = static_cast<uint32_t>(bytes.size());
    std::vector<uint8_t> block;
    if (mode == FrameMode::LZ4) {
        block = compressBlock(bytes);
    } else if (mode == FrameMode::Auto && total > compressionLimit) {
        // Room equal to the message: a block that would not be shorter is not used.
        block.resize(total);
        // LZ4 returns 0 when the output does not fit, which empties the block and selects the
        // stored form. With the default limit a 384-byte message never gets here, while one of 385
        // bytes is tried.
        int n = LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(block.data()),
                                     static_cast<int>(total), static_cast<int>(total));
        block.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    std::vector<uint8_t> out = frameHeaderBytes(static_cast<uint32_t>(block.size()), total);
    const std::vector<uint8_t>& body = block.empty() ? bytes : block;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void FrameDecoder::feed(const uint8_t* data, size_t count)
{
    if (!error_.empty())
        return;
    // Drop what earlier frames used before the buffer grows again.
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > (1u << 20)) {
        // Moves the unread bytes to the front, so consumed_ must restart at 0. Waiting until over
        // 1 MiB is used up avoids paying for this move after every small frame.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + count);
}

FrameDecoder::Status FrameDecoder::fail(std::string text)
{
    error_ = std::move(text);
    return Status::Error;
}

// One feed can complete several frames, so call this until it stops returning Frame. NeedMore
// changes nothing: the same header is read again once more bytes have arrived.
FrameDecoder::Status FrameDecoder::next(DecodedFrame& frame)
{
    if (!error_.empty())
        return Status::Error;
    const size_t available = buffer_.size() - consumed_;
    if (available < kFrameHeaderSize)
        return Status::NeedMore;
    const uint8_t* start = buffer_.data() + consumed_;
    const uint32_t compressedSize = getU32(start);
    const uint32_t uncompressedSize = getU32(start + 4);
    const std::string sizes =
        "compressedSize=" + std::to_string(compressedSize) + ", uncompressedSize=" + std::to_string(uncompressedSize);
    // Checked before the body is awaited, so a hostile size never makes us buffer 4 GB.
    if (compressedSize > kFrameSizeLimit || uncompressedSize > kFrameSizeLimit)
        return fail("frame size over the limit, " + sizes);
    const size_t bodyLength = compressedSize != 0 ? compressedSize : uncompressedSize;
    if (available < kFrameHeaderSize + bodyLength)
        return Status::NeedMore;
    const uint8_t* body = start + kFrameHeaderSize;

    std::vector<uint8_t> delivered;
    if (compressedSize != 0) {
        // At least one byte, so the decoder never gets a null buffer for a zero size.
        delivered.resize(std::max<size_t>(uncompressedSize, 1));
        // The claimed size is the output room, so a block that decodes to more fails with a
        // negative result. One that decodes to less passes, and n becomes the real length. The
        // casts to int hold because both sizes were checked against the limit.
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body), reinterpret_cast<char*>(delivered.data()),
                                    static_cast<int>(compressedSize), static_cast<int>(uncompressedSize));
        if (n < 0)
            return fail("LZ4 block does not decode (" + std::to_string(n) + "), " + sizes);
        delivered.resize(static_cast<size_t>(n));
    } else {
        delivered.assign(body, body + bodyLength);
    }
    // 64-bit sum: a payloadLength near 4 GB must not wrap past the check.
    if (delivered.size() < header::kSize)
        return fail("frame shorter than a message header, " + sizes);
    // getU32 does no bounds check, so this read at bytes 29 to 32 relies on the header size test
    // just before it.
    const uint64_t wanted = header::kSize + static_cast<uint64_t>(getU32(delivered.data() + header::kPayloadLength));
    if (wanted > delivered.size())
        return fail("payloadLength runs past the frame, " + sizes);
    delivered.resize(static_cast<size_t>(wanted));  // bytes after the message are ignored

    // Advances by the framed length, not the message length: a 49-byte body holding a 33-byte
    // message uses up 57 bytes, and the next header is found in the right place.
    consumed_ += kFrameHeaderSize + bodyLength;
    frame.compressedSize = compressedSize;
    frame.uncompressedSize = uncompressedSize;
    frame.message = HubMessage::fromBytes(std::move(delivered));
    return Status::Frame;
}

}  // namespace testhub
