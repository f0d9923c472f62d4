// Sends replies to the USB requests of a bound device: the root hub driver runs in-process on
// the framework (as in hub_transmit), with one hub, one bound device and its configuration
// selected once for the process. An input is a run of replies, each to one of a fixed set of
// requests (select configuration, control IN and OUT, bulk IN and OUT, isochronous IN, select
// interface, pipe request, port status and reset), which is parked when a reply first names
// it; the reply echoes that request's header, possibly with another reply kind or request id,
// with any payload. What still waits afterwards is cancelled. Every transmit completes exactly once at once, every
// request exactly once, and no reply writes outside a URB's buffer nor reports more bytes than
// the buffer (or one of its packets) holds: the buffers are allocated at their exact sizes, so
// ASan sees any overrun.
//
// Nothing waits: the hub hands a waiting message to a receive request at once, so a receive
// that is not complete when its dispatch returns found none and is cancelled.
//
// Input records: [request index][flags][kind][id][length lo][length hi][payload]; flags bit 0
// puts `kind` into the reply token's low byte, bit 1 xors `id` into the request id. The seeds
// (corpus/fuzz_hub_replies) are the well-formed replies of every request, alone and together.
#include <memory>
#include <vector>

#include "HubWorld.h"

using namespace kernel;
using namespace fuzzhub;

namespace {

Submitted transfer(const World& w, uint16_t function, uint32_t flags, uint32_t length, UsbdHandle pipe)
{
    Submitted s;
    s.length = length;
    s.urb.reset(new uint8_t[sizeof(UrbTransfer)]());
    s.buffer.reset(new uint8_t[length ? length : 1]());
    auto* urb = reinterpret_cast<UrbTransfer*>(s.urb.get());
    urb->header.length = sizeof(UrbTransfer);
    urb->header.function = function;
    urb->transferFlags = flags;
    urb->transferBufferLength = length;
    urb->transferBuffer = s.buffer.get();
    urb->pipeHandle = pipe;
    urb->descriptorType = 1;
    submit(w, &s, kIoctlInternalUsbSubmitUrb, urb);
    return s;
}

Submitted isochronousIn(const World& w)
{
    Submitted s;
    s.length = kIsoBuffer;
    s.urb.reset(new uint8_t[sizeof(UrbIsochTransfer)]());
    s.buffer.reset(new uint8_t[kIsoBuffer]());
    s.packets.reset(new UsbdIsoPacket[kIsoPackets]());
    for (uint32_t i = 0; i < kIsoPackets; ++i) s.packets[i].offset = i * kIsoPacketSize;
    auto* urb = reinterpret_cast<UrbIsochTransfer*>(s.urb.get());
    urb->header.length = sizeof(UrbIsochTransfer);
    urb->header.function = kUrbIsochTransfer;
    urb->pipeHandle = w.isoIn;
    urb->transferFlags = kUsbdStartIsoTransferAsap | kUsbdShortTransferOk;
    urb->transferBufferLength = kIsoBuffer;
    urb->transferBuffer = s.buffer.get();
    urb->numberOfPackets = kIsoPackets;
    urb->packets = s.packets.get();
    submit(w, &s, kIoctlInternalUsbSubmitUrb, urb);
    return s;
}

Submitted selectInterface(const World& w)
{
    Submitted s;
    const size_t length = kUrbSelectInterfaceInterface + 16 + 20;
    s.urb.reset(new uint8_t[length]());
    auto* urb = reinterpret_cast<UrbSelectInterface*>(s.urb.get());
    urb->header.length = static_cast<uint16_t>(length);
    urb->header.function = kUrbSelectInterface;
    urb->configurationHandle = w.configuration;
    s.urb[kUrbSelectInterfaceInterface + 2] = 1;  // interface 1, alternate setting 1 (one pipe)
    s.urb[kUrbSelectInterfaceInterface + 3] = 1;
    submit(w, &s, kIoctlInternalUsbSubmitUrb, urb);
    return s;
}

Submitted pipeRequest(const World& w)
{
    Submitted s;
    s.urb.reset(new uint8_t[sizeof(UrbPipeRequest)]());
    auto* urb = reinterpret_cast<UrbPipeRequest*>(s.urb.get());
    urb->header.length = sizeof(UrbPipeRequest);
    urb->header.function = kUrbSyncResetPipeAndClearStall;
    urb->pipeHandle = w.bulkIn;
    submit(w, &s, kIoctlInternalUsbSubmitUrb, urb);
    return s;
}

Submitted portRequest(const World& w, uint32_t code)
{
    Submitted s;
    s.urb.reset(new uint8_t[4]());
    submit(w, &s, code, code == kIoctlInternalUsbGetPortStatus ? s.urb.get() : nullptr);
    return s;
}

// Request `index` of the fixed set, parked.
Submitted park(const World& w, size_t index)
{
    switch (index) {
        case 0: return selectConfiguration(w);
        case 1: return transfer(w, kUrbGetDescriptorFromDevice, 1, 18, 0);
        case 2: return transfer(w, kUrbVendorDevice, 0, 4, 0);
        case 3: return transfer(w, kUrbVendorInterface, 1, 3, 0);
        case 4: return transfer(w, kUrbGetConfiguration, 1, 1, 0);
        case 5: return transfer(w, kUrbBulkOrInterruptTransfer, 1, 7, w.bulkIn);
        case 6: return transfer(w, kUrbBulkOrInterruptTransfer, 0, 5, w.bulkOut);
        case 7: return isochronousIn(w);
        case 8: return selectInterface(w);
        case 9: return pipeRequest(w);
        case 10: return portRequest(w, kIoctlInternalUsbGetPortStatus);
        default: return portRequest(w, kIoctlInternalUsbResetPort);
    }
}

// What a completed request may have reported.
void checkReported(const Submitted& s)
{
    if (s.packets) {
        const auto* urb = reinterpret_cast<const UrbIsochTransfer*>(s.urb.get());
        if (urb->transferBufferLength > s.length) __builtin_trap();
        for (uint32_t i = 0; i < kIsoPackets; ++i) {
            const uint32_t end = i + 1 < kIsoPackets ? s.packets[i + 1].offset : kIsoBuffer;
            if (s.packets[i].length > end - s.packets[i].offset) __builtin_trap();
        }
    } else if (s.length) {
        const auto* urb = reinterpret_cast<const UrbTransfer*>(s.urb.get());
        if (urb->transferBufferLength > s.length) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const World w = setUp();

    // A request is parked when a reply first names it, so that an input pays only for the
    // requests it answers.
    constexpr size_t kRequestKinds = 12;
    std::vector<Submitted> requests(kRequestKinds);
    fuzzkernel::replayReplies(
        w.hub, w.file, requests, [](size_t index) { return park(w, index); }, data, size, false);

    for (Submitted& request : requests) {
        if (!request.completion) continue;
        if (request.completion->count.load() == 0) request.request->cancel();
        request.request->dereference();
    }
    while (!receive(w.hub, w.file).empty()) {
        // The aborts of the cancelled requests and the like.
    }
    for (const Submitted& request : requests) {
        if (!request.completion) continue;
        if (request.completion->count.load() != 1) __builtin_trap();  // every request ends once
        checkReported(request);
    }
    return 0;
}
