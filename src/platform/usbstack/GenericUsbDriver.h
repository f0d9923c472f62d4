#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/DriverModule.h"
#include "platform/kernel/KString.h"
#include "platform/kernel/NtStatus.h"
#include "platform/kernel/UsbdStatus.h"

namespace kernel {
class Request;
}

// The generic USB function driver of the kernel stand-in: it drives every USB device that no
// other driver claims, the way the operating system's USB stack would before a class driver
// takes over. On start it reads the device descriptor and the configuration descriptor through
// URBs and selects the first configuration with every interface in alternate setting 0; each
// step is sent from the completion of the one before, so the PnP thread never waits. After
// that it submits transfers on request (devctl), through the same stack.
namespace usbstack {

inline constexpr const char16_t* kGenericServiceName = u"usbgeneric";
// The binding for it: every node with a compatible id under this prefix.
inline constexpr const char16_t* kGenericCompatiblePrefix = u"USB\\";

kernel::NtStatus genericDriverEntry(const kernel::DriverEntryArguments& arguments, kernel::Driver** driver);

// What the driver learnt of a device, as text lines for "devctl show" ("Enumeration: ..." and
// what it read); empty when the driver does not drive `instancePath`.
std::string describeDevice(const kernel::KString& instancePath);

// One transfer asked for from outside.
struct Transfer {
    // A pipe reset or abort moves no data: it only names the endpoint. Opening or closing the
    // static streams of a bulk endpoint names the endpoint too (and the number of streams).
    // SelectInterface moves an interface to another alternate setting, whose pipes replace the
    // interface's old ones (and their streams).
    enum class Kind { Control, BulkOrInterrupt, Isochronous, ResetPipe, AbortPipe, OpenStreams, CloseStreams, SelectInterface };
    Kind kind = Kind::Control;
    uint8_t setup[8] = {};         // control: bmRequestType, bRequest, wValue, wIndex, wLength
    uint8_t endpointAddress = 0;   // the other kinds: the pipe's endpoint (0x80 set: IN)
    uint32_t inLength = 0;         // bytes to read (IN transfers)
    std::vector<uint8_t> outData;  // bytes to write (OUT transfers)
    uint32_t packets = 1;          // isochronous: the packets the bytes are split into, evenly
    uint8_t interfaceNumber = 0;   // SelectInterface
    uint8_t alternateSetting = 0;  // SelectInterface
    int cancelAfterMs = -1;        // cancel the request when it has not completed by then
    // Bulk transfers and aborts: the stream of the endpoint (0: the endpoint itself). Streams
    // opened by OpenStreams stay open, for later transfers, until CloseStreams or the device's
    // removal.
    uint32_t streamId = 0;
    uint32_t streams = 0;  // OpenStreams: how many (ids 1 to streams)
};

struct TransferResult {
    kernel::NtStatus status = kernel::kStatusPending;
    kernel::UsbdStatus usbdStatus = 0;
    uint32_t transferred = 0;
    std::vector<uint8_t> inData;
    // Isochronous: each packet's length (IN: what came) and status.
    std::vector<std::pair<uint32_t, kernel::UsbdStatus>> packets;
};

// Submits one transfer to the device the driver drives at `instancePath` and waits for its
// completion (on the caller's thread, never the PnP thread). kStatusNoSuchDevice when the
// driver does not drive it (or it is being removed), kStatusInvalidDeviceState before its
// configuration is selected, kStatusInvalidParameter for an endpoint it has no pipe (or stream)
// for, streams opened twice or closed without being open, or an interface setting its
// configuration does not have, kStatusCancelled when the thread's caller has gone
// (CallerRequests: a request sent for a caller is cancelled when the caller goes);
// otherwise kStatusSuccess with *result filled (its status is the request's).
kernel::NtStatus submitTransfer(const kernel::KString& instancePath, const Transfer& transfer, TransferResult* result);

// Starts one transfer as submitTransfer does, without waiting: `done` runs once with its
// result, on the completing thread (possibly before this returns). With `sent`, *sent holds a
// reference to the request (for cancel(); drop it with dereference()). Refused as
// submitTransfer, and then `done` never runs.
kernel::NtStatus startTransfer(const kernel::KString& instancePath, const Transfer& transfer,
                               std::function<void(const TransferResult&)> done, kernel::Request** sent = nullptr);

// Cancels every request the driver has outstanding (the host is stopping).
void cancelAllTransfers();

}  // namespace usbstack
