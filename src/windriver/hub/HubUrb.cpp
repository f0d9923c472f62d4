// The USB requests of the bound devices: the internal device controls their drivers send, each
// URB turned into one message for the client, the request parked in the device's port queue
// until its reply comes (HubReplies.cpp), and the cancellation of parked requests.
#include <chrono>
#include <cstring>

#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/UrbSetup.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/common/TransferMessages.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

// Carries a driver's request from the internal device control to the client and back.
// handleDeviceControlInternal gives the request an id and dispatches it; handleSubmitUrb then
// sorts URBs by function, and a builder lays out the message. sendParked puts the request in the
// device's port queue before posting, so even an immediate reply can find it. From then on the
// request belongs to whoever takes it out of the queue: a reply handler, the failure path of the
// post, an abort or a cancellation. The id and reply kind in the request's context tie the two
// halves together.
const CHILD_CONTEXT* childOf(Request* request)
{
    return request->context<CHILD_CONTEXT>();
}

// The setup packet and direction of a control-family URB; false for a function that is not one.
struct Setup {
    uint8_t requestType, request;
    uint16_t value, index, length;
    // This default stands for every function except the extended control transfer, which brings
    // its own timeout.
    uint32_t timeoutMs = transfermsg::kControlTimeoutMs;
};

bool setupFor(const UrbTransfer& urb, uint8_t vendorCode, Setup* s)
{
    UrbSetup setup;
    // On failure the output is left unchanged. handleSubmitUrb uses this result to learn whether a
    // function belongs to the control family at all.
    if (!urbControlSetup(urb, vendorCode, &setup)) return false;
    *s = Setup{setup.requestType, setup.request, setup.value, setup.index, setup.length};
    if (urb.header.function == kUrbControlTransferEx) s->timeoutMs = urb.timeout;
    return true;
}

bool createCtrlMsg(Device* device, uint32_t requestId, uint32_t address, const Setup& setup, const UrbTransfer* urb,
                   ReplyKind kind, HubMessageBuffer* message)
{
    // The eight setup bytes in USB order, with 16-bit fields low byte first: a value of 0x0100
    // becomes 0x00, 0x01.
    const uint8_t packet[8] = {setup.requestType,
                               setup.request,
                               static_cast<uint8_t>(setup.value),
                               static_cast<uint8_t>(setup.value >> 8),
                               static_cast<uint8_t>(setup.index),
                               static_cast<uint8_t>(setup.index >> 8),
                               static_cast<uint8_t>(setup.length),
                               static_cast<uint8_t>(setup.length >> 8)};
    uint32_t payloadLength = 0;
    const uint8_t* data = nullptr;
    // The layout step comes first because the message is allocated at its exact size. It also
    // rejects a URB that cannot be sent, before any buffer exists. A null URB, as the select
    // requests pass, means that there is no data stage.
    if (!transfermsg::controlLayout(packet, urb, &payloadLength, &data)) return false;
    *message = newRequestMessage(device, kMsgControlTransfer, requestId, address, kind, payloadLength);
    transfermsg::writeControl(*message, setup.timeoutMs, packet, data, payloadLength);
    return true;
}

transfermsg::Pipe transferPipe(const PipeEntry& pipe)
{
    return {pipe.endpointAddress, pipe.pipeType, pipe.maximumPacketSize};
}

// Works in two steps: the layout call checks the URB against its pipe and yields the payload size
// and data pointer, then the message is allocated and written from the same inputs. False means
// that nothing was built and the caller still owns the request.
bool createBulkInterruptMsg(Device* device, uint32_t requestId, uint32_t address, const UrbTransfer& urb,
                            const PipeEntry& pipe, HubMessageBuffer* message)
{
    uint32_t payloadLength = 0;
    const uint8_t* data = nullptr;
    if (!transfermsg::bulkInterruptLayout(urb, transferPipe(pipe), &payloadLength, &data)) return false;
    *message = newRequestMessage(device, kMsgBulkInterruptTransfer, requestId, address, ReplyKind::BulkInterruptAck,
                                 payloadLength);
    transfermsg::writeBulkInterrupt(*message, urb, transferPipe(pipe), data);
    return true;
}

bool createIsoMsg(Device* device, uint32_t requestId, uint32_t address, const UrbIsochTransfer& urb,
                  const PipeEntry& pipe, HubMessageBuffer* message)
{
    uint32_t payloadLength = 0;
    const uint8_t* data = nullptr;
    // The same two steps as for bulk transfers; the size has to be known before the message can be
    // allocated.
    if (!transfermsg::isoLayout(urb, transferPipe(pipe), &payloadLength, &data)) return false;
    *message = newRequestMessage(device, kMsgIsoTransfer, requestId, address, ReplyKind::IsoAck, payloadLength);
    transfermsg::writeIso(*message, urb, transferPipe(pipe), data);
    return true;
}

HubMessageBuffer createPipeRequestMsg(Device* device, uint8_t type, uint32_t requestId, uint32_t address,
                                      uint32_t endpoint, ReplyKind kind)
{
    // The payload is the endpoint as one 4-byte value. A request id of 0 is allowed and is used
    // for aborts that no parked request waits on.
    HubMessageBuffer message = newRequestMessage(device, type, requestId, address, kind, 4);
    transfermsg::writePipeRequest(message, endpoint);
    return message;
}

void writeUrbStatus(Request* request, NtStatus status)
{
    // A request without a URB is passed over, so callers need not test the argument first. The
    // field receives NT status values as well as USBD ones.
    if (auto* header = static_cast<UrbHeader*>(request->parameters().arguments[0])) header->status = status;
}

// Parks the request and posts its message; completes the request itself on every failure.
void sendParked(Device* device, Request* request, HubMessageBuffer message, ReplyKind kind, bool writesUrb)
{
    const CHILD_CONTEXT* child = childOf(request);
    REQUEST_CONTEXT* context = request->context<REQUEST_CONTEXT>();
    // Must be set before the request enters the queue, because getRequestInQueue compares it with
    // the kind of the arriving reply.
    context->replyKind = static_cast<uint8_t>(kind);
    IoQueue* queue = portQueueFor(device, child->driverAddress);
    // The answer that stands when the address has no port record, and so no queue.
    NtStatus status = kStatusNoSuchDevice;
    if (queue) {
        // Parking comes before posting: in the other order a quick reply could arrive, find no
        // request and be dropped, leaving the request waiting for good.
        status = request->forwardToQueue(queue);
        if (status == kStatusInvalidDeviceState) {
            // The port is being emptied (its device is going).
            if (kind == ReplyKind::ResetPortWithSelectAck) TW_LOG_WARN("wdfbusy");
            status = kStatusNoSuchDevice;
        } else if (!ntSuccess(status)) {
            TW_LOG_ERROR("0x%08x", status);
            status = kStatusInternalError;
        }
    }
    if (!ntSuccess(status)) {
        // Port requests pass false for writesUrb, since their argument 0 is not a URB header.
        if (writesUrb) writeUrbStatus(request, status);
        request->complete(status);
        return;
    }
    const uint32_t requestId = context->requestId;
    status = postMsg(device, std::move(message));
    // A failed post means that no reply will come. The request is in the queue by now, so it has
    // to be retrieved before it is completed; if it is no longer there, another path owns it, and
    // completing it here would complete it twice.
    if (!ntSuccess(status)) {
        // Taken back unless a cancellation got it first.
        if (Request* parked = getRequestInQueue(device, child->driverAddress, requestId, kind)) {
            if (writesUrb) writeUrbStatus(parked, status);
            parked->complete(status);
        }
    }
}

// Ends a request that has not been parked yet, with the same status in the URB and in the
// completion. It expects argument 0 to be a URB or null, so the port requests do not use it.
void refuse(Request* request, NtStatus status)
{
    writeUrbStatus(request, status);
    request->complete(status);
}

void handleSelectConfiguration(Device* device, Request* request, UrbSelectConfiguration* urb)
{
    const CHILD_CONTEXT* child = childOf(request);
    const uint8_t* descriptor = urb->configurationDescriptor;
    // The standard set-configuration request, number 9. For configuration 1 the packet is 00 09 01
    // 00 00 00 00 00; without a descriptor the value is 0, which unconfigures the device.
    Setup setup{0x00, 9, static_cast<uint16_t>(descriptor ? descriptor[5] : 0), 0, 0};
    HubMessageBuffer message;
    createCtrlMsg(device, request->context<REQUEST_CONTEXT>()->requestId, child->driverAddress, setup, nullptr,
                  ReplyKind::SelectConfigurationAck, &message);
    // Endpoint 0 replaces kNoEndpoint, so cancelling the request while it is parked makes
    // EvtIoCanceledOnQueue send an abort for the control endpoint.
    request->context<REQUEST_CONTEXT>()->endpoint = 0;
    sendParked(device, request, std::move(message), ReplyKind::SelectConfigurationAck, true);
}

void handleSelectInterface(Device* device, Request* request, UrbSelectInterface* urb)
{
    const CHILD_CONTEXT* child = childOf(request);
    // The first interface block is read below, so the URB must reach to its end. The minimum
    // length checked in handleSubmitUrb depends on the function alone and is no substitute for
    // this test.
    if (urb->header.length < kUrbSelectInterfaceInterface + sizeof(UsbdInterfaceInformation)) {
        refuse(request, kStatusInternalError);
        return;
    }
    UsbdInterfaceInformation info;
    // Copying into a local means that the read does not depend on how the block is aligned within
    // the URB.
    std::memcpy(&info, reinterpret_cast<uint8_t*>(urb) + kUrbSelectInterfaceInterface, sizeof info);
    // The standard set-interface request, number 11, addressed to an interface. Alternate setting
    // 2 of interface 1 gives 01 0B 02 00 01 00 00 00.
    Setup setup{0x01, 11, info.alternateSetting, info.interfaceNumber, 0};
    HubMessageBuffer message;
    createCtrlMsg(device, request->context<REQUEST_CONTEXT>()->requestId, child->driverAddress, setup, nullptr,
                  ReplyKind::SelectInterfaceAck, &message);
    request->context<REQUEST_CONTEXT>()->endpoint = 0;
    sendParked(device, request, std::move(message), ReplyKind::SelectInterfaceAck, true);
}

void handleControlFamily(Device* device, Request* request, UrbTransfer* urb)
{
    const CHILD_CONTEXT* child = childOf(request);
    const uint32_t requestId = request->context<REQUEST_CONTEXT>()->requestId;
    if (urb->header.function == kUrbControlTransfer || urb->header.function == kUrbControlTransferEx) {
        // A device that has gone is reported as such here. Otherwise the handle test below would
        // compare against 0 and blame the pipe.
        if (!portRecordFor(device, child->driverAddress)) {
            refuse(request, kStatusNoSuchDevice);
            return;
        }
        // A handle of 0 stands for the default pipe. Any other handle must equal the one made when
        // the device was bound.
        if (urb->pipeHandle != 0 && urb->pipeHandle != defaultPipeHandleOf(device, child->driverAddress)) {
            TW_LOG_ERROR("Non-default control pipe not supported");
            refuse(request, kStatusInternalError);
            return;
        }
    }
    uint8_t vendorCode = 0;
    // The function is tested first, so the vendor code is looked up just for feature descriptor
    // requests; for the rest it stays 0.
    if (urb->header.function == kUrbGetMsFeatureDescriptor &&
        !ntSuccess(msVendorCodeOf(device, child->driverAddress, child->vendorId, child->productId, child->bcdDevice,
                                  &vendorCode))) {
        // A device without OS descriptors has no feature descriptors to ask for.
        refuse(request, kStatusInternalError);
        return;
    }
    Setup setup;
    // handleSubmitUrb tried the function with a vendor code of 0; this call uses the code just
    // obtained, which becomes part of a feature descriptor request.
    setupFor(*urb, vendorCode, &setup);
    HubMessageBuffer message;
    if (!createCtrlMsg(device, requestId, child->driverAddress, setup, urb, ReplyKind::CtrlAck, &message)) {
        refuse(request, kStatusInternalError);
        return;
    }
    request->context<REQUEST_CONTEXT>()->endpoint = 0;
    sendParked(device, request, std::move(message), ReplyKind::CtrlAck, true);
}

void handleSubmitUrb(Device* device, Request* request)
{
    auto* header = static_cast<UrbHeader*>(request->parameters().arguments[0]);
    const CHILD_CONTEXT* child = childOf(request);
    // With no URB there is nowhere to write a status, and with no child there is no device to
    // address, so the request is completed directly.
    if (!header || !child) {
        request->complete(kStatusInvalidParameter);
        return;
    }
    const uint32_t requestId = request->context<REQUEST_CONTEXT>()->requestId;
    const uint32_t address = child->driverAddress;
    // The casts below trust that the URB is as long as its function requires, so the check has to
    // come before the switch.
    if (header->length < urbMinimumLength(header->function)) {
        TW_LOG_ERROR("URB too short (Address %u, URB Type %d, %u bytes)", address, header->function, header->length);
        refuse(request, kStatusInvalidParameter);
        return;
    }
    switch (header->function) {
        case kUrbSelectConfiguration:
            handleSelectConfiguration(device, request, reinterpret_cast<UrbSelectConfiguration*>(header));
            return;
        case kUrbSelectInterface:
            handleSelectInterface(device, request, reinterpret_cast<UrbSelectInterface*>(header));
            return;
        case kUrbGetCurrentFrameNumber: {
            // Answered locally without a message to the client: the value is the low 32 bits of
            // the system clock in units of 100 nanoseconds, which wrap about every 429 seconds.
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            reinterpret_cast<UrbFrameNumber*>(header)->frameNumber = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(now).count());
            header->status = kUsbdStatusSuccess;
            request->complete(kStatusSuccess);
            return;
        }
        case kUrbBulkOrInterruptTransfer: {
            auto* urb = reinterpret_cast<UrbTransfer*>(header);
            PipeEntry pipe;
            HubMessageBuffer message;
            // The order matters: the message is built from the pipe entry that the lookup fills,
            // and a stale or unknown handle stops before that.
            if (!pipeForHandle(device, address, urb->pipeHandle, &pipe) ||
                !createBulkInterruptMsg(device, requestId, address, *urb, pipe, &message)) {
                refuse(request, kStatusInternalError);
                return;
            }
            // Kept for three later users: the reply handler, an abort looking for transfers on
            // this endpoint, and a cancellation that must name it to the client.
            request->context<REQUEST_CONTEXT>()->endpoint = pipe.endpointAddress;
            sendParked(device, request, std::move(message), ReplyKind::BulkInterruptAck, true);
            return;
        }
        case kUrbIsochTransfer: {
            auto* urb = reinterpret_cast<UrbIsochTransfer*>(header);
            PipeEntry pipe;
            HubMessageBuffer message;
            if (!pipeForHandle(device, address, urb->pipeHandle, &pipe) ||
                !createIsoMsg(device, requestId, address, *urb, pipe, &message)) {
                refuse(request, kStatusInternalError);
                return;
            }
            request->context<REQUEST_CONTEXT>()->endpoint = pipe.endpointAddress;
            // The reply is converted with the packet size in force at submission, so handleIsoAck
            // needs no pipe lookup.
            request->context<REQUEST_CONTEXT>()->maximumPacketSize = pipe.maximumPacketSize;
            sendParked(device, request, std::move(message), ReplyKind::IsoAck, true);
            return;
        }
        case kUrbAbortPipe:
        case kUrbSyncResetPipeAndClearStall:
        case kUrbSyncResetPipe:
        case kUrbSyncClearStall: {
            auto* urb = reinterpret_cast<UrbPipeRequest*>(header);
            // The four functions differ just in message type; the last arm is clear-stall, the one
            // case label not tested by name.
            const uint8_t type = header->function == kUrbAbortPipe                  ? kMsgAbortPipe
                                 : header->function == kUrbSyncResetPipeAndClearStall ? kMsgResetPipeAndClearStall
                                 : header->function == kUrbSyncResetPipe              ? kMsgResetPipe
                                                                                      : kMsgClearStall;
            PipeEntry pipe;
            if (!pipeForHandle(device, address, urb->pipeHandle, &pipe)) {
                refuse(request, kStatusInternalError);
                return;
            }
            // An abort and the transfers it ends share this endpoint. The abort is parked under a
            // different reply kind, so endTransfersAbortedBefore does not pick it up.
            request->context<REQUEST_CONTEXT>()->endpoint = pipe.endpointAddress;
            sendParked(device, request,
                       createPipeRequestMsg(device, type, requestId, address, pipe.endpointAddress,
                                            ReplyKind::PipeRequestAck),
                       ReplyKind::PipeRequestAck, true);
            return;
        }
        case kUrbOpenStaticStreams:
        case kUrbCloseStaticStreams:
            // Streams are SuperSpeed's; nothing below this hub has them. (Their blocks are
            // shorter than a transfer's, so they never reach the control family's reading.)
            refuse(request, kStatusNotSupported);
            return;
        default: {
            Setup setup;
            // Tries the function as a control request. The feature descriptor function is also
            // tested by name, because its vendor code is not known until handleControlFamily looks
            // it up.
            if (setupFor(*reinterpret_cast<UrbTransfer*>(header), 0, &setup) ||
                header->function == kUrbGetMsFeatureDescriptor) {
                handleControlFamily(device, request, reinterpret_cast<UrbTransfer*>(header));
                return;
            }
            TW_LOG_ERROR("Unhandled URB (Address %u, URB Type %d)", address, header->function);
            refuse(request, kStatusInternalError);
            return;
        }
    }
}

void handleGetPortStatus(Device* device, Request* request)
{
    const uint32_t address = childOf(request)->driverAddress;
    if (!portQueueFor(device, address)) {
        request->complete(kStatusNoSuchDevice);
        return;
    }
    // The message has no payload: the address in the header is enough. The last argument is false
    // because argument 0 points to the caller's status word, not to a URB.
    sendParked(device, request,
               newRequestMessage(device, kMsgGetPortStatus, request->context<REQUEST_CONTEXT>()->requestId, address,
                                 ReplyKind::GetPortStatusAck, 0),
               ReplyKind::GetPortStatusAck, false);
}

void handleResetPort(Device* device, Request* request)
{
    const uint32_t address = childOf(request)->driverAddress;
    if (!portRecordFor(device, address)) {
        request->complete(kStatusNoSuchDevice);
        return;
    }
    // The configuration travels with the reset so that the remote side can select it again
    // afterwards; 0 means that there is nothing to reselect.
    const uint8_t configuration = currentConfigurationOf(device, address);
    HubMessageBuffer message = newRequestMessage(device, kMsgResetPort, request->context<REQUEST_CONTEXT>()->requestId,
                                                 address, ReplyKind::ResetPortWithSelectAck, 18);
    // The 18 payload bytes are the configuration at 33, the interface count at 34 and sixteen
    // alternate settings at 35 to 50.
    message[33] = configuration;
    if (configuration != 0) {
        uint8_t interfaces = 0, alternates[16] = {};
        // When the configuration is not in the cache the reset is still sent, just without the
        // count and the alternate settings.
        if (currentInterfaces(device, address, configuration, &interfaces, alternates)) {
            message[34] = interfaces;
            std::memcpy(message.data() + 35, alternates, 16);
        } else {
            TW_LOG_WARN("Cant find configuration %d at address %u for MSG_RESET_PORT_WITH_SELECT, will not be able "
                        "to reselect interfaces",
                        configuration, address);
        }
    }
    sendParked(device, request, std::move(message), ReplyKind::ResetPortWithSelectAck, false);
}

}  // namespace

HubMessageBuffer newRequestMessage(Device* device, uint8_t type, uint32_t requestId, uint32_t address, ReplyKind kind,
                                   uint32_t payloadLength)
{
    return channelRequestMessage(device, type, requestId, address, static_cast<uint8_t>(kind), payloadLength);
}

// Removes the matching request from the device's queue and hands it over, so of several callers
// competing for one request a single one gets it and must complete it. Null covers both a device
// that has gone and a request already taken or cancelled.
Request* getRequestInQueue(Device* device, uint32_t address, uint32_t requestId, ReplyKind kind)
{
    IoQueue* queue = portQueueFor(device, address);
    if (!queue) return nullptr;
    Request* parked = nullptr;
    if (!ntSuccess(queue->retrieveRequestIf(
            [requestId, kind](Request* r) {
                const REQUEST_CONTEXT* context = r->context<REQUEST_CONTEXT>();
                // The kind is compared as well, so a bulk reply naming id 12 does not take a
                // control request with that id.
                return context && context->requestId == requestId && context->replyKind == static_cast<uint8_t>(kind);
            },
            &parked))) {
        return nullptr;
    }
    return parked;
}

void endTransfersAbortedBefore(Device* device, uint32_t address, uint32_t endpoint, uint32_t abortId)
{
    IoQueue* queue = portQueueFor(device, address);
    if (!queue) return;
    Request* left = nullptr;
    // Every success removes one request, so the loop ends when no older transfer on this endpoint
    // is left. The abort's own id is the limit, which spares transfers submitted after it.
    while (ntSuccess(queue->retrieveRequestIf(
        [endpoint, abortId](Request* r) {
            const REQUEST_CONTEXT* context = r->context<REQUEST_CONTEXT>();
            return context && context->endpoint == endpoint &&
                   (context->replyKind == static_cast<uint8_t>(ReplyKind::BulkInterruptAck) ||
                    context->replyKind == static_cast<uint8_t>(ReplyKind::IsoAck)) &&
                   transfermsg::madeBefore(context->requestId, abortId);
        },
        &left))) {
        transfermsg::endAbortedTransfer(left, static_cast<uint8_t>(endpoint));
    }
}

void handleDeviceControlInternal(Device* device, Request* request)
{
    const uint32_t code = request->parameters().ioControlCode;
    HUB_CONTEXT* hub = hubContext(device);
    // Checked before an id is drawn: without a logged-in client no message could be answered, so
    // the request fails at once instead of being parked.
    if (!channelLoggedIn(device)) {
        TW_LOG_INFO("Not logged in, ignoring ioctl 0x%08x", code);
        request->complete(kStatusInvalidDeviceRequest);
        return;
    }
    // Attached before any handler runs, since the handlers and the queue's callbacks read the id,
    // endpoint and reply kind from it.
    REQUEST_CONTEXT* context = request->attachContext<REQUEST_CONTEXT>();
    context->requestId = hub->requestCounter.increment();
    context->endpoint = kNoEndpoint;
    // The handlers read the child's address, most of them without a test of their own, so requests
    // without a child stop here. The idle notification is let through because it is completed
    // without looking at the child.
    if (!childOf(request) && code != kIoctlInternalUsbSubmitIdleNotification) {
        // Only a child's requests name a device.
        TW_LOG_ERROR("unknown ioctl 0x%08x", code);
        request->complete(kStatusInvalidDeviceRequest);
        return;
    }
    switch (code) {
        case kIoctlInternalUsbSubmitUrb:
            handleSubmitUrb(device, request);
            return;
        case kIoctlInternalUsbResetPort:
            handleResetPort(device, request);
            return;
        case kIoctlInternalUsbGetPortStatus:
            handleGetPortStatus(device, request);
            return;
        case kIoctlInternalUsbSubmitIdleNotification:
            request->complete(kStatusSuccess);
            return;
        case kIoctlInternalUsbGetParentHubInfo:
            handleGetParentHubInfo(device, request);
            return;
        case kIoctlInternalUsbGetTopologyAddress:
            handleGetTopologyAddress(device, request);
            return;
        default:
            TW_LOG_ERROR("unknown ioctl 0x%08x", code);
            request->complete(kStatusInvalidDeviceRequest);
            return;
    }
}

// Runs for a request cancelled while parked, including those ended by the purge in releasePort.
// The request has left the queue by then, so a late reply finds nothing and is dropped.
void EvtIoCanceledOnQueue(IoQueue* queue, Request* request)
{
    const REQUEST_CONTEXT* context = request->context<REQUEST_CONTEXT>();
    const CHILD_CONTEXT* child = childOf(request);
    // Port requests keep kNoEndpoint, so they skip this block: they have no URB to mark and no
    // transfer to abort on the remote side.
    if (context && child && context->endpoint != kNoEndpoint) {
        writeUrbStatus(request, kUsbdStatusCanceled);
        Device* device = queue->device();
        // The abort goes out with id 0 because nothing is parked for its answer, which
        // handleCancelAbortEpAck merely logs if it failed.
        NtStatus status = postMsg(device, createPipeRequestMsg(device, kMsgAbortPipe, 0, child->driverAddress,
                                                               context->endpoint, ReplyKind::CancelAbortEpAck));
        if (!ntSuccess(status)) TW_LOG_ERROR("cancelling remote URB postMsg failed");
    }
    // Completed whether or not the abort could be posted, since cancelling must not depend on the
    // client.
    request->complete(kStatusCancelled);
}
