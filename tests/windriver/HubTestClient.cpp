#include "HubTestClient.h"

#include <cstring>

#include "connection/MessageHeader.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/WinError.h"

using namespace platform;

namespace hubtest {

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
    if (handle_->ioControl(code, input.data(), input.size(), result.output.data(), outputLength, operation.get()) !=
        kErrorIoPending) {
        return result;
    }
    if (operation->result(&result.bytes, true, std::chrono::seconds(10)) == kErrorIoIncomplete) {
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

PendingReceive::~PendingReceive()
{
    if (!operation_ || startError_ != kErrorIoPending || operation_->isComplete()) return;
    uint32_t error = 0;
    size_t bytes = 0;
    handle_->cancel(operation_.get(), &error);
    operation_->result(&bytes, true, std::chrono::seconds(10));
}

IoResult PendingReceive::wait(std::chrono::milliseconds timeout)
{
    IoResult result;
    if (!operation_ || startError_ != kErrorIoPending) return result;
    if (operation_->result(&result.bytes, true, timeout) == kErrorIoIncomplete) return result;
    result.status = operation_->status();
    result.output = buffer_.substr(0, std::min(result.bytes, buffer_.size()));
    return result;
}

}  // namespace hubtest
