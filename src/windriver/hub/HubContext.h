#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/kernel/Collection.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/InterlockedCounter.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/SpinLock.h"
#include "platform/kernel/WorkItem.h"
#include "windriver/hub/HubMessage.h"

// twhub: the virtual root hub's function driver. It carries the message channel between the
// kernel and the client: the client opens the hub's interface, logs in, transmits one message
// per transmit request and collects one message per receive request.
//
// The framework contexts of the hub's objects, and the routines its files share.

// One message, header and payload, as it waits for delivery to the client.
using HubMessageBuffer = std::vector<uint8_t>;

struct HUB_CONTEXT {
    // Port records of the bound devices, in port order; guarded by portLock.
    kernel::Collection* portCollection;
    kernel::SpinLock* portLock;
    // Every request id and waiter id is the counter after an increment: the first is 1.
    kernel::InterlockedCounter requestCounter;
    // The login: an object that exists while a client is logged in, and the handle that
    // logged in. Both guarded by loginLock.
    kernel::SpinLock* loginLock;
    kernel::Object* login;
    kernel::FileObject* loginFile;
    // Receive requests of the client, waiting for a message (manual dispatch).
    kernel::IoQueue* receiveQueue;
    // Synchronous waiters inside the hub; guarded by waiterLock.
    kernel::Collection* waiterCollection;
    kernel::SpinLock* waiterLock;
    // Set by the driver command: child instance ids always take the address form.
    uint32_t addressInstanceId;
    // The reply tokens this hub issues: tokenBase combined with the handler's kind.
    uint64_t tokenBase;
    // Messages for the client in the order the hub handed them over; one delivery runs at a
    // time (delivering), and a caller that finds one running asks it to look again. Guarded
    // by deliveryLock.
    kernel::SpinLock* deliveryLock;
    std::deque<HubMessageBuffer> deliveryQueue;
    bool delivering;
    bool deliverAgain;
};

// Cleanup of this handle ends the login (the opener's image name marked it at create).
struct FILE_CONTEXT {
    uint8_t endsLoginAtCleanup;
};

// A deferred task's work item: the hub device and the task's message buffer.
struct WORKITEM_CONTEXT {
    kernel::Device* device;
    HubMessageBuffer* message;
};

inline constexpr uint32_t kNoEndpoint = 0xFFFFFFFF;

struct REQUEST_CONTEXT {
    uint32_t requestId;
    uint32_t endpoint;  // kNoEndpoint: the request concerns no endpoint
};

inline HUB_CONTEXT* hubContext(kernel::Device* device)
{
    return device->context<HUB_CONTEXT>();
}

// HubDriver.cpp
kernel::NtStatus HubAddDevice(kernel::Driver* driver, kernel::DeviceInit* init);
void HubRemoveDevice(kernel::Driver* driver);

// HubDevice.cpp: device set-up and power.
kernel::NtStatus createHubDevice(kernel::DeviceInit* init, kernel::Device** device);
// Reports every child device missing (a scan that reports none); the framework removes them.
void reportAllChildrenMissing(kernel::Device* device);

// HubQueue.cpp: the default queue and the I/O control dispatch.
void HubFdoDefaultQueueHandler(kernel::IoQueue* queue, kernel::Request* request);
void handleDeviceControl(kernel::Device* device, kernel::Request* request);
void handleDeviceControlInternal(kernel::Device* device, kernel::Request* request);

// HubChannel.cpp: the channel's I/O controls, login, delivery and the file callbacks.
void handleHubTxMsg(kernel::Device* device, kernel::Request* request);
void handleSetRxTxBuffer(kernel::Device* device, kernel::Request* request);
void handleHubLogin(kernel::Device* device, kernel::Request* request, const MessageHeader& message);
void handleHubLogout(kernel::Device* device, kernel::Request* request, const MessageHeader& message);
// Ends the login, if there is one: its child devices go, its handle is forgotten.
void processHubLogout(kernel::Device* device);
// Hands a message to delivery (or, for an internal task, to a work item), which owns it from
// then on. A failure is logged and returned; the caller then still owns nothing.
kernel::NtStatus postMsg(kernel::Device* device, HubMessageBuffer message);
// A deferred task: postMsg runs `routine` on a work item at passive level with the argument
// bytes given to buildTaskMessage. Such messages never reach the client.
using HubTaskRoutine = void (*)(kernel::Device* device, const uint8_t* argument, size_t length);
HubMessageBuffer buildTaskMessage(HubTaskRoutine routine, const void* argument, size_t length);
void EvtDeviceFileCreate(kernel::Device* device, kernel::Request* request, kernel::FileObject* file);
void EvtFileCleanup(kernel::FileObject* file);

// HubDispatch.cpp: one client message, after the transmit's checks. Every handler completes
// the transmit request before it returns. `message` points to the whole message (header and
// payloadLength bytes) inside the transmit's buffer.
void processMessage(kernel::Device* device, kernel::Request* request, const uint8_t* message);
// The token to put in a request whose reply `kind` will consume.
enum class ReplyKind : uint8_t {
    CtrlAck = 1,
    BulkInterruptAck,
    IsoAck,
    PipeRequestAck,
    SelectInterfaceAck,
    SelectConfigurationAck,
    GetPortStatusAck,
    ResetPortWithSelectAck,
    CancelAbortEpAck,
    SyncMessage,
    AcknowledgeOnly,
};
uint64_t replyTokenFor(kernel::Device* device, ReplyKind kind);
uint64_t newTokenBase();
