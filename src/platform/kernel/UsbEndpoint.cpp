#include "platform/kernel/UsbEndpoint.h"

#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Request.h"

namespace kernel {

NtStatus UsbEndpoint::park(Request* request)
{
    if (!queue_) return kStatusInvalidDeviceState;
    // The queue is the controller's, whichever device's request this is.
    return queue_->accept(request);
}

NtStatus UsbEndpoint::retrieve(const std::function<bool(Request*)>& match, Request** request)
{
    if (!queue_) return kStatusNoMoreEntries;
    return queue_->retrieveRequestIf(match, request);
}

void UsbEndpoint::purge(bool keepAccepting)
{
    if (!queue_) return;
    queue_->purgeNoWait();
    if (keepAccepting) queue_->start();
}

}  // namespace kernel
