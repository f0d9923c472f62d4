// Hands arbitrary URBs to a SuperSpeed device on a root port of the USB 3 controller, as a
// function driver above it would (UrbBlocks.h has the records): the extension's root hub
// reads them first, then the controller. The device and controller are those of
// usb3hc_replies. The device answers its descriptor requests and stalls every other control
// transfer, so that no selection changes the configuration the process keeps; what else the
// controller sends stays unanswered and is cancelled afterwards. Every request ends exactly
// once, never reports more bytes than its buffer holds, and nothing is read or written outside
// the block or its buffers (ASan sees it). Pipes: 0 the default, 1 plain bulk IN, 2 plain bulk
// OUT, 3 bulk IN 0x83 (streams allowed, none open), 4-7 the open streams of 0x81, 8-11 those
// of 0x01; the endpoints' own handles of 0x01 and 0x81 are left out, so that their streams stay
// open.
#include <vector>

#include "UrbBlocks.h"
#include "Usb3World.h"

using namespace fuzzusb3;

namespace {

// A stall, echoing the request's setup packet.
Bytes stall(const Bytes& request)
{
    Bytes payload(request.begin() + 41, request.begin() + 49);
    for (const Bytes& field : {result(-32), result(0)}) payload.insert(payload.end(), field.begin(), field.end());
    return answer(request, payload);
}

// Answers the control transfers the controller has sent; leaves the rest waiting.
void serve(const World& w)
{
    for (Bytes m = receive(w.controller, w.file, fuzzurb::kReceiveRoom); !m.empty();
         m = receive(w.controller, w.file, fuzzurb::kReceiveRoom)) {
        if (m.size() < 49 || m[0] != kControlTransfer) continue;
        const bool selects = (m[41] == 0x00 && m[42] == 9) || (m[41] == 0x01 && m[42] == 11);
        transmit(w.controller, w.file, selects ? stall(m) : controlAnswer(m));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const World w = setUp();
    static const std::vector<UsbdHandle> pipes = {0,
                                                  w.plainIn,
                                                  w.plainOut,
                                                  w.streamIn,
                                                  w.inStreams[0],
                                                  w.inStreams[1],
                                                  w.inStreams[2],
                                                  w.inStreams[3],
                                                  w.outStreams[0],
                                                  w.outStreams[1],
                                                  w.outStreams[2],
                                                  w.outStreams[3]};
    std::vector<fuzzurb::Block> blocks;
    size_t at = 0;
    while (blocks.size() < fuzzurb::kMaxRecords && at + fuzzurb::kRecordHead <= size) {
        blocks.push_back(fuzzurb::build(pipes, data, size, &at));
        fuzzurb::submit(w.child, blocks.back());
        serve(w);
    }
    fuzzurb::cancelWaiting(blocks);
    serve(w);
    fuzzurb::checkEnded(blocks);
    return 0;
}
