// Queue callbacks and I/O control dispatch of the virtual host controller and of its root
// hub's physical device.
#include <cstring>
#include <vector>

#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hcd/HcdDriver.h"

using namespace kernel;

namespace {

// USB_ROOT_HUB_NAME and USB_HCD_DRIVERKEY_NAME: a u32 ActualLength, then a NUL-terminated
// UTF-16 name. The smallest buffer holds the length and an empty name.
constexpr size_t kNameHeaderSize = sizeof(uint32_t);
// Four bytes of length plus two for the terminating UTF-16 NUL. Both name handlers also add it to
// a name's byte count to get the full buffer size needed.
constexpr size_t kMinimumNameBuffer = 6;

// Writes the first four bytes of the buffer, so callers must hold at least that much; both
// handlers ensure it by asking for kMinimumNameBuffer. Copying bytes makes no demand on the
// buffer's alignment.
void storeActualLength(void* buffer, uint32_t actualLength)
{
    std::memcpy(buffer, &actualLength, sizeof actualLength);
}

}  // namespace

namespace {

using DeviceControlHandler = void (*)(Device*, Request*);

// Both default queues: device controls and internal device controls to their handlers,
// anything else refused.
void dispatchByType(IoQueue* queue, Request* request, DeviceControlHandler deviceControl,
                    DeviceControlHandler internalDeviceControl)
{
    // Every path from here must complete the request exactly once. The handlers do so themselves,
    // which is why nothing touches the request after they return.
    const RequestParameters& parameters = request->parameters();
    switch (parameters.type) {
        case RequestType::DeviceControl:
            deviceControl(queue->device(), request);
            return;
        case RequestType::InternalDeviceControl:
            internalDeviceControl(queue->device(), request);
            return;
        default:
            TW_LOG_ERROR("Unhandled request %d", static_cast<int>(parameters.type));
            // Without this completion a request of another type would stay pending and its sender
            // would wait on it.
            request->complete(kStatusInvalidParameter);
            return;
    }
}

}  // namespace

void HcdFdoDefaultQueueHandler(IoQueue* queue, Request* request)
{
    dispatchByType(queue, request, HcdFdoHandleDeviceControl, HcdFdoHandleDeviceControlInternal);
}

void HubPdoDefaultQueueHandler(IoQueue* queue, Request* request)
{
    dispatchByType(queue, request, HubPdoHandleDeviceControl, HubPdoHandleDeviceControlInternal);
}

// Only the two name queries are answered. Each handler completes the request on all its paths, so
// the switch returns straight after the call.
void HcdFdoHandleDeviceControl(Device* device, Request* request)
{
    const uint32_t code = request->parameters().ioControlCode;
    switch (code) {
        case kIoctlGetHcdDriverKeyName:
            handleHcdFdoGetHCDDriverKeyName(device, request);
            return;
        case kIoctlUsbGetRootHubName:
            handleHcdFdoGetRootHubName(device, request);
            return;
        default:
            TW_LOG_ERROR("ioctl not handled 0x%08x", code);
            request->complete(kStatusInvalidDeviceRequest);
            return;
    }
}

// No internal control is supported on the controller; each is logged and completed as an invalid
// request.
void HcdFdoHandleDeviceControlInternal(Device*, Request* request)
{
    TW_LOG_ERROR("ioctl not handled, 0x%08x", request->parameters().ioControlCode);
    request->complete(kStatusInvalidDeviceRequest);
}

void HubPdoHandleDeviceControl(Device*, Request* request)
{
    TW_LOG_ERROR("ioctl not handled 0x%08x", request->parameters().ioControlCode);
    request->complete(kStatusInvalidDeviceRequest);
}

void HubPdoHandleDeviceControlInternal(Device*, Request* request)
{
    TW_LOG_ERROR("ioctl not handled 0x%08x", request->parameters().ioControlCode);
    request->complete(kStatusInvalidDeviceRequest);
}

void handleHcdFdoGetRootHubName(Device*, Request* request)
{
    void* buffer = nullptr;
    size_t length = 0;
    // Asking for at least 6 bytes also protects the arithmetic below: length - 4 and length - 6
    // are unsigned and would wrap round for a smaller buffer.
    NtStatus status = request->retrieveOutputBuffer(kMinimumNameBuffer, &buffer, &length);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        request->complete(status);
        return;
    }

    // The root hub is the enabled hub interface whose link names one of our devices.
    const std::vector<KString> links = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbHub);
    const KString* hubLink = nullptr;
    for (const KString& link : links) {
        if (link.find(u"TW") != KString::npos) {
            // Points into `links`, which therefore has to outlive every use of hubLink. The first
            // match wins if several links contain the text.
            hubLink = &link;
            break;
        }
    }
    if (!hubLink) {
        // No matching hub interface is enabled, for instance before the hub has started. The
        // output buffer is left untouched.
        request->complete(kStatusDeviceDoesNotExist);
        return;
    }

    auto* bytes = static_cast<uint8_t*>(buffer);
    const size_t linkBytes = hubLink->size() * sizeof(char16_t);
    // Clears everything after the length field, since the whole buffer is returned to the caller.
    // The zeros also terminate the name, which is copied without a NUL.
    std::memset(bytes + kNameHeaderSize, 0, length - kNameHeaderSize);
    // The size is taken from the full link, prefix included, so it is 8 bytes more than the stored
    // name needs. A link of 50 characters is 100 bytes: a 60-byte buffer has room for 54, so
    // ActualLength becomes 106 and no name is written.
    if (linkBytes > length - kMinimumNameBuffer) {
        // Too small: the caller learns the size it needs from ActualLength.
        storeActualLength(bytes, static_cast<uint32_t>(linkBytes + kMinimumNameBuffer));
    } else {
        const KString name = hubLink->substr(4);  // without "\??\"
        std::memcpy(bytes + kNameHeaderSize, name.data(), name.size() * sizeof(char16_t));
        storeActualLength(bytes, static_cast<uint32_t>(length));
    }
    // A short buffer also ends in success, with the full length as information, so that
    // ActualLength reaches the caller.
    request->completeWithInformation(kStatusSuccess, length);
}

void handleHcdFdoGetHCDDriverKeyName(Device* device, Request* request)
{
    void* buffer = nullptr;
    size_t length = 0;
    NtStatus status = request->retrieveOutputBuffer(kMinimumNameBuffer, &buffer, &length);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        request->complete(status);
        return;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Done before the query, which writes the name into this same area; clearing afterwards would
    // erase it.
    std::memset(bytes + kNameHeaderSize, 0, length - kNameHeaderSize);
    // Starts at 0 so that ActualLength is still defined, as 6, if the query reports no length.
    size_t nameLength = 0;
    // The name goes straight into the caller's buffer behind the length field, so the query is
    // given only the room left there. A reported length of 80 bytes gives an ActualLength of 86.
    status = device->queryProperty(DeviceProperty::DriverKeyName, length - kNameHeaderSize, bytes + kNameHeaderSize,
                                   &nameLength);
    // A buffer that is too small is expected from callers that first ask for the size, so it is
    // kept out of the error log.
    if (!ntSuccess(status) && status != kStatusBufferTooSmall) TW_LOG_ERROR("0x%08x", status);
    // A short buffer is no failure here: ActualLength tells the caller the size to ask with.
    storeActualLength(bytes, static_cast<uint32_t>(nameLength + kMinimumNameBuffer));
    request->completeWithInformation(kStatusSuccess, length);
}
