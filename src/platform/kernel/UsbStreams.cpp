/*
 * Serves the requests that open and close static streams on a USB endpoint. Each one is checked
 * first, then the controller driver gets a separate inner request for the work on the device, and
 * the outer request completes from that inner request's completion. The endpoint reference taken
 * at the start is held across this wait and dropped on whichever path ends the request. Stream
 * handles are made only after the controller has succeeded, but are dropped on close whatever it
 * reports.
 */
#include "platform/kernel/UsbStreams.h"

#include <functional>
#include <vector>

#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/Urb.h"
#include "platform/kernel/UsbController.h"
#include "platform/kernel/UsbDevice.h"
#include "platform/kernel/UsbEndpoint.h"
#include "platform/kernel/UsbdStatus.h"

namespace kernel {

namespace {

constexpr uint32_t kDefaultMaximumTransferSize = 0x400000;

// The URB status is written first, because completing the request gives it and its URB back to the
// sender.
void completeUrb(Request* request, NtStatus status, UsbdStatus usbd)
{
    static_cast<UrbHeader*>(request->parameters().arguments[0])->status = usbd;
    request->complete(status);
}

// Hands the controller driver a request of its own for the work on the device; `done` runs
// with its completion status. False when no request could be made (`done` never runs).
bool askController(const std::function<void(Request*)>& handOver, std::function<void(NtStatus)> done)
{
    // The inner request may complete inside handOver, so `done` can have run before this returns
    // true. Callers therefore leave the endpoint and the outer request alone after a true result.
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = kIoctlInternalUsbSubmitUrb;
    setup.onCompleted = [done = std::move(done)](Request* r) { done(r->completionStatus()); };
    Request* inner = nullptr;
    if (!ntSuccess(Request::create(std::move(setup), &inner))) return false;
    handOver(inner);
    return true;
}

}  // namespace

void openStaticStreams(UsbDevice* device, Request* request)
{
    auto* urb = static_cast<UrbOpenStaticStreams*>(request->parameters().arguments[0]);
    const UsbControllerCallbacks& callbacks = device->controller()->callbacks();
    // The length is tested first, so the later fields are read only when the URB is large enough
    // to hold them.
    if (urb->header.length < sizeof *urb || urb->streamInfoVersion != kUrbOpenStaticStreamsVersion100 ||
        urb->streamInfoSize != sizeof(UsbdStreamInformation) || !urb->streams) {
        return completeUrb(request, kStatusInvalidParameter, kUsbdStatusInvalidParameter);
    }
    UsbEndpoint* endpoint = device->referenceEndpoint(urb->pipeHandle);
    // The default control endpoint can be found by handle but takes no streams, so its reference
    // is given back here.
    if (!endpoint || endpoint == device->controlEndpoint()) {
        if (endpoint) endpoint->dereference();
        return completeUrb(request, kStatusInvalidParameter, kUsbdStatusInvalidPipeHandle);
    }
    const uint32_t count = urb->numberOfStreams;
    NtStatus refused = kStatusSuccess;
    // With maxStreams() at 16, counts 1 to 16 pass, while 0 and 17 are refused. An endpoint that
    // already has streams gets a different request status, but the same URB status.
    if (!callbacks.onStreamsOpen || device->speed() != UsbDeviceSpeed::Super || count == 0 ||
        count > endpoint->maxStreams()) {
        refused = kStatusInvalidParameter;
    } else if (endpoint->openStreamCount() != 0) {
        refused = kStatusInvalidDeviceState;
    }
    if (!ntSuccess(refused)) {
        endpoint->dereference();
        return completeUrb(request, refused, kUsbdStatusInvalidParameter);
    }
    // The first lambda may capture by reference because it runs before askController returns. The
    // second can run after this function has ended, so it copies what it needs and takes over the
    // endpoint reference.
    const bool asked = askController(
        [&](Request* inner) { callbacks.onStreamsOpen(endpoint, count, inner); },
        [endpoint, request, count](NtStatus status) {
            auto* urb = static_cast<UrbOpenStaticStreams*>(request->parameters().arguments[0]);
            std::vector<UsbdHandle> handles;
            // A failure to make the handles replaces the controller's success, so the records are
            // filled only when both steps worked.
            if (ntSuccess(status)) status = endpoint->openStreams(count, &handles);
            if (ntSuccess(status)) {
                for (uint32_t i = 0; i < count; ++i) {
                    UsbdStreamInformation& stream = urb->streams[i];
                    stream.pipeHandle = handles[i];
                    // Stream ids start at 1, as USB 3 reserves id 0: a count of 4 gives ids 1 to
                    // 4.
                    stream.streamId = i + 1;
                    if (stream.maximumTransferSize == 0) stream.maximumTransferSize = kDefaultMaximumTransferSize;
                }
            }
            completeUrb(request, status, ntSuccess(status) ? kUsbdStatusSuccess : kUsbdStatusInternalHcError);
            endpoint->dereference();
        });
    // The completion lambda never runs in this case, so the reference and the request are settled
    // here.
    if (!asked) {
        endpoint->dereference();
        completeUrb(request, kStatusInsufficientResources, kUsbdStatusInternalHcError);
    }
}

void closeStaticStreams(UsbDevice* device, Request* request)
{
    auto* urb = static_cast<UrbPipeRequest*>(request->parameters().arguments[0]);
    const UsbControllerCallbacks& callbacks = device->controller()->callbacks();
    UsbEndpoint* endpoint = device->referenceEndpoint(urb->pipeHandle);
    if (!endpoint) return completeUrb(request, kStatusInvalidParameter, kUsbdStatusInvalidPipeHandle);
    if (!callbacks.onStreamsClose || endpoint->openStreamCount() == 0) {
        endpoint->dereference();
        return completeUrb(request, kStatusInvalidDeviceState, kUsbdStatusInvalidParameter);
    }
    const bool asked = askController([&](Request* inner) { callbacks.onStreamsClose(endpoint, inner); },
                                     [endpoint, request](NtStatus status) {
                                         // The handles go even when the controller failed; the
                                         // sender still sees that failure in both statuses.
                                         endpoint->closeStreams();
                                         completeUrb(request, status,
                                                     ntSuccess(status) ? kUsbdStatusSuccess : kUsbdStatusInternalHcError);
                                         endpoint->dereference();
                                     });
    if (!asked) {
        // Without an inner request the controller is not asked, yet the endpoint's streams are
        // still closed on this side.
        endpoint->closeStreams();
        endpoint->dereference();
        completeUrb(request, kStatusInsufficientResources, kUsbdStatusInternalHcError);
    }
}

}  // namespace kernel
