#pragma once

// What the fuzz targets that run a driver in-process share: requests sent as the I/O manager
// would, the driver channel's transmit and receive, and the replaying of an input's reply
// records against the requests a target parks.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/Request.h"

namespace fuzzkernel {

using Bytes = std::vector<uint8_t>;
using kernel::Device;
using kernel::FileObject;
using kernel::Request;
using kernel::RequestSetup;

inline constexpr size_t kHeaderSize = 33;

struct Completion {
    std::atomic<int> count{0};
    Bytes output;
    uint64_t information = 0;
    kernel::NtStatus status = kernel::kStatusSuccess;
};

// Dispatches a request to `device`; with `sent`, the request is referenced and given there.
inline std::shared_ptr<Completion> send(Device* device, RequestSetup setup, Request** sent = nullptr)
{
    auto completion = std::make_shared<Completion>();
    setup.onCompleted = [completion](Request* request) {
        completion->information = request->information();
        completion->output = request->returnedOutput();
        completion->status = request->completionStatus();
        if (completion->count.fetch_add(1) != 0) __builtin_trap();
    };
    Request* request = nullptr;
    if (!kernel::ntSuccess(Request::create(std::move(setup), &request))) __builtin_trap();
    if (sent) {
        request->reference();
        *sent = request;
    }
    device->dispatchRequest(request);
    return completion;
}

// Hands a message to the driver; it completes at once.
inline void transmit(Device* driver, FileObject* file, Bytes message)
{
    RequestSetup setup;
    setup.parameters.type = kernel::RequestType::DeviceControl;
    setup.parameters.ioControlCode = kernel::kIoctlHubTransmit;
    setup.input = std::move(message);
    setup.file = file;
    if (send(driver, std::move(setup))->count.load() != 1) __builtin_trap();
}

// The message the driver has for the client now, or empty: a receive that its dispatch did
// not complete found none, and is cancelled. A message longer than `room` stays where it is.
inline Bytes receive(Device* driver, FileObject* file, size_t room = 4096)
{
    RequestSetup setup;
    setup.parameters.type = kernel::RequestType::DeviceControl;
    setup.parameters.ioControlCode = kernel::kIoctlHubReceive;
    setup.parameters.outputLength = room;
    setup.file = file;
    Request* request = nullptr;
    auto completion = send(driver, std::move(setup), &request);
    if (completion->count.load() == 0) request->cancel();
    request->dereference();
    // With another thread sending meanwhile, a delivery may have taken the request just
    // before the cancel: it completes it an instant later.
    for (int spins = 0; completion->count.load() == 0 && spins < 1000000; ++spins) std::this_thread::yield();
    if (completion->count.load() != 1) __builtin_trap();
    Bytes out = completion->output;
    out.resize(std::min<size_t>(out.size(), completion->information));
    return out;
}

// A message of `type` with a zeroed payload of `payloadLength` bytes.
inline Bytes header(uint8_t type, uint32_t payloadLength, uint32_t address = 0)
{
    Bytes m(kHeaderSize + payloadLength, 0);
    m[0] = type;
    std::memcpy(&m[25], &address, 4);
    std::memcpy(&m[29], &payloadLength, 4);
    return m;
}

// The first USB device other than `driver`, referenced, or null.
inline Device* childOf(Device* driver)
{
    auto& names = kernel::KernelNamespace::instance();
    for (const kernel::KString& link : names.interfaceLinks(kernel::kGuidDevInterfaceUsbDevice)) {
        Device* device = names.referenceDevice(link);
        if (device && device != driver) return device;
        if (device) device->dereference();
    }
    return nullptr;
}

// Replays an input's reply records: [request index][flags][kind][id][length lo][length hi]
// [payload]. Each record answers one of `requests` (any type with `completion` and the
// `message` it sent), parked by `park(index)` when a record first names it, after whatever
// the earlier replies made the driver send. The reply echoes that request's header; flags bit
// 0 puts `kind` into the reply token's low byte, bit 1 xors `id` into the request id and,
// with `typeFlag`, bit 2 puts `id` into the message type.
template <class Slot, class Park>
void replayReplies(Device* driver, FileObject* file, std::vector<Slot>& requests, Park park, const uint8_t* data,
                   size_t size, bool typeFlag)
{
    constexpr size_t kMaxReplies = 32;
    auto parked = [&](size_t index) -> const Slot& {
        Slot& slot = requests[index];
        if (!slot.completion) {
            while (!receive(driver, file).empty()) {
            }
            slot = park(index);
        }
        return slot;
    };
    size_t at = 0;
    for (size_t replies = 0; replies < kMaxReplies && at + 6 <= size; ++replies) {
        const Slot& target = parked(data[at] % requests.size());
        const uint8_t flags = data[at + 1], kind = data[at + 2], id = data[at + 3];
        size_t length = data[at + 4] | (static_cast<size_t>(data[at + 5]) << 8);
        at += 6;
        length = std::min(length, size - at);
        if (target.message.size() < kHeaderSize) continue;
        Bytes reply(target.message.begin(), target.message.begin() + kHeaderSize);
        if (flags & 1) reply[17] = kind;
        if (flags & 2) reply[5] ^= id;
        if (typeFlag && (flags & 4)) reply[0] = id;
        const uint32_t payloadLength = static_cast<uint32_t>(length);
        std::memcpy(&reply[29], &payloadLength, 4);
        reply.insert(reply.end(), data + at, data + at + length);
        at += length;
        transmit(driver, file, std::move(reply));
    }
}

}  // namespace fuzzkernel
