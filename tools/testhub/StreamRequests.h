#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HubMessage.h"

namespace testhub {

// The bulk-stream requests a client relays from its driver, read as a server reads them
// (offsets from the start of the message, little-endian):
//   MSG_STREAMS_ENABLE (70): 33 endpoint (u32), 37 stream count n (u32), 41 n stream ids (u32)
//   MSG_STREAMS_DISABLE (72): 33 endpoint (u32); every stream of the endpoint ends
//   MSG_BULK_STREAM_TRANSFER (74): 33 endpoint (u32), 37 flags, 38 kind (u32, 3 bulk),
//     42 length (u32), 46 stream id (u32), OUT data from 50
// and their answers: MSG_STREAMS_ENABLE_ACK (71) and MSG_STREAMS_DISABLE_ACK (73) with the
// result (i32) at 33; MSG_BULK_INTERRUPT_TRANSFER_ACK (19) with the result at 33 and IN data
// from 37 for a stream transfer.
namespace streamlayout {
constexpr size_t kEndpoint = 33;
constexpr size_t kCount = 37;
constexpr size_t kIds = 41;
constexpr size_t kFlags = 37;
constexpr size_t kKind = 38;
constexpr size_t kLength = 42;
constexpr size_t kStreamId = 46;
constexpr size_t kData = 50;
constexpr uint32_t kKindBulk = 3;
constexpr uint32_t kMaxStreamId = 65533;
}  // namespace streamlayout

struct StreamsEnableRequest {
    uint8_t endpoint = 0;
    std::vector<uint32_t> streamIds;
};

struct StreamsDisableRequest {
    uint8_t endpoint = 0;
};

struct BulkStreamRequest {
    uint8_t endpoint = 0;
    bool shortOk = true;
    uint32_t length = 0;  // OUT: the bytes carried; IN: the bytes asked for
    uint32_t streamId = 0;
    std::vector<uint8_t> outData;
};

// Each reads one request of its type; nothing, with *fault saying why, when the request breaks
// its layout (a payload of the wrong size, no streams, an id out of 1 to 65533, a kind other
// than bulk, OUT data that is not the length it announces).
std::optional<StreamsEnableRequest> readStreamsEnable(const HubMessage& m, std::string* fault);
std::optional<StreamsDisableRequest> readStreamsDisable(const HubMessage& m, std::string* fault);
std::optional<BulkStreamRequest> readBulkStreamTransfer(const HubMessage& m, std::string* fault);

// The layout fault of a stream request; empty for a sound one and for any other type.
std::string streamLayoutFault(const HubMessage& m);
// The stream ids a stream request names, comma separated ("1,2"); empty for other types and
// for a request that breaks its layout.
std::string streamIdsText(const HubMessage& m);

// The answers: 71 or 73 with `result`; 19 with `result` and the IN data of a stream transfer.
HubMessage streamsAck(const HubMessage& request, int32_t result);
HubMessage bulkStreamAck(const HubMessage& request, int32_t result, const uint8_t* data = nullptr, size_t count = 0);

}  // namespace testhub
