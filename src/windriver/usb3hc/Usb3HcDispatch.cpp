// The client's messages to the USB 3 controller, by type.
#include <cstring>

#include "windriver/common/MessageChannel.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/usb3hc/Usb3HcDriver.h"

using namespace kernel;
using namespace hubchannel;

namespace {

// Until the controller makes devices, a well-formed bind is refused with a log line and makes
// nothing: the transmit completes with no root port (Information 0), so that the client's
// channel goes on undisturbed.
void handleDeviceBind(Request* request, const MessageHeader& header)
{
    if (header.payloadLength < bindrecord::kPayloadLength || header.address == 0) {
        TW_LOG_ERROR("bind of %u payload bytes for address %u refused", header.payloadLength, header.address);
        request->complete(kStatusInvalidParameter);
        return;
    }
    TW_LOG_WARN("Device at address %u not bound: this controller does not attach devices yet", header.address);
    request->completeWithInformation(kStatusSuccess, 0);
}

void handleDeviceUnbind(Request* request, const MessageHeader& header)
{
    TW_LOG_INFO("Device at address %u is not bound here", header.address);
    request->complete(kStatusSuccess);
}

// The controller parks no requests yet: the dump has nothing under its title.
void handleSetDebugLevel(Request* request)
{
    TW_LOG_INFO("PENDING REQUESTS");
    request->complete(kStatusSuccess);
}

}  // namespace

void usb3hcProcessMessage(Device* device, Request* request, const uint8_t* message)
{
    MessageHeader header;
    std::memcpy(&header, message, kHeaderSize);
    switch (header.type) {
        case kMsgDeviceUnbind:
            handleDeviceUnbind(request, header);
            return;
        case kMsgDeviceBind:
            handleDeviceBind(request, header);
            return;
        case kMsgSetDebugLevel:
            handleSetDebugLevel(request);
            return;
        default:
            // MSG_DRIVER_COMMAND among them: this controller takes no commands.
            refuseUnknownMessage(device, request, header);
            return;
    }
}
