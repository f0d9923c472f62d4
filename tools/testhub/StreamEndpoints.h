#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "HubMessage.h"

namespace testhub {

// The open streams of a device's bulk endpoints, as a device with stream endpoints keeps them:
// MSG_STREAMS_ENABLE opens the ids it names on an endpoint that supports that many and has none
// open (0; -32 for an endpoint without streams, too many or a broken request; -16 when streams
// are open already); MSG_STREAMS_DISABLE closes every stream of the endpoint (0; -32 for an
// endpoint without streams). Not thread-safe: the device model's lock guards it.
class StreamEndpoints {
public:
    // Each stream endpoint's address and the most streams it supports (2^bMaxStreams of its
    // companion descriptor).
    explicit StreamEndpoints(std::map<uint8_t, uint32_t> capacity) : capacity_(std::move(capacity)) {}

    // The answer (71 or 73) to a MSG_STREAMS_ENABLE or MSG_STREAMS_DISABLE.
    HubMessage answer(const HubMessage& request);
    bool isOpen(uint8_t endpoint, uint32_t streamId) const;
    // Closes every stream (bind and unbind).
    void reset() { open_.clear(); }

private:
    const std::map<uint8_t, uint32_t> capacity_;
    std::map<uint8_t, std::set<uint32_t>> open_;
};

}  // namespace testhub
