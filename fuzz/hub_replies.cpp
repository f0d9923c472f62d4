// Sends replies to the USB requests of a bound device: the root hub driver runs in-process on
// the framework (as in hub_transmit); for every input a device is bound, its configuration
// selected, and a fixed set of requests (control IN and OUT, bulk IN and OUT, select
// interface, pipe request, port status and reset) parked. The input then becomes replies that
// echo one of those requests' headers, possibly with another reply kind or request id, with
// any payload. Every transmit completes exactly once at once, every URB at most once (exactly
// once after the device goes), and no reply writes outside a URB's buffer: the buffers are
// allocated at their exact sizes, so ASan sees any overrun.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/DriverModule.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/Urb.h"

using namespace kernel;

extern "C" NtStatus DriverEntry(const DriverEntryArguments& arguments, Driver** driver);

namespace {

constexpr size_t kMaxReplies = 32;
constexpr uint32_t kAddress = 9;
constexpr uint32_t kBindPayloadLength = 65878;
constexpr size_t kBlob = 38, kSerial = 65719;

using Bytes = std::vector<uint8_t>;

struct Completion {
    std::atomic<int> count{0};
    std::vector<uint8_t> output;
    uint64_t information = 0;
};

bool setUp()
{
    setKernelLogFile("/dev/null");
    PnpManager& pnp = PnpManager::instance();
    pnp.registerService(u"twhub", {"", DriverEntry}, kGuidDeviceClassUsb);
    pnp.bindHardwareId(u"USB\\TWHUB", u"twhub");
    return true;
}

std::shared_ptr<Completion> send(Device* device, RequestSetup setup, Request** sent = nullptr)
{
    auto completion = std::make_shared<Completion>();
    setup.onCompleted = [completion](Request* request) {
        completion->information = request->information();
        completion->output = request->returnedOutput();
        if (completion->count.fetch_add(1) != 0) __builtin_trap();
    };
    Request* request = nullptr;
    if (!ntSuccess(Request::create(std::move(setup), &request))) __builtin_trap();
    if (sent) {
        request->reference();
        *sent = request;
    }
    device->dispatchRequest(request);
    return completion;
}

void transmit(Device* hub, FileObject* file, Bytes message)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::DeviceControl;
    setup.parameters.ioControlCode = kIoctlHubTransmit;
    setup.input = std::move(message);
    setup.file = file;
    if (send(hub, std::move(setup))->count.load() != 1) __builtin_trap();
}

// The next message for the client, or empty.
Bytes receive(Device* hub, FileObject* file)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::DeviceControl;
    setup.parameters.ioControlCode = kIoctlHubReceive;
    setup.parameters.outputLength = 4096;
    setup.file = file;
    Request* request = nullptr;
    auto completion = send(hub, std::move(setup), &request);
    for (int i = 0; i < 200 && completion->count.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (completion->count.load() == 0) request->cancel();
    request->dereference();
    if (completion->count.load() != 1) __builtin_trap();
    Bytes out = completion->output;
    out.resize(std::min<size_t>(out.size(), completion->information));
    return out;
}

Bytes header(uint8_t type, uint32_t payloadLength, uint32_t address = 0)
{
    Bytes m(33 + payloadLength, 0);
    m[0] = type;
    std::memcpy(&m[25], &address, 4);
    std::memcpy(&m[29], &payloadLength, 4);
    return m;
}

Bytes kConfiguration = {9, 2, 48, 0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x50, 0, 7, 5, 0x81, 2, 0x00,
                              0x02, 0, 7, 5, 0x02, 2, 0x00, 0x02, 0, 9, 4, 1, 0, 0, 3, 0, 0, 0, 9, 4, 1, 1, 1, 3, 0,
                              0, 0, 7, 5, 0x83, 3, 8, 0, 4};

Bytes bindRecord()
{
    Bytes m = header(39, kBindPayloadLength, kAddress);
    // A USB 1.1 device: its bind asks it for no OS descriptors.
    const Bytes device = {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    m[37] = 2;
    std::memcpy(&m[kBlob], device.data(), device.size());
    Bytes configuration = kConfiguration;
    configuration[2] = static_cast<uint8_t>(configuration.size());
    std::memcpy(&m[kBlob + device.size()], configuration.data(), configuration.size());
    m[kSerial] = 'Z';
    return m;
}

Device* childOf(Device* hub)
{
    for (const KString& link : KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbDevice)) {
        Device* device = KernelNamespace::instance().referenceDevice(link);
        if (device && device != hub) return device;
        if (device) device->dereference();
    }
    return nullptr;
}

// A request of the device with its URB and exactly-sized buffer.
struct Submitted {
    std::unique_ptr<uint8_t[]> urb;
    std::unique_ptr<uint8_t[]> buffer;
    std::shared_ptr<Completion> completion;
    Bytes message;
};

std::shared_ptr<Completion> submit(Device* child, uint32_t code, void* argument)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = code;
    setup.parameters.arguments[0] = argument;
    return send(child, std::move(setup));
}

Submitted transfer(Device* hub, FileObject* file, Device* child, uint16_t function, uint32_t flags, uint32_t length,
                   UsbdHandle pipe)
{
    Submitted s;
    s.urb.reset(new uint8_t[sizeof(UrbTransfer)]());
    s.buffer.reset(new uint8_t[length ? length : 1]());
    auto* urb = reinterpret_cast<UrbTransfer*>(s.urb.get());
    urb->header.length = sizeof(UrbTransfer);
    urb->header.function = function;
    urb->transferFlags = flags;
    urb->transferBufferLength = length;
    urb->transferBuffer = s.buffer.get();
    urb->pipeHandle = pipe;
    urb->descriptorType = 1;
    s.completion = submit(child, kIoctlInternalUsbSubmitUrb, urb);
    s.message = receive(hub, file);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    PnpManager& pnp = PnpManager::instance();
    KString node;
    if (!ntSuccess(pnp.createRootNode(u"USB", {u"USB\\TWHUB"}, &node))) __builtin_trap();
    pnp.waitIdle(std::chrono::seconds(60));
    std::vector<KString> links = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceTwHub);
    if (links.size() != 1) __builtin_trap();
    Device* hub = KernelNamespace::instance().referenceDevice(links[0]);
    FileObject* file = nullptr;
    if (!hub || !ntSuccess(FileObject::open(hub, {100, u"/usr/bin/fuzzclient"}, &file))) __builtin_trap();
    transmit(hub, file, header(3, 0));
    receive(hub, file);
    transmit(hub, file, bindRecord());
    Device* child = nullptr;
    for (int i = 0; i < 100 && !child; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pnp.waitIdle(std::chrono::seconds(60));
        child = childOf(hub);
    }
    if (!child) __builtin_trap();

    // Configuration 1 selected: the pipe handles of interface 0.
    std::vector<Submitted> requests;
    {
        Submitted select;
        const size_t length = kUrbSelectConfigurationInterfaces + 16 + 2 * 20;
        select.urb.reset(new uint8_t[length]());
        auto* urb = reinterpret_cast<UrbSelectConfiguration*>(select.urb.get());
        urb->header.length = static_cast<uint16_t>(length);
        urb->header.function = kUrbSelectConfiguration;
        urb->configurationDescriptor = kConfiguration.data();
        select.completion = submit(child, kIoctlInternalUsbSubmitUrb, urb);
        select.message = receive(hub, file);
        requests.push_back(std::move(select));
    }
    Bytes selectReply(requests[0].message.begin(), requests[0].message.begin() + 33);
    selectReply.resize(33 + 16, 0);
    selectReply[29] = 16;
    transmit(hub, file, selectReply);
    const auto* pipes = reinterpret_cast<const UsbdPipeInformation*>(requests[0].urb.get() + kUrbSelectConfigurationInterfaces + 16);
    const UsbdHandle bulkIn = pipes[0].pipeHandle, bulkOut = pipes[1].pipeHandle;

    requests.push_back(transfer(hub, file, child, kUrbGetDescriptorFromDevice, 1, 18, 0));
    requests.push_back(transfer(hub, file, child, kUrbVendorDevice, 0, 4, 0));
    requests.push_back(transfer(hub, file, child, kUrbVendorInterface, 1, 3, 0));
    requests.push_back(transfer(hub, file, child, kUrbGetConfiguration, 1, 1, 0));
    requests.push_back(transfer(hub, file, child, kUrbBulkOrInterruptTransfer, 1, 7, bulkIn));
    requests.push_back(transfer(hub, file, child, kUrbBulkOrInterruptTransfer, 0, 5, bulkOut));
    {
        Submitted select;
        const size_t length = kUrbSelectInterfaceInterface + 16 + 20;
        select.urb.reset(new uint8_t[length]());
        auto* urb = reinterpret_cast<UrbSelectInterface*>(select.urb.get());
        urb->header.length = static_cast<uint16_t>(length);
        urb->header.function = kUrbSelectInterface;
        urb->configurationHandle = reinterpret_cast<UrbSelectConfiguration*>(requests[0].urb.get())->configurationHandle;
        select.urb[kUrbSelectInterfaceInterface + 2] = 1;  // interface 1, alternate setting 1 (one pipe)
        select.urb[kUrbSelectInterfaceInterface + 3] = 1;
        select.completion = submit(child, kIoctlInternalUsbSubmitUrb, urb);
        select.message = receive(hub, file);
        requests.push_back(std::move(select));
    }
    {
        Submitted pipe;
        pipe.urb.reset(new uint8_t[sizeof(UrbPipeRequest)]());
        auto* urb = reinterpret_cast<UrbPipeRequest*>(pipe.urb.get());
        urb->header.length = sizeof(UrbPipeRequest);
        urb->header.function = kUrbSyncResetPipeAndClearStall;
        urb->pipeHandle = bulkIn;
        pipe.completion = submit(child, kIoctlInternalUsbSubmitUrb, urb);
        pipe.message = receive(hub, file);
        requests.push_back(std::move(pipe));
    }
    {
        Submitted status;
        status.urb.reset(new uint8_t[4]());
        status.completion = submit(child, kIoctlInternalUsbGetPortStatus, status.urb.get());
        status.message = receive(hub, file);
        requests.push_back(std::move(status));
        Submitted reset;
        reset.completion = submit(child, kIoctlInternalUsbResetPort, nullptr);
        reset.message = receive(hub, file);
        requests.push_back(std::move(reset));
    }

    // Input records: [request index][flags][kind][id][length lo][length hi][payload].
    size_t at = 0;
    for (size_t replies = 0; replies < kMaxReplies && at + 6 <= size; ++replies) {
        const Submitted& target = requests[data[at] % requests.size()];
        const uint8_t flags = data[at + 1], kind = data[at + 2], id = data[at + 3];
        size_t length = data[at + 4] | (static_cast<size_t>(data[at + 5]) << 8);
        at += 6;
        length = std::min(length, size - at);
        if (target.message.size() < 33) continue;
        Bytes reply(target.message.begin(), target.message.begin() + 33);
        if (flags & 1) reply[17] = kind;  // another reply kind of this hub
        if (flags & 2) reply[5] ^= id;    // another request id
        const uint32_t payloadLength = static_cast<uint32_t>(length);
        std::memcpy(&reply[29], &payloadLength, 4);
        reply.insert(reply.end(), data + at, data + at + length);
        at += length;
        transmit(hub, file, std::move(reply));
        while (!receive(hub, file).empty()) {
            // Aborts of cancelled requests and the like: drained.
        }
    }

    file->closeHandle();
    child->dereference();
    hub->dereference();
    if (!ntSuccess(pnp.removeNode(node))) __builtin_trap();
    pnp.waitIdle(std::chrono::seconds(60));
    for (const Submitted& request : requests) {
        if (request.completion->count.load() != 1) __builtin_trap();  // every request ends once
    }
    return 0;
}
