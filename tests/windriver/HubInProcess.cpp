/*
 * Runs the hub driver inside the test process, so a test can hand it requests directly and inspect
 * how each one completes. Construction registers the driver, creates its device node and opens a
 * file on the hub. After that, the helpers that talk to a device fill in a request setup and pass
 * it through send(), which records the outcome in a shared Completion. Destruction gives back the
 * device references and the file before it removes the node.
 */
#include "HubInProcess.h"

#include <chrono>
#include <thread>

#include "platform/kernel/DriverModule.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

using namespace kernel;
using namespace std::chrono_literals;

extern "C" NtStatus DriverEntry(const DriverEntryArguments& arguments, Driver** driver);

namespace hubtest {

HubInProcess::HubInProcess()
{
    // A static initializer, so the service and hardware id are registered once per process, while
    // each instance still creates its own node.
    static const bool registered = [] {
        setKernelLogFile(qotest::scratchDir() + "/kernel-inprocess.log");
        PnpManager& pnp = PnpManager::instance();
        pnp.registerService(u"twhub", {"", DriverEntry}, kGuidDeviceClassUsb);
        pnp.bindHardwareId(u"USB\\TWHUB", u"twhub");
        return true;
    }();
    (void)registered;
    PnpManager& pnp = PnpManager::instance();
    if (!ntSuccess(pnp.createRootNode(u"USB", {u"USB\\TWHUB"}, &node_))) return;
    pnp.waitIdle(10s);
    std::vector<KString> links = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceTwHub);
    // Exactly one hub must be present; with none or several, construction stops here and no file
    // is opened.
    if (links.size() != 1) return;
    hub_ = KernelNamespace::instance().referenceDevice(links[0]);
    if (hub_ && !ntSuccess(FileObject::open(hub_, {100, u"/usr/bin/hubtest"}, &file_))) file_ = nullptr;
}

HubInProcess::~HubInProcess()
{
    for (Device* child : children_) child->dereference();
    if (file_) file_->closeHandle();
    if (hub_) hub_->dereference();
    PnpManager::instance().removeNode(node_);
    PnpManager::instance().waitIdle(10s);
}

void HubInProcess::settle()
{
    std::this_thread::sleep_for(5ms);
    PnpManager::instance().waitIdle(10s);
}

// The completion callback holds its own share of the Completion, so a caller may drop the result
// while the request is still running. If the request can't be created, the count is left alone and
// `sent` is not written.
std::shared_ptr<Completion> HubInProcess::send(Device* device, RequestSetup setup, Request** sent)
{
    auto completion = std::make_shared<Completion>();
    setup.onCompleted = [completion](Request* request) {
        std::lock_guard<std::mutex> lock(completion->mutex);
        ++completion->count;
        completion->status = request->completionStatus();
        completion->information = request->information();
        completion->output = request->returnedOutput();
    };
    Request* request = nullptr;
    if (!ntSuccess(Request::create(std::move(setup), &request))) return completion;
    if (sent) {
        // Taken before the dispatch, because the request may complete and be released during it.
        // The caller must drop this reference.
        request->reference();
        *sent = request;
    }
    device->dispatchRequest(request);
    return completion;
}

// Does not wait: a request still open when the dispatch returns is reported as kStatusPending.
NtStatus HubInProcess::transmit(const std::vector<uint8_t>& message)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::DeviceControl;
    setup.parameters.ioControlCode = kIoctlHubTransmit;
    setup.input = message;
    setup.file = file_;
    auto completion = send(hub_, std::move(setup), nullptr);
    return completion->done() ? completion->status : kStatusPending;
}

std::vector<uint8_t> HubInProcess::receive(size_t room)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::DeviceControl;
    setup.parameters.ioControlCode = kIoctlHubReceive;
    setup.parameters.outputLength = room;
    setup.file = file_;
    Request* request = nullptr;
    auto completion = send(hub_, std::move(setup), &request);
    // With no message within two seconds the receive is cancelled, so it can't stay queued and
    // take a later message. The second wait lets the cancellation complete.
    if (!qotest::waitUntil([&] { return completion->done(); }, 2s)) request->cancel();
    qotest::waitUntil([&] { return completion->done(); }, 2s);
    request->dereference();
    std::lock_guard<std::mutex> lock(completion->mutex);
    if (!ntSuccess(completion->status)) return {};
    return std::vector<uint8_t>(completion->output.begin(),
                                completion->output.begin() + std::min<size_t>(completion->information, completion->output.size()));
}

bool HubInProcess::logIn()
{
    // A bare header is 33 bytes with the type in byte 0: 3 is the login, 4 its acknowledgement.
    std::vector<uint8_t> login(33, 0);
    login[0] = 3;
    if (transmit(login) != kStatusSuccess) return false;
    const std::vector<uint8_t> ack = receive();
    return !ack.empty() && ack[0] == 4;
}

// The reference to the returned device stays in children_ until destruction, so callers must not
// drop it. Returns null if no such child appears within ten seconds.
Device* HubInProcess::childAt(size_t index)
{
    Device* found = nullptr;
    qotest::waitUntil(
        [&] {
            settle();
            // The hub has the USB device interface too.
            size_t seen = 0;
            for (const KString& link : KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbDevice)) {
                Device* device = KernelNamespace::instance().referenceDevice(link);
                // Only devices other than the hub advance the count. For index 1 the first child
                // compares 0 and is released below, the second compares 1 and is kept.
                if (device && device != hub_ && seen++ == index) {
                    found = device;
                    return true;
                }
                if (device) device->dereference();
            }
            return false;
        },
        10s);
    if (found) children_.push_back(found);
    return found;
}

std::shared_ptr<Completion> HubInProcess::submitWithArguments(Device* device, uint32_t code, std::array<void*, 4> arguments)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = code;
    for (size_t i = 0; i < arguments.size(); ++i) setup.parameters.arguments[i] = arguments[i];
    return send(device, std::move(setup), nullptr);
}

// After 20 seconds the Completion is returned even if unfinished, and the request is not
// cancelled, so check done() first.
std::shared_ptr<Completion> HubInProcess::deviceControl(uint32_t code, std::vector<uint8_t> input, size_t outputLength)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::DeviceControl;
    setup.parameters.ioControlCode = code;
    setup.parameters.outputLength = outputLength;
    setup.input = std::move(input);
    auto completion = send(hub_, std::move(setup), nullptr);
    qotest::waitUntil([&] { return completion->done(); }, 20s);
    return completion;
}

std::shared_ptr<Completion> HubInProcess::submit(Device* device, uint32_t code, void* argument, Request** sent)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = code;
    setup.parameters.arguments[0] = argument;
    return send(device, std::move(setup), sent);
}

}  // namespace hubtest
