/*
 * Pairs a list in order of arrival with a map from key to list node, so an answer finds its
 * request without a scan and the oldest request sits at the front. Both change together under the
 * lock and hold the same keys whenever it is free. The map can store list iterators because
 * erasing one node leaves the others valid.
 */
#include "connection/IsoRequests.h"

#include <algorithm>

#include "connection/Message.h"
#include "connection/MessageLayout.h"

void IsoRequests::note(const MessageHeader& request)
{
    using namespace layout::IsoTransfer;
    if (request.payloadLength < kMinPayload) return;
    // The check above keeps this subtraction from wrapping. A request claiming 10 packets with
    // space for 3 entries counts as 3.
    const uint64_t entriesInPayload = (uint64_t{request.payloadLength} - kMinPayload) / kEntrySize;
    Asked asked;
    asked.packets = static_cast<uint32_t>(std::min<uint64_t>(messageU32(request, kPacketCount), entriesInPayload));
    for (uint32_t k = 0; k < asked.packets; ++k)
        asked.room += messageU32(request, kEntries + k * kEntrySize + kEntryLength);

    // The header is packed: its fields are copied, never bound to a reference.
    const uint32_t address = request.address;
    const uint32_t requestId = request.requestId;
    const Key key{address, requestId};
    std::lock_guard<std::mutex> lock(lock_);
    // A reused key replaces its older request and becomes the newest; emplace alone would keep the
    // old iterator.
    if (auto it = byKey_.find(key); it != byKey_.end()) {
        order_.erase(it->second);
        byKey_.erase(it);
    }
    order_.push_back({key, asked});
    byKey_.emplace(key, std::prev(order_.end()));
    if (order_.size() > kMaxOpen) {
        byKey_.erase(order_.front().key);
        order_.pop_front();
    }
}

std::optional<IsoRequests::Asked> IsoRequests::take(uint32_t address, uint32_t requestId)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = byKey_.find({address, requestId});
    if (it == byKey_.end()) return std::nullopt;
    const Asked asked = it->second->asked;
    order_.erase(it->second);
    byKey_.erase(it);
    return asked;
}

void IsoRequests::forgetDevice(uint32_t address)
{
    std::lock_guard<std::mutex> lock(lock_);
    // Keys sort by address first, so the device's requests are adjacent, starting at request id 0
    // or above.
    auto it = byKey_.lower_bound({address, 0});
    while (it != byKey_.end() && it->first.first == address) {
        order_.erase(it->second);
        it = byKey_.erase(it);
    }
}

size_t IsoRequests::openCount() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return order_.size();
}
