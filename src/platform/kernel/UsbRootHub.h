#pragma once

#include "platform/kernel/ChildListConfig.h"

namespace kernel {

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

}  // namespace kernel
