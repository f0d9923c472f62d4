#pragma once

#include "platform/kernel/DriverModule.h"

// The driver of a local serial adapter: a COM port of the machine itself, outside every USB
// controller, on a root-enumerated node ("devctl create-root *PNP0501 --name PORTS"). Its port
// is named and published as a USB serial device's is (SerialPort); its line is looped back,
// so what is written to it can be read from it. Its node's address is 1, the adapter's
// first (and only) port.
namespace usbstack {

inline constexpr const char16_t* kLocalSerialServiceName = u"serial";
// The hardware id of a standard serial port, bound to it.
inline constexpr const char16_t* kLocalSerialHardwareId = u"*PNP0501";

kernel::NtStatus localSerialDriverEntry(const kernel::DriverEntryArguments& arguments, kernel::Driver** driver);

}  // namespace usbstack
