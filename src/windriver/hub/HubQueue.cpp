// The hub's default queue and its I/O control dispatch.
#include "platform/kernel/IoControlCodes.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;

void HubFdoDefaultQueueHandler(IoQueue* queue, Request* request)
{
    const RequestParameters& parameters = request->parameters();
    switch (parameters.type) {
        case RequestType::DeviceControl:
            handleDeviceControl(queue->device(), request);
            return;
        case RequestType::InternalDeviceControl:
            handleDeviceControlInternal(queue->device(), request);
            return;
        default:
            TW_LOG_ERROR("unhandled IOCTL 0x%08x", parameters.ioControlCode);
            request->complete(kStatusInvalidParameter);
            return;
    }
}

void handleDeviceControl(Device* device, Request* request)
{
    REQUEST_CONTEXT* context = request->attachContext<REQUEST_CONTEXT>();
    context->requestId = hubContext(device)->requestCounter.increment();
    context->endpoint = kNoEndpoint;

    const uint32_t code = request->parameters().ioControlCode;
    switch (code) {
        case kIoctlHubTransmit:
            handleHubTxMsg(device, request);
            return;
        case kIoctlHubReceive:
            handleSetRxTxBuffer(device, request);
            return;
        default:
            // The standard hub I/O controls are answered once the hub keeps port records.
            TW_LOG_ERROR("Unknown ioctl 0x%08x", code);
            request->complete(kStatusInvalidParameter);
            return;
    }
}
