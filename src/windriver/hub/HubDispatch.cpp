// Dispatch of the client's messages: replies by their token's kind, everything else by type;
// the driver command and the pending-request dump.
#include <cstring>

#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

// Routes messages from the client to their handlers. setMessageHandlers fills the channel's table
// for messages told apart by type, while processReply picks a handler by the reply kind that
// replyTokenFor put into the token. A handler takes over the message's own request and has to see
// it completed; some also act on a different request, parked in a port's queue.
constexpr size_t kCommandTextSize = 2048;

using ReplyHandler = void (*)(Device*, Request*, const uint8_t* message);

// Replies of kinds no request of the hub waits for yet (isochronous transfers, synchronous
// waits): consumed and dropped.
void dropReplyUntilHandled(Device*, Request* request, const uint8_t* message)
{
    // The header is copied out because a byte pointer promises no alignment for it.
    MessageHeader header;
    std::memcpy(&header, message, kHeaderSize);
    TW_LOG_WARN("reply type %d for request %u dropped: no request waits for it", header.type, header.requestId);
    request->complete(kStatusSuccess);
}

// The reply handler of a kind of reply this hub issues tokens for.
ReplyHandler replyHandlerFor(ReplyKind kind)
{
    // Bare acknowledgements are settled here; for other kinds a null from replyHandlerOfKind
    // selects the dropping handler, so the result is never null.
    if (kind == ReplyKind::AcknowledgeOnly) {
        return [](Device*, Request* request, const uint8_t*) { request->complete(kStatusSuccess); };
    }
    if (ReplyHandler handler = replyHandlerOfKind(kind)) return handler;
    return dropReplyUntilHandled;
}

void handleSetDebugLevel(Device* device, Request* request, const uint8_t*, const MessageHeader&)
{
    HUB_CONTEXT* context = hubContext(device);
    {
        // The guard covers the whole walk of ports and queues, and its scope ends before the
        // request is completed, so completion does not run under portLock.
        SpinLockGuard guard(context->portLock);
        TW_LOG_INFO("PENDING REQUESTS");
        for (size_t port = 0; port < context->portCollection->count(); ++port) {
            TW_LOG_INFO("    PORT %d", static_cast<int>(port + 1));
            context->portCollection->item(port)->context<PORT_CONTEXT>()->queue->forEachRequest([](Request* parked) {
                const REQUEST_CONTEXT* parkedContext = parked->context<REQUEST_CONTEXT>();
                if (parkedContext) TW_LOG_INFO("        ep=0x%02x", parkedContext->endpoint);
            });
        }
    }
    request->complete(kStatusSuccess);
}

void handleDriverCommand(Device* device, Request* request, const uint8_t* message, const MessageHeader& header)
{
    char text[kCommandTextSize] = {};
    // At most 2047 bytes are copied into the zeroed buffer, so the last byte stays zero and strstr
    // and the log find an end. A payload of 5000 bytes is cut to 2047.
    const size_t length = header.payloadLength < kCommandTextSize - 1 ? header.payloadLength : kCommandTextSize - 1;
    std::memcpy(text, message + kHeaderSize, length);
    // The command may stand anywhere in the text. An unknown one is logged and still completed
    // with success.
    if (std::strstr(text, "SET ADDRESS_INSTANCEID")) {
        hubContext(device)->addressInstanceId = 1;
        TW_LOG_INFO("Using address instance id");
    } else {
        TW_LOG_INFO("Unknown driver command %s", text);
    }
    request->complete(kStatusSuccess);
}

void handleUnknownMessage(Device* device, Request* request, const uint8_t*, const MessageHeader& header)
{
    // The device's request that this message answers cannot be served: it fails.
    if (IoQueue* queue = portQueueFor(device, header.address)) {
        Request* parked = nullptr;
        const uint32_t requestId = header.requestId;
        // The id is matched inside the queue's own retrieval, so a request is completed here only
        // after it has been taken out. If none matches, the message is still refused below.
        if (ntSuccess(queue->retrieveRequestIf(
                [requestId](Request* r) {
                    const REQUEST_CONTEXT* context = r->context<REQUEST_CONTEXT>();
                    return context && context->requestId == requestId;
                },
                &parked))) {
            parked->complete(kStatusInternalError);
        }
    }
    refuseUnknownMessage(device, request, header);
}

}  // namespace

void setMessageHandlers(ChannelCallbacks* channel)
{
    channel->deviceBind = handleDeviceBind;
    channel->deviceUnbind = handleDeviceUnbind;
    channel->setDebugLevel = handleSetDebugLevel;
    channel->driverCommand = handleDriverCommand;
    channel->otherMessage = handleUnknownMessage;
}

uint64_t replyTokenFor(Device* device, ReplyKind kind)
{
    return channelReplyToken(device, static_cast<uint8_t>(kind));
}

void processReply(Device* device, Request* request, const uint8_t* message, uint8_t kind)
{
    replyHandlerFor(static_cast<ReplyKind>(kind))(device, request, message);
}
