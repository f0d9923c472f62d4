/*
 * Lets tests play the server side of the hub's channel from user mode. A client opens the hub's
 * device interface, sends whole messages with one control code and collects outgoing ones with
 * another, both as overlapped requests that end in an IoResult. The free functions build and read
 * the byte strings passed through it: replies copy the header of the request they answer, so a
 * received message is the starting point for its answer. answerEnumeration joins both halves into
 * a receive, answer, transmit loop that takes a device through its descriptor reads.
 */
#include "HubTestClient.h"

#include <algorithm>
#include <cstring>

#include "connection/MessageHeader.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/WinError.h"

using namespace platform;

namespace hubtest {

// A negative payloadLength means the payload's real size. Zero or more goes into the header as
// given, so a test can declare a length that differs from the bytes that follow.
std::string message(uint8_t type, const std::string& payload, uint64_t replyToken, int64_t payloadLength,
                    uint32_t address)
{
    MessageHeader header{};
    header.type = type;
    header.replyToken = replyToken;
    header.address = address;
    header.payloadLength = payloadLength < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(payloadLength);
    std::string bytes(sizeof header, '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes + payload;
}

std::unique_ptr<HubTestClient> HubTestClient::open(const std::string& interfaceClass)
{
    uint32_t error = 0;
    auto list = DeviceInterfaceList::query(interfaceClass, true, &error);
    if (!list || list->count() == 0) return nullptr;
    auto handle = DeviceHandle::open(list->paths()[0], &error);
    if (!handle) return nullptr;
    return std::unique_ptr<HubTestClient>(new HubTestClient(std::move(handle)));
}

IoResult HubTestClient::ioControl(uint32_t code, const std::string& input, size_t outputLength)
{
    IoResult result;
    uint32_t error = 0;
    auto operation = OverlappedIo::create(&error);
    if (!operation) return result;
    result.output.assign(outputLength, '\0');
    // Only a pending start has a completion to wait for. Any other return leaves the result's
    // status at its initial value.
    if (handle_->ioControl(code, input.data(), input.size(), result.output.data(), outputLength, operation.get()) !=
        kErrorIoPending) {
        return result;
    }
    if (operation->result(&result.bytes, true, std::chrono::seconds(10)) == kErrorIoIncomplete) {
        // The request still refers to result.output and the operation, so after the cancel a
        // second wait lets it finish before either goes away. The status 0xFFFFFFFF then marks the
        // timeout.
        handle_->cancel(operation.get(), &error);
        operation->result(&result.bytes, true, std::chrono::seconds(10));
        result.status = 0xFFFFFFFF;
        return result;
    }
    result.status = operation->status();
    return result;
}

IoResult HubTestClient::transmit(const std::string& message)
{
    return ioControl(kernel::kIoctlHubTransmit, message, 0);
}

std::unique_ptr<PendingReceive> HubTestClient::beginReceive(size_t size)
{
    auto pending = std::unique_ptr<PendingReceive>(new PendingReceive);
    pending->operation_ = OverlappedIo::create(&pending->startError_);
    pending->handle_ = handle_.get();
    // The buffer gets its full size before the request starts and must not be resized while it is
    // pending, because the request holds its address.
    pending->buffer_.assign(size, '\0');
    if (pending->operation_) {
        pending->startError_ = handle_->ioControl(kernel::kIoctlHubReceive, nullptr, 0, pending->buffer_.data(), size,
                                                  pending->operation_.get());
    }
    return pending;
}

IoResult HubTestClient::receive(size_t size)
{
    return beginReceive(size)->wait();
}

// Cancels a receive that is still outstanding and waits for it to end before the buffer is freed.
// This uses the client's handle, so the client must outlive its pending receives.
PendingReceive::~PendingReceive()
{
    if (!operation_ || startError_ != kErrorIoPending || operation_->isComplete()) return;
    uint32_t error = 0;
    size_t bytes = 0;
    handle_->cancel(operation_.get(), &error);
    operation_->result(&bytes, true, std::chrono::seconds(10));
}

// A timeout leaves the receive pending, so wait can be called again. On completion the output is
// cut to the bytes that arrived, whereas ioControl keeps the full output length.
IoResult PendingReceive::wait(std::chrono::milliseconds timeout)
{
    IoResult result;
    if (!operation_ || startError_ != kErrorIoPending) return result;
    if (operation_->result(&result.bytes, true, timeout) == kErrorIoIncomplete) return result;
    result.status = operation_->status();
    result.output = buffer_.substr(0, std::min(result.bytes, buffer_.size()));
    return result;
}

// Keeps the 33 header bytes and overwrites the four at offset 29 with the new payload's length.
std::string replyTo(const std::string& request, const std::string& payload)
{
    std::string reply = request.substr(0, 33);
    const uint32_t length = static_cast<uint32_t>(payload.size());
    reply.replace(29, 4, reinterpret_cast<const char*>(&length), 4);
    return reply + payload;
}

// Echoes the eight setup bytes at offset 41, then adds the result, the actual length and the data.
// The length follows from the result: 18 gives 18, while -32 gives 0.
std::string controlReply(const std::string& request, int32_t result, const std::string& data)
{
    std::string payload = request.substr(41, 8);
    const uint32_t length = result > 0 ? static_cast<uint32_t>(result) : 0;
    payload.append(reinterpret_cast<const char*>(&result), 4);
    payload.append(reinterpret_cast<const char*>(&length), 4);
    return replyTo(request, payload + data);
}

std::string resultReply(const std::string& request, int32_t result, const std::string& data)
{
    return replyTo(request, std::string(reinterpret_cast<const char*>(&result), 4) + data);
}

// Yields 0 when fewer than four bytes remain at the offset, so a short message reads like a stored
// zero.
uint32_t readU32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Widens each character to two bytes, low byte first: "AB" becomes 6, 3, 'A', 0, 'B', 0. The
// length must fit in one byte, which limits the text to 126 characters.
std::string stringDescriptor(const std::string& text)
{
    std::string descriptor{static_cast<char>(2 + 2 * text.size()), 3};
    for (char c : text) descriptor += {c, '\0'};
    return descriptor;
}

// The blob is an 18-byte device descriptor followed by the configuration set. Success means the
// set-configuration request was answered; a failed receive or transmit, or 20 messages without
// that request, returns false. Skipped messages count towards the 20.
bool answerEnumeration(HubTestClient& client, const std::string& blob, std::vector<std::string>* seen,
                       const std::string& serial, const std::optional<std::string>& product)
{
    constexpr uint8_t kControlTransfer = 13;
    for (int messages = 0; messages < 20; ++messages) {
        const IoResult next = client.receive(70000);
        if (next.status != 0) return false;
        const std::string& m = next.output;
        // The setup packet fills bytes 41 to 48, so 49 bytes are the least that can be decoded.
        if (m.size() < 49 || static_cast<uint8_t>(m[0]) != kControlTransfer) continue;
        if (seen) seen->push_back(m);
        const uint8_t requestType = static_cast<uint8_t>(m[41]), request = static_cast<uint8_t>(m[42]);
        const uint8_t descriptorType = static_cast<uint8_t>(m[44]);
        const size_t wLength = static_cast<uint8_t>(m[47]) | static_cast<uint8_t>(m[48]) << 8;
        std::string reply;
        if (requestType == 0x80 && request == 6 && descriptorType == 1) {
            const std::string data = blob.substr(0, std::min<size_t>(18, wLength));
            reply = controlReply(m, static_cast<int32_t>(data.size()), data);
        } else if (requestType == 0x80 && request == 6 && descriptorType == 2 && blob.size() > 18) {
            // Cutting to wLength serves the usual two-step read: a request for 9 bytes gets just
            // the configuration header, a longer one the whole set.
            const std::string data = blob.substr(18, wLength);
            // The product string must be tested before the serial, since the next branch answers
            // any string index. Without a product, index 2 gets the serial too.
            reply = controlReply(m, static_cast<int32_t>(data.size()), data);
        } else if (requestType == 0x80 && request == 6 && descriptorType == 3 && m[43] == 2 && product) {
            const std::string data = stringDescriptor(*product).substr(0, wLength);
            reply = controlReply(m, static_cast<int32_t>(data.size()), data);
        } else if (requestType == 0x80 && request == 6 && descriptorType == 3 && !serial.empty()) {
            const std::string data = stringDescriptor(serial).substr(0, wLength);
            reply = controlReply(m, static_cast<int32_t>(data.size()), data);
        } else if (requestType == 0 && request == 9) {
            return client.transmit(controlReply(m, 0)).status == 0;
        } else {
            reply = controlReply(m, -32);
        }
        if (client.transmit(reply).status != 0) return false;
    }
    return false;
}

// Passes over reset messages without answering them and returns the first other message, or an
// empty string when a receive fails.
std::string nextDeviceRequest(HubTestClient& client)
{
    constexpr uint8_t kResetDevice = 22;
    for (;;) {
        IoResult next = client.receive(70000);
        if (next.status != 0) return {};
        if (next.output.empty() || static_cast<uint8_t>(next.output[0]) != kResetDevice) return next.output;
    }
}

}  // namespace hubtest
