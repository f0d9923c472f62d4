#pragma once

#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Request.h"

// twusb3hc: the USB 3 virtual host controller on the root node "ROOT\TWUSB3HC", which the
// client uses on Windows 10 and later in place of twhcd and twhub. Its functional device
// serves the client's message channel (MessageChannel.h) on its own interface, with the
// hub's login, logout and delivery rules; it takes MSG_HUB_LOGIN, MSG_HUB_LOGOUT,
// MSG_DEVICE_UNBIND, MSG_DEVICE_BIND and MSG_SET_DEBUG_LEVEL and refuses every other type,
// MSG_DRIVER_COMMAND included. It makes no devices yet: a well-formed bind is refused.

// Device add of the controller: device object, channel, interface and queue. A failing step
// returns its status to the framework.
kernel::NtStatus Usb3HcAddDevice(kernel::Driver* driver, kernel::DeviceInit* init);
void Usb3HcRemoveDevice(kernel::Driver* driver);

// Default queue of the controller: the channel's two I/O controls; anything else completes
// STATUS_INVALID_PARAMETER.
void Usb3HcDefaultQueueHandler(kernel::IoQueue* queue, kernel::Request* request);

// One client message with replyToken 0 (the login and the logout are the channel's), after the
// channel's checks. Completes the request.
void usb3hcProcessMessage(kernel::Device* device, kernel::Request* request, const uint8_t* message);
