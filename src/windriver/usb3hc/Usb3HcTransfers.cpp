// The requests of the devices on the controller's root ports: each becomes one message for the
// client, with the payload layouts of the USB 2 road, and waits parked on its endpoint for
// the reply (Usb3HcReplies.cpp). A cancelled request asks the client to abort its endpoint.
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

Device* controllerDevice(UsbDevice* usb)
{
    return usb->controller()->device();
}

uint32_t addressOf(UsbDevice* usb)
{
    return usb->context<USB3_DEVICE_CONTEXT>()->address;
}

// The reply kind passed here goes into the message itself, while sendParked stores a kind in the
// request's context. Callers name the same kind in both calls, so the two records of one request
// agree.
HubMessageBuffer newMessage(Device* device, uint8_t type, uint32_t requestId, uint32_t address, Usb3ReplyKind kind,
                            uint32_t payloadLength)
{
    return channelRequestMessage(device, type, requestId, address, static_cast<uint8_t>(kind), payloadLength);
}

// hasUrb must be true only when the request's first argument points at a URB, because the pointer
// is cast and written without a check. Device resets and stream open or close requests pass false.
void completeWith(Request* request, bool hasUrb, NtStatus status, UsbdStatus usbd)
{
    // The URB status is written before the request completes, since completion hands the request
    // and its URB back to their owner and neither may be touched afterwards.
    if (hasUrb) static_cast<UrbHeader*>(request->parameters().arguments[0])->status = usbd;
    request->complete(status);
}

// Parks the request on its endpoint and posts its message; completes the request itself on
// every failure.
void sendParked(UsbEndpoint* endpoint, Request* request, HubMessageBuffer message, Usb3ReplyKind kind, bool hasUrb,
                uint32_t streamId = 0)
{
    UsbDevice* usb = endpoint->device();
    Device* device = controllerDevice(usb);
    // newRequestId has already put the id in this context, so every sender must call it before
    // coming here.
    USB3_REQUEST_CONTEXT* context = request->attachContext<USB3_REQUEST_CONTEXT>();
    // The id is copied to a local because the request may be completed by a reply or a
    // cancellation once it is parked. The search after a failed post therefore captures the number
    // and not the request.
    const uint32_t requestId = context->requestId;
    context->replyKind = static_cast<uint8_t>(kind);
    context->endpoint = endpoint->address();
    context->hasUrb = hasUrb;
    context->streamId = streamId;
    // The context is filled before parking because a parked request can be cancelled at once, and
    // onCanceled reads hasUrb and streamId from it. When parking fails nothing has been sent, so
    // completing the request here is enough.
    if (!ntSuccess(endpoint->park(request, streamId))) {
        completeWith(request, hasUrb, kStatusNoSuchDevice, kUsbdStatusDeviceGone);
        return;
    }
    // Parking comes before posting so that even an immediate reply finds its request waiting. In
    // the opposite order a fast answer could arrive with nothing to match.
    NtStatus status = postMsg(device, std::move(message));
    if (!ntSuccess(status)) {
        // Taken back unless a cancellation got it first.
        Request* parked = nullptr;
        // Retrieving by id decides who completes the request. If it is still parked, this path
        // takes it and reports the post's status; if it is gone, someone else has it, and
        // completing it here would be a second completion.
        if (ntSuccess(endpoint->retrieve(
                [requestId](Request* r) { return r->context<USB3_REQUEST_CONTEXT>()->requestId == requestId; }, &parked))) {
            completeWith(parked, hasUrb, status, kUsbdStatusInternalHcError);
        }
    }
}

// Draws the next id from the controller's counter, which all its devices share, and records it in
// the request's context. The same number goes into the message.
uint32_t newRequestId(UsbDevice* usb, Request* request)
{
    const uint32_t id = usb3Context(controllerDevice(usb))->requestCounter.increment();
    request->attachContext<USB3_REQUEST_CONTEXT>()->requestId = id;
    return id;
}

void controlTransfer(UsbEndpoint* endpoint, Request* request, UrbTransfer* urb)
{
    UsbDevice* usb = endpoint->device();
    const uint32_t requestId = newRequestId(usb, request);
    uint32_t payloadLength = 0;
    const uint8_t* data = nullptr;
    // The layout step yields both the payload length and the data pointer, so it has to succeed
    // before a message can be sized. A refused layout completes the request here, with nothing
    // parked or posted.
    if (!transfermsg::controlLayout(urb->setupPacket, urb, &payloadLength, &data)) {
        completeWith(request, true, kStatusInternalError, kUsbdStatusInternalHcError);
        return;
    }
    HubMessageBuffer message = newMessage(controllerDevice(usb), kMsgControlTransfer, requestId, addressOf(usb),
                                          Usb3ReplyKind::ControlAck, payloadLength);
    // The URB's own timeout counts only for the Ex function and only when it is not zero. An Ex
    // transfer with 5000 uses 5000, while an Ex transfer with 0 or a plain control transfer uses
    // kControlTimeoutMs.
    const uint32_t timeoutMs = urb->header.function == kUrbControlTransferEx && urb->timeout ? urb->timeout : transfermsg::kControlTimeoutMs;
    transfermsg::writeControl(message, timeoutMs, urb->setupPacket, data, payloadLength);
    sendParked(endpoint, request, std::move(message), Usb3ReplyKind::ControlAck, true);
}

// The layout check and the writer are both given this same description of the endpoint, so the
// length computed by the first matches what the second writes.
transfermsg::Pipe transferPipe(const UsbEndpoint* endpoint)
{
    return {endpoint->address(), endpoint->type(), endpoint->maximumPacketSize()};
}

void bulkInterruptTransfer(UsbEndpoint* endpoint, Request* request, UrbTransfer* urb)
{
    UsbDevice* usb = endpoint->device();
    const uint32_t requestId = newRequestId(usb, request);
    uint32_t payloadLength = 0;
    const uint8_t* data = nullptr;
    if (!transfermsg::bulkInterruptLayout(*urb, transferPipe(endpoint), &payloadLength, &data)) {
        completeWith(request, true, kStatusInternalError, kUsbdStatusInternalHcError);
        return;
    }
    HubMessageBuffer message = newMessage(controllerDevice(usb), kMsgBulkInterruptTransfer, requestId, addressOf(usb),
                                          Usb3ReplyKind::BulkInterruptAck, payloadLength);
    transfermsg::writeBulkInterrupt(message, *urb, transferPipe(endpoint), data);
    sendParked(endpoint, request, std::move(message), Usb3ReplyKind::BulkInterruptAck, true);
}

void isoTransfer(UsbEndpoint* endpoint, Request* request, UrbIsochTransfer* urb)
{
    UsbDevice* usb = endpoint->device();
    const uint32_t requestId = newRequestId(usb, request);
    uint32_t payloadLength = 0;
    const uint8_t* data = nullptr;
    if (!transfermsg::isoLayout(*urb, transferPipe(endpoint), &payloadLength, &data)) {
        completeWith(request, true, kStatusInternalError, kUsbdStatusInternalHcError);
        return;
    }
    HubMessageBuffer message = newMessage(controllerDevice(usb), kMsgIsoTransfer, requestId, addressOf(usb),
                                          Usb3ReplyKind::IsoAck, payloadLength);
    transfermsg::writeIso(message, *urb, transferPipe(endpoint), data);
    // The packet size is kept in the context for the time after sending. It is set before
    // sendParked because the request may already be completed when that call returns.
    request->context<USB3_REQUEST_CONTEXT>()->maximumPacketSize = endpoint->maximumPacketSize();
    sendParked(endpoint, request, std::move(message), Usb3ReplyKind::IsoAck, true);
}

// Chooses the sender by the function code in the URB header. The casts rely on each URB structure
// beginning with that header.
void onTransfer(UsbEndpoint* endpoint, Request* request)
{
    auto* header = static_cast<UrbHeader*>(request->parameters().arguments[0]);
    switch (header->function) {
        case kUrbControlTransfer:
        case kUrbControlTransferEx:
            controlTransfer(endpoint, request, reinterpret_cast<UrbTransfer*>(header));
            return;
        case kUrbBulkOrInterruptTransfer:
            bulkInterruptTransfer(endpoint, request, reinterpret_cast<UrbTransfer*>(header));
            return;
        case kUrbIsochTransfer:
            isoTransfer(endpoint, request, reinterpret_cast<UrbIsochTransfer*>(header));
            return;
        // An unknown function still completes its request, with an error in the URB as well;
        // otherwise its issuer would wait forever.
        default:
            TW_LOG_ERROR("Unhandled URB (Address %u, URB Type %d)", addressOf(endpoint->device()), header->function);
            completeWith(request, true, kStatusInternalError, kUsbdStatusInternalHcError);
            return;
    }
}

// A pipe reset or abort: MSG_RESET_PIPE or MSG_ABORT_PIPE with the endpoint.
void pipeRequest(UsbEndpoint* endpoint, Request* request, uint8_t type)
{
    UsbDevice* usb = endpoint->device();
    const uint32_t requestId = newRequestId(usb, request);
    HubMessageBuffer message = newMessage(controllerDevice(usb), type, requestId, addressOf(usb),
                                          Usb3ReplyKind::PipeRequestAck, 4);
    transfermsg::writePipeRequest(message, endpoint->address());
    // Passing true means the reset or abort request carries a URB, whose header receives a status
    // if sending fails.
    sendParked(endpoint, request, std::move(message), Usb3ReplyKind::PipeRequestAck, true);
}

void onDeviceReset(UsbDevice* usb, Request* request)
{
    const uint32_t requestId = newRequestId(usb, request);
    // A device reset belongs to no particular endpoint, so it is parked on endpoint 0. Without
    // that endpoint there is nowhere to wait, and the request completes as for a missing device.
    UsbEndpoint* control = usb->referenceEndpoint(0);
    if (!control) {
        request->complete(kStatusNoSuchDevice);
        return;
    }
    sendParked(control, request,
               newMessage(controllerDevice(usb), kMsgResetDevice, requestId, addressOf(usb), Usb3ReplyKind::ResetDeviceAck, 0),
               Usb3ReplyKind::ResetDeviceAck, false);
    // The reference taken above is held across sendParked, which uses the endpoint until it
    // returns, and is dropped only then.
    control->dereference();
}

// Static streams: MSG_STREAMS_ENABLE (ids 1 to count) or MSG_STREAMS_DISABLE of the endpoint,
// parked on the endpoint until the device's answer; the extension's request carries no URB.
void streamsRequest(UsbEndpoint* endpoint, Request* request, uint32_t count)
{
    UsbDevice* usb = endpoint->device();
    const uint32_t requestId = newRequestId(usb, request);
    // A count of zero selects the disable message, which is how the close callback uses this
    // function. The payload size and the writer below must both follow this flag, or the buffer
    // would not fit what is written.
    const bool enable = count != 0;
    HubMessageBuffer message =
        newMessage(controllerDevice(usb), enable ? streammsg::kMsgStreamsEnable : streammsg::kMsgStreamsDisable, requestId,
                   addressOf(usb), Usb3ReplyKind::StreamsAck,
                   enable ? streammsg::streamsEnablePayload(count) : streammsg::streamsDisablePayload());
    if (enable)
        streammsg::writeStreamsEnable(message.data(), endpoint->address(), count);
    else
        streammsg::writeStreamsDisable(message.data(), endpoint->address());
    sendParked(endpoint, request, std::move(message), Usb3ReplyKind::StreamsAck, false);
}

// A bulk transfer on a stream: MSG_BULK_STREAM_TRANSFER, answered as a bulk transfer is.
void streamTransfer(UsbEndpoint* endpoint, uint32_t streamId, Request* request)
{
    UsbDevice* usb = endpoint->device();
    const uint32_t requestId = newRequestId(usb, request);
    auto* urb = static_cast<UrbTransfer*>(request->parameters().arguments[0]);
    // Bit 7 of the endpoint address gives the direction: 0x02 is out, 0x81 is in.
    const bool out = (endpoint->address() & 0x80) == 0;
    // Only an out transfer carries data in the message. With a 512-byte buffer, endpoint 0x02
    // gives 512 here and endpoint 0x81 gives 0 and a null data pointer.
    const uint32_t outLength = out ? urb->transferBufferLength : 0;
    const uint8_t* data = outLength ? transfermsg::dataOf(urb->transferBuffer, urb->transferBufferMdl, outLength) : nullptr;
    const uint64_t payloadLength = streammsg::bulkStreamPayload(outLength);
    // Three cases are refused before anything is sent: out data that could not be reached, a
    // payload too long for the 32-bit length, and an in transfer whose reply would not fit. For
    // 512 bytes in, the reply is checked as 516, four bytes more than the data.
    if ((outLength && !data) || payloadLength > 0xFFFFFFFFull || (!out && !transfermsg::replyFits(4 + uint64_t{urb->transferBufferLength}))) {
        completeWith(request, true, kStatusInternalError, kUsbdStatusInternalHcError);
        return;
    }
    HubMessageBuffer message = newMessage(controllerDevice(usb), streammsg::kMsgBulkStreamTransfer, requestId,
                                          addressOf(usb), Usb3ReplyKind::BulkInterruptAck,
                                          static_cast<uint32_t>(payloadLength));
    // The full buffer length is sent in both directions, so an in transfer states how much it
    // wants although it carries no data.
    streammsg::writeBulkStreamTransfer(message.data(), endpoint->address(), (urb->transferFlags & kUsbdShortTransferOk) != 0,
                                       streamId, urb->transferBufferLength, data);
    // The stream id goes to the endpoint's parking and into the context, where onCanceled uses a
    // nonzero value to recognise a stream's transfer.
    sendParked(endpoint, request, std::move(message), Usb3ReplyKind::BulkInterruptAck, true, streamId);
}

void onCanceled(UsbEndpoint* endpoint, Request* request)
{
    // A request can arrive here without a context; it then counts as having neither a URB nor a
    // stream.
    const USB3_REQUEST_CONTEXT* context = request->context<USB3_REQUEST_CONTEXT>();
    const bool hasUrb = context && context->hasUrb;
    UsbDevice* usb = endpoint->device();
    // A device still plugged in is asked to give up what it is doing on the endpoint; a
    // stream's transfer is let go alone, for the other streams of the endpoint go on (its
    // answer, when it comes, finds nothing waiting and is dropped).
    if (usb->port() != 0 && !(context && context->streamId != 0)) {
        Device* device = controllerDevice(usb);
        // The abort carries request id 0 and its own reply kind, as no request is parked to wait
        // for its answer.
        HubMessageBuffer message = newMessage(device, kMsgAbortPipe, 0, addressOf(usb), Usb3ReplyKind::CancelAbortAck, 4);
        transfermsg::writePipeRequest(message, endpoint->address());
        if (!ntSuccess(postMsg(device, std::move(message)))) TW_LOG_ERROR("cancelling remote URB postMsg failed");
    }
    // The cancelled request completes whether or not the abort was posted, since a failed post is
    // only logged.
    completeWith(request, hasUrb, kStatusCancelled, kUsbdStatusCanceled);
}

}  // namespace

// Fills the table through which the controller's requests reach this code. Reset and abort differ
// only in message type and share pipeRequest; opening and closing streams share streamsRequest,
// with zero meaning close.
UsbControllerCallbacks usb3hcControllerCallbacks()
{
    UsbControllerCallbacks callbacks;
    callbacks.onTransfer = onTransfer;
    callbacks.onEndpointReset = [](UsbEndpoint* endpoint, Request* request) { pipeRequest(endpoint, request, kMsgResetPipe); };
    callbacks.onEndpointAbort = [](UsbEndpoint* endpoint, Request* request) { pipeRequest(endpoint, request, kMsgAbortPipe); };
    callbacks.onDeviceReset = onDeviceReset;
    callbacks.onCanceled = onCanceled;
    callbacks.onStreamsOpen = [](UsbEndpoint* endpoint, uint32_t count, Request* request) {
        streamsRequest(endpoint, request, count);
    };
    callbacks.onStreamsClose = [](UsbEndpoint* endpoint, Request* request) { streamsRequest(endpoint, request, 0); };
    callbacks.onStreamTransfer = streamTransfer;
    return callbacks;
}
