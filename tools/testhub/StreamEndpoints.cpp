/*
 * Checks and records which stream ids are open on each endpoint: an enable request has to pass its
 * layout, capacity and already-open checks before its ids are stored, and isOpen then looks them
 * up for the data path.
 */
#include "StreamEndpoints.h"

#include "MessageType.h"
#include "SimDevice.h"
#include "StreamRequests.h"

namespace testhub {

HubMessage StreamEndpoints::answer(const HubMessage& request)
{
    std::string fault;
    if (request.type() == MSG_STREAMS_DISABLE) {
        const std::optional<StreamsDisableRequest> disable = readStreamsDisable(request, &fault);
        if (!disable || !capacity_.count(disable->endpoint))
            return streamsAck(request, usbresult::kStall);
        open_.erase(disable->endpoint);
        return streamsAck(request, usbresult::kOK);
    }
    const std::optional<StreamsEnableRequest> enable = readStreamsEnable(request, &fault);
    if (!enable)
        return streamsAck(request, usbresult::kStall);
    auto capacity = capacity_.find(enable->endpoint);
    if (capacity == capacity_.end())
        return streamsAck(request, usbresult::kStall);
    const std::set<uint32_t> ids(enable->streamIds.begin(), enable->streamIds.end());
    // The set drops duplicates, so ids 1,1,2 give size 2 against 3 and stall. The reader refuses a
    // count of 0, so rbegin has a highest id to compare.
    if (ids.size() != enable->streamIds.size() || *ids.rbegin() > capacity->second)
        return streamsAck(request, usbresult::kStall);
    // Indexing may leave an empty set behind, which isOpen treats as closed.
    if (!open_[enable->endpoint].empty())
        return streamsAck(request, usbresult::kBusy);
    open_[enable->endpoint] = ids;
    return streamsAck(request, usbresult::kOK);
}

bool StreamEndpoints::isOpen(uint8_t endpoint, uint32_t streamId) const
{
    auto it = open_.find(endpoint);
    return it != open_.end() && it->second.count(streamId) != 0;
}

}  // namespace testhub
