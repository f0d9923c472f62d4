/*
 * Loops OUT bytes back to INs per stream, under one mutex that guards the open streams, the queued
 * bytes and the waiting INs. An OUT is appended to its stream's queue and an IN joins the waiting
 * list; both then run serveWaiting, which pairs the two. Replies are collected in the order they
 * must be sent.
 */
#include "StreamLoopback.h"

#include <algorithm>

#include "MessageType.h"
#include "SimDevice.h"

namespace testhub {

namespace {

constexpr size_t kStreamQueueLimit = 4u << 20;

}  // namespace

std::vector<HubMessage> StreamLoopback::handle(const HubMessage& request)
{
    // Dispatched before the lock is taken, because transfer locks the same non-recursive mutex
    // itself.
    if (request.type() == MSG_BULK_STREAM_TRANSFER)
        return transfer(request);
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<HubMessage> out;
    if (request.type() == MSG_STREAMS_DISABLE) {
        // What waited on the endpoint's streams ends before the disable's own answer.
        const uint8_t endpoint = static_cast<uint8_t>(request.u32(streamlayout::kEndpoint));
        endWaiting(endpoint, out);
        // Queued bytes belong to the OUT side: disabling 0x01 drops them, disabling 0x81 keeps
        // them for later INs.
        for (auto it = queued_.begin(); it != queued_.end();)
            it = it->first.first == (endpoint & 0x0F) && (endpoint & 0x80) == 0 ? queued_.erase(it) : std::next(it);
    }
    out.push_back(endpoints_.answer(request));
    return out;
}

std::vector<HubMessage> StreamLoopback::transfer(const HubMessage& request)
{
    std::vector<HubMessage> out;
    std::string fault;
    const std::optional<BulkStreamRequest> read = readBulkStreamTransfer(request, &fault);
    std::lock_guard<std::mutex> guard(lock_);
    if (!read || !endpoints_.isOpen(read->endpoint, read->streamId)) {
        out.push_back(bulkStreamAck(request, usbresult::kShutdown));
        return out;
    }
    if (read->endpoint & 0x80) {
        // The new IN goes behind older ones, so it cannot overtake an IN already waiting on its
        // stream.
        waiting_.push_back({*read, request});
        serveWaiting(out);
        return out;
    }
    std::vector<uint8_t>& queue = queued_[{static_cast<uint8_t>(read->endpoint & 0x0F), read->streamId}];
    // A queue of exactly 4194304 bytes is still accepted; a refused OUT leaves nothing behind.
    if (queue.size() + read->outData.size() > kStreamQueueLimit) {
        out.push_back(bulkStreamAck(request, usbresult::kBusy));
        return out;
    }
    queue.insert(queue.end(), read->outData.begin(), read->outData.end());
    // The OUT's own answer precedes those of the INs it releases.
    out.push_back(bulkStreamAck(request, static_cast<int32_t>(read->outData.size())));
    serveWaiting(out);
    return out;
}

void StreamLoopback::serveWaiting(std::vector<HubMessage>& out)
{
    // Each stream is served in the order its INs came; streams do not wait for each other.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        auto queue = queued_.find({static_cast<uint8_t>(it->request.endpoint & 0x0F), it->request.streamId});
        if (queue == queued_.end() || queue->second.empty()) {
            ++it;
            continue;
        }
        // With 700 bytes queued, an IN for 512 takes 512 and the next one gets the remaining 188.
        const size_t count = std::min<size_t>(it->request.length, queue->second.size());
        out.push_back(bulkStreamAck(it->message, static_cast<int32_t>(count), queue->second.data(), count));
        // Erased only after the reply was built from these bytes.
        queue->second.erase(queue->second.begin(), queue->second.begin() + static_cast<std::ptrdiff_t>(count));
        it = waiting_.erase(it);
    }
}

void StreamLoopback::endWaiting(uint8_t endpoint, std::vector<HubMessage>& out)
{
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->request.endpoint != endpoint) {
            ++it;
            continue;
        }
        out.push_back(bulkStreamAck(it->message, usbresult::kCancelled));
        it = waiting_.erase(it);
    }
}

void StreamLoopback::abort(uint8_t endpoint, std::vector<HubMessage>& out)
{
    std::lock_guard<std::mutex> guard(lock_);
    endWaiting(endpoint, out);
}

void StreamLoopback::reset()
{
    // Waiting INs are dropped here without an answer, unlike in abort.
    std::lock_guard<std::mutex> guard(lock_);
    endpoints_.reset();
    queued_.clear();
    waiting_.clear();
}

}  // namespace testhub
