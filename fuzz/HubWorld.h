#pragma once

// What the fuzz targets that drive a bound device of the root hub driver share: the device
// (a USB 1.1 device with bulk, isochronous and interrupt endpoints), the hub it is bound on
// for the whole process with configuration 1 selected, and requests sent to it as its
// function driver would, with their URBs and buffers at their exact sizes.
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

extern "C" kernel::NtStatus DriverEntry(const kernel::DriverEntryArguments& arguments, kernel::Driver** driver);

namespace fuzzhub {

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
inline constexpr size_t kBlob = 38, kSerial = 65719;
inline constexpr uint32_t kIsoPackets = 3, kIsoPacketSize = 64, kIsoBuffer = 150;  // the last packet has 22 bytes

// Interface 0: bulk IN 0x81, bulk OUT 0x02, isochronous IN 0x84 of 64 bytes; interface 1:
// alternate 0 without endpoints, alternate 1 with interrupt IN 0x83.
inline Bytes kConfiguration = {9,
                               2,
                               0,
                               0,
                               2,
                               1,
                               0,
                               0x80,
                               50,
                               9,
                               4,
                               0,
                               0,
                               3,
                               8,
                               6,
                               0x50,
                               0,
                               7,
                               5,
                               0x81,
                               2,
                               0x00,
                               0x02,
                               0,
                               7,
                               5,
                               0x02,
                               2,
                               0x00,
                               0x02,
                               0,
                               7,
                               5,
                               0x84,
                               1,
                               kIsoPacketSize,
                               0,
                               1,
                               9,
                               4,
                               1,
                               0,
                               0,
                               3,
                               0,
                               0,
                               0,
                               9,
                               4,
                               1,
                               1,
                               1,
                               3,
                               0,
                               0,
                               0,
                               7,
                               5,
                               0x83,
                               3,
                               8,
                               0,
                               4};

inline Bytes bindRecord()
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

// Takes a fuzz input apart; past its end every byte is 0 and every block empty.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    Bytes bytes(size_t length)
    {
        length = std::min(length, size - at);
        Bytes out(data + at, data + at + length);
        at += length;
        return out;
    }
};

struct World {
    Device* hub = nullptr;
    FileObject* file = nullptr;
    Device* child = nullptr;
    UsbdHandle bulkIn = 0, bulkOut = 0, isoIn = 0, configuration = 0;
};

inline void submit(const World& w, Submitted* s, uint32_t code, void* argument)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = code;
    setup.parameters.arguments[0] = argument;
    s->completion = send(w.child, std::move(setup), &s->request);
    s->message = receive(w.hub, w.file);
}

inline Submitted selectConfiguration(const World& w)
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

// Starts the hub on its root node and logs in to its channel (the drivers above it are the
// caller's to register first); the hub and the open channel are written to hub and file.
inline void startHubAndLogIn(Device** hub, FileObject** file)
{
    PnpManager& pnp = PnpManager::instance();
    pnp.registerService(u"twhub", {"", DriverEntry}, kGuidDeviceClassUsb);
    pnp.bindHardwareId(u"USB\\TWHUB", u"twhub");
    KString node;
    if (!ntSuccess(pnp.createRootNode(u"USB", {u"USB\\TWHUB"}, &node))) __builtin_trap();
    pnp.waitIdle(std::chrono::seconds(60));
    std::vector<KString> links = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceTwHub);
    if (links.size() != 1) __builtin_trap();
    *hub = KernelNamespace::instance().referenceDevice(links[0]);
    if (!*hub || !ntSuccess(FileObject::open(*hub, {100, u"/usr/bin/fuzzclient"}, file))) __builtin_trap();
    transmit(*hub, *file, header(3, 0));
    receive(*hub, *file);
}

// The hub with its device bound and configuration 1 selected, for the whole process.
inline World setUp()
{
    setKernelLogFile("");  // the lines are formatted, and written nowhere
    PnpManager& pnp = PnpManager::instance();
    World w;
    startHubAndLogIn(&w.hub, &w.file);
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
    const auto* pipes =
        reinterpret_cast<const UsbdPipeInformation*>(select.urb.get() + kUrbSelectConfigurationInterfaces + 16);
    w.configuration = urb->configurationHandle;
    w.bulkIn = pipes[0].pipeHandle;
    w.bulkOut = pipes[1].pipeHandle;
    w.isoIn = pipes[2].pipeHandle;
    if (!w.configuration || !w.bulkIn || !w.bulkOut || !w.isoIn) __builtin_trap();
    return w;
}

}  // namespace fuzzhub
