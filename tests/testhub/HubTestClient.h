#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrameCodec.h"
#include "HubMessage.h"
#include "HubStream.h"
#include "support/Patience.h"

namespace testhub {

// The client end of a session for these tests: frames out, frames in, each wait bounded.
class HubTestClient {
public:
    // Connects to 127.0.0.1:port; connected() tells whether it worked.
    explicit HubTestClient(uint16_t port);
    // Takes an already connected stream (TLS tests).
    explicit HubTestClient(std::unique_ptr<HubStream> stream);

    bool connected() const { return stream_ != nullptr; }
    bool send(const HubMessage& message, FrameMode mode = FrameMode::Stored);
    // The next message of the type, skipping others, within timeoutMs (by default a bound
    // stretched by the test patience factor; a given one is taken as it is).
    std::optional<HubMessage> waitFor(uint8_t type, int timeoutMs = qotest::patientMs(5000));
    // The next message of any type.
    std::optional<DecodedFrame> next(int timeoutMs = qotest::patientMs(5000));
    // True when the server ends the stream (orderly or not) within timeoutMs.
    bool waitClosed(int timeoutMs = qotest::patientMs(5000));
    std::string error() const { return decoder_.error(); }
    HubStream& stream() { return *stream_; }

    // Sends a login and a client-ready and returns the login answer.
    std::optional<HubMessage> logIn(const std::string& user = "Ann", const std::string& computer = "pc-17");

private:
    std::unique_ptr<HubStream> stream_;
    FrameDecoder decoder_;
};

// Bytes from hexadecimal text (blanks allowed between bytes); fails the test on bad text.
std::vector<uint8_t> hexBytes(const std::string& text);

// A message of the given type and address with a zero payload of the given size.
HubMessage request(uint8_t type, uint32_t address, uint32_t payloadLength = 0);

}  // namespace testhub
