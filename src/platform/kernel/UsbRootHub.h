#pragma once

#include <cstdint>

#include "platform/kernel/ChildListConfig.h"

namespace kernel {

class Device;
class UsbController;
class UsbDevice;

// The root hub of the host-controller extension (UsbController.h): the enumeration of a device
// plugged into a root port, its device node below the controller, and the requests of that
// node's drivers. Internal to the extension.

// The child list of the controller's functional device.
ChildListConfig usbRootHubChildListConfig();
// The device was plugged in: reads its descriptors through its default control endpoint,
// without waiting (each step is sent from the completion of the one before), then reports its
// device node.
void usbRootHubEnumerate(UsbController* controller, UsbDevice* device);
// The device was plugged out: its node is reported gone, or, when it has none, it is deleted.
void usbRootHubPlugOut(UsbController* controller, UsbDevice* device);

// The USB device a node of the root hub stands for.
UsbDevice* usbRootHubDeviceOf(Device* node);
// The bus's current frame: a millisecond count, as the frame-number request and the bus time
// of the node's bus interface both give it.
uint32_t usbRootHubFrameNumber();
// The bus interfaces (UsbBusInterfaces.h) a node hands its function driver; then the query
// goes on down the stack.
NtStatus usbRootHubQueryInterface(Device* node, InterfaceQuery* query);

}  // namespace kernel
