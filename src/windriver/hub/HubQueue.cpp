// The hub's default queue and its I/O control dispatch.
#include "platform/kernel/IoControlCodes.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;

// Routes the requests of the hub's default queue to their handlers, first by request type and then
// by control code. Plain device controls go through handleDeviceControl here, and internal ones,
// which the bound devices' drivers send, go to handleDeviceControlInternal. A handler that
// receives a request takes over the duty of completing it; the branches that pass it to no handler
// complete it themselves, so no path leaves it pending here.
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
    // The context is attached and filled before the dispatch, so the handlers can rely on it being
    // there.
    REQUEST_CONTEXT* context = request->attachContext<REQUEST_CONTEXT>();
    // Draws on the same counter as handleDeviceControlInternal, so a request from one path does
    // not share an id with a recent request from the other.
    context->requestId = hubContext(device)->requestCounter.increment();
    // Marks the request as tied to no endpoint, the value on which EvtIoCanceledOnQueue skips the
    // remote abort.
    context->endpoint = kNoEndpoint;

    const uint32_t code = request->parameters().ioControlCode;
    switch (code) {
        case kIoctlHubTransmit:
            handleHubTxMsg(device, request);
            return;
        case kIoctlHubReceive:
            handleSetRxTxBuffer(device, request);
            return;
        case kIoctlUsbGetNodeInformation:
            handleGetUsbNodeInformation(device, request);
            return;
        case kIoctlUsbGetNodeConnectionInformation:
            handleUsbGetNodeConnectionInfo(device, request);
            return;
        case kIoctlUsbGetNodeConnectionInformationEx:
            handleUsbGetNodeConnectionInfoEx(device, request);
            return;
        case kIoctlUsbGetDescriptorFromNodeConnection:
            handleUsbGetDescriptorFromNodeConnection(device, request);
            return;
        case kIoctlUsbGetNodeConnectionName:
            handleUsbGetNodeConnectionName(device, request);
            return;
        case kIoctlUsbGetNodeConnectionDriverKeyName:
            handleUsbGetNodeConnectionDriverKeyName(device, request);
            return;
        case kIoctlUsbGetHubCapabilities:
            handleGetHubCapabilities(device, request);
            return;
        case kIoctlUsbGetNodeConnectionAttributes:
            handleGetNodeConnectionAttributes(device, request);
            return;
        case kIoctlUsbHubCyclePort:
            // Nothing to cycle on a remote device's port.
            request->complete(kStatusSuccess);
            return;
        case kIoctlUsbGetHubCapabilitiesEx:
            handleGetHubCapabilitiesEx(device, request);
            return;
        default:
            TW_LOG_ERROR("Unknown ioctl 0x%08x", code);
            request->complete(kStatusInvalidParameter);
            return;
    }
}
