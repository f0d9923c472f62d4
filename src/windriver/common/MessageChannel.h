#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Object.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/SpinLock.h"
#include "windriver/common/ChannelMessage.h"

// The message channel between the kernel and the client, as twhub and twusb3hc both serve it
// on their own device interfaces: the transmit and receive I/O controls with their checks, the
// login and its handle rule, the reply-token rule, delivery of messages to the client one
// receive request at a time and in the order they were handed over, and the file callbacks.
// What a message means is the driver's: it gets every message that passed the checks.

// One message, header and payload, as it waits for delivery to the client.
using HubMessageBuffer = std::vector<uint8_t>;

// What a driver does with one client message of a type it serves (replyToken 0, neither the
// login nor the logout), after the transmit's checks: `message` points to the whole message
// inside the transmit's buffer, `header` is a copy of its header. Completes the request before
// it returns.
using MessageHandler = void (*)(kernel::Device* device, kernel::Request* request, const uint8_t* message,
                                const MessageHeader& header);

// What a driver gives the channel.
struct ChannelCallbacks {
    // The driver's handlers of MSG_DEVICE_BIND, MSG_DEVICE_UNBIND, MSG_SET_DEBUG_LEVEL and
    // MSG_DRIVER_COMMAND, and of every other type; a type whose handler is null is refused
    // (refuseUnknownMessage).
    MessageHandler deviceBind = nullptr;
    MessageHandler deviceUnbind = nullptr;
    MessageHandler setDebugLevel = nullptr;
    MessageHandler driverCommand = nullptr;
    MessageHandler otherMessage = nullptr;
    // One reply whose token the driver issued for `kind` (1 to maxReplyKind). Completes the
    // request before it returns.
    void (*processReply)(kernel::Device* device, kernel::Request* request, const uint8_t* message,
                         uint8_t kind) = nullptr;
    // The kinds of reply token the driver issues: 1 to maxReplyKind (0: it issues none).
    uint8_t maxReplyKind = 0;
    // The login ended: every device the driver made for it goes.
    void (*loginEnded)(kernel::Device* device) = nullptr;
};

// On the driver's channel device.
struct CHANNEL_CONTEXT {
    ChannelCallbacks callbacks;
    // The login: an object that exists while a client is logged in, and the handle that
    // logged in. Both guarded by loginLock.
    kernel::SpinLock* loginLock;
    kernel::Object* login;
    kernel::FileObject* loginFile;
    // Receive requests of the client, waiting for a message (manual dispatch).
    kernel::IoQueue* receiveQueue;
    // The reply tokens the driver issues: tokenBase combined with the reply's kind.
    uint64_t tokenBase;
    // Messages for the client in the order the driver handed them over; one delivery runs at
    // a time (delivering), and a caller that finds one running asks it to look again. Guarded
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

// A deferred task's work item: the device and the task's message buffer.
struct WORKITEM_CONTEXT {
    kernel::Device* device;
    HubMessageBuffer* message;
};

inline CHANNEL_CONTEXT* channelContext(kernel::Device* device)
{
    return device->context<CHANNEL_CONTEXT>();
}

// Before the device is created: its file callbacks, and the channel's context among the
// device's contexts.
void prepareChannelDevice(kernel::DeviceInit* init, kernel::ObjectAttributes* deviceAttributes);
// Once it is: the channel's locks, its receive queue and its token base. A failure is returned.
kernel::NtStatus createChannel(kernel::Device* device, const ChannelCallbacks& callbacks);

// The channel's I/O controls (transmit 0x2A0002, receive 0x2A0006). Each completes the request
// or hands it on.
void handleHubTxMsg(kernel::Device* device, kernel::Request* request);
void handleSetRxTxBuffer(kernel::Device* device, kernel::Request* request);

// MSG_HUB_LOGIN and MSG_HUB_LOGOUT, which the channel serves itself.
void handleHubLogin(kernel::Device* device, kernel::Request* request, const MessageHeader& message);
void handleHubLogout(kernel::Device* device, kernel::Request* request, const MessageHeader& message);
// A type the driver does not handle: logged, the transmit completes with success.
void refuseUnknownMessage(kernel::Device* device, kernel::Request* request, const MessageHeader& header);
// Ends the login, if there is one: the driver's devices go, its handle is forgotten.
void processHubLogout(kernel::Device* device);
bool channelLoggedIn(kernel::Device* device);

// The token of a reply of `kind` (1 to maxReplyKind).
uint64_t channelReplyToken(kernel::Device* device, uint8_t kind);
// A message for the client of `payloadLength` bytes after its header (zeroed), whose reply
// comes back as `kind`.
HubMessageBuffer channelRequestMessage(kernel::Device* device, uint8_t type, uint32_t requestId, uint32_t address,
                                       uint8_t kind, uint32_t payloadLength);

// The largest message the client takes: what one frame to the server carries. A larger one
// would end the client's channel, and every device on it, when it reached the client.
inline constexpr size_t kMaxClientMessageBytes = 52428800;

// Hands a message to delivery (or, for an internal task, to a work item), which owns it from
// then on. A failure is logged and returned (kStatusInvalidParameter for a message over
// kMaxClientMessageBytes); the caller then still owns nothing.
kernel::NtStatus postMsg(kernel::Device* device, HubMessageBuffer message);
// A deferred task: postMsg runs `routine` on a work item at passive level with the argument
// bytes given to buildTaskMessage. Such messages never reach the client.
using HubTaskRoutine = void (*)(kernel::Device* device, const uint8_t* argument, size_t length);
HubMessageBuffer buildTaskMessage(HubTaskRoutine routine, const void* argument, size_t length);

void EvtDeviceFileCreate(kernel::Device* device, kernel::Request* request, kernel::FileObject* file);
void EvtFileCleanup(kernel::FileObject* file);
