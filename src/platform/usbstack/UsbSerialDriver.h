#pragma once

#include "platform/kernel/DriverModule.h"

// The serial function driver of the kernel stand-in's USB stack, for communication-class
// devices with an abstract control model function (CDC ACM: a communication interface of
// subclass 2 and a data interface with a bulk IN and a bulk OUT endpoint), as a
// single-function serial device: it drives the device's own node. It enumerates the device as
// the generic driver does; once the configuration is selected it sets the line coding
// (115200 baud, 8 data bits, no parity, 1 stop bit), raises DTR and RTS, reads the line coding
// back and then makes the COM port (SerialPort: "PortName" in the node's hardware key, the
// "\??\COMn" link and the COM-port interface). Writes to the port go to the bulk OUT
// endpoint; the bulk IN endpoint is read all the time the device runs, into the port.
// A communication-class device without such a function is driven as the generic driver
// would (no port).
namespace usbstack {

inline constexpr const char16_t* kUsbSerialServiceName = u"usbser";
// The compatible ids bound to it: an ACM interface as the device's function, and a device of
// the communication class that describes its functions in its interfaces.
inline constexpr const char16_t* kUsbSerialCompatibleIds[] = {u"USB\\Class_02&SubClass_02", u"USB\\Class_02&SubClass_00"};

kernel::NtStatus usbSerialDriverEntry(const kernel::DriverEntryArguments& arguments, kernel::Driver** driver);

}  // namespace usbstack
