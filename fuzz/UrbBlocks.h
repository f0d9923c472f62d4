#pragma once

// What the fuzz targets that hand arbitrary URBs to a bus driver share: the blocks built from
// an input's records, sent to a device as its function driver would, and what every ended one
// may report. An input is a run of records [function][size][pipe][length lo][length hi][count]
// [64 bytes over the block after its header][count bytes: a select-configuration's set, or
// count % 33 * 8 bytes: isochronous packets' offsets and lengths]. Size below 0x80 gives the
// function's own layout size, else (size & 0x7F) + 8 bytes; pipe indexes the target's pipes
// (past them, the byte itself with the top byte set); the transfer buffer has length % 4097
// bytes. Every buffer a block points to has its exact size, and the block too, so ASan sees a
// read or write beyond any of them.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "KernelChannel.h"
#include "platform/kernel/Urb.h"

namespace fuzzurb {

using namespace kernel;
using fuzzkernel::Bytes;
using fuzzkernel::Completion;

inline constexpr size_t kMaxRecords = 16;
inline constexpr size_t kRecordHead = 6, kFill = 64;
// Room for any message a block makes (a control transfer carries its OUT data).
inline constexpr size_t kReceiveRoom = 1 << 17;

struct Block {
    std::unique_ptr<uint8_t[]> urb;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t length = 0;  // of the transfer buffer
    std::unique_ptr<UsbdIsoPacket[]> packets;
    Bytes descriptor;
    bool transfer = false;     // a transfer layout whose buffer was placed
    bool isochronous = false;  // the same, isochronous
    std::shared_ptr<Completion> completion;
    Request* request = nullptr;  // referenced
};

inline size_t layoutSize(uint8_t function, uint16_t length)
{
    switch (function) {
        case kUrbSelectConfiguration:
            return kUrbSelectConfigurationInterfaces + length % 200;
        case kUrbSelectInterface:
            return kUrbSelectInterfaceInterface + 16 + 20 * (length % 4);
        case kUrbGetCurrentFrameNumber:
            return sizeof(UrbFrameNumber);
        case kUrbIsochTransfer:
            return sizeof(UrbIsochTransfer);
        case kUrbAbortPipe:
        case kUrbSyncResetPipeAndClearStall:
        case kUrbSyncResetPipe:
        case kUrbSyncClearStall:
        case kUrbCloseStaticStreams:
            return sizeof(UrbPipeRequest);
        case kUrbOpenStaticStreams:
            return sizeof(UrbOpenStaticStreams);
        default:
            return sizeof(UrbTransfer);
    }
}

inline UsbdHandle pipeFor(const std::vector<UsbdHandle>& pipes, uint8_t choice)
{
    return choice < pipes.size() ? pipes[choice] : 0xFF000000u | choice;
}

// The next record's block, from `*at` on (at least kRecordHead bytes are left).
inline Block build(const std::vector<UsbdHandle>& pipes, const uint8_t* data, size_t size, size_t* at)
{
    Block b;
    const uint8_t function = data[*at], sizeChoice = data[*at + 1], pipe = data[*at + 2], count = data[*at + 5];
    const uint16_t length = static_cast<uint16_t>(data[*at + 3] | (data[*at + 4] << 8));
    *at += kRecordHead;
    b.size = sizeChoice < 0x80 ? layoutSize(function, length) : (sizeChoice & 0x7F) + sizeof(UrbHeader);
    b.urb.reset(new uint8_t[b.size]());
    const size_t fill = std::min({kFill, size - *at, b.size - sizeof(UrbHeader)});
    std::memcpy(b.urb.get() + sizeof(UrbHeader), data + *at, fill);
    *at += std::min(kFill, size - *at);
    auto* header = reinterpret_cast<UrbHeader*>(b.urb.get());
    header->length = static_cast<uint16_t>(b.size);
    header->function = function;
    header->status = 0;

    if (function == kUrbSelectConfiguration) {
        const size_t n = std::min<size_t>(count, size - *at);
        b.descriptor.assign(data + *at, data + *at + n);
        *at += n;
        // A caller's set holds what its head names: nine bytes at least, and its total length.
        const size_t named = n >= 4 ? b.descriptor[2] | b.descriptor[3] << 8 : 0;
        if (n) b.descriptor.resize(std::max<size_t>({n, 9, named}));
        uint8_t* set = n ? b.descriptor.data() : nullptr;
        if (offsetof(UrbSelectConfiguration, configurationDescriptor) + sizeof set <= b.size)
            std::memcpy(b.urb.get() + offsetof(UrbSelectConfiguration, configurationDescriptor), &set, sizeof set);
    } else if (function == kUrbIsochTransfer) {
        const uint32_t packets = count % 33;
        b.packets.reset(new UsbdIsoPacket[packets ? packets : 1]());
        for (uint32_t i = 0; i < packets && *at + 8 <= size; ++i, *at += 8) {
            std::memcpy(&b.packets[i].offset, data + *at, 4);
            std::memcpy(&b.packets[i].length, data + *at + 4, 4);
        }
        b.length = length % 4097;
        b.buffer.reset(new uint8_t[b.length ? b.length : 1]());
        if (b.size >= sizeof(UrbIsochTransfer)) {
            auto* urb = reinterpret_cast<UrbIsochTransfer*>(b.urb.get());
            urb->pipeHandle = pipeFor(pipes, pipe);
            urb->transferBufferLength = b.length;
            urb->transferBuffer = b.buffer.get();
            urb->transferBufferMdl = nullptr;
            urb->numberOfPackets = packets;
            urb->packets = b.packets.get();
            b.isochronous = true;
        }
    } else if (function == kUrbOpenStaticStreams) {
        // Opened streams would outlast the input: the records point nowhere, so the block
        // is refused before anything is opened.
        if (b.size >= sizeof(UrbOpenStaticStreams)) {
            auto* urb = reinterpret_cast<UrbOpenStaticStreams*>(b.urb.get());
            urb->pipeHandle = pipeFor(pipes, pipe);
            urb->streams = nullptr;
        }
    } else if (function != kUrbSelectInterface && b.size >= sizeof(UrbTransfer)) {
        auto* urb = reinterpret_cast<UrbTransfer*>(b.urb.get());
        b.length = length % 4097;
        b.buffer.reset(new uint8_t[b.length ? b.length : 1]());
        urb->pipeHandle = pipeFor(pipes, pipe);
        urb->transferBufferLength = b.length;
        urb->transferBuffer = b.buffer.get();
        urb->transferBufferMdl = nullptr;
        b.transfer = true;
    } else if (function != kUrbSelectInterface && b.size >= sizeof(UrbPipeRequest)) {
        reinterpret_cast<UrbPipeRequest*>(b.urb.get())->pipeHandle = pipeFor(pipes, pipe);
    }
    return b;
}

// Submits the block to `device`, referencing its request.
inline void submit(Device* device, Block& b)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = kIoctlInternalUsbSubmitUrb;
    setup.parameters.arguments[0] = b.urb.get();
    b.completion = fuzzkernel::send(device, std::move(setup), &b.request);
}

// Cancels what still waits, and drops the references.
inline void cancelWaiting(std::vector<Block>& blocks)
{
    for (Block& b : blocks) {
        if (b.completion->count.load() == 0) b.request->cancel();
        b.request->dereference();
    }
}

// Every block ended once, and none reports more bytes than its buffer holds.
inline void checkEnded(const std::vector<Block>& blocks)
{
    for (const Block& b : blocks) {
        if (b.completion->count.load() != 1) __builtin_trap();
        if (b.transfer && reinterpret_cast<const UrbTransfer*>(b.urb.get())->transferBufferLength > b.length)
            __builtin_trap();
        if (b.isochronous && reinterpret_cast<const UrbIsochTransfer*>(b.urb.get())->transferBufferLength > b.length)
            __builtin_trap();
    }
}

}  // namespace fuzzurb
