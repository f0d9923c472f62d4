// Synchronous requests of the hub itself: a message sent with a waiter id, and a wait of at
// most three seconds for its reply. A waiter whose caller stopped waiting stays registered;
// a late reply finds it and ends it, and nothing of it is kept. A waiter takes its reply
// only from the device it asked: the ids come from one counter that every server sees in its
// own requests, and a server must not answer for a device of another.
#include <atomic>
#include <cstring>
#include <memory>

#include "platform/kernel/Event.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

constexpr auto kSyncTimeout = std::chrono::milliseconds(3000);
constexpr int kAbandoned = 1, kReplied = 2;

struct WAITER_CONTEXT {
    uint32_t waitId;
    uint32_t address;  // the device asked
    // Who has the waiter: its caller, still waiting (0); nobody, the caller having stopped
    // waiting (kAbandoned); the reply that came (kReplied). Changed once, by whichever is first.
    std::atomic<int> taken{0};
    Event replied;
    HubMessageBuffer reply;  // the whole reply, once it came
};

constexpr size_t kPortStatusResult = kHeaderSize, kPortStatus = kHeaderSize + 4, kPortStatusReply = kHeaderSize + 6;

// A port-status query handed to a deferred task. Shared by the caller and the task, so that
// neither outlives what the other still reads.
struct PortStatusQuery {
    uint32_t address = 0;
    int32_t result = -1;
    Event done{EventType::Notification, false};
};

// The task's bound wait on the caller's side: far past the task's own limit, so only a task
// that never runs (its hub went away first) reaches it.
constexpr auto kPortStatusTaskLimit = std::chrono::seconds(30);

void portStatusTask(Device* device, const uint8_t* argument, size_t length)
{
    std::shared_ptr<PortStatusQuery>* held = nullptr;
    if (length < sizeof held) return;
    std::memcpy(&held, argument, sizeof held);
    std::unique_ptr<std::shared_ptr<PortStatusQuery>> owned(held);
    PortStatusQuery& query = **held;
    HubMessageBuffer reply;
    NtStatus status = sendSynchronously(
        device, newRequestMessage(device, kMsgGetPortStatus, 0, query.address, ReplyKind::SyncMessage, 0), &reply);
    if (status == kStatusTimeout) {
        query.result = 0;
    } else if (!ntSuccess(status)) {
        query.result = -1;
    } else if (reply.size() < kPortStatusReply) {
        // A reply without its result and status fields is a failed query.
        TW_LOG_ERROR("port status ack failed (Address %u, Result %d)", query.address, -1);
        query.result = -1;
    } else {
        int32_t result = 0;
        std::memcpy(&result, reply.data() + kPortStatusResult, 4);
        if (result < 0) {
            TW_LOG_ERROR("port status ack failed (Address %u, Result %d)", query.address, result);
            query.result = result;
        } else {
            uint16_t portStatus = 0;
            std::memcpy(&portStatus, reply.data() + kPortStatus, 2);
            query.result = portStatus;
        }
    }
    query.done.set();
}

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
    context->address = header.address;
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
        // The waiter stays registered for its late reply, which then only ends it: a reply
        // may be as large as a message, and a server that answered every request late would
        // otherwise have the hub hold all of them until it goes.
        int waiting = 0;
        if (context->taken.compare_exchange_strong(waiting, kAbandoned) ||
            context->replied.waitFor(kSyncTimeout) != kStatusSuccess)  // taken by a reply just now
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
    bool otherDevice = false;
    {
        SpinLockGuard guard(hub->waiterLock);
        for (size_t i = 0; i < hub->waiterCollection->count(); ++i) {
            Object* item = hub->waiterCollection->item(i);
            const WAITER_CONTEXT* context = item->context<WAITER_CONTEXT>();
            if (context && context->waitId == header.waitId) {
                if (context->address != header.address) {
                    otherDevice = true;
                    break;
                }
                waiter = item;
                // Kept alive past the caller's deletion until its event is set.
                waiter->reference();
                hub->waiterCollection->removeAt(i);
                break;
            }
        }
    }
    if (otherDevice) {
        TW_LOG_ERROR("reply for waiter %u from address %u, which it did not ask: dropped", header.waitId,
                     header.address);
    } else if (!waiter) {
        TW_LOG_ERROR("memory is null");
    } else {
        WAITER_CONTEXT* context = waiter->context<WAITER_CONTEXT>();
        int waiting = 0;
        if (context->taken.compare_exchange_strong(waiting, kReplied)) {
            context->reply.assign(message, message + kHeaderSize + header.payloadLength);
            context->replied.set();
        } else {
            waiter->deleteObject();  // nobody waits for it any more
        }
        waiter->dereference();
    }
    transmit->complete(kStatusSuccess);
}

int32_t getPortStatusSynchronously(Device* device, uint32_t address)
{
    auto query = std::make_shared<PortStatusQuery>();
    query->address = address;
    auto* held = new std::shared_ptr<PortStatusQuery>(query);
    NtStatus status = postMsg(device, buildTaskMessage(portStatusTask, &held, sizeof held));
    if (!ntSuccess(status)) {
        delete held;
        return -1;
    }
    if (query->done.waitFor(kPortStatusTaskLimit) != kStatusSuccess) {
        TW_LOG_ERROR("0x%08x", kStatusTimeout);
        return -1;
    }
    return query->result;
}
