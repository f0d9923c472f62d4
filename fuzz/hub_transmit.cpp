// Drives the root hub driver's channel with transmitted messages and receive requests from
// two handles: the driver is loaded in-process through the PnP manager on a fresh device node
// for every input, which is removed afterwards (with whatever is still queued). Every
// transmit must complete exactly once before the hub returns it, a receive at most once, and
// nothing the hub reads or writes may leave its buffers.
//
// Input: a sequence of records [op][length lo][length hi][length bytes]; op bit 0 picks the
// handle, bit 1 makes the record a receive of `length` bytes instead of a transmit. Bit 2 (with
// bit 1 clear) makes it a bind record: its bytes lie over the speed and the descriptor blob of
// an otherwise zeroed record, whose address is 4 + bits 3-4 and whose serial is "F"; its
// bcdUSB is kept below 2.0, so that the bind asks the device nothing (no server answers here
// and each question would wait out its time-out).
#include <algorithm>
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

using namespace kernel;

extern "C" NtStatus DriverEntry(const DriverEntryArguments& arguments, Driver** driver);

namespace {

constexpr size_t kMaxRecords = 24;
constexpr uint8_t kBindType = 39;
constexpr uint32_t kBindPayloadLength = 65878;
constexpr size_t kBindSpeed = 37, kBindSerial = 65719, kBindBcdUsb = 38 + 2;

std::vector<uint8_t> bindRecord(uint8_t op, const uint8_t* data, size_t length)
{
    std::vector<uint8_t> record(33 + kBindPayloadLength, 0);
    record[0] = kBindType;
    const uint32_t address = 4 + ((op >> 3) & 3);
    std::memcpy(&record[25], &address, sizeof address);
    std::memcpy(&record[29], &kBindPayloadLength, sizeof kBindPayloadLength);
    std::memcpy(&record[kBindSpeed], data, std::min(length, kBindSerial - kBindSpeed));
    record[kBindSerial] = 'F';
    record[kBindBcdUsb] = 0x10;
    record[kBindBcdUsb + 1] = 0x01;
    return record;
}

struct Completion {
    std::atomic<int> count{0};
    NtStatus status = kStatusPending;
};

bool setUp()
{
    setKernelLogFile("/dev/null");
    PnpManager& pnp = PnpManager::instance();
    pnp.registerService(u"twhub", {"", DriverEntry}, kGuidDeviceClassUsb);
    pnp.bindHardwareId(u"USB\\TWHUB", u"twhub");
    return true;
}

void send(Device* hub, FileObject* file, uint32_t code, std::vector<uint8_t> input, size_t outputLength,
          const std::shared_ptr<Completion>& completion)
{
    RequestSetup setup;
    setup.parameters.type = RequestType::DeviceControl;
    setup.parameters.ioControlCode = code;
    setup.parameters.outputLength = outputLength;
    setup.input = std::move(input);
    setup.file = file;
    setup.onCompleted = [completion](Request* request) {
        completion->status = request->completionStatus();
        if (request->information() > request->parameters().outputLength &&
            ntSuccess(request->completionStatus())) {
            __builtin_trap();  // claims more output than the buffer holds
        }
        if (completion->count.fetch_add(1) != 0) __builtin_trap();
    };
    Request* request = nullptr;
    if (!ntSuccess(Request::create(std::move(setup), &request))) return;
    hub->dispatchRequest(request);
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
    if (!hub) __builtin_trap();

    FileObject* files[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        if (!ntSuccess(FileObject::open(hub, {100 + i, u"/usr/bin/fuzzclient"}, &files[i]))) __builtin_trap();
    }
    std::vector<std::shared_ptr<Completion>> receives;
    bool bound = false;
    size_t at = 0;
    for (size_t records = 0; records < kMaxRecords && at + 3 <= size; ++records) {
        const uint8_t op = data[at];
        size_t length = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
        at += 3;
        FileObject* file = files[op & 1];
        if (op & 2) {
            receives.push_back(std::make_shared<Completion>());
            send(hub, file, kIoctlHubReceive, {}, length, receives.back());
            continue;
        }
        length = std::min(length, size - at);
        std::vector<uint8_t> input =
            (op & 4) ? bindRecord(op, data + at, length) : std::vector<uint8_t>(data + at, data + at + length);
        bound = bound || (op & 4);
        at += length;
        auto transmit = std::make_shared<Completion>();
        send(hub, file, kIoctlHubTransmit, std::move(input), 0, transmit);
        if (transmit->count.load() != 1) __builtin_trap();  // every handler completes it at once
    }

    if (bound) {
        // Let the bind tasks report their children, so that their creation runs too.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pnp.waitIdle(std::chrono::seconds(60));
    }
    for (FileObject* file : files) file->closeHandle();
    hub->dereference();
    if (!ntSuccess(pnp.removeNode(node))) __builtin_trap();
    pnp.waitIdle(std::chrono::seconds(60));
    for (const auto& receive : receives) {
        if (receive->count.load() > 1) __builtin_trap();
    }
    return 0;
}
