// The client's replies to the requests of the devices on the root ports: each finds its parked
// request on the device's endpoints, converts the remote result (0 or more, or a negative error
// number) into the URB's status and the completion status as the USB 2 road does, and writes
// back what the device returned. A reply never writes past the URB's buffer nor reads past its
// own payload; one too short for its fixed fields, or whose request no longer waits, is
// dropped. Every handler completes the transmit request with success.
#include <algorithm>
#include <cstring>

#include "platform/kernel/Urb.h"
#include "platform/kernel/UsbdStatus.h"
#include "windriver/common/MessageChannel.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/usb3hc/Usb3HcDriver.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr int32_t kErrCancelled = -2, kErrBusy = -16, kErrStall = -32, kErrShutdown = -108;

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

// The parked request this reply answers; null when the payload lacks the kind's fixed fields,
// the device is not bound or no request of it waits for the reply.
Request* parkedFor(Device* device, const Reply& reply, Usb3ReplyKind kind, uint32_t fixedLength)
{
    if (reply.length < fixedLength) {
        TW_LOG_ERROR("reply type %d of %u bytes dropped: too short", reply.header.type, reply.length);
        return nullptr;
    }
    UsbDevice* usb = usb3hcReferenceDevice(device, reply.header.address);
    if (!usb) return nullptr;
    Request* parked = nullptr;
    const uint32_t requestId = reply.header.requestId;
    const NtStatus status = usb->retrieveParked(
        [requestId, kind](UsbEndpoint*, Request* r) {
            const auto* context = r->context<USB3_REQUEST_CONTEXT>();
            return context && context->requestId == requestId && context->replyKind == static_cast<uint8_t>(kind);
        },
        &parked);
    usb->dereference();
    return ntSuccess(status) ? parked : nullptr;
}

// Copies at most `length` bytes of IN data into the buffer; returns how many it copied.
uint32_t copyIn(void* buffer, Memory* mdl, uint32_t bufferLength, const uint8_t* data, size_t length)
{
    size_t room = bufferLength;
    auto* to = static_cast<uint8_t*>(buffer);
    if (!to && mdl) {
        room = std::min(room, mdl->size());
        to = static_cast<uint8_t*>(mdl->buffer());
    }
    if (!to) return 0;
    const size_t copied = std::min(length, room);
    if (copied) std::memcpy(to, data, copied);
    return static_cast<uint32_t>(copied);
}

void handleControlAck(Device* device, const Reply& reply)
{
    Request* parked = parkedFor(device, reply, Usb3ReplyKind::ControlAck, 16);
    if (!parked) return;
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
    const bool in = (urb->setupPacket[0] & 0x80) != 0;
    uint32_t length = std::min(reply.u32(12), urb->transferBufferLength);
    if (in) length = copyIn(urb->transferBuffer, urb->transferBufferMdl, length, reply.payload + 16, reply.length - 16);
    urb->transferBufferLength = ntSuccess(status) ? length : 0;
    urb->header.status = usbd;
    parked->complete(status);
}

void handleBulkInterruptAck(Device* device, const Reply& reply)
{
    Request* parked = parkedFor(device, reply, Usb3ReplyKind::BulkInterruptAck, 4);
    if (!parked) return;
    auto* urb = static_cast<UrbTransfer*>(parked->parameters().arguments[0]);
    const uint8_t endpoint = parked->context<USB3_REQUEST_CONTEXT>()->endpoint;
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
        if (in) moved = copyIn(urb->transferBuffer, urb->transferBufferMdl, moved, reply.payload + 4, reply.length - 4);
        urb->transferBufferLength = moved;
        urb->transferFlags = (urb->transferFlags & kUsbdShortTransferOk) | (in ? kUsbdTransferDirectionIn : 0);
    }
    urb->header.status = usbd;
    parked->complete(status);
}

void handleIsoAck(Device* device, const Reply& reply)
{
    constexpr uint32_t kResult = 4, kEntries = 12, kEntrySize = 12;
    Request* parked = parkedFor(device, reply, Usb3ReplyKind::IsoAck, kResult);
    if (!parked) return;
    auto* urb = static_cast<UrbIsochTransfer*>(parked->parameters().arguments[0]);
    const int32_t result = reply.i32(0);
    NtStatus status = kStatusSuccess;
    if (result < 0) {
        TW_LOG_ERROR("failed (Address %u, Result %d)", reply.header.address, result);
        status = result == kErrCancelled ? kStatusUnsuccessful : kStatusInternalError;
        urb->header.status = result == kErrCancelled ? kUsbdStatusIsochRequestFailed : kStatusInternalError;
    } else {
        // The start frame and the entries only as far as the reply carries them.
        if ((urb->transferFlags & kUsbdStartIsoTransferAsap) && reply.length >= kEntries) urb->startFrame = reply.u32(8);
        const bool in = (parked->context<USB3_REQUEST_CONTEXT>()->endpoint & 0x80) != 0;
        const uint32_t carried = reply.length >= kEntries ? (reply.length - kEntries) / kEntrySize : 0;
        const uint32_t count = std::min(urb->numberOfPackets, carried);
        for (uint32_t i = 0; i < count && urb->packets; ++i) {
            const size_t at = kEntries + kEntrySize * static_cast<size_t>(i);
            if (in) urb->packets[i].length = reply.u32(at + 4);
            urb->packets[i].status = reply.u32(at + 8);
        }
        const size_t dataAt = kEntries + kEntrySize * static_cast<size_t>(urb->numberOfPackets);
        if (in && dataAt < reply.length) {
            copyIn(urb->transferBuffer, urb->transferBufferMdl, urb->transferBufferLength, reply.payload + dataAt,
                   reply.length - dataAt);
        }
        urb->transferBufferLength = std::min(static_cast<uint32_t>(result), urb->transferBufferLength);
        urb->header.status = kUsbdStatusSuccess;
    }
    parked->complete(status);
}

void handlePipeRequestAck(Device* device, const Reply& reply)
{
    Request* parked = parkedFor(device, reply, Usb3ReplyKind::PipeRequestAck, 4);
    if (!parked) return;
    const int32_t result = reply.i32(0);
    const NtStatus status = result >= 0 ? kStatusSuccess : result == kErrBusy ? kUsbdStatusErrorBusy : kStatusInternalError;
    if (result < 0) TW_LOG_ERROR("failed (result %d)", result);
    static_cast<UrbHeader*>(parked->parameters().arguments[0])->status = result >= 0 ? kUsbdStatusSuccess : status;
    parked->complete(status);
}

void handleResetDeviceAck(Device* device, const Reply& reply)
{
    Request* parked = parkedFor(device, reply, Usb3ReplyKind::ResetDeviceAck, 4);
    if (!parked) return;
    const int32_t result = reply.i32(0);
    if (result < 0) TW_LOG_ERROR("failed (Address %u, Result %d)", reply.header.address, result);
    parked->complete(result < 0 ? kStatusInternalError : kStatusSuccess);
}

}  // namespace

void usb3hcProcessReply(Device* device, Request* request, const uint8_t* message, uint8_t kind)
{
    Reply reply;
    std::memcpy(&reply.header, message, kHeaderSize);
    reply.payload = message + kHeaderSize;
    reply.length = reply.header.payloadLength;
    switch (static_cast<Usb3ReplyKind>(kind)) {
        case Usb3ReplyKind::ControlAck: handleControlAck(device, reply); break;
        case Usb3ReplyKind::BulkInterruptAck: handleBulkInterruptAck(device, reply); break;
        case Usb3ReplyKind::IsoAck: handleIsoAck(device, reply); break;
        case Usb3ReplyKind::PipeRequestAck: handlePipeRequestAck(device, reply); break;
        case Usb3ReplyKind::ResetDeviceAck: handleResetDeviceAck(device, reply); break;
        case Usb3ReplyKind::CancelAbortAck:
            if (reply.length >= 4 && reply.i32(0) < 0) TW_LOG_ERROR("failed with result %d", reply.i32(0));
            break;
    }
    request->complete(kStatusSuccess);
}
