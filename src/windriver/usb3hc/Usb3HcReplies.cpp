// The client's replies to the requests of the devices on the root ports: each finds its parked
// request on the device's endpoints, converts the remote result (0 or more, or a negative error
// number) into the URB's status and the completion status as the USB 2 road does, and writes
// back what the device returned. A reply never writes past the URB's buffer nor reads past its
// own payload. One whose request no longer waits is dropped; one too short for its fixed fields
// fails its request. Every handler completes the transmit request with success.
#include <algorithm>
#include <cstring>

#include "platform/kernel/Urb.h"
#include "platform/kernel/UsbdStatus.h"
#include "windriver/common/MessageChannel.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/common/StreamMessages.h"
#include "windriver/common/TransferMessages.h"
#include "windriver/usb3hc/Usb3HcDriver.h"

using namespace kernel;
using namespace hubchannel;

namespace {

using transfermsg::Reply;

// The parked request this reply answers; null when the device is not bound or no request of
// it waits for the reply. A reply that lacks the kind's fixed fields fails its request here
// (internal host controller error), as on the USB 2 road, and gives null.
Request* parkedFor(Device* device, const Reply& reply, Usb3ReplyKind kind, uint32_t fixedLength)
{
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
    if (!ntSuccess(status)) return nullptr;
    if (reply.length >= fixedLength) return parked;
    TW_LOG_ERROR("reply type %d of %u bytes too short: request %u failed", reply.header.type, reply.length, requestId);
    if (parked->context<USB3_REQUEST_CONTEXT>()->hasUrb) {
        static_cast<UrbHeader*>(parked->parameters().arguments[0])->status = kUsbdStatusInternalHcError;
    }
    parked->complete(kStatusInternalError);
    return nullptr;
}

void handleControlAck(Device* device, const Reply& reply)
{
    Request* parked = parkedFor(device, reply, Usb3ReplyKind::ControlAck, 16);
    if (!parked) return;
    auto* urb = static_cast<UrbTransfer*>(parked->parameters().arguments[0]);
    const auto [usbd, status] = transfermsg::controlStatusOf(reply.i32(8));
    // The length the device reports, bounded by the URB's buffer and by the data present.
    const bool in = (urb->setupPacket[0] & 0x80) != 0;
    uint32_t length = std::min(reply.u32(12), urb->transferBufferLength);
    if (in) length = transfermsg::copyIn(urb->transferBuffer, urb->transferBufferMdl, length, reply.payload + 16, reply.length - 16);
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
    parked->complete(transfermsg::applyBulkInterruptReply(urb, endpoint, reply.header.address, reply.payload, reply.length));
}

void handleIsoAck(Device* device, const Reply& reply)
{
    Request* parked = parkedFor(device, reply, Usb3ReplyKind::IsoAck, 4);
    if (!parked) return;
    auto* urb = static_cast<UrbIsochTransfer*>(parked->parameters().arguments[0]);
    const USB3_REQUEST_CONTEXT* context = parked->context<USB3_REQUEST_CONTEXT>();
    parked->complete(transfermsg::applyIsoReply(urb, context->endpoint, context->maximumPacketSize, reply.header.address,
                                                reply.payload, reply.length));
}

// Ends, cancelled, the transfers of the endpoint that were made before the abort and still
// wait: the server answered the abort and let go of them.
void endTransfersAbortedBefore(Device* device, uint32_t address, uint8_t endpoint, uint32_t abortId)
{
    UsbDevice* usb = usb3hcReferenceDevice(device, address);
    if (!usb) return;
    Request* left = nullptr;
    while (ntSuccess(usb->retrieveParked(
        [endpoint, abortId](UsbEndpoint* on, Request* r) {
            const auto* context = r->context<USB3_REQUEST_CONTEXT>();
            // A stream's transfers are left to their streams' own aborts.
            return context && on->address() == endpoint && context->streamId == 0 &&
                   (context->replyKind == static_cast<uint8_t>(Usb3ReplyKind::BulkInterruptAck) ||
                    context->replyKind == static_cast<uint8_t>(Usb3ReplyKind::IsoAck)) &&
                   transfermsg::madeBefore(context->requestId, abortId);
        },
        &left))) {
        transfermsg::endAbortedTransfer(left, endpoint);
    }
    usb->dereference();
}

void handlePipeRequestAck(Device* device, const Reply& reply)
{
    Request* parked = parkedFor(device, reply, Usb3ReplyKind::PipeRequestAck, 4);
    if (!parked) return;
    auto* urb = static_cast<UrbHeader*>(parked->parameters().arguments[0]);
    const NtStatus status = transfermsg::applyPipeRequestReply(urb, reply.payload);
    // An aborted pipe has nothing waiting on it once its abort completes.
    if (urb->function == kUrbAbortPipe && ntSuccess(status)) {
        const auto* context = parked->context<USB3_REQUEST_CONTEXT>();
        endTransfersAbortedBefore(device, reply.header.address, context->endpoint, context->requestId);
    }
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

// The device's answer to an opening or closing of streams: the extension's request succeeds
// or fails with it. The message holds 33 + payloadLength bytes (the channel checked it).
void handleStreamsAck(Device* device, const Reply& reply, const uint8_t* message)
{
    Request* parked = parkedFor(device, reply, Usb3ReplyKind::StreamsAck, streammsg::kAckMinPayload);
    if (!parked) return;
    const std::optional<int32_t> result = streammsg::streamsAckResult(message, kHeaderSize + size_t{reply.length});
    if (result && *result < 0) {
        TW_LOG_ERROR("streams of ep 0x%02x failed (Address %u, Result %d)", parked->context<USB3_REQUEST_CONTEXT>()->endpoint,
                     reply.header.address, *result);
    }
    parked->complete(result && *result >= 0 ? kStatusSuccess : kStatusUnsuccessful);
}

}  // namespace

void usb3hcProcessReply(Device* device, Request* request, const uint8_t* message, uint8_t kind)
{
    const Reply reply = transfermsg::replyOf(message);
    switch (static_cast<Usb3ReplyKind>(kind)) {
        case Usb3ReplyKind::ControlAck: handleControlAck(device, reply); break;
        case Usb3ReplyKind::BulkInterruptAck: handleBulkInterruptAck(device, reply); break;
        case Usb3ReplyKind::IsoAck: handleIsoAck(device, reply); break;
        case Usb3ReplyKind::PipeRequestAck: handlePipeRequestAck(device, reply); break;
        case Usb3ReplyKind::ResetDeviceAck: handleResetDeviceAck(device, reply); break;
        case Usb3ReplyKind::StreamsAck: handleStreamsAck(device, reply, message); break;
        case Usb3ReplyKind::CancelAbortAck:
            if (reply.length >= 4 && reply.i32(0) < 0) TW_LOG_ERROR("failed with result %d", reply.i32(0));
            break;
    }
    request->complete(kStatusSuccess);
}
