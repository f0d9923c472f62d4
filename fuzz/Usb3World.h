/*
 * Puts one configured device behind the USB controller driver and hands its pipe and stream
 * handles to a fuzz target in a World. setUp logs in on the controller's file, binds the device,
 * answers its control transfers, selects the configuration and opens the first streams. From then
 * on transfer, openStreams and pipeRequest each build a URB and pass it to submit, which sends it
 * and takes the next message from the controller as the one it caused. The caller replies with
 * answer and transmit. Messages left unread before a submit would be paired with the wrong
 * request.
 */
#pragma once

// What the fuzz targets that drive a SuperSpeed device of the USB 3 controller share: the
// device (one vendor interface with bulk endpoints, three of them with streams), the controller
// it is bound on for the whole process, enumerated and configured, with four streams open on
// bulk OUT 0x01 and bulk IN 0x81, and requests sent to it as its function driver would, with
// their URBs and buffers at their exact sizes.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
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

extern "C" kernel::NtStatus DriverEntry(const kernel::DriverEntryArguments& arguments, kernel::Driver** driver);

namespace fuzzusb3 {

using namespace kernel;
using fuzzkernel::Bytes;
using fuzzkernel::childOf;
using fuzzkernel::Completion;
using fuzzkernel::header;
using fuzzkernel::receive;
using fuzzkernel::send;
using fuzzkernel::transmit;

inline constexpr uint32_t kAddress = 9;
inline constexpr uint32_t kBindPayloadLength = 65878;
// Offsets in the whole message, not the payload: after the 33-byte header they are payload bytes 4
// and 5.
inline constexpr size_t kSpeed = 37, kBlob = 38;
inline constexpr uint8_t kLogin = 3, kControlTransfer = 13, kStreamsDisable = 72, kBind = 39;
inline constexpr uint32_t kStreams = 4, kOpenedStreams = 2;

// The answer to `request`: its header with `payload`.
inline Bytes answer(const Bytes& request, const Bytes& payload)
{
    // The request's header is echoed except for its last four bytes, the payload length at offset
    // 29. The request must hold at least 33 bytes.
    Bytes reply(request.begin(), request.begin() + 33);
    const uint32_t length = static_cast<uint32_t>(payload.size());
    std::memcpy(&reply[29], &length, 4);
    reply.insert(reply.end(), payload.begin(), payload.end());
    return reply;
}

inline Bytes result(int32_t value)
{
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// A SuperSpeed device without a serial number; one vendor interface with bulk OUT 0x01, bulk
// IN 0x81 and bulk IN 0x83 of 4 streams each (companion MaxStreams 2), and bulk OUT 0x02 and
// bulk IN 0x82 without streams.
inline const Bytes kDevice = {18, 1, 0x00, 0x03, 0, 0, 0, 9, 0x34, 0x12, 0x7A, 0x56, 0x00, 0x01, 0, 0, 0, 1};
inline const Bytes kConfiguration = {9, 2, 83,   0, 1,    1,    0, 0x80, 50,              //
                                     9, 4, 0,    0, 5,    0xFF, 0, 0,    0,               //
                                     7, 5, 0x01, 2, 0x00, 0x04, 0, 6,    48, 3, 2, 0, 0,  //
                                     7, 5, 0x81, 2, 0x00, 0x04, 0, 6,    48, 3, 2, 0, 0,  //
                                     7, 5, 0x83, 2, 0x00, 0x04, 0, 6,    48, 3, 2, 0, 0,  //
                                     7, 5, 0x02, 2, 0x00, 0x04, 0, 6,    48, 3, 0, 0, 0,  //
                                     7, 5, 0x82, 2, 0x00, 0x04, 0, 6,    48, 3, 0, 0, 0};
// Must equal the number of endpoints in kConfiguration: setUp sizes the select URB's pipe array by
// it.
inline constexpr uint32_t kPipes = 5;

// The two descriptors lie back to back: 18 device bytes at 38, then the configuration from 56 on.
// The other bytes stay as header() left them.
inline Bytes bindRecord()
{
    Bytes m = header(kBind, kBindPayloadLength, kAddress);
    m[kSpeed] = 3;
    std::memcpy(&m[kBlob], kDevice.data(), kDevice.size());
    std::memcpy(&m[kBlob + kDevice.size()], kConfiguration.data(), kConfiguration.size());
    return m;
}

// The answer of a device to a control transfer of the enumeration or configuration.
inline Bytes controlAnswer(const Bytes& request)
{
    // The eight setup bytes start at 41, behind the header and eight payload bytes. Byte 44 is the
    // high half of wValue, which holds the descriptor type. The message must have at least 49
    // bytes, which serveControl checks.
    const uint8_t requestType = request[41], code = request[42], descriptorType = request[44];
    const size_t wLength = request[47] | request[48] << 8;
    Bytes data;
    int32_t value = 0;
    if (requestType == 0x80 && code == 6 && descriptorType == 1) {
        // A host may ask for less than the whole descriptor, so wLength caps the data: 9 yields
        // the first nine bytes.
        data.assign(kDevice.begin(), kDevice.begin() + std::min(wLength, kDevice.size()));
    } else if (requestType == 0x80 && code == 6 && descriptorType == 2) {
        data.assign(kConfiguration.begin(), kConfiguration.begin() + std::min(wLength, kConfiguration.size()));
    } else if (!(requestType == 0 && code == 9)) {
        // Other requests, a string descriptor for one, fail with a negative result and carry no
        // data.
        value = -32;
    }
    // Success reports the byte count, so the set-configuration request, having no data, ends with
    // 0.
    if (value == 0) value = static_cast<int32_t>(data.size());
    // Payload order is setup bytes, result, data length, data. A 9-byte read gives 8 + 4 + 4 + 9 =
    // 25 bytes; a failure gives 16, with its length held at 0 instead of the negative result.
    Bytes payload(request.begin() + 41, request.begin() + 49);
    const Bytes r = result(value);
    payload.insert(payload.end(), r.begin(), r.end());
    const Bytes length = result(value > 0 ? value : 0);
    payload.insert(payload.end(), length.begin(), length.end());
    payload.insert(payload.end(), data.begin(), data.end());
    return answer(request, payload);
}

// A parked request of the device: its URB and exactly-sized buffers, what it sent and how much
// it may report.
struct Submitted {
    // The request points into these heap blocks, so they must live until it completes. Moving a
    // Submitted leaves their addresses unchanged.
    std::unique_ptr<uint8_t[]> urb;
    std::unique_ptr<uint8_t[]> buffer;
    std::unique_ptr<UsbdStreamInformation[]> streams;
    uint32_t length = 0;  // of a transfer's buffer
    std::shared_ptr<Completion> completion;
    // Whoever finishes with the request has to dereference it, as setUp does; destroying a
    // Submitted does not.
    Request* request = nullptr;  // referenced
    Bytes message;
};

struct World {
    Device* controller = nullptr;
    FileObject* file = nullptr;
    Device* child = nullptr;
    UsbdHandle bulkOut = 0, bulkIn = 0, streamIn = 0, plainOut = 0, plainIn = 0;
    UsbdHandle outStreams[kStreams] = {}, inStreams[kStreams] = {};
};

// Does not own the URB: callers move it into the returned Submitted afterwards.
inline Submitted submit(const World& w, void* urb)
{
    Submitted s;
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = kIoctlInternalUsbSubmitUrb;
    setup.parameters.arguments[0] = urb;
    s.completion = send(w.child, std::move(setup), &s.request);
    s.message = receive(w.controller, w.file);
    return s;
}

inline Submitted transfer(const World& w, uint16_t function, uint32_t flags, uint32_t length, UsbdHandle pipe)
{
    auto urbBytes = std::make_unique<uint8_t[]>(sizeof(UrbTransfer));
    auto buffer = std::make_unique<uint8_t[]>(length ? length : 1);
    auto* urb = reinterpret_cast<UrbTransfer*>(urbBytes.get());
    urb->header.length = sizeof(UrbTransfer);
    urb->header.function = function;
    urb->transferFlags = flags;
    urb->transferBufferLength = length;
    urb->transferBuffer = buffer.get();
    urb->pipeHandle = pipe;
    // Filled in whatever the function is, so that one using a setup packet or a descriptor type
    // finds a device-to-host direction and the device descriptor.
    urb->setupPacket[0] = 0x80;
    urb->descriptorType = 1;
    Submitted s = submit(w, urb);
    s.urb = std::move(urbBytes);
    s.buffer = std::move(buffer);
    s.length = length;
    return s;
}

// The request waits for the controller's answer; once it succeeds, the stream handles are in the
// returned streams array, one per entry.
inline Submitted openStreams(const World& w, UsbdHandle pipe, uint32_t count)
{
    auto urbBytes = std::make_unique<uint8_t[]>(sizeof(UrbOpenStaticStreams));
    auto streams = std::make_unique<UsbdStreamInformation[]>(count);
    auto* urb = reinterpret_cast<UrbOpenStaticStreams*>(urbBytes.get());
    urb->header.length = sizeof(UrbOpenStaticStreams);
    urb->header.function = kUrbOpenStaticStreams;
    urb->pipeHandle = pipe;
    urb->numberOfStreams = count;
    urb->streamInfoVersion = kUrbOpenStaticStreamsVersion100;
    urb->streamInfoSize = sizeof(UsbdStreamInformation);
    urb->streams = streams.get();
    Submitted s = submit(w, urb);
    s.urb = std::move(urbBytes);
    s.streams = std::move(streams);
    return s;
}

// Only for functions whose layout is UrbPipeRequest, since the allocation ends there.
inline Submitted pipeRequest(const World& w, uint16_t function, UsbdHandle pipe)
{
    auto urbBytes = std::make_unique<uint8_t[]>(sizeof(UrbPipeRequest));
    auto* urb = reinterpret_cast<UrbPipeRequest*>(urbBytes.get());
    urb->header.length = sizeof(UrbPipeRequest);
    urb->header.function = function;
    urb->pipeHandle = pipe;
    Submitted s = submit(w, urb);
    s.urb = std::move(urbBytes);
    return s;
}

// Answers every control transfer the controller sends until `done` holds.
template <class Done>
inline void serveControl(const World& w, Done done)
{
    // A served message leads straight to the next; otherwise the loop sleeps and lets device work
    // settle. Messages of other kinds are dropped. `done` runs again after the loop, so it must
    // bear repeated calls.
    for (int i = 0; i < 20000 && !done(); ++i) {
        const Bytes m = receive(w.controller, w.file);
        if (m.size() >= 49 && m[0] == kControlTransfer) {
            transmit(w.controller, w.file, controlAnswer(m));
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PnpManager::instance().waitIdle(std::chrono::seconds(60));
    }
    if (!done()) __builtin_trap();
}

// The controller with its device bound, enumerated, configured and streams open on 0x01 and
// 0x81, for the whole process.
inline World setUp()
{
    setKernelLogFile("");  // the lines are formatted, and written nowhere
    PnpManager& pnp = PnpManager::instance();
    // Service and hardware id are registered before the node exists, so that its driver can be
    // found when it appears.
    pnp.registerService(u"twusb3hc", {"", DriverEntry}, kGuidDeviceClassUsb);
    pnp.bindHardwareId(u"ROOT\\TWUSB3HC", u"twusb3hc");
    KString node;
    if (!ntSuccess(pnp.createRootNode(u"USB", {u"ROOT\\TWUSB3HC"}, &node))) __builtin_trap();
    pnp.waitIdle(std::chrono::seconds(60));
    std::vector<KString> links = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceTwUsb3Hcd);
    if (links.size() != 1) __builtin_trap();
    World w;
    w.controller = KernelNamespace::instance().referenceDevice(links[0]);
    if (!w.controller || !ntSuccess(FileObject::open(w.controller, {100, u"/usr/bin/fuzzclient"}, &w.file)))
        __builtin_trap();
    transmit(w.controller, w.file, header(kLogin, 0));
    // Takes the login answer off the queue before the bind.
    receive(w.controller, w.file);
    transmit(w.controller, w.file, bindRecord());
    // The child is kept once found, so later calls of the condition do not look it up again.
    serveControl(w, [&w] { return w.child || (w.child = childOf(w.controller)) != nullptr; });

    // One interface: a 16-byte head and 5 pipes of 20 bytes, 116 bytes past the fixed part.
    const size_t length = kUrbSelectConfigurationInterfaces + 16 + kPipes * 20;
    auto select = std::make_unique<uint8_t[]>(length);
    std::memset(select.get(), 0, length);
    auto* urb = reinterpret_cast<UrbSelectConfiguration*>(select.get());
    urb->header.length = static_cast<uint16_t>(length);
    urb->header.function = kUrbSelectConfiguration;
    urb->configurationDescriptor = const_cast<uint8_t*>(kConfiguration.data());
    UsbdInterfaceInformation info{};
    info.length = static_cast<uint16_t>(16 + kPipes * 20);
    std::memcpy(select.get() + kUrbSelectConfigurationInterfaces, &info, sizeof info);
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = kIoctlInternalUsbSubmitUrb;
    setup.parameters.arguments[0] = urb;
    // Sent directly because submit would swallow the first message, which serveControl may have to
    // answer. `select` must outlive the completion.
    auto selected = send(w.child, std::move(setup));
    serveControl(w, [&selected] { return selected->count.load() == 1; });
    if (!ntSuccess(selected->status)) __builtin_trap();
    // The driver returns the handles in the same URB, behind the interface's 16-byte head.
    const auto* pipes =
        reinterpret_cast<const UsbdPipeInformation*>(select.get() + kUrbSelectConfigurationInterfaces + 16);
    // Indexes follow the endpoint order in kConfiguration; reordering the descriptors would swap
    // these handles. streamIn can carry streams, but none are opened on it here.
    w.bulkOut = pipes[0].pipeHandle;
    w.bulkIn = pipes[1].pipeHandle;
    w.streamIn = pipes[2].pipeHandle;
    w.plainOut = pipes[3].pipeHandle;
    w.plainIn = pipes[4].pipeHandle;
    if (!w.bulkOut || !w.bulkIn || !w.streamIn || !w.plainOut || !w.plainIn) __builtin_trap();

    // Each pair holds a pointer to the World's array, not a copy, so the handles written below
    // land in `w`.
    for (auto [pipe, handles] : {std::pair{w.bulkOut, w.outStreams}, std::pair{w.bulkIn, w.inStreams}}) {
        Submitted open = openStreams(w, pipe, kStreams);
        transmit(w.controller, w.file, answer(open.message, result(0)));
        // Checked right after transmit, without waiting: the answer must have completed the
        // request by the time transmit returns.
        if (open.completion->count.load() != 1 || !ntSuccess(open.completion->status)) __builtin_trap();
        open.request->dereference();
        // Copied out now because the streams array is freed with `open` at the end of each pass.
        for (uint32_t i = 0; i < kStreams; ++i) handles[i] = open.streams[i].pipeHandle;
    }
    return w;
}

}  // namespace fuzzusb3
