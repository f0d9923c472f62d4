// The message channel of twhub and twusb3hc: the transmit and receive I/O controls, the login
// and its handle rule, the reply-token rule, delivery of messages to the client, and the file
// callbacks.
#include "windriver/common/MessageChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/kernel/Memory.h"
#include "platform/kernel/SystemRoutines.h"
#include "platform/kernel/WorkItem.h"
#include "windriver/common/TarnwellLog.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr size_t kImageNameChars = 1024;
constexpr uint64_t kTokenKindMask = 0xFF;

uint64_t newTokenBase()
{
    std::random_device random;
    uint64_t base = (static_cast<uint64_t>(random()) << 32) ^ random() ^
                    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    base &= ~kTokenKindMask;
    return base ? base : (kTokenKindMask + 1);
}

// The kind of reply a token names, or 0 when this driver did not issue the token.
uint8_t issuedKind(CHANNEL_CONTEXT* context, uint64_t token)
{
    if ((token & ~kTokenKindMask) != context->tokenBase) return 0;
    const uint64_t kind = token & kTokenKindMask;
    return kind >= 1 && kind <= context->callbacks.maxReplyKind ? static_cast<uint8_t>(kind) : 0;
}

// The login's handle rule: while a client is logged in, only the handle that logged in uses
// the channel.
bool mayUseChannel(CHANNEL_CONTEXT* context, FileObject* file)
{
    SpinLockGuard guard(context->loginLock);
    return !context->login || context->loginFile == file;
}

// Receive requests that other handles queued are refused once `file` holds the login.
void refuseReceivesOfOtherHandles(CHANNEL_CONTEXT* context, FileObject* file)
{
    Request* request = nullptr;
    while (ntSuccess(context->receiveQueue->retrieveRequestIf(
        [file](Request* queued) { return queued->fileObject() != file; }, &request))) {
        request->complete(kStatusAccessDenied);
    }
}

HubMessageBuffer buildMessage(uint8_t type, uint32_t payloadLength)
{
    HubMessageBuffer message(kHeaderSize + payloadLength, 0);
    MessageHeader header{};
    header.type = type;
    header.payloadLength = payloadLength;
    std::memcpy(message.data(), &header, kHeaderSize);
    return message;
}

// Copies the head of the delivery queue into `request` and completes it, with the message's
// size as Information whatever the outcome. True when the message was handed over.
bool deliverInto(Device* device, Request* request, const HubMessageBuffer& message)
{
    Memory* output = nullptr;
    NtStatus status = request->retrieveOutputMemory(&output);
    if (ntSuccess(status)) status = output->copyFromBuffer(0, message.data(), message.size());
    if (!ntSuccess(status) && status != kStatusBufferTooSmall) TW_LOG_ERROR("0x%08x", status);
    bool delivered = ntSuccess(status);
    if (message[0] == kMsgHubLogoutAck) {
        // The client has taken its logout's answer (or cannot take it): the login ends now.
        processHubLogout(device);
        delivered = true;
    }
    request->completeWithInformation(status, message.size());
    return delivered;
}

// Pairs waiting messages with waiting receive requests, oldest with oldest, until one of the
// two runs out. Only one caller delivers at a time, so messages leave in queue order; a
// caller that finds a delivery running makes it look again instead.
void deliverQueuedMessages(Device* device)
{
    CHANNEL_CONTEXT* context = channelContext(device);
    {
        SpinLockGuard guard(context->deliveryLock);
        if (context->delivering) {
            context->deliverAgain = true;
            return;
        }
        context->delivering = true;
    }
    for (;;) {
        const HubMessageBuffer* head = nullptr;
        {
            SpinLockGuard guard(context->deliveryLock);
            context->deliverAgain = false;
            if (context->deliveryQueue.empty()) {
                context->delivering = false;
                return;
            }
            head = &context->deliveryQueue.front();  // stays in place: others only append
        }
        Request* request = nullptr;
        if (!ntSuccess(context->receiveQueue->retrieveNextRequest(&request))) {
            SpinLockGuard guard(context->deliveryLock);
            if (context->deliverAgain) continue;
            context->delivering = false;
            return;
        }
        if (!mayUseChannel(context, request->fileObject())) {
            // Queued by another handle just before a login moved away from it.
            request->complete(kStatusAccessDenied);
            continue;
        }
        if (deliverInto(device, request, *head)) {
            SpinLockGuard guard(context->deliveryLock);
            context->deliveryQueue.pop_front();
        }
    }
}

void freeTaskMessage(Object* item)
{
    WORKITEM_CONTEXT* context = item->context<WORKITEM_CONTEXT>();
    delete context->message;
    context->message = nullptr;
}

// Runs a deferred task at passive level: its payload starts with the routine to run.
void runDeferredTask(WorkItem* item)
{
    WORKITEM_CONTEXT* context = item->context<WORKITEM_CONTEXT>();
    const HubMessageBuffer& message = *context->message;
    HubTaskRoutine routine = nullptr;
    if (message.size() >= kHeaderSize + sizeof routine) {
        std::memcpy(&routine, message.data() + kHeaderSize, sizeof routine);
        routine(context->device, message.data() + kHeaderSize + sizeof routine,
                message.size() - kHeaderSize - sizeof routine);
    } else {
        TW_LOG_ERROR("task message of %zu bytes has no routine", message.size());
    }
    item->deleteObject();  // frees the message through its cleanup
}

// A client message of a type the driver serves, to the driver's handler of that type.
void dispatchMessage(Device* device, Request* request, const uint8_t* message, const MessageHeader& header)
{
    const ChannelCallbacks& callbacks = channelContext(device)->callbacks;
    MessageHandler handler = callbacks.otherMessage;
    switch (header.type) {
        case kMsgDeviceBind:
            handler = callbacks.deviceBind;
            break;
        case kMsgDeviceUnbind:
            handler = callbacks.deviceUnbind;
            break;
        case kMsgSetDebugLevel:
            handler = callbacks.setDebugLevel;
            break;
        case kMsgDriverCommand:
            handler = callbacks.driverCommand;
            break;
        default:
            break;
    }
    if (handler) {
        handler(device, request, message, header);
    } else {
        refuseUnknownMessage(device, request, header);
    }
}

}  // namespace

HubMessageBuffer buildTaskMessage(HubTaskRoutine routine, const void* argument, size_t length)
{
    HubMessageBuffer message = buildMessage(kMsgInternalTask, static_cast<uint32_t>(sizeof routine + length));
    std::memcpy(message.data() + kHeaderSize, &routine, sizeof routine);
    if (length) std::memcpy(message.data() + kHeaderSize + sizeof routine, argument, length);
    return message;
}

void handleHubTxMsg(Device* device, Request* request)
{
    void* input = nullptr;
    size_t length = 0;
    NtStatus status = request->retrieveInputBuffer(kHeaderSize, &input, &length);
    if (!ntSuccess(status)) {
        // Shorter than a header: refused, so that the sender learns the message was dropped.
        TW_LOG_ERROR("0x%08x", status);
        request->complete(kStatusInvalidParameter);
        return;
    }
    MessageHeader header{};  // logged below even when the check fails before copying it
    status = validateTransmit(input, length, &header);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("message of %zu bytes announces %u payload bytes", length, header.payloadLength);
        request->complete(status);
        return;
    }
    // A login may come from any handle and takes the channel over; it names no reply.
    CHANNEL_CONTEXT* context = channelContext(device);
    const bool isLogin = header.type == kMsgHubLogin && header.replyToken == 0;
    if (!isLogin && !mayUseChannel(context, request->fileObject())) {
        request->complete(kStatusAccessDenied);
        return;
    }
    const auto* message = static_cast<const uint8_t*>(input);
    if (header.replyToken == 0) {
        if (header.type == kMsgHubLogin) {
            handleHubLogin(device, request, header);
        } else if (header.type == kMsgHubLogout) {
            handleHubLogout(device, request, header);
        } else {
            dispatchMessage(device, request, message, header);
        }
        return;
    }
    // A reply names its handler by a token this driver issued; any other token is refused.
    const uint8_t kind = issuedKind(context, header.replyToken);
    if (kind == 0) {
        TW_LOG_ERROR("reply token 0x%016llx was not issued by this driver",
                     static_cast<unsigned long long>(header.replyToken));
        request->complete(kStatusInvalidParameter);
        return;
    }
    context->callbacks.processReply(device, request, message, kind);
}

void handleSetRxTxBuffer(Device* device, Request* request)
{
    CHANNEL_CONTEXT* context = channelContext(device);
    if (!mayUseChannel(context, request->fileObject())) {
        request->complete(kStatusAccessDenied);
        return;
    }
    NtStatus status = request->forwardToQueue(context->receiveQueue);
    if (!ntSuccess(status)) {
        if (!context->receiveQueue->isAccepting()) {
            request->complete(kStatusNoSuchDevice);
        } else {
            TW_LOG_ERROR("0x%08x", status);
            request->complete(status);
        }
        return;
    }
    deliverQueuedMessages(device);
}

void handleHubLogin(Device* device, Request* request, const MessageHeader&)
{
    CHANNEL_CONTEXT* context = channelContext(device);
    processHubLogout(device);

    ObjectAttributes attributes;
    attributes.parent = device;
    Object* login = nullptr;
    NtStatus status = Object::create(attributes, &login);
    uint8_t loginStatus = kLoginStatusLoggedIn;
    if (ntSuccess(status)) {
        SpinLockGuard guard(context->loginLock);
        context->login = login;
        context->loginFile = request->fileObject();
    } else {
        TW_LOG_ERROR("0x%08x", status);
        loginStatus = kLoginStatusFailed;
    }
    if (ntSuccess(status)) refuseReceivesOfOtherHandles(context, request->fileObject());

    HubMessageBuffer ack = buildMessage(kMsgHubLoginAck, kLoginAckPayloadLength);
    ack[kHeaderSize] = loginStatus;
    ack[kHeaderSize + 1] = kInterfaceVersion;
    postMsg(device, std::move(ack));
    request->complete(kStatusSuccess);
}

void handleHubLogout(Device* device, Request* request, const MessageHeader&)
{
    // The login ends once the client has taken the acknowledgement (deliverInto).
    postMsg(device, buildMessage(kMsgHubLogoutAck, 0));
    request->complete(kStatusSuccess);
}

namespace {

// Ends the login when `holder` is null or holds it; the check and the change are one step, so
// a login that moved to another handle in between stays. True when a login ended.
bool endLogin(Device* device, FileObject* holder)
{
    CHANNEL_CONTEXT* context = channelContext(device);
    Object* login = nullptr;
    {
        SpinLockGuard guard(context->loginLock);
        if (holder && context->loginFile != holder) return false;
        login = context->login;
        context->login = nullptr;
        context->loginFile = nullptr;
    }
    if (!login) return false;
    context->callbacks.loginEnded(device);
    login->deleteObject();
    TW_LOG_INFO("login ended");
    return true;
}

// Drops the messages still waiting for a client whose handle is gone: they answer that
// client's requests (its login, its logout), and the next client must not take them for
// answers to its own. The one a delivery is handing over just now stays; it goes out with it.
void dropUndeliveredMessages(Device* device)
{
    CHANNEL_CONTEXT* context = channelContext(device);
    SpinLockGuard guard(context->deliveryLock);
    auto first = context->deliveryQueue.begin();
    if (context->delivering && first != context->deliveryQueue.end()) ++first;
    context->deliveryQueue.erase(first, context->deliveryQueue.end());
}

}  // namespace

void processHubLogout(Device* device)
{
    endLogin(device, nullptr);
}

bool channelLoggedIn(Device* device)
{
    CHANNEL_CONTEXT* context = channelContext(device);
    SpinLockGuard guard(context->loginLock);
    return context->login != nullptr;
}

void refuseUnknownMessage(Device*, Request* request, const MessageHeader& header)
{
    TW_LOG_ERROR("Device at address %u unknown msg->type %d", header.address, header.type);
    request->complete(kStatusSuccess);
}

uint64_t channelReplyToken(Device* device, uint8_t kind)
{
    return channelContext(device)->tokenBase | kind;
}

HubMessageBuffer channelRequestMessage(Device* device, uint8_t type, uint32_t requestId, uint32_t address, uint8_t kind,
                                       uint32_t payloadLength)
{
    HubMessageBuffer message(kHeaderSize + payloadLength, 0);
    MessageHeader header{};
    header.type = type;
    header.requestId = requestId;
    header.replyToken = channelReplyToken(device, kind);
    header.address = address;
    header.payloadLength = payloadLength;
    std::memcpy(message.data(), &header, kHeaderSize);
    return message;
}

void prepareChannelDevice(DeviceInit* init, ObjectAttributes* deviceAttributes)
{
    FileObjectConfig files;
    files.onCreate = EvtDeviceFileCreate;
    files.onCleanup = EvtFileCleanup;
    files.fileAttributes.addContext<FILE_CONTEXT>();
    init->setFileObjectConfig(files);
    deviceAttributes->addContext<CHANNEL_CONTEXT>();
}

NtStatus createChannel(Device* device, const ChannelCallbacks& callbacks)
{
    CHANNEL_CONTEXT* context = channelContext(device);
    context->callbacks = callbacks;
    context->tokenBase = newTokenBase();
    ObjectAttributes owned;
    owned.parent = device;
    NtStatus status = SpinLock::create(owned, &context->loginLock);
    if (ntSuccess(status)) status = SpinLock::create(owned, &context->deliveryLock);
    if (!ntSuccess(status)) return status;
    IoQueueConfig receive;
    receive.dispatch = QueueDispatch::Manual;
    return IoQueue::create(device, receive, {}, &context->receiveQueue);
}

NtStatus postMsg(Device* device, HubMessageBuffer message)
{
    if (message.size() < kHeaderSize || message.size() > kMaxClientMessageBytes) {
        TW_LOG_ERROR("0x%08x", kStatusInvalidParameter);
        return kStatusInvalidParameter;
    }
    if (message[0] != kMsgInternalTask) {
        CHANNEL_CONTEXT* context = channelContext(device);
        {
            SpinLockGuard guard(context->deliveryLock);
            context->deliveryQueue.push_back(std::move(message));
        }
        deliverQueuedMessages(device);
        return kStatusSuccess;
    }

    ObjectAttributes attributes;
    attributes.parent = device;
    attributes.addContext<WORKITEM_CONTEXT>();
    attributes.cleanup = freeTaskMessage;
    WorkItem* item = nullptr;
    NtStatus status = WorkItem::create(runDeferredTask, attributes, &item);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    WORKITEM_CONTEXT* context = item->context<WORKITEM_CONTEXT>();
    context->device = device;
    context->message = new HubMessageBuffer(std::move(message));
    item->enqueue();
    return kStatusSuccess;
}

void EvtDeviceFileCreate(Device*, Request* request, FileObject* file)
{
    FILE_CONTEXT* fileContext = file->context<FILE_CONTEXT>();
    fileContext->endsLoginAtCleanup = 0;

    auto query = reinterpret_cast<QueryInformationProcessRoutine>(systemRoutineAddress(u"ZwQueryInformationProcess"));
    if (!query) {
        TW_LOG_ERROR("Cannot resolve ZwQueryInformationProcess");
        request->complete(kStatusSuccess);
        return;
    }
    alignas(8) uint8_t result[1024] = {};
    uint32_t resultLength = 0;
    NtStatus status = query(kCurrentProcessHandle, ProcessInformationClass::ImageFileName, result, sizeof result,
                            &resultLength);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        request->complete(kStatusSuccess);
        return;
    }
    CountedString name;
    std::memcpy(&name, result, sizeof name);
    if (name.length == 0 || !name.buffer) {
        TW_LOG_ERROR("ZwQueryInformationProcess returned empty");
        request->complete(kStatusSuccess);
        return;
    }
    KString image(kImageNameChars, u'\0');
    const size_t chars = std::min<size_t>(name.length / sizeof(char16_t), kImageNameChars - 1);
    std::memcpy(image.data(), name.buffer, chars * sizeof(char16_t));
    image.resize(chars);
    if (image.find(u"twui") != KString::npos || image.find(u"mrui") != KString::npos) {
        fileContext->endsLoginAtCleanup = 1;
    }
    request->complete(kStatusSuccess);
}

void EvtFileCleanup(FileObject* file)
{
    Device* device = file->device();
    if (file->context<FILE_CONTEXT>()->endsLoginAtCleanup) {
        processHubLogout(device);
        return;
    }
    // The handle that logged in is gone (closed, or its process ended): its login goes with
    // it, so that the next client can log in and queue its receives at once.
    if (endLogin(device, file)) dropUndeliveredMessages(device);
}
