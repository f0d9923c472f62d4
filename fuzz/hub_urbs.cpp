// Hands arbitrary URBs to a bound device of the root hub driver, as a function driver above
// it would: any function code, a block of its own layout's size or of a size the input
// claims, every plain field from the input, and the buffers it points to (transfer buffer,
// isochronous packets, configuration descriptor) at their exact sizes. The device and hub are
// those of hub_replies; no reply comes, so what the hub sends is taken from its channel and
// what is still parked afterwards is cancelled. Every request ends exactly once, never reports
// more bytes than its buffer holds, and nothing is read or written outside the block or its
// buffers (ASan sees it).
//
// Input records: [function][size][pipe][length lo][length hi][count][64 bytes over the block
// after its header][count bytes: the descriptor, or count * 8 bytes: the packets]. Size below
// 0x80 gives the function's own layout size, else (size & 0x7F) + 8 bytes; pipe picks the
// device's pipe (0 the default, 1 bulk IN, 2 bulk OUT, 3 isochronous IN, 4 the configuration
// handle, else the byte itself); the transfer buffer has length % 4097 bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "HubWorld.h"

using namespace kernel;
using namespace fuzzhub;

namespace {

constexpr size_t kMaxRecords = 16;
constexpr size_t kFill = 64;

struct Block {
    Submitted submitted;
    size_t size = 0;
    Bytes descriptor;
    bool transfer = false;  // a transfer layout whose buffer pointer was placed
};

size_t layoutSize(uint8_t function, uint16_t length)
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

UsbdHandle pipeFor(const World& w, uint8_t choice)
{
    switch (choice) {
        case 0:
            return 0;
        case 1:
            return w.bulkIn;
        case 2:
            return w.bulkOut;
        case 3:
            return w.isoIn;
        case 4:
            return w.configuration;
        default:
            return choice;
    }
}

// Writes a pointer field only where the block has room for it.
template <class T>
void place(Block& b, size_t offset, T* pointer)
{
    if (offset + sizeof pointer <= b.size) std::memcpy(b.submitted.urb.get() + offset, &pointer, sizeof pointer);
}

Block build(const World& w, const uint8_t* data, size_t size, size_t* at)
{
    Block b;
    const uint8_t function = data[*at], sizeChoice = data[*at + 1], pipe = data[*at + 2], count = data[*at + 5];
    const uint16_t length = static_cast<uint16_t>(data[*at + 3] | (data[*at + 4] << 8));
    *at += 6;
    b.size = sizeChoice < 0x80 ? layoutSize(function, length) : (sizeChoice & 0x7F) + sizeof(UrbHeader);
    Submitted& s = b.submitted;
    s.urb.reset(new uint8_t[b.size]());
    const size_t fill = std::min({kFill, size - *at, b.size - sizeof(UrbHeader)});
    std::memcpy(s.urb.get() + sizeof(UrbHeader), data + *at, fill);
    *at += std::min(kFill, size - *at);
    auto* header = reinterpret_cast<UrbHeader*>(s.urb.get());
    header->length = static_cast<uint16_t>(b.size);
    header->function = function;
    header->status = 0;

    if (function == kUrbSelectConfiguration) {
        const size_t n = std::min<size_t>(count, size - *at);
        b.descriptor.assign(data + *at, data + *at + n);
        *at += n;
        // A caller's set holds what its head names: nine bytes at least, and its total length.
        if (n)
            b.descriptor.resize(std::max<size_t>(
                {n, 9, size_t(b.descriptor.size() >= 4 ? b.descriptor[2] | b.descriptor[3] << 8 : 0)}));
        place(b, offsetof(UrbSelectConfiguration, configurationDescriptor), n ? b.descriptor.data() : nullptr);
    } else if (function == kUrbIsochTransfer) {
        const uint32_t packets = count % 33;
        s.packets.reset(new UsbdIsoPacket[packets ? packets : 1]());
        for (uint32_t i = 0; i < packets && *at + 8 <= size; ++i, *at += 8) {
            std::memcpy(&s.packets[i].offset, data + *at, 4);
            std::memcpy(&s.packets[i].length, data + *at + 4, 4);
        }
        s.length = length % 4097;
        s.buffer.reset(new uint8_t[s.length ? s.length : 1]());
        if (b.size >= sizeof(UrbIsochTransfer)) {
            auto* urb = reinterpret_cast<UrbIsochTransfer*>(s.urb.get());
            urb->pipeHandle = pipeFor(w, pipe);
            urb->transferBufferLength = s.length;
            urb->transferBuffer = s.buffer.get();
            urb->transferBufferMdl = nullptr;
            urb->numberOfPackets = packets;
            urb->packets = s.packets.get();
        }
    } else if (function != kUrbSelectInterface && function != kUrbOpenStaticStreams && b.size >= sizeof(UrbTransfer)) {
        auto* urb = reinterpret_cast<UrbTransfer*>(s.urb.get());
        s.length = length % 4097;
        s.buffer.reset(new uint8_t[s.length ? s.length : 1]());
        urb->pipeHandle = pipeFor(w, pipe);
        urb->transferBufferLength = s.length;
        urb->transferBuffer = s.buffer.get();
        urb->transferBufferMdl = nullptr;
        b.transfer = true;
    } else if (b.size >= sizeof(UrbPipeRequest)) {
        reinterpret_cast<UrbPipeRequest*>(s.urb.get())->pipeHandle = pipeFor(w, pipe);
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const World w = setUp();
    std::vector<Block> blocks;
    size_t at = 0;
    while (blocks.size() < kMaxRecords && at + 6 <= size) {
        blocks.push_back(build(w, data, size, &at));
        Submitted& s = blocks.back().submitted;
        submit(w, &s, kIoctlInternalUsbSubmitUrb, s.urb.get());
        while (!receive(w.hub, w.file).empty()) {
        }
    }
    for (Block& b : blocks) {
        if (b.submitted.completion->count.load() == 0) b.submitted.request->cancel();
        b.submitted.request->dereference();
    }
    while (!receive(w.hub, w.file).empty()) {
        // The aborts of the cancelled requests.
    }
    for (const Block& b : blocks) {
        const Submitted& s = b.submitted;
        if (s.completion->count.load() != 1) __builtin_trap();
        if (b.transfer && reinterpret_cast<const UrbTransfer*>(s.urb.get())->transferBufferLength > s.length)
            __builtin_trap();
        if (s.packets && b.size >= sizeof(UrbIsochTransfer) &&
            reinterpret_cast<const UrbIsochTransfer*>(s.urb.get())->transferBufferLength > s.length)
            __builtin_trap();
    }
    return 0;
}
