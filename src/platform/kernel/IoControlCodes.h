#pragma once

#include <cstdint>

// Device types, transfer methods and the I/O control codes that the drivers and their
// callers exchange. Codes keep the public Windows layout: device type in bits 16-31, access in
// bits 14-15, function in bits 2-13, transfer method in bits 0-1.
namespace kernel {

constexpr uint32_t kFileDeviceUsb = 0x22;
constexpr uint32_t kFileDeviceBusExtender = 0x2A;

// How the I/O manager passes the buffers of a device control request.
enum class TransferMethod : uint32_t {
    Buffered = 0,   // one system buffer of max(input, output) bytes, shared by input and output
    InDirect = 1,   // input buffer, plus output memory of its own
    OutDirect = 2,  // input buffer, plus output memory of its own
    Neither = 3,    // treated like the direct methods here
};

constexpr uint32_t kFileAnyAccess = 0;

constexpr uint32_t ioControlCode(uint32_t deviceType, uint32_t function, TransferMethod method,
                                 uint32_t access = kFileAnyAccess)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | static_cast<uint32_t>(method);
}

constexpr TransferMethod transferMethodOf(uint32_t code)
{
    return static_cast<TransferMethod>(code & 3u);
}

constexpr uint32_t deviceTypeOf(uint32_t code)
{
    return code >> 16;
}

constexpr uint32_t functionOf(uint32_t code)
{
    return (code >> 2) & 0xFFFu;
}

// The hub's message channel (the client hands one message per transmit and takes one per receive).
constexpr uint32_t kIoctlHubTransmit = ioControlCode(kFileDeviceBusExtender, 0, TransferMethod::OutDirect);
constexpr uint32_t kIoctlHubReceive = ioControlCode(kFileDeviceBusExtender, 1, TransferMethod::OutDirect);

// Internal device controls that a USB function driver sends to its device (arguments in the
// request's argument slots).
constexpr uint32_t kIoctlInternalUsbSubmitUrb = 0x220003;
constexpr uint32_t kIoctlInternalUsbResetPort = 0x220007;
constexpr uint32_t kIoctlInternalUsbGetPortStatus = 0x220013;
constexpr uint32_t kIoctlInternalUsbSubmitIdleNotification = 0x220027;
constexpr uint32_t kIoctlInternalUsbGetParentHubInfo = 0x22042C;
constexpr uint32_t kIoctlInternalUsbGetTopologyAddress = 0x22043F;

// Hub device controls (all METHOD_BUFFERED).
constexpr uint32_t kIoctlUsbGetNodeInformation = 0x220408;
constexpr uint32_t kIoctlUsbGetNodeConnectionInformation = 0x22040C;
constexpr uint32_t kIoctlUsbGetDescriptorFromNodeConnection = 0x220410;
constexpr uint32_t kIoctlUsbGetNodeConnectionName = 0x220414;
constexpr uint32_t kIoctlUsbGetNodeConnectionDriverKeyName = 0x220420;
constexpr uint32_t kIoctlUsbGetHubCapabilities = 0x22043C;
constexpr uint32_t kIoctlUsbGetNodeConnectionAttributes = 0x220440;
constexpr uint32_t kIoctlUsbHubCyclePort = 0x220444;
constexpr uint32_t kIoctlUsbGetNodeConnectionInformationEx = 0x220448;
constexpr uint32_t kIoctlUsbGetHubCapabilitiesEx = 0x220450;

// Host controller device controls (METHOD_BUFFERED). The root hub name shares its code with
// the hub's node information: which one applies depends on the device that receives it.
constexpr uint32_t kIoctlGetHcdDriverKeyName = 0x220424;
constexpr uint32_t kIoctlUsbGetRootHubName = 0x220408;

static_assert(kIoctlHubTransmit == 0x2A0002);
static_assert(kIoctlHubReceive == 0x2A0006);
static_assert(transferMethodOf(kIoctlUsbGetNodeInformation) == TransferMethod::Buffered);

}  // namespace kernel
