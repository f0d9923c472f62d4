#pragma once

#include "platform/kernel/Device.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Request.h"

// twhcd: the virtual USB host controller on "ROOT\TWHCD". It keeps no state of its own (no
// context types): its functional device answers the two controller I/O controls that USB
// tools use to walk to the root hub, and its one static child is the root hub "USB\TWHUB",
// on which twhub loads.

// Device add of the controller: device object, link, queue, interfaces, bus information and
// the root hub's physical device. A failing step returns its status to the framework.
kernel::NtStatus AddHcdFdo(kernel::Driver* driver, kernel::DeviceInit* init);
void RemoveHcdFdo(kernel::Driver* driver);

// Default queue of the controller: device controls to HcdFdoHandleDeviceControl, internal
// ones to HcdFdoHandleDeviceControlInternal, anything else completed STATUS_INVALID_PARAMETER.
void HcdFdoDefaultQueueHandler(kernel::IoQueue* queue, kernel::Request* request);
// Default queue of the root hub's physical device (requests twhub passes down): refused.
void HubPdoDefaultQueueHandler(kernel::IoQueue* queue, kernel::Request* request);

// Each completes `request` before it returns.
void HcdFdoHandleDeviceControl(kernel::Device* device, kernel::Request* request);
void HcdFdoHandleDeviceControlInternal(kernel::Device* device, kernel::Request* request);
void HubPdoHandleDeviceControl(kernel::Device* device, kernel::Request* request);
void HubPdoHandleDeviceControlInternal(kernel::Device* device, kernel::Request* request);
void handleHcdFdoGetRootHubName(kernel::Device* device, kernel::Request* request);
void handleHcdFdoGetHCDDriverKeyName(kernel::Device* device, kernel::Request* request);
