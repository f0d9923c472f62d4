// Hands arbitrary URBs to a bound device of the root hub driver, as a function driver above
// it would: any function code, a block of its own layout's size or of a size the input
// claims, every plain field from the input, and the buffers it points to at their exact sizes
// (UrbBlocks.h has the records). The device and hub are those of hub_replies; no reply comes,
// so what the hub sends is taken from its channel and what is still parked afterwards is
// cancelled. Every request ends exactly once, never reports more bytes than its buffer holds,
// and nothing is read or written outside the block or its buffers (ASan sees it). Pipes: 0 the
// default, 1 bulk IN, 2 bulk OUT, 3 isochronous IN, 4 the configuration handle.
#include <vector>

#include "HubWorld.h"
#include "UrbBlocks.h"

using namespace fuzzhub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const World w = setUp();
    static const std::vector<UsbdHandle> pipes = {0, w.bulkIn, w.bulkOut, w.isoIn, w.configuration};
    std::vector<fuzzurb::Block> blocks;
    size_t at = 0;
    while (blocks.size() < fuzzurb::kMaxRecords && at + fuzzurb::kRecordHead <= size) {
        blocks.push_back(fuzzurb::build(pipes, data, size, &at));
        fuzzurb::submit(w.child, blocks.back());
        while (!receive(w.hub, w.file, fuzzurb::kReceiveRoom).empty()) {
        }
    }
    fuzzurb::cancelWaiting(blocks);
    while (!receive(w.hub, w.file, fuzzurb::kReceiveRoom).empty()) {
        // The aborts of the cancelled requests.
    }
    fuzzurb::checkEnded(blocks);
    return 0;
}
