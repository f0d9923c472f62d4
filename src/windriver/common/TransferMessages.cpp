#include "windriver/common/TransferMessages.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/Request.h"
#include "platform/kernel/UsbdStatus.h"
#include "windriver/common/TarnwellLog.h"

using namespace kernel;

namespace transfermsg {

namespace {

constexpr int32_t kErrCancelled = -2, kErrBusy = -16, kErrStall = -32, kErrShutdown = -108;
constexpr uint32_t kMaxControlLength = 65535;

void putU32(HubMessageBuffer& m, size_t at, uint32_t v)
{
    std::memcpy(m.data() + at, &v, 4);
}
int32_t i32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint32_t u32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Where IN data goes and how much fits there.
uint8_t* roomOf(void* buffer, Memory* mdl, uint32_t bufferLength, size_t* room)
{
    *room = bufferLength;
    if (buffer) return static_cast<uint8_t*>(buffer);
    if (mdl) {
        *room = std::min<size_t>(*room, mdl->size());
        return static_cast<uint8_t*>(mdl->buffer());
    }
    *room = 0;
    return nullptr;
}

// The room a packet of an isochronous transfer is given on the wire: up to the next packet's
// offset (the last: to the buffer's end), never more than the endpoint's packet. Offsets out of
// order give an empty packet rather than a wrapped length.
uint32_t isoPacketRoom(const UrbIsochTransfer& urb, uint32_t i, uint16_t maximumPacketSize)
{
    const uint32_t from = urb.packets[i].offset;
    const uint32_t to = i + 1 < urb.numberOfPackets ? urb.packets[i + 1].offset : urb.transferBufferLength;
    return std::min<uint32_t>(maximumPacketSize, to > from ? to - from : 0);
}

// The bytes of an OUT packet that go on the wire: its room, as far as the buffer holds it.
uint32_t isoOutBytes(const UrbIsochTransfer& urb, uint32_t i, uint16_t maximumPacketSize)
{
    const uint32_t offset = urb.packets[i].offset;
    return offset < urb.transferBufferLength
               ? std::min(isoPacketRoom(urb, i, maximumPacketSize), urb.transferBufferLength - offset)
               : 0;
}

// All an OUT transfer puts on the wire: its packets back to back.
uint64_t isoOutLength(const UrbIsochTransfer& urb, uint16_t maximumPacketSize)
{
    uint64_t length = 0;
    for (uint32_t i = 0; i < urb.numberOfPackets; ++i) length += isoOutBytes(urb, i, maximumPacketSize);
    return length;
}

}  // namespace

const uint8_t* dataOf(void* buffer, Memory* mdl, size_t length)
{
    if (buffer) return static_cast<const uint8_t*>(buffer);
    if (mdl && mdl->size() >= length) return static_cast<const uint8_t*>(mdl->buffer());
    return nullptr;
}

uint32_t copyIn(void* buffer, Memory* mdl, uint32_t bufferLength, const uint8_t* data, size_t length)
{
    size_t room = 0;
    uint8_t* to = roomOf(buffer, mdl, bufferLength, &room);
    const size_t copied = std::min(length, room);
    if (to && copied) std::memcpy(to, data, copied);
    return static_cast<uint32_t>(copied);
}

bool controlLayout(const uint8_t* setup, const UrbTransfer* urb, uint32_t* payloadLength, const uint8_t** data)
{
    const bool out = (setup[0] & 0x80) == 0;
    const uint32_t bufferLength = urb ? urb->transferBufferLength : 0;
    if (bufferLength > kMaxControlLength) {
        TW_LOG_ERROR("Ctrl Transfers > 64k not supported (Length %ld)", static_cast<long>(bufferLength));
        return false;
    }
    const uint16_t wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    const uint32_t outLength = out && urb ? std::min<uint32_t>(wLength, bufferLength) : 0;
    *data = outLength ? dataOf(urb->transferBuffer, urb->transferBufferMdl, outLength) : nullptr;
    if (outLength && !*data) return false;
    *payloadLength = 16 + outLength;
    return true;
}

void writeControl(HubMessageBuffer& message, uint32_t timeoutMs, const uint8_t* setup, const uint8_t* data,
                  uint32_t payloadLength)
{
    putU32(message, 1, timeoutMs);
    std::memcpy(message.data() + 41, setup, 8);
    if (data) std::memcpy(message.data() + 49, data, payloadLength - 16);
}

void writePipeRequest(HubMessageBuffer& message, uint32_t endpoint)
{
    putU32(message, 33, endpoint);
}

ControlStatus controlStatusOf(int32_t result)
{
    if (result == kErrStall) return {kUsbdStatusStallPid, kStatusUnsuccessful};
    if (result == kErrShutdown) return {kUsbdStatusDeviceGone, kStatusInternalError};
    if (result < 0) return {kUsbdStatusInternalHcError, kStatusInternalError};
    return {kUsbdStatusSuccess, kStatusSuccess};
}

bool replyFits(uint64_t payloadLength)
{
    if (hubchannel::kHeaderSize + payloadLength <= kMaxClientMessageBytes) return true;
    TW_LOG_ERROR("a reply of %llu bytes would not fit in one frame from the server: transfer refused",
                 static_cast<unsigned long long>(payloadLength));
    return false;
}

bool bulkInterruptLayout(const UrbTransfer& urb, const Pipe& pipe, uint32_t* payloadLength, const uint8_t** data)
{
    const bool out = (pipe.endpointAddress & 0x80) == 0;
    // The reply: the result, then an IN transfer's data.
    if (!out && !replyFits(4 + uint64_t{urb.transferBufferLength})) return false;
    const uint32_t outLength = out ? urb.transferBufferLength : 0;
    *data = outLength ? dataOf(urb.transferBuffer, urb.transferBufferMdl, outLength) : nullptr;
    if (outLength && !*data) return false;
    // Counted in 64 bits: a length near 2^32 must not wrap round to a small message.
    const uint64_t payload = 13 + uint64_t{outLength};
    if (payload > 0xFFFFFFFFull) return false;
    *payloadLength = static_cast<uint32_t>(payload);
    return true;
}

void writeBulkInterrupt(HubMessageBuffer& message, const UrbTransfer& urb, const Pipe& pipe, const uint8_t* data)
{
    putU32(message, 33, pipe.endpointAddress);
    message[37] = (urb.transferFlags & kUsbdShortTransferOk) ? 0 : 0x02;
    putU32(message, 38, pipe.pipeType == kPipeBulk ? 3 : 1);
    putU32(message, 42, urb.transferBufferLength);
    if (data) std::memcpy(message.data() + 46, data, urb.transferBufferLength);
}

bool isoLayout(const UrbIsochTransfer& urb, const Pipe& pipe, uint32_t* payloadLength, const uint8_t** data)
{
    const uint32_t count = urb.numberOfPackets;
    if (count == 0 || !urb.packets) return false;
    const bool out = (pipe.endpointAddress & 0x80) == 0;
    // The reply: 12 bytes, an entry per packet, then an IN transfer's data.
    if (!out && !replyFits(12 + 12ull * count + urb.transferBufferLength)) return false;
    const uint32_t bufferLength = out ? urb.transferBufferLength : 0;
    *data = bufferLength ? dataOf(urb.transferBuffer, urb.transferBufferMdl, bufferLength) : nullptr;
    if (bufferLength && !*data) return false;
    const uint64_t payload = 17 + 12ull * count + (out ? isoOutLength(urb, pipe.maximumPacketSize) : 0);
    if (payload > 0xFFFFFFFFull) return false;
    *payloadLength = static_cast<uint32_t>(payload);
    return true;
}

void writeIso(HubMessageBuffer& message, const UrbIsochTransfer& urb, const Pipe& pipe, const uint8_t* data)
{
    const uint32_t count = urb.numberOfPackets;
    putU32(message, 33, pipe.endpointAddress);
    uint8_t flags = (urb.transferFlags & kUsbdStartIsoTransferAsap) ? 0x04 : 0;
    if (!(urb.transferFlags & kUsbdShortTransferOk)) flags |= 0x02;
    message[37] = flags;
    for (uint32_t i = 0; i < count; ++i)
        putU32(message, 50 + 12 * static_cast<size_t>(i), isoPacketRoom(urb, i, pipe.maximumPacketSize));
    putU32(message, 42, urb.startFrame);
    putU32(message, 46, count);
    uint32_t length = urb.transferBufferLength;
    if (data) {
        // The server reads the packets back to back, each as long as its entry says; a driver
        // may have given them more room in its buffer than that, so each is taken from its own
        // offset. Without such gaps this is the buffer as it is.
        uint8_t* to = message.data() + 50 + 12 * static_cast<size_t>(count);
        length = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = isoOutBytes(urb, i, pipe.maximumPacketSize);
            if (n) std::memcpy(to + length, data + urb.packets[i].offset, n);
            length += n;
        }
    }
    putU32(message, 38, length);
}

NtStatus applyBulkInterruptReply(UrbTransfer* urb, uint8_t endpoint, uint32_t address, const uint8_t* payload,
                                 uint32_t length)
{
    const int32_t result = i32(payload);
    UsbdStatus usbd = kUsbdStatusSuccess;
    NtStatus status = kStatusSuccess;
    if (result == kErrCancelled) {
        usbd = kUsbdStatusCanceled;
        status = kStatusCancelled;
        TW_LOG_INFO("Endpoint 0x%02x cancelled", endpoint);
    } else if (result == kErrStall) {
        usbd = kUsbdStatusStallPid;
        status = kStatusUnsuccessful;
        TW_LOG_INFO("Endpoint 0x%02x stalled", endpoint);
    } else if (result == kErrShutdown) {
        usbd = kUsbdStatusInvalidPipeHandle;
        status = kStatusInvalidParameter;
        TW_LOG_INFO("Endpoint 0x%02x shutdown", endpoint);
    } else if (result < 0) {
        usbd = kStatusInternalError;
        status = kStatusInternalError;
        TW_LOG_ERROR("ep 0x%02x (address %u, result %d)", endpoint, address, result);
    } else {
        const bool in = (endpoint & 0x80) != 0;
        uint32_t moved = std::min(static_cast<uint32_t>(result), urb->transferBufferLength);
        if (in) moved = copyIn(urb->transferBuffer, urb->transferBufferMdl, moved, payload + 4, length - 4);
        urb->transferBufferLength = moved;
        urb->transferFlags = (urb->transferFlags & kUsbdShortTransferOk) | (in ? kUsbdTransferDirectionIn : 0);
        // The URB's status is not looked at: a request that waits for its answer is never
        // marked cancelled (a cancellation completes it, and its answer then finds nothing),
        // so a cancelled status there is what an earlier use of the same URB left.
    }
    urb->header.status = usbd;
    return status;
}

NtStatus applyIsoReply(UrbIsochTransfer* urb, uint8_t endpoint, uint16_t maximumPacketSize, uint32_t address,
                       const uint8_t* payload, uint32_t length)
{
    constexpr uint32_t kEntries = 12, kEntrySize = 12;
    const int32_t result = i32(payload);
    if (result < 0) {
        TW_LOG_ERROR("failed (Address %u, Result %d)", address, result);
        urb->header.status = result == kErrCancelled ? kUsbdStatusIsochRequestFailed : kStatusInternalError;
        return result == kErrCancelled ? kStatusUnsuccessful : kStatusInternalError;
    }
    // The start frame and the entries only as far as the reply carries them.
    if ((urb->transferFlags & kUsbdStartIsoTransferAsap) && length >= kEntries) urb->startFrame = u32(payload + 8);
    const bool in = (endpoint & 0x80) != 0;
    const uint32_t carried = length >= kEntries ? (length - kEntries) / kEntrySize : 0;
    const uint32_t count = std::min(urb->numberOfPackets, carried);
    size_t copied = 0;
    if (in && urb->packets) {
        // Each packet's slot goes to the packet's own offset: the slots lie back to back, while
        // a driver may give its packets more room than the endpoint's packet. Each slot is
        // bounded by the data that came and by the buffer; a packet reports no more than that.
        size_t room = 0;
        uint8_t* buffer = roomOf(urb->transferBuffer, urb->transferBufferMdl, urb->transferBufferLength, &room);
        const size_t dataAt = kEntries + kEntrySize * static_cast<size_t>(urb->numberOfPackets);
        const size_t available = dataAt < length ? length - dataAt : 0;
        size_t slot = 0;
        for (uint32_t i = 0; i < urb->numberOfPackets; ++i) {
            const size_t packetRoom = isoPacketRoom(*urb, i, maximumPacketSize);
            const size_t offset = urb->packets[i].offset;
            const size_t fits = offset < room ? room - offset : 0;
            const size_t n = slot < available ? std::min({packetRoom, available - slot, fits}) : 0;
            if (n) std::memcpy(buffer + offset, payload + dataAt + slot, n);
            if (i < count) {
                const size_t at = kEntries + kEntrySize * static_cast<size_t>(i);
                urb->packets[i].length = static_cast<uint32_t>(std::min<size_t>(u32(payload + at + 4), n));
            }
            copied += n;
            slot += packetRoom;
        }
    }
    for (uint32_t i = 0; i < count && urb->packets; ++i) urb->packets[i].status = u32(payload + kEntries + kEntrySize * i + 8);
    // Packets the answer has no entry for moved nothing, whatever they read before.
    for (uint32_t i = count; i < urb->numberOfPackets && urb->packets; ++i) {
        if (in) urb->packets[i].length = 0;
        urb->packets[i].status = kUsbdStatusIsoNotAccessedByHw;
    }
    uint32_t total = std::min(static_cast<uint32_t>(result), urb->transferBufferLength);
    if (in) {
        total = std::min<uint32_t>(total, static_cast<uint32_t>(copied));
    } else if (result == 0) {
        // A packed answer's result counts only the IN bytes it carries, so an OUT always reads
        // 0 there: what went out is then the packets that ended well, each as far as its room.
        uint64_t sent = 0;
        for (uint32_t i = 0; i < count && urb->packets; ++i) {
            if (urb->packets[i].status >> 30 != 0) continue;  // an error, or still pending
            sent += isoOutBytes(*urb, i, maximumPacketSize);
        }
        total = static_cast<uint32_t>(std::min<uint64_t>(sent, urb->transferBufferLength));
    }
    urb->transferBufferLength = total;
    // As for bulk transfers, a status an earlier use left in the URB decides nothing.
    urb->header.status = kUsbdStatusSuccess;
    return kStatusSuccess;
}

NtStatus applyPipeRequestReply(UrbHeader* urb, const uint8_t* payload)
{
    const int32_t result = i32(payload);
    const NtStatus status = result >= 0 ? kStatusSuccess : result == kErrBusy ? kUsbdStatusErrorBusy : kStatusInternalError;
    if (result < 0) TW_LOG_ERROR("failed (result %d)", result);
    urb->status = result >= 0 ? kUsbdStatusSuccess : status;
    return status;
}

void endAbortedTransfer(Request* request, uint8_t endpoint)
{
    TW_LOG_INFO("Endpoint 0x%02x aborted: a transfer the server did not answer ends cancelled", endpoint);
    static_cast<UrbHeader*>(request->parameters().arguments[0])->status = kUsbdStatusCanceled;
    request->complete(kStatusCancelled);
}

}  // namespace transfermsg
