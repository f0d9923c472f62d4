/*
 * Turns stream messages into checked request structs and builds their answers. Each reader
 * compares the payload length with what the message's own count or length field implies before it
 * takes the variable part, and writes the fault text only when it fails. The two text functions
 * reuse these readers, so the log and the device model judge a message by the same rules.
 */
#include "StreamRequests.h"

#include "MessageType.h"

namespace testhub {

namespace {

std::string sizeFault(uint32_t wanted, uint32_t length)
{
    return "payloadLength " + std::to_string(length) + ", expected " + std::to_string(wanted);
}

bool validId(uint32_t id)
{
    return id >= 1 && id <= streamlayout::kMaxStreamId;
}

}  // namespace

std::optional<StreamsEnableRequest> readStreamsEnable(const HubMessage& m, std::string* fault)
{
    using namespace streamlayout;
    const uint32_t length = m.payloadLength();
    // Endpoint and count take 8 bytes, so both can be read after this check.
    if (length < 8) {
        *fault = "payloadLength " + std::to_string(length) + ", expected at least 8";
        return std::nullopt;
    }
    const uint32_t count = m.u32(kCount);
    // Bounding the count first keeps 8 + 4 * count within 32 bits: at 65533 it is 262140.
    if (count == 0 || count > kMaxStreamId) {
        *fault = "stream count " + std::to_string(count) + " outside 1 to 65533";
        return std::nullopt;
    }
    // Two streams need exactly 16 bytes; extra bytes are refused as well as missing ones.
    if (length != 8 + 4 * count) {
        *fault = sizeFault(8 + 4 * count, length);
        return std::nullopt;
    }
    StreamsEnableRequest request;
    request.endpoint = static_cast<uint8_t>(m.u32(kEndpoint));
    for (uint32_t i = 0; i < count; ++i) {
        // The second id, i = 1, lies at offset 41 + 4 = 45.
        const uint32_t id = m.u32(kIds + 4 * static_cast<size_t>(i));
        if (!validId(id)) {
            *fault = "stream id " + std::to_string(id) + " outside 1 to 65533";
            return std::nullopt;
        }
        request.streamIds.push_back(id);
    }
    return request;
}

std::optional<StreamsDisableRequest> readStreamsDisable(const HubMessage& m, std::string* fault)
{
    if (m.payloadLength() != 4) {
        *fault = sizeFault(4, m.payloadLength());
        return std::nullopt;
    }
    return StreamsDisableRequest{static_cast<uint8_t>(m.u32(streamlayout::kEndpoint))};
}

std::optional<BulkStreamRequest> readBulkStreamTransfer(const HubMessage& m, std::string* fault)
{
    using namespace streamlayout;
    const uint32_t length = m.payloadLength();
    // The fixed fields run from offset 33 up to the data at 50, which makes 17 bytes.
    if (length < 17) {
        *fault = "payloadLength " + std::to_string(length) + ", expected at least 17";
        return std::nullopt;
    }
    BulkStreamRequest request;
    request.endpoint = static_cast<uint8_t>(m.u32(kEndpoint));
    // The flag bit means that a short transfer is not ok, hence the inversion.
    request.shortOk = (m.u8(kFlags) & 0x02) == 0;
    request.length = m.u32(kLength);
    request.streamId = m.u32(kStreamId);
    if (m.u32(kKind) != kKindBulk) {
        *fault = "kind " + std::to_string(m.u32(kKind)) + ", expected 3 (bulk)";
        return std::nullopt;
    }
    if (!validId(request.streamId)) {
        *fault = "stream id " + std::to_string(request.streamId) + " outside 1 to 65533";
        return std::nullopt;
    }
    const bool in = (request.endpoint & 0x80) != 0;
    // An IN only states how much it wants, so its payload stays at 17 bytes, while an OUT of 512
    // needs 529. The sum is 64 bits wide because 17 + 0xFFFFFFFF would wrap to 16 in 32 bits.
    const uint64_t wanted = 17 + (in ? 0 : uint64_t{request.length});
    if (length != wanted) {
        *fault = "payloadLength " + std::to_string(length) + ", expected " + std::to_string(wanted);
        return std::nullopt;
    }
    if (!in)
        request.outData = m.slice(kData, request.length);
    return request;
}

std::string streamLayoutFault(const HubMessage& m)
{
    std::string fault;
    // The parsed results are dropped, as a sound request leaves the fault string empty.
    switch (m.type()) {
    case MSG_STREAMS_ENABLE: readStreamsEnable(m, &fault); break;
    case MSG_STREAMS_DISABLE: readStreamsDisable(m, &fault); break;
    case MSG_BULK_STREAM_TRANSFER: readBulkStreamTransfer(m, &fault); break;
    default: break;
    }
    return fault;
}

std::string streamIdsText(const HubMessage& m)
{
    std::string fault;
    if (m.type() == MSG_BULK_STREAM_TRANSFER) {
        const std::optional<BulkStreamRequest> request = readBulkStreamTransfer(m, &fault);
        return request ? std::to_string(request->streamId) : std::string();
    }
    if (m.type() != MSG_STREAMS_ENABLE)
        return {};
    // A broken request yields an empty list below, and so empty text. A disable has already
    // returned, since it names no ids.
    const std::optional<StreamsEnableRequest> request = readStreamsEnable(m, &fault);
    std::string text;
    for (uint32_t id : request ? request->streamIds : std::vector<uint32_t>{})
        text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

HubMessage streamsAck(const HubMessage& request, int32_t result)
{
    // Any type other than a disable is answered as an enable.
    HubMessage reply = HubMessage::replyTo(
        request, request.type() == MSG_STREAMS_DISABLE ? MSG_STREAMS_DISABLE_ACK : MSG_STREAMS_ENABLE_ACK, 4);
    reply.setI32(33, result);
    return reply;
}

HubMessage bulkStreamAck(const HubMessage& request, int32_t result, const uint8_t* data, size_t count)
{
    // The result takes 4 bytes at 33, so IN data starts at 37; 100 bytes of data make a payload of
    // 104.
    HubMessage reply = HubMessage::replyTo(request, MSG_BULK_INTERRUPT_TRANSFER_ACK, static_cast<uint32_t>(4 + count));
    reply.setI32(33, result);
    // With count 0 the data pointer is not used and may stay null, as it does by default.
    if (count)
        reply.setBytes(37, data, count);
    return reply;
}

}  // namespace testhub
