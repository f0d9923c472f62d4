// Dispatch of the client's messages: replies by their token, everything else by type; the
// driver command and the pending-request dump.
#include <chrono>
#include <cstring>
#include <random>

#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr size_t kCommandTextSize = 2048;
constexpr uint64_t kTokenKindMask = 0xFF;

using ReplyHandler = void (*)(Device*, Request*, const uint8_t* message);

// Replies of kinds no request of the hub waits for yet (isochronous transfers, synchronous
// waits): consumed and dropped.
void dropReplyUntilHandled(Device*, Request* request, const uint8_t* message)
{
    MessageHeader header;
    std::memcpy(&header, message, kHeaderSize);
    TW_LOG_WARN("reply type %d for request %u dropped: no request waits for it", header.type, header.requestId);
    request->complete(kStatusSuccess);
}

// The reply handler that `token` names, or null when this hub did not issue the token.
ReplyHandler replyHandlerFor(Device* device, uint64_t token)
{
    if ((token & ~kTokenKindMask) != hubContext(device)->tokenBase) return nullptr;
    const uint64_t kind = token & kTokenKindMask;
    if (kind < static_cast<uint64_t>(ReplyKind::CtrlAck) || kind > static_cast<uint64_t>(ReplyKind::AcknowledgeOnly)) {
        return nullptr;
    }
    switch (static_cast<ReplyKind>(kind)) {
        case ReplyKind::AcknowledgeOnly:
            return [](Device*, Request* request, const uint8_t*) { request->complete(kStatusSuccess); };
        default:
            if (ReplyHandler handler = replyHandlerOfKind(static_cast<ReplyKind>(kind))) return handler;
            return dropReplyUntilHandled;
    }
}

void handleSetDebugLevel(Device* device, Request* request, const MessageHeader&)
{
    HUB_CONTEXT* context = hubContext(device);
    {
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

void handleDriverCommand(Device* device, Request* request, const uint8_t* message)
{
    MessageHeader header;
    std::memcpy(&header, message, kHeaderSize);
    char text[kCommandTextSize] = {};
    const size_t length = header.payloadLength < kCommandTextSize - 1 ? header.payloadLength : kCommandTextSize - 1;
    std::memcpy(text, message + kHeaderSize, length);
    if (std::strstr(text, "SET ADDRESS_INSTANCEID")) {
        hubContext(device)->addressInstanceId = 1;
        TW_LOG_INFO("Using address instance id");
    } else {
        TW_LOG_INFO("Unknown driver command %s", text);
    }
    request->complete(kStatusSuccess);
}

void handleUnknownMessage(Device* device, Request* request, const MessageHeader& header)
{
    TW_LOG_ERROR("Device at address %u unknown msg->type %d", header.address, header.type);
    // The device's request that this message answers cannot be served: it fails.
    if (IoQueue* queue = portQueueFor(device, header.address)) {
        Request* parked = nullptr;
        const uint32_t requestId = header.requestId;
        if (ntSuccess(queue->retrieveRequestIf(
                [requestId](Request* r) {
                    const REQUEST_CONTEXT* context = r->context<REQUEST_CONTEXT>();
                    return context && context->requestId == requestId;
                },
                &parked))) {
            parked->complete(kStatusInternalError);
        }
    }
    request->complete(kStatusSuccess);
}

}  // namespace

uint64_t newTokenBase()
{
    std::random_device random;
    uint64_t base = (static_cast<uint64_t>(random()) << 32) ^ random() ^
                    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    base &= ~kTokenKindMask;
    return base ? base : (kTokenKindMask + 1);
}

uint64_t replyTokenFor(Device* device, ReplyKind kind)
{
    return hubContext(device)->tokenBase | static_cast<uint64_t>(kind);
}

void processMessage(Device* device, Request* request, const uint8_t* message)
{
    MessageHeader header;
    std::memcpy(&header, message, kHeaderSize);
    if (header.replyToken != 0) {
        ReplyHandler handler = replyHandlerFor(device, header.replyToken);
        if (!handler) {
            TW_LOG_ERROR("reply token 0x%016llx was not issued by this hub",
                         static_cast<unsigned long long>(header.replyToken));
            request->complete(kStatusInvalidParameter);
            return;
        }
        handler(device, request, message);
        return;
    }
    switch (header.type) {
        case kMsgHubLogin:
            handleHubLogin(device, request, header);
            return;
        case kMsgHubLogout:
            handleHubLogout(device, request, header);
            return;
        case kMsgDeviceUnbind:
            handleDeviceUnbind(device, request, header);
            return;
        case kMsgDeviceBind:
            handleDeviceBind(device, request, message);
            return;
        case kMsgSetDebugLevel:
            handleSetDebugLevel(device, request, header);
            return;
        case kMsgDriverCommand:
            handleDriverCommand(device, request, message);
            return;
        default:
            handleUnknownMessage(device, request, header);
            return;
    }
}
