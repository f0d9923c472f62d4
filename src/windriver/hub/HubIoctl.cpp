// The standard I/O controls of a USB hub, answered from the port records and configuration
// caches (and, for a descriptor or a port's state, by asking the device through the client),
// and the two queries a child's function driver sends about where its device sits.
//
// The hub I/O controls are METHOD_BUFFERED: the connection index or setup packet is read out
// of the shared buffer before any of the answer is written into it. No answer is longer than
// the caller's output buffer, and a connection index names a port only from 1 to the number
// of port records.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/kernel/PnpManager.h"
#include "platform/kernel/UsbIoctl.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace hubchannel;

namespace {

// Answers the hub's I/O controls by preparing a local record, copying it into the request's shared
// buffer and completing the request with the number of bytes written. sharedBufferOf comes first
// in those handlers; when it returns false the request is already completed and the handler must
// only return. Port queries work on a PortSnapshot and treat address 0 like a port that does not
// exist. The descriptor and attribute queries also wait for an answer from the device. The last
// two handlers serve a child's driver and write through pointers in the request's parameters
// instead.
constexpr uint8_t kHubDescriptorType = 0x29;
constexpr uint8_t kHubDescriptorLength = 9;
constexpr uint8_t kPowerOnToPowerGood = 2;
constexpr uint8_t kEndpointDescriptorType = 5;
constexpr uint32_t kScheduleOffset = 4;
constexpr uint32_t kHubCapabilitiesEx = kHubIsHighSpeedCapable | kHubIsHighSpeed | kHubIsMultiTtCapable |
                                        kHubIsMultiTt | kHubIsRoot | kHubIsArmedWakeOnConnect | kHubIsBusPowered;
constexpr uint32_t kDescriptorTimeoutMs = 3000;
// Layout of a control transfer's reply after the header: a 4-byte result at 8, a 4-byte actual
// length at 12, and the data from 16 on.
constexpr size_t kControlResult = kHeaderSize + 8, kControlActual = kHeaderSize + 12, kControlData = kHeaderSize + 16;
constexpr size_t kNameOffset = offsetof(UsbNodeConnectionName, nodeName);

// answerConnectionInformation fills the plain record for both forms and stores the speed in
// lowSpeed. That works only while the two fields share an offset, so a change of layout stops the
// build here.
static_assert(offsetof(UsbNodeConnectionInformation, lowSpeed) == offsetof(UsbNodeConnectionInformationEx, speed));

// The request's shared buffer when the caller's output holds at least `minimum` bytes; else
// the request has been failed.
bool sharedBufferOf(Request* request, size_t minimum, uint8_t** buffer, size_t* length)
{
    void* shared = nullptr;
    NtStatus status = request->retrieveOutputBuffer(minimum, &shared, length);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        request->complete(status);
        return false;
    }
    *buffer = static_cast<uint8_t*>(shared);
    return true;
}

// Needs four readable bytes, which the minimum size each caller passes to sharedBufferOf provides.
// Call it before the answer is copied over the buffer.
uint32_t connectionIndexIn(const uint8_t* buffer)
{
    uint32_t index = 0;
    std::memcpy(&index, buffer, sizeof index);
    return index;
}

void fail(Request* request, NtStatus status)
{
    TW_LOG_ERROR("0x%08x", status);
    request->complete(status);
}

void answerConnectionInformation(Device* device, Request* request, bool extended)
{
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!sharedBufferOf(request, sizeof(UsbNodeConnectionInformation), &buffer, &length)) return;
    UsbNodeConnectionInformation info{};
    info.connectionIndex = connectionIndexIn(buffer);
    PortSnapshot port{};
    // An empty or unknown port is a normal answer, not an error: the request succeeds with only
    // the index and the no-device status set, so a caller can step through all ports.
    if (!snapshotOfPort(device, info.connectionIndex, &port) || port.address == 0) {
        info.connectionStatus = kNoDeviceConnected;
        std::memcpy(buffer, &info, sizeof info);
        request->completeWithInformation(kStatusSuccess, sizeof info);
        return;
    }
    std::memcpy(&info.deviceDescriptor, port.deviceDescriptor, sizeof info.deviceDescriptor);
    info.currentConfigurationValue = port.currentConfiguration;
    if (extended) {
        uint8_t speed = port.speed;
        // Only the extended form lowers super speed to high speed; the plain form has just a
        // low-speed flag, which is 0 for every other speed.
        if (speed == kUsbSuperSpeed) {
            TW_LOG_WARN("SUPER_SPEED USB device, defaulting to HIGH_SPEED");
            speed = kUsbHighSpeed;
        }
        info.lowSpeed = speed;  // the extended form's speed byte
    } else {
        info.lowSpeed = port.speed == kUsbLowSpeed;
    }
    info.deviceIsHub = 0;
    info.deviceAddress = static_cast<uint16_t>(port.address);

    std::vector<UsbdPipeInformation> pipes;
    // Without the open pipes the request still succeeds, carrying the descriptor and address
    // already filled in, a general-failure status and a pipe count of 0.
    if (!openPipesOf(device, port.address, port.currentConfiguration, &pipes)) {
        if (extended) {
            TW_LOG_WARN("Cant find configuration %d at address %u", port.currentConfiguration, port.address);
        } else {
            TW_LOG_WARN("Cant find configuration %d at address %u, port %u", port.currentConfiguration, port.address,
                        info.connectionIndex);
        }
        info.connectionStatus = kDeviceGeneralFailure;
        std::memcpy(buffer, &info, sizeof info);
        request->completeWithInformation(kStatusSuccess, sizeof info);
        return;
    }
    // The count is reported even when the list is left out below, so a caller can work out the
    // buffer it needs and ask again.
    info.numberOfOpenPipes = static_cast<uint32_t>(pipes.size());
    info.connectionStatus = kDeviceConnected;
    std::memcpy(buffer, &info, sizeof info);
    size_t answer = sizeof info;
    // The pipe list only when the caller has room for all of it.
    if (length >= sizeof info + sizeof(UsbPipeInfo) * pipes.size()) {
        // Each entry is rebuilt from the pipe's data, with pipeType serving as bmAttributes.
        // `answer` is both the next write offset and the final byte count: three pipes end at
        // sizeof info plus three entries.
        for (const UsbdPipeInformation& pipe : pipes) {
            UsbPipeInfo entry{};
            entry.endpointDescriptor.bLength = sizeof entry.endpointDescriptor;
            entry.endpointDescriptor.bDescriptorType = kEndpointDescriptorType;
            entry.endpointDescriptor.bEndpointAddress = pipe.endpointAddress;
            entry.endpointDescriptor.bmAttributes = static_cast<uint8_t>(pipe.pipeType);
            entry.endpointDescriptor.wMaxPacketSize = pipe.maximumPacketSize;
            entry.endpointDescriptor.bInterval = pipe.interval;
            entry.scheduleOffset = kScheduleOffset;
            std::memcpy(buffer + answer, &entry, sizeof entry);
            answer += sizeof entry;
        }
    }
    request->completeWithInformation(kStatusSuccess, answer);
}

}  // namespace

void handleGetUsbNodeInformation(Device* device, Request* request)
{
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!sharedBufferOf(request, sizeof(UsbNodeInformation), &buffer, &length)) return;
    UsbNodeInformation info{};
    info.nodeType = kUsbHub;
    UsbHubDescriptor& hub = info.hubInformation.hubDescriptor;
    hub.bDescriptorLength = kHubDescriptorLength;
    hub.bDescriptorType = kHubDescriptorType;
    // The field is one byte, so the count is capped: 300 ports are reported as 255, where a plain
    // cast would give 44.
    hub.bNumberOfPorts = static_cast<uint8_t>(std::min<uint32_t>(portCount(device), 255));
    hub.wHubCharacteristics = 0;
    hub.bPowerOnToPowerGood = kPowerOnToPowerGood;
    hub.bHubControlCurrent = 0;
    info.hubInformation.hubIsBusPowered = 0;
    std::memcpy(buffer, &info, sizeof info);
    request->completeWithInformation(kStatusSuccess, sizeof info);
}

void handleUsbGetNodeConnectionInfo(Device* device, Request* request)
{
    answerConnectionInformation(device, request, false);
}

void handleUsbGetNodeConnectionInfoEx(Device* device, Request* request)
{
    answerConnectionInformation(device, request, true);
}

void handleUsbGetDescriptorFromNodeConnection(Device* device, Request* request)
{
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!sharedBufferOf(request, sizeof(UsbDescriptorRequest), &buffer, &length)) return;
    // The request is copied to a local, so its fields stay usable whatever later happens to the
    // shared buffer.
    UsbDescriptorRequest asked;
    std::memcpy(&asked, buffer, sizeof asked);
    PortSnapshot port{};
    // Unlike the connection queries, an empty port fails here, as there is no device to ask.
    if (!snapshotOfPort(device, asked.connectionIndex, &port) || port.address == 0) {
        fail(request, kStatusInternalError);
        return;
    }
    // Always a standard GET_DESCRIPTOR to the device, whatever request type the caller named.
    const uint8_t requestType = 0x80, getDescriptor = 6;
    HubMessageBuffer message = newRequestMessage(device, kMsgControlTransfer, request->context<REQUEST_CONTEXT>()->requestId,
                                                 port.address, ReplyKind::SyncMessage, 16);
    std::memcpy(message.data() + 1, &kDescriptorTimeoutMs, 4);
    // The setup packet fills bytes 41 to 48: request type, request, then wValue, wIndex and
    // wLength of two bytes each. Their offsets are odd, hence the memcpy calls.
    message[41] = requestType;
    message[42] = getDescriptor;
    std::memcpy(message.data() + 43, &asked.setupPacket.wValue, 2);
    std::memcpy(message.data() + 45, &asked.setupPacket.wIndex, 2);
    std::memcpy(message.data() + 47, &asked.setupPacket.wLength, 2);
    HubMessageBuffer reply;
    NtStatus status = sendSynchronously(device, std::move(message), &reply);
    // A timeout is told apart only for the log; the caller gets the same internal error as for
    // other failures.
    if (status == kStatusTimeout) {
        TW_LOG_ERROR("(%02x,%02x,%04x,%04x,%04x) timed out", requestType, getDescriptor, asked.setupPacket.wValue,
                     asked.setupPacket.wIndex, asked.setupPacket.wLength);
        fail(request, kStatusInternalError);
        return;
    }
    if (!ntSuccess(status)) {
        fail(request, kStatusInternalError);
        return;
    }
    int32_t result = -1;  // a reply without its result fields is a failure
    uint32_t actual = 0;
    // This test also protects the subtraction below: a shorter reply leaves `result` at -1 and
    // returns before reply.size() - kControlData could wrap.
    if (reply.size() >= kControlData) {
        std::memcpy(&result, reply.data() + kControlResult, 4);
        std::memcpy(&actual, reply.data() + kControlActual, 4);
    }
    if (result < 0) {
        TW_LOG_ERROR("Cannot retrieve hub information result %d", result);
        fail(request, kStatusInternalError);
        return;
    }
    // Bounded by what the reply carries and by the caller's buffer after the header.
    const size_t copied =
        std::min<size_t>({actual, reply.size() - kControlData, length - sizeof(UsbDescriptorRequest)});
    // With 18 bytes reported and carried but room for 9 after the header, 9 are copied. That room
    // cannot be negative, since sharedBufferOf demanded at least the header.
    std::memcpy(buffer + sizeof(UsbDescriptorRequest), reply.data() + kControlData, copied);
    request->completeWithInformation(kStatusSuccess, sizeof(UsbDescriptorRequest) + copied);
}

void handleUsbGetNodeConnectionName(Device*, Request* request)
{
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!sharedBufferOf(request, sizeof(UsbNodeConnectionName), &buffer, &length)) return;
    // No hub is ever attached below this one: every port's name is empty.
    UsbNodeConnectionName name{};
    // The index is echoed without a check against the port count, so an unknown port gets the same
    // empty name.
    name.connectionIndex = connectionIndexIn(buffer);
    name.actualLength = 0;
    std::memcpy(buffer, &name, sizeof name);
    request->completeWithInformation(kStatusSuccess, sizeof name);
}

void handleUsbGetNodeConnectionDriverKeyName(Device* device, Request* request)
{
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!sharedBufferOf(request, sizeof(UsbNodeConnectionName), &buffer, &length)) return;
    UsbNodeConnectionName name{};
    name.connectionIndex = connectionIndexIn(buffer);
    PortSnapshot port{};
    if (!snapshotOfPort(device, name.connectionIndex, &port) || port.address == 0) {
        fail(request, kStatusInternalError);
        return;
    }
    // The length in bytes of the whole answer, name included, set even when the name does not fit.
    // The caller can read it from the short answer and return with a larger buffer.
    name.actualLength = static_cast<uint32_t>(kNameOffset + port.driverKeyNameLength);
    std::memcpy(buffer, &name, sizeof name);
    size_t answer = sizeof name;  // the record with an empty name when the name does not fit
    if (length >= name.actualLength) {
        std::memcpy(buffer + kNameOffset, port.driverKeyName, port.driverKeyNameLength);
        // The record already includes the start of nodeName, so a very short name can make
        // actualLength smaller than the record; the larger of the two is reported.
        answer = std::max<size_t>(answer, name.actualLength);
    }
    request->completeWithInformation(kStatusSuccess, answer);
}

void handleGetHubCapabilities(Device*, Request* request)
{
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!sharedBufferOf(request, sizeof(UsbHubCapabilities), &buffer, &length)) return;
    // A fixed answer that depends on no port or device, as is the extended form's further down.
    const UsbHubCapabilities capabilities{kHubIs2xCapable};
    std::memcpy(buffer, &capabilities, sizeof capabilities);
    request->completeWithInformation(kStatusSuccess, sizeof capabilities);
}

void handleGetNodeConnectionAttributes(Device* device, Request* request)
{
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!sharedBufferOf(request, sizeof(UsbNodeConnectionAttributes), &buffer, &length)) return;
    UsbNodeConnectionAttributes attributes{};
    attributes.connectionIndex = connectionIndexIn(buffer);
    PortSnapshot port{};
    if (!snapshotOfPort(device, attributes.connectionIndex, &port) || port.address == 0) {
        attributes.connectionStatus = kNoDeviceConnected;
    } else {
        // Blocks until the port status request is settled, so this query can take much longer than
        // those answered from the snapshot. A negative value means failure and shows up only in
        // connectionStatus; the request itself succeeds.
        const int32_t portStatus = getPortStatusSynchronously(device, port.address);
        attributes.connectionStatus = portStatus < 0 ? kDeviceGeneralFailure : kDeviceConnected;
    }
    attributes.portAttributes = 0;
    std::memcpy(buffer, &attributes, sizeof attributes);
    request->completeWithInformation(kStatusSuccess, sizeof attributes);
}

void handleGetHubCapabilitiesEx(Device*, Request* request)
{
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (!sharedBufferOf(request, sizeof(UsbHubCapabilitiesEx), &buffer, &length)) return;
    const UsbHubCapabilitiesEx capabilities{kHubCapabilitiesEx};
    std::memcpy(buffer, &capabilities, sizeof capabilities);
    request->completeWithInformation(kStatusSuccess, sizeof capabilities);
}

void handleGetParentHubInfo(Device* device, Request* request)
{
    // The request's context here is the child's CHILD_CONTEXT, not the REQUEST_CONTEXT that the
    // descriptor query uses. It tells which child is asking.
    const CHILD_CONTEXT* child = request->context<CHILD_CONTEXT>();
    void* const* arguments = request->parameters().arguments;
    Device* physical = PnpManager::instance().physicalDeviceOf(device);
    // Each output is optional and a null pointer is skipped. Parent and root get the same physical
    // device, because this hub is itself the root hub.
    if (auto* parent = static_cast<Device**>(arguments[kParentHubArgument])) *parent = physical;
    if (auto* port = static_cast<uint32_t*>(arguments[kPortNumberArgument])) *port = child->driverAddress;
    if (auto* root = static_cast<Device**>(arguments[kRootHubArgument])) *root = physical;
    request->complete(kStatusSuccess);
}

void handleGetTopologyAddress(Device* device, Request* request)
{
    const CHILD_CONTEXT* child = request->context<CHILD_CONTEXT>();
    auto* topology = static_cast<UsbTopologyAddress*>(request->parameters().arguments[0]);
    // A result of 0 means that no port holds the child's address; port numbers start at 1. The
    // check comes before any write, so on failure the caller's record is untouched.
    const uint32_t number = portNumberOf(device, child->driverAddress);
    if (!topology || number == 0) {
        fail(request, kStatusInvalidParameter);
        return;
    }
    *topology = UsbTopologyAddress{};
    // Only the root hub's port is filled in. The remaining fields stay zero, as no further hub
    // lies between this one and the child.
    topology->rootHubPortNumber = static_cast<uint16_t>(number);
    request->complete(kStatusSuccess);
}
