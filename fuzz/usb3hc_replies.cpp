// Sends replies to the USB requests of a SuperSpeed device on a root port of the USB 3
// controller: twusb3hc runs in-process on the framework and its extension, with one device
// bound, enumerated and configured once for the process, and four streams open on each of its
// bulk endpoints 0x01 and 0x81. An input is a run of replies, each to one of a fixed set of
// requests (a control IN, plain bulk IN and OUT, stream transfers IN and OUT on three streams,
// an opening of streams on bulk IN 0x83, the abort of stream 2 of 0x81, which ends what waits
// there at once and sends nothing), which is parked when a reply first names it; the
// reply echoes that request's header, possibly with another reply kind, request id or message
// type (a stream answer for a transfer and the other way round), with any payload. What still
// waits afterwards is cancelled, or, for the opening of streams, refused by a well-formed
// answer; streams the input opened are closed again. Every transmit completes exactly once at
// once, every request exactly once; no reply writes outside a URB's buffer nor reports more
// bytes than it holds (the buffers have their exact sizes, so ASan sees an overrun); an
// opening that succeeded has filled its records and left the streams open, one that failed
// left none open.
//
// Input records: [request index][flags][kind][id][length lo][length hi][payload]; flags bit 0
// puts `kind` into the reply token's low byte, bit 1 xors `id` into the request id, bit 2 puts
// `id` into the message type. The seeds (corpus/fuzz_usb3hc_replies) are the well-formed
// answers of every request, alone and together.
#include <memory>
#include <vector>

#include "Usb3World.h"

using namespace kernel;
using namespace fuzzusb3;

namespace {

// Request `index` of the fixed set, parked.
Submitted park(const World& w, size_t index)
{
    constexpr uint32_t kIn = kUsbdTransferDirectionIn, kShortOk = kUsbdShortTransferOk;
    switch (index) {
        case 0: return transfer(w, kUrbGetDescriptorFromDevice, kIn, 18, 0);
        case 1: return transfer(w, kUrbBulkOrInterruptTransfer, kIn, 7, w.plainIn);
        case 2: return transfer(w, kUrbBulkOrInterruptTransfer, 0, 5, w.plainOut);
        case 3: return transfer(w, kUrbBulkOrInterruptTransfer, kIn, 7, w.inStreams[0]);
        case 4: return transfer(w, kUrbBulkOrInterruptTransfer, kIn | kShortOk, 64, w.inStreams[1]);
        case 5: return transfer(w, kUrbBulkOrInterruptTransfer, 0, 5, w.outStreams[2]);
        case 6: return openStreams(w, w.streamIn, kOpenedStreams);
        default: return pipeRequest(w, kUrbAbortPipe, w.inStreams[1]);
    }
}
constexpr size_t kRequestKinds = 8, kOpenIndex = 6, kAbortIndex = 7;

// What a completed request may have reported.
void checkReported(const Submitted& s, size_t index)
{
    if (index == kAbortIndex) {
        if (!s.message.empty() || !ntSuccess(s.completion->status)) __builtin_trap();
        return;
    }
    if (index == kOpenIndex) {
        if (!ntSuccess(s.completion->status)) return;
        for (uint32_t i = 0; i < kOpenedStreams; ++i) {
            if (s.streams[i].pipeHandle == 0 || s.streams[i].streamId != i + 1) __builtin_trap();
        }
        return;
    }
    const auto* urb = reinterpret_cast<const UrbTransfer*>(s.urb.get());
    if (urb->transferBufferLength > s.length) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const World w = setUp();

    std::vector<Submitted> requests(kRequestKinds);
    fuzzkernel::replayReplies(
        w.controller, w.file, requests, [](size_t index) { return park(w, index); }, data, size, true);

    for (size_t i = 0; i < kRequestKinds; ++i) {
        Submitted& request = requests[i];
        if (!request.completion || request.completion->count.load() != 0) continue;
        if (i == kOpenIndex) {
            // The extension's request waits for the device: a refusal ends it.
            transmit(w.controller, w.file, answer(request.message, result(-1)));
        } else {
            request.request->cancel();
        }
    }
    while (!receive(w.controller, w.file).empty()) {
        // The aborts of the cancelled requests and the like.
    }
    for (size_t i = 0; i < kRequestKinds; ++i) {
        Submitted& request = requests[i];
        if (!request.completion) continue;
        if (request.completion->count.load() != 1) __builtin_trap();  // every request ends once
        request.request->dereference();
        checkReported(request, i);
    }
    // Streams the input opened are closed again, whatever the device answers to that.
    const Submitted& open = requests[kOpenIndex];
    if (open.completion && ntSuccess(open.completion->status)) {
        Submitted close = pipeRequest(w, kUrbCloseStaticStreams, w.streamIn);
        if (close.message.size() < 33 || close.message[0] != kStreamsDisable) __builtin_trap();
        transmit(w.controller, w.file, answer(close.message, result(0)));
        if (close.completion->count.load() != 1 || !ntSuccess(close.completion->status)) __builtin_trap();
        close.request->dereference();
    } else if (open.completion) {
        // A failed opening left no streams: closing them is refused at once.
        Submitted close = pipeRequest(w, kUrbCloseStaticStreams, w.streamIn);
        if (!close.message.empty() || close.completion->count.load() != 1 || ntSuccess(close.completion->status))
            __builtin_trap();
        close.request->dereference();
    }
    return 0;
}
