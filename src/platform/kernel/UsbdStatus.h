#pragma once

#include <cstdint>

// Status values of the USB stack, written into a USB request block's Status field. The
// numbers are the public Windows values: function drivers test them, and they appear in logs.
namespace kernel {

using UsbdStatus = uint32_t;

constexpr UsbdStatus kUsbdStatusSuccess = 0x00000000;
constexpr UsbdStatus kUsbdStatusPending = 0x40000000;
constexpr UsbdStatus kUsbdStatusStallPid = 0xC0000004;
constexpr UsbdStatus kUsbdStatusDeviceGone = 0xC0007000;
constexpr UsbdStatus kUsbdStatusInternalHcError = 0x80000800;
constexpr UsbdStatus kUsbdStatusCanceled = 0xC0010000;
constexpr UsbdStatus kUsbdStatusInvalidPipeHandle = 0x80000600;
constexpr UsbdStatus kUsbdStatusInvalidParameter = 0x80000300;
constexpr UsbdStatus kUsbdStatusIsochRequestFailed = 0xC0000B00;
constexpr UsbdStatus kUsbdStatusErrorBusy = 0x80000400;
constexpr UsbdStatus kUsbdStatusIsoNotAccessedByHw = 0xC0020000;

// True when the USB stack reports success (the value is not below 0).
constexpr bool usbdSuccess(UsbdStatus status)
{
    return (status & 0x80000000u) == 0;
}

}  // namespace kernel
