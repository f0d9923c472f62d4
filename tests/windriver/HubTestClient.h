#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/DeviceIo.h"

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
    // Waits up to `timeout` for the completion (status 0xFFFFFFFF when it did not come).
    IoResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool isComplete() const { return operation_->isComplete(); }

private:
    friend class HubTestClient;
    platform::DeviceHandle* handle_ = nullptr;
    std::unique_ptr<platform::OverlappedIo> operation_;
    std::string buffer_;
    uint32_t startError_ = 0;
};

}  // namespace hubtest
