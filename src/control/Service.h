#pragma once

#include <cstdint>
#include <functional>

namespace platform {
class DeviceTree;
struct DeviceNotification;
}

// The Windows service "qoclient": the service main that the dispatcher runs.
void serviceMain();

// The status handle the service main registered (0 outside the service), with which the
// last shutdown step reports the service stopped.
uintptr_t serviceStatusHandle();

// The service's control handler (it runs on a control thread of the dispatcher and never
// blocks): stop reports stop pending and asks the application to exit without a question;
// interrogate does nothing; a device arrival is checked for a new COM port below the USB 3
// controller (checkComPortAdded); a power suspend posts EVT_SYSTEM_SUSPEND. Each of those
// answers 0, other device and power event types are ignored (0), and any other control
// answers kErrorCallNotImplemented.
uint32_t serviceControlHandler(uint32_t control, uint32_t eventType, const platform::DeviceNotification* eventData);

// Called when the application's main loop ends, before the loop is destroyed: from then on the
// handler answers as before but posts nothing, since no loop is left to take it.
void serviceApplicationEnded();

// Where the handler looks a COM-port arrival up instead of the machine's device tree (tests);
// a source that gives null makes an arrival change nothing. An empty source goes back to the
// machine's tree.
void setServiceDeviceTreeSource(std::function<platform::DeviceTree*()> source);
