// Sends replies to the USB requests of a bound device: the root hub driver runs in-process on
// the framework (as in hub_transmit), with one hub, one bound device and its configuration
// selected once for the process. An input is a run of replies, each to one of a fixed set of
// requests (select configuration, control IN and OUT, bulk IN and OUT, isochronous IN, select
// interface, pipe request, port status and reset), which is parked when a reply first names
// it; the reply echoes that request's header, possibly with another reply kind or request id,
// with any payload. What still waits afterwards is cancelled. Every transmit completes exactly once at once, every
// request exactly once, and no reply writes outside a URB's buffer nor reports more bytes than
// the buffer (or one of its packets) holds: the buffers are allocated at their exact sizes, so
// ASan sees any overrun.
//
// Nothing waits: the hub hands a waiting message to a receive request at once, so a receive
// that is not complete when its dispatch returns found none and is cancelled.
//
// Input records: [request index][flags][kind][id][length lo][length hi][payload]; flags bit 0
// puts `kind` into the reply token's low byte, bit 1 xors `id` into the request id. The seeds
// (corpus/fuzz_hub_replies) are the well-formed replies of every request, alone and together.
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

#include "KernelChannel.h"

using namespace kernel;
using fuzzkernel::Bytes;
using fuzzkernel::childOf;
using fuzzkernel::Completion;
using fuzzkernel::header;
using fuzzkernel::receive;
using fuzzkernel::send;
using fuzzkernel::transmit;

extern "C" NtStatus DriverEntry(const DriverEntryArguments& arguments, Driver** driver);

namespace {

constexpr uint32_t kAddress = 9;
constexpr uint32_t kBindPayloadLength = 65878;
constexpr size_t kBlob = 38, kSerial = 65719;
constexpr uint32_t kIsoPackets = 3, kIsoPacketSize = 64, kIsoBuffer = 150;  // the last packet has 22 bytes

// Interface 0: bulk IN 0x81, bulk OUT 0x02, isochronous IN 0x84 of 64 bytes; interface 1:
// alternate 0 without endpoints, alternate 1 with interrupt IN 0x83.
Bytes kConfiguration = {9, 2, 0, 0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0, 3, 8, 6, 0x50, 0, 7, 5, 0x81, 2, 0x00, 0x02, 0,
                        7, 5, 0x02, 2, 0x00, 0x02, 0, 7, 5, 0x84, 1, kIsoPacketSize, 0, 1, 9, 4, 1, 0, 0, 3, 0, 0, 0,
                        9, 4, 1, 1, 1, 3, 0, 0, 0, 7, 5, 0x83, 3, 8, 0, 4};

Bytes bindRecord()
{
    Bytes m = header(39, kBindPayloadLength, kAddress);
    // A USB 1.1 device: its bind asks it for no OS descriptors.
    const Bytes device = {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    m[37] = 2;
    std::memcpy(&m[kBlob], device.data(), device.size());
    kConfiguration[2] = static_cast<uint8_t>(kConfiguration.size());
    std::memcpy(&m[kBlob + device.size()], kConfiguration.data(), kConfiguration.size());
    m[kSerial] = 'Z';
    return m;
}

// A parked request of the device: its URB (or argument) and exactly-sized buffers, what it
// sent and how much it may report.
struct Submitted {
    std::unique_ptr<uint8_t[]> urb;
    std::unique_ptr<uint8_t[]> buffer;
    std::unique_ptr<UsbdIsoPacket[]> packets;
    uint32_t length = 0;  // of a transfer's buffer
    std::shared_ptr<Completion> completion;
    Request* request = nullptr;  // referenced
    Bytes message;
};

struct World {
    Device* hub = nullptr;
    FileObject* file = nullptr;
    Device* child = nullptr;
    UsbdHandle bulkIn = 0, bulkOut = 0, isoIn = 0, configuration = 0;
};

void submit(const World& w, Submitted* s, uint32_t code, void* argument)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = code;
    setup.parameters.arguments[0] = argument;
    s->completion = send(w.child, std::move(setup), &s->request);
    s->message = receive(w.hub, w.file);
}

Submitted selectConfiguration(const World& w)
{
    Submitted s;
    const size_t length = kUrbSelectConfigurationInterfaces + 16 + 3 * 20;
    s.urb.reset(new uint8_t[length]());
    auto* urb = reinterpret_cast<UrbSelectConfiguration*>(s.urb.get());
    urb->header.length = static_cast<uint16_t>(length);
    urb->header.function = kUrbSelectConfiguration;
    urb->configurationDescriptor = kConfiguration.data();
    submit(w, &s, kIoctlInternalUsbSubmitUrb, urb);
    return s;
}

Submitted transfer(const World& w, uint16_t function, uint32_t flags, uint32_t length, UsbdHandle pipe)
{
    Submitted s;
    s.length = length;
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
    submit(w, &s, kIoctlInternalUsbSubmitUrb, urb);
    return s;
}

Submitted isochronousIn(const World& w)
{
    Submitted s;
    s.length = kIsoBuffer;
    s.urb.reset(new uint8_t[sizeof(UrbIsochTransfer)]());
    s.buffer.reset(new uint8_t[kIsoBuffer]());
    s.packets.reset(new UsbdIsoPacket[kIsoPackets]());
    for (uint32_t i = 0; i < kIsoPackets; ++i) s.packets[i].offset = i * kIsoPacketSize;
    auto* urb = reinterpret_cast<UrbIsochTransfer*>(s.urb.get());
    urb->header.length = sizeof(UrbIsochTransfer);
    urb->header.function = kUrbIsochTransfer;
    urb->pipeHandle = w.isoIn;
    urb->transferFlags = kUsbdStartIsoTransferAsap | kUsbdShortTransferOk;
    urb->transferBufferLength = kIsoBuffer;
    urb->transferBuffer = s.buffer.get();
    urb->numberOfPackets = kIsoPackets;
    urb->packets = s.packets.get();
    submit(w, &s, kIoctlInternalUsbSubmitUrb, urb);
    return s;
}

Submitted selectInterface(const World& w)
{
    Submitted s;
    const size_t length = kUrbSelectInterfaceInterface + 16 + 20;
    s.urb.reset(new uint8_t[length]());
    auto* urb = reinterpret_cast<UrbSelectInterface*>(s.urb.get());
    urb->header.length = static_cast<uint16_t>(length);
    urb->header.function = kUrbSelectInterface;
    urb->configurationHandle = w.configuration;
    s.urb[kUrbSelectInterfaceInterface + 2] = 1;  // interface 1, alternate setting 1 (one pipe)
    s.urb[kUrbSelectInterfaceInterface + 3] = 1;
    submit(w, &s, kIoctlInternalUsbSubmitUrb, urb);
    return s;
}

Submitted pipeRequest(const World& w)
{
    Submitted s;
    s.urb.reset(new uint8_t[sizeof(UrbPipeRequest)]());
    auto* urb = reinterpret_cast<UrbPipeRequest*>(s.urb.get());
    urb->header.length = sizeof(UrbPipeRequest);
    urb->header.function = kUrbSyncResetPipeAndClearStall;
    urb->pipeHandle = w.bulkIn;
    submit(w, &s, kIoctlInternalUsbSubmitUrb, urb);
    return s;
}

Submitted portRequest(const World& w, uint32_t code)
{
    Submitted s;
    s.urb.reset(new uint8_t[4]());
    submit(w, &s, code, code == kIoctlInternalUsbGetPortStatus ? s.urb.get() : nullptr);
    return s;
}

// Request `index` of the fixed set, parked.
Submitted park(const World& w, size_t index)
{
    switch (index) {
        case 0: return selectConfiguration(w);
        case 1: return transfer(w, kUrbGetDescriptorFromDevice, 1, 18, 0);
        case 2: return transfer(w, kUrbVendorDevice, 0, 4, 0);
        case 3: return transfer(w, kUrbVendorInterface, 1, 3, 0);
        case 4: return transfer(w, kUrbGetConfiguration, 1, 1, 0);
        case 5: return transfer(w, kUrbBulkOrInterruptTransfer, 1, 7, w.bulkIn);
        case 6: return transfer(w, kUrbBulkOrInterruptTransfer, 0, 5, w.bulkOut);
        case 7: return isochronousIn(w);
        case 8: return selectInterface(w);
        case 9: return pipeRequest(w);
        case 10: return portRequest(w, kIoctlInternalUsbGetPortStatus);
        default: return portRequest(w, kIoctlInternalUsbResetPort);
    }
}

// The hub with its device bound and configuration 1 selected, for the whole process.
World setUp()
{
    setKernelLogFile("");  // the lines are formatted, and written nowhere
    PnpManager& pnp = PnpManager::instance();
    pnp.registerService(u"twhub", {"", DriverEntry}, kGuidDeviceClassUsb);
    pnp.bindHardwareId(u"USB\\TWHUB", u"twhub");
    KString node;
    if (!ntSuccess(pnp.createRootNode(u"USB", {u"USB\\TWHUB"}, &node))) __builtin_trap();
    pnp.waitIdle(std::chrono::seconds(60));
    std::vector<KString> links = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceTwHub);
    if (links.size() != 1) __builtin_trap();
    World w;
    w.hub = KernelNamespace::instance().referenceDevice(links[0]);
    if (!w.hub || !ntSuccess(FileObject::open(w.hub, {100, u"/usr/bin/fuzzclient"}, &w.file))) __builtin_trap();
    transmit(w.hub, w.file, header(3, 0));
    receive(w.hub, w.file);
    transmit(w.hub, w.file, bindRecord());
    for (int i = 0; i < 10000 && !w.child; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pnp.waitIdle(std::chrono::seconds(60));
        w.child = childOf(w.hub);
    }
    if (!w.child) __builtin_trap();
    Submitted select = selectConfiguration(w);
    Bytes reply(select.message.begin(), select.message.begin() + 33);
    reply.resize(33 + 16, 0);
    reply[29] = 16;
    transmit(w.hub, w.file, reply);
    if (select.completion->count.load() != 1) __builtin_trap();
    select.request->dereference();
    const auto* urb = reinterpret_cast<const UrbSelectConfiguration*>(select.urb.get());
    const auto* pipes = reinterpret_cast<const UsbdPipeInformation*>(select.urb.get() + kUrbSelectConfigurationInterfaces + 16);
    w.configuration = urb->configurationHandle;
    w.bulkIn = pipes[0].pipeHandle;
    w.bulkOut = pipes[1].pipeHandle;
    w.isoIn = pipes[2].pipeHandle;
    if (!w.configuration || !w.bulkIn || !w.bulkOut || !w.isoIn) __builtin_trap();
    return w;
}

// What a completed request may have reported.
void checkReported(const Submitted& s)
{
    if (s.packets) {
        const auto* urb = reinterpret_cast<const UrbIsochTransfer*>(s.urb.get());
        if (urb->transferBufferLength > s.length) __builtin_trap();
        for (uint32_t i = 0; i < kIsoPackets; ++i) {
            const uint32_t end = i + 1 < kIsoPackets ? s.packets[i + 1].offset : kIsoBuffer;
            if (s.packets[i].length > end - s.packets[i].offset) __builtin_trap();
        }
    } else if (s.length) {
        const auto* urb = reinterpret_cast<const UrbTransfer*>(s.urb.get());
        if (urb->transferBufferLength > s.length) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const World w = setUp();

    // A request is parked when a reply first names it, so that an input pays only for the
    // requests it answers.
    constexpr size_t kRequestKinds = 12;
    std::vector<Submitted> requests(kRequestKinds);
    fuzzkernel::replayReplies(
        w.hub, w.file, requests, [](size_t index) { return park(w, index); }, data, size, false);

    for (Submitted& request : requests) {
        if (!request.completion) continue;
        if (request.completion->count.load() == 0) request.request->cancel();
        request.request->dereference();
    }
    while (!receive(w.hub, w.file).empty()) {
        // The aborts of the cancelled requests and the like.
    }
    for (const Submitted& request : requests) {
        if (!request.completion) continue;
        if (request.completion->count.load() != 1) __builtin_trap();  // every request ends once
        checkReported(request);
    }
    return 0;
}
