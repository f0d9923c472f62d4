// Synchronous requests of the hub itself: a message sent with a waiter id, and a wait of at
// most three seconds for its reply. A waiter whose caller stopped waiting stays registered;
// a late reply fills it without effect, and it goes with the hub.
#include <cstring>

#include "platform/kernel/Event.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr auto kSyncTimeout = std::chrono::milliseconds(3000);

struct WAITER_CONTEXT {
    uint32_t waitId;
    Event replied;
    HubMessageBuffer reply;  // the whole reply, once it came
};

}  // namespace

NtStatus sendSynchronously(Device* device, HubMessageBuffer message, HubMessageBuffer* reply)
{
    HUB_CONTEXT* hub = hubContext(device);
    if (message.size() < kHeaderSize) return kStatusInvalidParameter;
    ObjectAttributes attributes;
    attributes.parent = device;
    attributes.addContext<WAITER_CONTEXT>();
    Object* waiter = nullptr;
    NtStatus status = Object::create(attributes, &waiter);
    if (!ntSuccess(status)) return status;
    // Held while this thread waits: a removal of the hub meanwhile deletes the waiter with
    // the device, and its context must stay until the wait is over.
    waiter->reference();
    struct Release {
        Object* object;
        ~Release() { object->dereference(); }
    } release{waiter};
    WAITER_CONTEXT* context = waiter->context<WAITER_CONTEXT>();
    context->replied.initialize(EventType::Notification, false);
    context->waitId = hub->requestCounter.increment();
    {
        SpinLockGuard guard(hub->waiterLock);
        status = hub->waiterCollection->add(waiter);
    }
    if (!ntSuccess(status)) {
        waiter->deleteObject();
        return status;
    }
    MessageHeader header;
    std::memcpy(&header, message.data(), kHeaderSize);
    header.waitId = context->waitId;
    header.replyToken = replyTokenFor(device, ReplyKind::SyncMessage);
    std::memcpy(message.data(), &header, kHeaderSize);
    status = postMsg(device, std::move(message));
    if (!ntSuccess(status)) {
        {
            SpinLockGuard guard(hub->waiterLock);
            hub->waiterCollection->remove(waiter);
        }
        waiter->deleteObject();
        return status;
    }
    status = context->replied.waitFor(kSyncTimeout);
    if (status != kStatusSuccess) {
        TW_LOG_ERROR("0x%08x", status);
        return status == kStatusTimeout ? kStatusTimeout : status;
    }
    *reply = std::move(context->reply);
    waiter->deleteObject();
    return kStatusSuccess;
}

void handleSyncMessage(Device* device, Request* transmit, const uint8_t* message)
{
    HUB_CONTEXT* hub = hubContext(device);
    MessageHeader header;
    std::memcpy(&header, message, kHeaderSize);
    Object* waiter = nullptr;
    {
        SpinLockGuard guard(hub->waiterLock);
        for (size_t i = 0; i < hub->waiterCollection->count(); ++i) {
            Object* item = hub->waiterCollection->item(i);
            const WAITER_CONTEXT* context = item->context<WAITER_CONTEXT>();
            if (context && context->waitId == header.waitId) {
                waiter = item;
                // Kept alive past the caller's deletion until its event is set.
                waiter->reference();
                hub->waiterCollection->removeAt(i);
                break;
            }
        }
    }
    if (!waiter) {
        TW_LOG_ERROR("memory is null");
    } else {
        WAITER_CONTEXT* context = waiter->context<WAITER_CONTEXT>();
        context->reply.assign(message, message + kHeaderSize + header.payloadLength);
        context->replied.set();
        waiter->dereference();
    }
    transmit->complete(kStatusSuccess);
}
