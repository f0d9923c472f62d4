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
#include "windriver/common/TransferMessages.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

// Turns a client's reply into the completion of the request that was parked for it.
// replyHandlerOfKind picks the handler; the handler parses the message and usually takes the
// request out of the port queue with parkedFor, updates the URB and completes the request before
// the transmit request. Taking the request out of the queue makes the handler its sole owner, so a
// duplicate reply finds nothing. The two select handlers also consult the cached descriptors, and
// a successful configuration change is recorded in the port record for later resets.
constexpr uint32_t kFlagsInShortOk = 0x0B, kFlagsOutShortOk = 0x0A, kFlagsOut = 0x08;

using transfermsg::Reply;
using transfermsg::replyOf;

// The parked request this reply answers; null when none waits for it. A reply that lacks the
// kind's fixed fields fails its request here (internal host controller error) and gives null.
Request* parkedFor(Device* device, const Reply& reply, ReplyKind kind, uint32_t fixedLength)
{
    // Both the id and the kind must match. A match is removed from the queue, so from here on this
    // function or its caller has to complete it.
    Request* parked = getRequestInQueue(device, reply.header.address, reply.header.requestId, kind);
    // A null result passes through here too. Once the length check holds, the handler may read its
    // fixed fields without testing again.
    if (!parked || reply.length >= fixedLength) return parked;
    TW_LOG_ERROR("reply type %d of %u bytes too short: request %u failed", reply.header.type, reply.length,
                 reply.header.requestId);
    // The port requests carry no URB.
    if (kind != ReplyKind::GetPortStatusAck && kind != ReplyKind::ResetPortWithSelectAck) {
        // For the two port requests argument 0 is not a URB; for a port status it is the caller's
        // status word, which a write through a URB header would overrun.
        static_cast<UrbHeader*>(parked->parameters().arguments[0])->status = kUsbdStatusInternalHcError;
    }
    parked->complete(kStatusInternalError);
    return nullptr;
}

// Completes a control transfer and rewrites the URB to the form its driver expects afterwards:
// many functions become a plain control transfer on the default pipe, with the setup packet and
// the actual length filled in.
void handleCtrlAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    // The 16 fixed bytes are the echoed setup packet at 0 to 7, the result at 8 to 11 and the
    // length at 12 to 15, with the data after them. Because shorter replies are rejected here, the
    // subtraction of 16 below cannot wrap.
    Request* parked = parkedFor(device, reply, ReplyKind::CtrlAck, 16);
    if (parked) {
        auto* urb = static_cast<UrbTransfer*>(parked->parameters().arguments[0]);
        const transfermsg::ControlStatus outcome = transfermsg::controlStatusOf(reply.i32(8));
        UsbdStatus usbd = outcome.usbd;
        NtStatus status = outcome.status;
        // The length the device reports, bounded by the URB's buffer and by the data present.
        const uint32_t inData = reply.length - 16;
        const uint8_t* data = reply.payload + 16;
        // The top bit of a setup packet's first byte is the direction: set means device to host.
        const bool in = (reply.payload[0] & 0x80) != 0;
        // With a reported length of 64 and a buffer of 18 bytes this gives 18. If an inbound reply
        // then carries only 8 data bytes, the next line lowers it to 8. An outbound reply returns
        // no data, so its payload does not limit the length.
        uint32_t length = std::min(reply.u32(12), urb->transferBufferLength);
        if (in) length = std::min(length, inData);
        // Whatever direction the echoed setup claims, a copy reads only the data present.
        auto copyData = [&](uint32_t count) {
            return transfermsg::copyIn(urb->transferBuffer, urb->transferBufferMdl, urb->transferBufferLength, data,
                                       std::min(count, inData));
        };
        // Restores the echoed packet and puts the actual length in its last two bytes, low byte
        // first: 300 becomes 0x2C, 0x01. It reads length by reference, so a case that adjusts
        // length must do that before calling it.
        auto setup = [&] {
            std::memcpy(urb->setupPacket, reply.payload, 8);
            urb->setupPacket[6] = static_cast<uint8_t>(length);
            urb->setupPacket[7] = static_cast<uint8_t>(length >> 8);
        };
        // Kept in a local because several cases overwrite the header's function, and the
        // set-feature test below still needs the original.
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
                // The copy has to precede the write to transferBufferLength, because copyData uses
                // that field as the capacity of the buffer.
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
                // Set-descriptor URBs share this branch but keep the transfer flags they came
                // with.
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
                // Class and vendor requests go either way. Outbound ones have nothing to copy back
                // and report the bounded length as it stands.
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
                // The answer to either request is a single byte, so one byte is copied even if the
                // reply claims more. A length of 0 leaves the buffer untouched.
                if (length >= 1) copyData(1);
                break;
            // These carry no data back, so the URB receives its status and is otherwise left as
            // the driver sent it.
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
                // Replaces the outcome the client reported: a function with no conversion here
                // fails even if the device carried it out.
                usbd = kStatusInternalError;
                status = kStatusInternalError;
                break;
        }
        // The status goes in before the completion, because the driver may reuse or free the URB
        // as soon as its request completes.
        urb->header.status = usbd;
        parked->complete(status);
    }
    transmit->complete(kStatusSuccess);
}

void handleBulkInterruptAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (Request* parked = parkedFor(device, reply, ReplyKind::BulkInterruptAck, 4)) {
        auto* urb = static_cast<UrbTransfer*>(parked->parameters().arguments[0]);
        // The endpoint was noted when the transfer was submitted. Using it avoids a second pipe
        // lookup, which could fail if the configuration changed while the transfer waited.
        const auto endpoint = static_cast<uint8_t>(parked->context<REQUEST_CONTEXT>()->endpoint);
        parked->complete(
            transfermsg::applyBulkInterruptReply(urb, endpoint, reply.header.address, reply.payload, reply.length));
    }
    transmit->complete(kStatusSuccess);
}

// Works like the bulk handler, with one more remembered value: the pipe's maximum packet size,
// stored by handleSubmitUrb and passed on for converting the packets.
void handleIsoAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (Request* parked = parkedFor(device, reply, ReplyKind::IsoAck, 4)) {
        auto* urb = static_cast<UrbIsochTransfer*>(parked->parameters().arguments[0]);
        const REQUEST_CONTEXT* context = parked->context<REQUEST_CONTEXT>();
        parked->complete(transfermsg::applyIsoReply(urb, static_cast<uint8_t>(context->endpoint),
                                                    context->maximumPacketSize, reply.header.address, reply.payload,
                                                    reply.length));
    }
    transmit->complete(kStatusSuccess);
}

void handlePipeRequestAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (Request* parked = parkedFor(device, reply, ReplyKind::PipeRequestAck, 4)) {
        auto* urb = static_cast<UrbHeader*>(parked->parameters().arguments[0]);
        const NtStatus status = transfermsg::applyPipeRequestReply(urb, reply.payload);
        // An aborted pipe has nothing waiting on it once its abort completes.
        if (urb->function == kUrbAbortPipe && ntSuccess(status)) {
            // The context is read while the abort request is still pending, since it belongs to
            // that request and must not be touched after the completion below.
            const REQUEST_CONTEXT* context = parked->context<REQUEST_CONTEXT>();
            // If the abort has id 40, transfers 38 and 39 on its endpoint are ended here, while
            // 41, submitted after it, keeps waiting. This happens before the abort completes, so
            // its driver does not see the abort finish ahead of the older transfers.
            endTransfersAbortedBefore(device, reply.header.address, context->endpoint, context->requestId);
        }
        parked->complete(status);
    }
    transmit->complete(kStatusSuccess);
}

// Matches a single vendor and product pair; a request without a child context counts as no match.
// The answer is passed to selectConfigurationFromCache.
bool isQuirkDevice(const CHILD_CONTEXT* child)
{
    return child && child->vendorId == 0x0471 && child->productId == 0x0815;
}

// Finishes a configuration change. The reply supplies just the result at offset 8, after the
// echoed setup packet; what the driver needs to know about the new configuration is taken from the
// cached descriptors.
void handleSelectConfigurationAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (Request* parked = parkedFor(device, reply, ReplyKind::SelectConfigurationAck, 12)) {
        auto* urb = static_cast<UrbSelectConfiguration*>(parked->parameters().arguments[0]);
        const int32_t result = reply.i32(8);
        // Byte 5 of a configuration descriptor is its configuration value. A URB without a
        // descriptor asks for the device to be unconfigured, which is value 0.
        const uint8_t value = urb->configurationDescriptor ? urb->configurationDescriptor[5] : 0;
        NtStatus status = kStatusSuccess;
        if (result < 0) {
            TW_LOG_ERROR("(Address %u, Config %d, Result %d)", reply.header.address, value, result);
            status = kStatusInternalError;
        } else if (!urb->configurationDescriptor) {
            // An unconfigured device has no interfaces or pipes to describe, so the cache is not
            // consulted.
            setCurrentConfiguration(device, reply.header.address, 0);
        } else {
            status = selectConfigurationFromCache(device, reply.header.address, urb, value,
                                                  isQuirkDevice(parked->context<CHILD_CONTEXT>()));
            // Recorded only once the cache has answered, because handleResetPort later looks up
            // the interfaces of the recorded configuration. After a failure the previous value
            // stays.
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
    // Id 0 marks a selection that no driver asked for, so no request is parked and a failure can
    // only be logged.
    if (reply.header.requestId == 0) {
        // The result occupies bytes 8 to 11, so at least 12 bytes must be present before it is
        // read.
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
            // As with a configuration, the remote side gives the result and the cache supplies the
            // details for the URB.
            status = selectInterfaceFromCache(device, reply.header.address, urb);
        }
        urb->header.status = ntSuccess(status) ? kUsbdStatusSuccess : status;
        parked->complete(status);
    }
    transmit->complete(kStatusSuccess);
}

// The payload is a 32-bit result followed by a 16-bit status word, which explains the minimum of 6
// bytes. These requests carry no URB, so the outcome is reported through the completion status.
void handleGetPortStatusAck(Device* device, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (Request* parked = parkedFor(device, reply, ReplyKind::GetPortStatusAck, 6)) {
        const int32_t result = reply.i32(0);
        if (result < 0) {
            TW_LOG_ERROR("failed (Address %u, Result %d)", reply.header.address, result);
            parked->complete(kStatusInternalError);
        } else {
            // A null pointer is tolerated: the request then succeeds without a value. The 16-bit
            // status is widened into the caller's 32-bit word, whose upper half becomes 0.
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
    // Only the 4-byte result is needed. A negative one fails the reset; zero and positive values
    // count as success.
    if (Request* parked = parkedFor(device, reply, ReplyKind::ResetPortWithSelectAck, 4)) {
        const int32_t result = reply.i32(0);
        if (result < 0) TW_LOG_ERROR("failed (Address %u, Result %d)", reply.header.address, result);
        parked->complete(result < 0 ? kStatusInternalError : kStatusSuccess);
    }
    transmit->complete(kStatusSuccess);
}

// Answers the abort that EvtIoCanceledOnQueue sends with id 0. The cancelled request is completed
// there without waiting for this reply, so there is nothing to look up and a failure is just
// logged.
void handleCancelAbortEpAck(Device*, Request* transmit, const uint8_t* message)
{
    const Reply reply = replyOf(message);
    if (reply.length >= 4 && reply.i32(0) < 0) TW_LOG_ERROR("failed with result %d", reply.i32(0));
    transmit->complete(kStatusSuccess);
}

}  // namespace

// The signature is shared by all the handlers, so the caller can invoke the result without knowing
// the kind. It is null for a kind not listed, which the caller has to test for.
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
