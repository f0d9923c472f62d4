// What a server sends a device's function driver: the root hub driver runs in-process with
// the USB stack's function drivers registered as kernelhost registers them; each input binds
// one device (a communication-class device with an ACM function, for the serial driver, or a
// vendor-class device, for the generic driver), answers every message the hub sends for it
// from the input (the device and configuration descriptors the driver reads, the selection,
// the serial driver's class requests and bulk reads, anything else), then unbinds it. The
// device must go: its node is removed within the time limit, whatever the answers were.
//
// Input: [device kind][records...]; for each message the hub sends, one record. For a control
// transfer: [flags][length][data]: flags bit 7 answers with a stall, bit 6 reports the
// length byte that follows instead of the data's; otherwise the payload is [length][bytes].
#include <chrono>
#include <thread>
#include <vector>

#include "HubWorld.h"
#include "platform/usbstack/GenericUsbDriver.h"
#include "platform/usbstack/UsbSerialDriver.h"

using namespace kernel;
using namespace fuzzhub;

namespace {

constexpr uint8_t kUnbind = 7, kControlTransfer = 13, kBind = 39;
constexpr uint32_t kDeviceAddress = 5;
constexpr size_t kMaxMessages = 48;
constexpr auto kFirstMessageLimit = std::chrono::milliseconds(300);
constexpr auto kNextMessageLimit = std::chrono::milliseconds(30);
constexpr auto kRemovalLimit = std::chrono::seconds(8);

// A USB 2.0 modem of the communication class (ACM) with its data interface, and a
// vendor-class device with one bulk pair.
const Bytes kModem = {18,   1, 0x00, 0x02, 2, 0,    0,    64,   0x45, 0x23, 0x01, 0x00, 0x00, 0x01, 0,    0, 3,
                      1,    9, 2,    67,   0, 2,    1,    0,    0x80, 50,   9,    4,    0,    0,    1,    2, 2,
                      1,    0, 5,    0x24, 0, 0x10, 1,    5,    0x24, 1,    0,    1,    4,    0x24, 2,    2, 5,
                      0x24, 6, 0,    1,    7, 5,    0x83, 3,    0x10, 0,    16,   9,    4,    1,    0,    2, 0x0A,
                      0,    0, 0,    7,    5, 0x02, 2,    0x40, 0,    0,    7,    5,    0x81, 2,    0x40, 0, 0};
const Bytes kVendorDevice = {18, 1, 0x00, 0x02, 0xFF, 0, 0,    64, 0x34, 0x12, 0x79, 0x56, 0, 1,    1, 2,    3,
                             1,  9, 2,    32,   0,    1, 1,    0,  0x80, 50,   9,    4,    0, 0,    2, 0xFF, 0,
                             0,  0, 7,    5,    0x81, 2, 0x40, 0,  0,    7,    5,    0x02, 2, 0x40, 0, 0};

struct Hub {
    Device* device = nullptr;
    FileObject* file = nullptr;
};

Hub setUpHub()
{
    setKernelLogFile("");
    PnpManager& pnp = PnpManager::instance();
    pnp.registerService(usbstack::kGenericServiceName, {"", usbstack::genericDriverEntry}, kGuidDeviceClassUsb);
    pnp.bindCompatibleIdPrefix(usbstack::kGenericCompatiblePrefix, usbstack::kGenericServiceName);
    pnp.registerService(usbstack::kUsbSerialServiceName, {"", usbstack::usbSerialDriverEntry}, kGuidDeviceClassPorts);
    for (const char16_t* id : usbstack::kUsbSerialCompatibleIds)
        pnp.bindHardwareId(id, usbstack::kUsbSerialServiceName);
    Hub hub;
    startHubAndLogIn(&hub.device, &hub.file);
    return hub;
}

Bytes bindRecord(const Bytes& blob)
{
    Bytes m = header(kBind, kBindPayloadLength, kDeviceAddress);
    m[37] = 2;
    std::memcpy(&m[kBlob], blob.data(), blob.size());
    m[kSerial] = 'F';
    return m;
}

// The next message the hub sends, waiting up to `limit`; empty when none came.
Bytes nextMessage(const Hub& hub, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Bytes m = receive(hub.device, hub.file, 128 * 1024);
        if (m.size() >= fuzzkernel::kHeaderSize) return m;
        if (std::chrono::steady_clock::now() > until) return {};
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

Bytes replyTo(const Bytes& message, const Bytes& payload)
{
    Bytes reply(message.begin(), message.begin() + fuzzkernel::kHeaderSize);
    const uint32_t length = static_cast<uint32_t>(payload.size());
    std::memcpy(&reply[29], &length, 4);
    reply.insert(reply.end(), payload.begin(), payload.end());
    return reply;
}

Bytes answer(const Bytes& message, Reader* input)
{
    if (message[0] != kControlTransfer || message.size() < fuzzkernel::kHeaderSize + 16)
        return replyTo(message, input->bytes(input->byte()));
    const uint8_t flags = input->byte();
    const Bytes data = (flags & 0x80) ? Bytes() : input->bytes(input->byte());
    const int32_t result = (flags & 0x80) ? -32 : static_cast<int32_t>(data.size());
    const uint32_t reported = (flags & 0x40) ? input->byte() : static_cast<uint32_t>(data.size());
    Bytes payload(message.begin() + 41, message.begin() + 49);  // the setup packet
    payload.insert(payload.end(), reinterpret_cast<const uint8_t*>(&result),
                   reinterpret_cast<const uint8_t*>(&result) + 4);
    payload.insert(payload.end(), reinterpret_cast<const uint8_t*>(&reported),
                   reinterpret_cast<const uint8_t*>(&reported) + 4);
    payload.insert(payload.end(), data.begin(), data.end());
    return replyTo(message, payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Hub hub = setUpHub();
    if (size == 0) return 0;
    Reader input{data, size};
    const Bytes& blob = (input.byte() & 1) ? kVendorDevice : kModem;
    transmit(hub.device, hub.file, bindRecord(blob));
    auto limit = kFirstMessageLimit;
    for (size_t messages = 0; messages < kMaxMessages && !input.done(); ++messages) {
        const Bytes m = nextMessage(hub, limit);
        if (m.empty()) break;
        limit = kNextMessageLimit;
        transmit(hub.device, hub.file, answer(m, &input));
    }
    // The hub binds on a task of its own (after asking the device for its OS descriptor):
    // unbound before its node is there, the task could still hold its copy of the record when
    // the input ends, which the leak check would report. What it asks meanwhile gets nothing.
    const auto bound = std::chrono::steady_clock::now() + kRemovalLimit;
    for (Device* child = nullptr; !child;) {
        if (std::chrono::steady_clock::now() > bound) __builtin_trap();
        const Bytes m = receive(hub.device, hub.file, 128 * 1024);
        if (m.size() >= fuzzkernel::kHeaderSize) transmit(hub.device, hub.file, replyTo(m, {}));
        PnpManager::instance().waitIdle(std::chrono::milliseconds(5));
        child = childOf(hub.device);
        if (child) child->dereference();
    }
    transmit(hub.device, hub.file, header(kUnbind, 0, kDeviceAddress));
    // What the driver still sends while it stops is answered with nothing.
    const auto until = std::chrono::steady_clock::now() + kRemovalLimit;
    for (;;) {
        PnpManager::instance().waitIdle(std::chrono::milliseconds(20));
        Device* child = childOf(hub.device);
        if (!child) break;
        child->dereference();
        if (std::chrono::steady_clock::now() > until) __builtin_trap();
        const Bytes m = receive(hub.device, hub.file, 128 * 1024);
        if (m.size() >= fuzzkernel::kHeaderSize) transmit(hub.device, hub.file, replyTo(m, {}));
    }
    while (receive(hub.device, hub.file, 128 * 1024).size() >= fuzzkernel::kHeaderSize) {
    }
    return 0;
}
