#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/DeviceIo.h"
#include "support/Patience.h"

// The client side of the hub's channel for the tests, in place of the driver bridge: a handle
// on the hub's interface, transmits and receive requests with their kernel statuses.
namespace hubtest {

inline constexpr const char* kHubInterface = "{7D2A91C4-5E08-4B3F-A6D1-C39E84F27B15}";

// A message: the 33-byte header (payloadLength = the payload's size unless given) and payload.
std::string message(uint8_t type, const std::string& payload = {}, uint64_t replyToken = 0,
                    int64_t payloadLength = -1, uint32_t address = 0);

// The outcome of one I/O control: the kernel's completion status, Information, the output.
struct IoResult {
    uint32_t status = 0xFFFFFFFF;  // not completed in time
    size_t bytes = 0;
    std::string output;
};

// The server's answers to the hub's requests for a bound device. A reply echoes the request's
// header (ids, reply token, address) with its own payload.
std::string replyTo(const std::string& request, const std::string& payload);
// A control transfer's reply: the setup packet echoed, the result (bytes moved, or a negative
// error number), the length and the IN data.
std::string controlReply(const std::string& request, int32_t result, const std::string& data = {});
// A bulk, interrupt or pipe request's reply: the result, then the IN data.
std::string resultReply(const std::string& request, int32_t result, const std::string& data = {});
uint32_t readU32(const std::string& bytes, size_t at);

class HubTestClient;
// Answers what a bind brings, as the device with `blob` (its device descriptor, then its
// configuration sets) would: the generic function driver's descriptor reads and its select
// configuration (SET_CONFIGURATION), and the hub's own OS descriptor request (stalled). Returns
// once the configuration has been answered; false when that takes too long. With `seen`,
// every control transfer request received is kept. Every string is answered with `serial`
// (stalled when it is empty), but for string 2 when `product` is given.
bool answerEnumeration(HubTestClient& client, const std::string& blob, std::vector<std::string>* seen = nullptr,
                       const std::string& serial = "", const std::optional<std::string>& product = std::nullopt);
// A string descriptor of `text` (ASCII, as UTF-16).
std::string stringDescriptor(const std::string& text);
// The next message for the server that is not the driver's own device reset; empty when none
// comes within 70 seconds.
std::string nextDeviceRequest(HubTestClient& client);

class PendingReceive;

class HubTestClient {
public:
    // Opens the first hub interface present (device path through the interface list).
    static std::unique_ptr<HubTestClient> open(const std::string& interfaceClass = kHubInterface);
    IoResult ioControl(uint32_t code, const std::string& input, size_t outputLength);
    IoResult transmit(const std::string& message);
    // Queues one receive request of `size` bytes; its result comes with PendingReceive::wait.
    std::unique_ptr<PendingReceive> beginReceive(size_t size = 4096);
    IoResult receive(size_t size = 4096);

private:
    explicit HubTestClient(std::unique_ptr<platform::DeviceHandle> handle) : handle_(std::move(handle)) {}
    std::unique_ptr<platform::DeviceHandle> handle_;
};

class PendingReceive {
public:
    // A receive still pending is cancelled and waited for: its buffer must outlive it. The
    // client that started it must still be open.
    ~PendingReceive();
    // Waits up to `timeout` for the completion (status 0xFFFFFFFF when it did not come); the
    // default bound is stretched by the test patience factor.
    IoResult wait(std::chrono::milliseconds timeout = qotest::patient(std::chrono::seconds(10)));
    bool isComplete() const { return operation_->isComplete(); }

private:
    friend class HubTestClient;
    platform::DeviceHandle* handle_ = nullptr;
    std::unique_ptr<platform::OverlappedIo> operation_;
    std::string buffer_;
    uint32_t startError_ = 0;
};

}  // namespace hubtest
