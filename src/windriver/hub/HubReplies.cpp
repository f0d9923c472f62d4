// The client's replies to the devices' requests: each finds its parked request, converts the
// remote result (0 or more, or a negative error number) into the URB's status and the
// completion status, and writes back what the device returned. A reply never writes past the
// URB's buffer nor reads past its own payload, and no length it reports exceeds what it wrote.
// One whose request no longer waits (cancelled, or waiting for another kind of reply) is
// dropped; one too short for its fixed fields fails its request as a remote failure would, so
// that the request does not wait for an answer that has come. Every handler completes the
// transmit request with success.
#include <algorithm>
#include <cstring>

#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr int32_t kErrCancelled = -2, kErrBusy = -16, kErrStall = -32, kErrShutdown = -108;
constexpr uint32_t kFlagsInShortOk = 0x0B, kFlagsOutShortOk = 0x0A, kFlagsOut = 0x08;

struct Reply {
    MessageHeader header;
    const uint8_t* payload;
    uint32_t length;
    int32_t i32(size_t at) const
    {
        int32_t v;
        std::memcpy(&v, payload + at, 4);
        return v;
    }
    uint32_t u32(size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, payload + at, 4);
        return v;
    }
};

Reply replyOf(const uint8_t* message)
{
    Reply reply;
    std::memcpy(&reply.header, message, kHeaderSize);
    reply.payload = message + kHeaderSize;
    reply.length = reply.header.payloadLength;
    return reply;
}

// The parked request this reply answers; null when none waits for it. A reply that lacks the
// kind's fixed fields fails its request here (internal host controller error) and gives null.
Request* parkedFor(Device* device, const Reply& reply, ReplyKind kind, uint32_t fixedLength)
{
    Request* parked = getRequestInQueue(device, reply.header.address, reply.header.requestId, kind);
    if (!parked || reply.length >= fixedLength) return parked;
    TW_LOG_ERROR("reply type %d of %u bytes too short: request %u failed", reply.header.type, reply.length,
                 reply.header.requestId);
    // The port requests carry no URB.
    if (kind != ReplyKind::GetPortStatusAck && kind != ReplyKind::ResetPortWithSelectAck) {
        static_cast<UrbHeader*>(parked->parameters().arguments[0])->status = kUsbdStatusInternalHcError;
    }
    parked->complete(kStatusInternalError);
    return nullptr;
}

// Where a transfer URB's data goes, and how much fits there.
uint8_t* bufferOf(UrbTransfer* urb, size_t* room)
{
    *room = urb->transferBufferLength;
    if (urb->transferBuffer) return static_cast<uint8_t*>(urb->transferBuffer);
    if (urb->transferBufferMdl) {
        *room = std::min<size_t>(*room, urb->transferBufferMdl->size());
        return static_cast<uint8_t*>(urb->transferBufferMdl->buffer());
    }
    *room = 0;
    return nullptr;
}

// Copies at most `length` bytes of IN data into the URB's buffer; returns how many it copied.
uint32_t copyIn(UrbTransfer* urb, const uint8_t* data, size_t length)
{
    size_t room = 0;
    uint8_t* buffer = bufferOf(urb, &room);
    const size_t copied = std::min(length, room);
    if (buffer && copied) std::memcpy(buffer, data, copied);
    return static_cast<uint32_t>(copied);
}

void handleCtrlAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    Request* parked = parkedFor(device, reply, ReplyKind::CtrlAck, 16);
    if (parked) {
        auto* urb = static_cast<UrbTransfer*>(parked->parameters().arguments[0]);
        const int32_t result = reply.i32(8);
        UsbdStatus usbd = kUsbdStatusSuccess;
        NtStatus status = kStatusSuccess;
        if (result == kErrStall) {
            usbd = kUsbdStatusStallPid;
            status = kStatusUnsuccessful;
        } else if (result == kErrShutdown) {
            usbd = kUsbdStatusDeviceGone;
            status = kStatusInternalError;
        } else if (result < 0) {
            usbd = kUsbdStatusInternalHcError;
            status = kStatusInternalError;
        }
        // The length the device reports, bounded by the URB's buffer and by the data present.
        const uint32_t inData = reply.length - 16;
        const uint8_t* data = reply.payload + 16;
        const bool in = (reply.payload[0] & 0x80) != 0;
        uint32_t length = std::min(reply.u32(12), urb->transferBufferLength);
        if (in) length = std::min(length, inData);
        // Whatever direction the echoed setup claims, a copy reads only the data present.
        auto copyData = [&](uint32_t count) { return copyIn(urb, data, std::min(count, inData)); };
        auto setup = [&] {
            std::memcpy(urb->setupPacket, reply.payload, 8);
            urb->setupPacket[6] = static_cast<uint8_t>(length);
            urb->setupPacket[7] = static_cast<uint8_t>(length >> 8);
        };
        const uint16_t function = urb->header.function;
        const UsbdHandle defaultPipe = defaultPipeHandleOf(device, reply.header.address);
        switch (function) {
            case kUrbControlTransfer:
            case kUrbControlTransferEx:
                urb->pipeHandle = defaultPipe;
                urb->transferBufferLength = in ? copyData(length) : length;
                break;
            case kUrbGetDescriptorFromDevice:
            case kUrbGetDescriptorFromInterface:
            case kUrbGetDescriptorFromEndpoint:
            case kUrbGetStatusFromDevice:
            case kUrbGetStatusFromInterface:
            case kUrbGetStatusFromEndpoint:
            case kUrbGetStatusFromOther:
            case kUrbGetMsFeatureDescriptor:
                urb->header.function = kUrbControlTransfer;
                urb->pipeHandle = defaultPipe;
                urb->transferFlags = kFlagsInShortOk;
                length = copyData(length);
                urb->transferBufferLength = length;
                setup();
                break;
            case kUrbSetDescriptorToDevice:
            case kUrbSetDescriptorToInterface:
            case kUrbSetDescriptorToEndpoint:
            case kUrbSetFeatureToDevice:
            case kUrbSetFeatureToInterface:
            case kUrbSetFeatureToEndpoint:
            case kUrbSetFeatureToOther:
                urb->header.function = kUrbControlTransfer;
                urb->pipeHandle = defaultPipe;
                urb->transferBufferLength = length;
                setup();
                if (function == kUrbSetFeatureToDevice || function == kUrbSetFeatureToInterface ||
                    function == kUrbSetFeatureToEndpoint || function == kUrbSetFeatureToOther) {
                    urb->transferFlags = kFlagsOutShortOk;
                }
                break;
            case kUrbVendorDevice:
            case kUrbVendorInterface:
            case kUrbVendorEndpoint:
            case kUrbVendorOther:
            case kUrbClassDevice:
            case kUrbClassInterface:
            case kUrbClassEndpoint:
            case kUrbClassOther:
                urb->header.function = kUrbControlTransfer;
                urb->transferFlags = in ? kFlagsInShortOk : kFlagsOut;
                urb->pipeHandle = defaultPipe;
                if (in) length = copyData(length);
                urb->transferBufferLength = length;
                setup();
                break;
            case kUrbGetConfiguration:
            case kUrbGetInterface:
                urb->header.function = kUrbControlTransfer;
                urb->pipeHandle = defaultPipe;
                urb->transferFlags = kFlagsInShortOk;
                setup();
                if (length >= 1) copyData(1);
                break;
            case kUrbClearFeatureToDevice:
            case kUrbClearFeatureToInterface:
            case kUrbClearFeatureToEndpoint:
            case kUrbClearFeatureToOther:
            case kUrbSyncResetPipeAndClearStall:
            case kUrbSyncClearStall:
                break;
            default:
                TW_LOG_ERROR("Device at address %u made URB FUNCTION %d call but its not implemented",
                             reply.header.address, function);
                usbd = kStatusInternalError;
                status = kStatusInternalError;
                break;
        }
        urb->header.status = usbd;
        parked->complete(status);
    }
    transmit->complete(kStatusSuccess);
}

void handleBulkInterruptAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    Request* parked = parkedFor(device, reply, ReplyKind::BulkInterruptAck, 4);
    if (parked) {
        auto* urb = static_cast<UrbTransfer*>(parked->parameters().arguments[0]);
        const uint32_t endpoint = parked->context<REQUEST_CONTEXT>()->endpoint;
        const int32_t result = reply.i32(0);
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
            TW_LOG_ERROR("ep 0x%02x (address %u, result %d)", endpoint, reply.header.address, result);
        } else {
            const bool in = (endpoint & 0x80) != 0;
            uint32_t moved = std::min(static_cast<uint32_t>(result), urb->transferBufferLength);
            if (in) moved = copyIn(urb, reply.payload + 4, std::min<size_t>(moved, reply.length - 4));
            urb->transferBufferLength = moved;
            urb->transferFlags = (urb->transferFlags & kUsbdShortTransferOk) | (in ? kUsbdTransferDirectionIn : 0);
            if (urb->header.status == kUsbdStatusCanceled) status = kStatusCancelled;
        }
        urb->header.status = usbd;
        parked->complete(status);
    }
    transmit->complete(kStatusSuccess);
}

void handleIsoAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    constexpr uint32_t kResult = 4, kEntries = 12, kEntrySize = 12;
    if (Request* parked = parkedFor(device, reply, ReplyKind::IsoAck, kResult)) {
        auto* urb = static_cast<UrbIsochTransfer*>(parked->parameters().arguments[0]);
        const int32_t result = reply.i32(0);
        NtStatus status = kStatusSuccess;
        if (result < 0) {
            TW_LOG_ERROR("failed (Address %u, Result %d)", reply.header.address, result);
            status = result == kErrCancelled ? kStatusUnsuccessful : kStatusInternalError;
            urb->header.status = result == kErrCancelled ? kUsbdStatusIsochRequestFailed : kStatusInternalError;
        } else {
            // The start frame and the entries only as far as the reply carries them.
            if ((urb->transferFlags & kUsbdStartIsoTransferAsap) && reply.length >= kEntries) {
                urb->startFrame = reply.u32(8);
            }
            const bool in = (parked->context<REQUEST_CONTEXT>()->endpoint & 0x80) != 0;
            size_t room = urb->transferBufferLength;
            uint8_t* buffer = static_cast<uint8_t*>(urb->transferBuffer);
            if (!buffer && urb->transferBufferMdl) {
                buffer = static_cast<uint8_t*>(urb->transferBufferMdl->buffer());
                room = std::min(room, urb->transferBufferMdl->size());
            }
            if (!buffer) room = 0;
            const size_t dataAt = kEntries + kEntrySize * static_cast<size_t>(urb->numberOfPackets);
            size_t copied = 0;
            if (in && dataAt < reply.length) {
                copied = std::min<size_t>(room, reply.length - dataAt);
                if (copied) std::memcpy(buffer, reply.payload + dataAt, copied);
            }
            const uint32_t carried = reply.length >= kEntries ? (reply.length - kEntries) / kEntrySize : 0;
            const uint32_t count = std::min(urb->numberOfPackets, carried);
            for (uint32_t i = 0; i < count && urb->packets; ++i) {
                const size_t at = kEntries + kEntrySize * static_cast<size_t>(i);
                if (in) {
                    // A packet reports no more than its room in the buffer (up to the next
                    // packet's offset) and than the data that arrived for it.
                    const size_t offset = urb->packets[i].offset;
                    const size_t end = i + 1 < urb->numberOfPackets ? urb->packets[i + 1].offset : urb->transferBufferLength;
                    const size_t packetRoom = end > offset ? end - offset : 0;
                    const size_t arrived = copied > offset ? copied - offset : 0;
                    urb->packets[i].length =
                        static_cast<uint32_t>(std::min<size_t>({reply.u32(at + 4), packetRoom, arrived}));
                }
                urb->packets[i].status = reply.u32(at + 8);
            }
            uint32_t total = std::min(static_cast<uint32_t>(result), urb->transferBufferLength);
            if (in) total = std::min<uint32_t>(total, static_cast<uint32_t>(copied));
            urb->transferBufferLength = total;
            status = urb->header.status == kUsbdStatusCanceled ? kStatusCancelled : kStatusSuccess;
            urb->header.status = kUsbdStatusSuccess;
        }
        parked->complete(status);
    }
    transmit->complete(kStatusSuccess);
}

void handlePipeRequestAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (Request* parked = parkedFor(device, reply, ReplyKind::PipeRequestAck, 4)) {
        const int32_t result = reply.i32(0);
        NtStatus status = result >= 0 ? kStatusSuccess : result == kErrBusy ? kUsbdStatusErrorBusy : kStatusInternalError;
        if (result < 0) TW_LOG_ERROR("failed (result %d)", result);
        static_cast<UrbHeader*>(parked->parameters().arguments[0])->status = result >= 0 ? kUsbdStatusSuccess : status;
        parked->complete(status);
    }
    transmit->complete(kStatusSuccess);
}

bool isQuirkDevice(const CHILD_CONTEXT* child)
{
    return child && child->vendorId == 0x0471 && child->productId == 0x0815;
}

void handleSelectConfigurationAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (Request* parked = parkedFor(device, reply, ReplyKind::SelectConfigurationAck, 12)) {
        auto* urb = static_cast<UrbSelectConfiguration*>(parked->parameters().arguments[0]);
        const int32_t result = reply.i32(8);
        const uint8_t value = urb->configurationDescriptor ? urb->configurationDescriptor[5] : 0;
        NtStatus status = kStatusSuccess;
        if (result < 0) {
            TW_LOG_ERROR("(Address %u, Config %d, Result %d)", reply.header.address, value, result);
            status = kStatusInternalError;
        } else if (!urb->configurationDescriptor) {
            setCurrentConfiguration(device, reply.header.address, 0);
        } else {
            status = selectConfigurationFromCache(device, reply.header.address, urb, value,
                                                  isQuirkDevice(parked->context<CHILD_CONTEXT>()));
            if (ntSuccess(status)) setCurrentConfiguration(device, reply.header.address, value);
        }
        urb->header.status = ntSuccess(status) ? kUsbdStatusSuccess : status;
        parked->complete(status);
    }
    transmit->complete(kStatusSuccess);
}

void handleSelectInterfaceAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (reply.header.requestId == 0) {
        if (reply.length >= 12 && reply.i32(8) < 0) {
            TW_LOG_ERROR("Bus-generated select interface msg failed (address %u, result %d)", reply.header.address,
                         reply.i32(8));
        }
    } else if (Request* parked = parkedFor(device, reply, ReplyKind::SelectInterfaceAck, 12)) {
        auto* urb = static_cast<UrbSelectInterface*>(parked->parameters().arguments[0]);
        const int32_t result = reply.i32(8);
        NtStatus status = kStatusSuccess;
        if (result < 0) {
            TW_LOG_ERROR("(address %u, URB Type %d, result %d)", reply.header.address, urb->header.function, result);
            status = kStatusInternalError;
        } else {
            status = selectInterfaceFromCache(device, reply.header.address, urb);
        }
        urb->header.status = ntSuccess(status) ? kUsbdStatusSuccess : status;
        parked->complete(status);
    }
    transmit->complete(kStatusSuccess);
}

void handleGetPortStatusAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (Request* parked = parkedFor(device, reply, ReplyKind::GetPortStatusAck, 6)) {
        const int32_t result = reply.i32(0);
        if (result < 0) {
            TW_LOG_ERROR("failed (Address %u, Result %d)", reply.header.address, result);
            parked->complete(kStatusInternalError);
        } else {
            if (auto* portStatus = static_cast<uint32_t*>(parked->parameters().arguments[0])) {
                *portStatus = readU16(reply.payload + 4);
            }
            parked->complete(kStatusSuccess);
        }
    }
    transmit->complete(kStatusSuccess);
}

void handleResetPortWithSelectAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (Request* parked = parkedFor(device, reply, ReplyKind::ResetPortWithSelectAck, 4)) {
        const int32_t result = reply.i32(0);
        if (result < 0) TW_LOG_ERROR("failed (Address %u, Result %d)", reply.header.address, result);
        parked->complete(result < 0 ? kStatusInternalError : kStatusSuccess);
    }
    transmit->complete(kStatusSuccess);
}

void handleCancelAbortEpAck(Device*, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (reply.length >= 4 && reply.i32(0) < 0) TW_LOG_ERROR("failed with result %d", reply.i32(0));
    transmit->complete(kStatusSuccess);
}

}  // namespace

ReplyHandlerRoutine replyHandlerOfKind(ReplyKind kind)
{
    switch (kind) {
        case ReplyKind::CtrlAck: return handleCtrlAck;
        case ReplyKind::BulkInterruptAck: return handleBulkInterruptAck;
        case ReplyKind::PipeRequestAck: return handlePipeRequestAck;
        case ReplyKind::IsoAck: return handleIsoAck;
        case ReplyKind::SelectInterfaceAck: return handleSelectInterfaceAck;
        case ReplyKind::SelectConfigurationAck: return handleSelectConfigurationAck;
        case ReplyKind::GetPortStatusAck: return handleGetPortStatusAck;
        case ReplyKind::ResetPortWithSelectAck: return handleResetPortWithSelectAck;
        case ReplyKind::CancelAbortEpAck: return handleCancelAbortEpAck;
        case ReplyKind::SyncMessage: return handleSyncMessage;
        default: return nullptr;
    }
}
