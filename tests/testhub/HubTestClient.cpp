/*
 * Wraps a stream and a frame decoder into a blocking test client. send encodes a message and
 * writes it; next turns incoming bytes back into frames, and waitFor and logIn build on it. The
 * decoder keeps its bytes between calls, so frames that arrive together are handed out one by one.
 */
#include "HubTestClient.h"

#include <gtest/gtest.h>

#include <chrono>

#include "LoopbackSocket.h"
#include "MessageType.h"
#include "SocketStream.h"

namespace testhub {

HubTestClient::HubTestClient(uint16_t port)
{
    std::string error;
    int fd = connectLoopback("127.0.0.1", port, 5000, error);
    if (fd >= 0)
        stream_ = std::make_unique<SocketStream>(fd);
}

HubTestClient::HubTestClient(std::unique_ptr<HubStream> stream) : stream_(std::move(stream)) {}

bool HubTestClient::send(const HubMessage& message, FrameMode mode)
{
    const std::vector<uint8_t> frame = encodeFrame(message, mode);
    return stream_ && stream_->writeAll(frame.data(), frame.size());
}

std::optional<DecodedFrame> HubTestClient::next(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> buffer(64 * 1024);
    while (stream_) {
        DecodedFrame frame;
        // Asked before reading, since one read can bring several frames and the later ones would
        // otherwise wait for more traffic.
        FrameDecoder::Status status = decoder_.next(frame);
        if (status == FrameDecoder::Status::Frame)
            return frame;
        if (status == FrameDecoder::Status::Error)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // Reads for at most 100 ms at a time and for less near the end: with 40 ms left it waits
        // 40. A result of 0 feeds nothing and the loop goes on.
        long n = stream_->readSome(buffer.data(), buffer.size(), static_cast<int>(std::min<long>(left.count(), 100)));
        if (n < 0)
            return std::nullopt;
        decoder_.feed(buffer.data(), static_cast<size_t>(n));
    }
    return std::nullopt;
}

std::optional<HubMessage> HubTestClient::waitFor(uint8_t type, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // Gets only the time that is left, so skipped messages can't stretch the whole wait. They
        // are dropped, not kept for a later call.
        std::optional<DecodedFrame> frame = next(static_cast<int>(left.count()));
        if (!frame)
            return std::nullopt;
        if (frame->message.type() == type)
            return frame->message;
    }
}

bool HubTestClient::waitClosed(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> buffer(64 * 1024);
    // Reads past the decoder and discards the bytes, so frames arriving meanwhile are lost.
    while (std::chrono::steady_clock::now() < end)
        if (stream_->readSome(buffer.data(), buffer.size(), 100) < 0)
            return true;
    return false;
}

std::optional<HubMessage> HubTestClient::logIn(const std::string& user, const std::string& computer)
{
    HubMessage login(MSG_LOGIN, 128);
    // Each name has a 64-byte field; writing at most 63 keeps the final zero.
    login.setText(33, 63, user);
    login.setText(97, 63, computer);
    if (!send(login))
        return std::nullopt;
    std::optional<HubMessage> ack = waitFor(MSG_LOGIN_ACK);
    if (ack)
        send(HubMessage(MSG_CLIENT_READY, 0));
    return ack;
}

std::vector<uint8_t> hexBytes(const std::string& text)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(fromHex(text, out)) << text;
    return out;
}

HubMessage request(uint8_t type, uint32_t address, uint32_t payloadLength)
{
    HubMessage m(type, payloadLength);
    m.setAddress(address);
    return m;
}

}  // namespace testhub
