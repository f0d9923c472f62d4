#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "HubMessage.h"
#include "StreamEndpoints.h"
#include "StreamRequests.h"

namespace testhub {

// The data path of the stream loopback device: what goes out on stream s of bulk OUT endpoint
// n comes back in, in order, on stream s of bulk IN endpoint n | 0x80; an IN waits until its
// stream has data. A transfer on a stream that is not open ends with -108, an OUT that would
// queue more than 4 MiB on its stream with -16. Thread-safe.
class StreamLoopback {
public:
    explicit StreamLoopback(std::map<uint8_t, uint32_t> capacity) : endpoints_(std::move(capacity)) {}

    // The answers to a MSG_STREAMS_ENABLE, MSG_STREAMS_DISABLE or MSG_BULK_STREAM_TRANSFER, in
    // order: none while an IN waits, several when an OUT or a disable ends waiting INs.
    std::vector<HubMessage> handle(const HubMessage& request);
    // MSG_ABORT_PIPE of an endpoint: its waiting INs end with -2.
    void abort(uint8_t endpoint, std::vector<HubMessage>& out);
    void reset();

private:
    std::vector<HubMessage> transfer(const HubMessage& request);
    void endWaiting(uint8_t endpoint, std::vector<HubMessage>& out);
    void serveWaiting(std::vector<HubMessage>& out);

    std::mutex lock_;
    StreamEndpoints endpoints_;
    // OUT bytes not read back yet, by endpoint number and stream id.
    std::map<std::pair<uint8_t, uint32_t>, std::vector<uint8_t>> queued_;
    struct Waiting {
        BulkStreamRequest request;
        HubMessage message;
    };
    std::deque<Waiting> waiting_;
};

}  // namespace testhub
