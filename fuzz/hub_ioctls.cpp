// The hub's I/O controls as a USB tool sends them through kernelhost: a process of its own
// opens the hub (the one of hub_replies, with its device bound) and asks about the hub, its
// ports and the device on them, with any connection index or setup packet, any input and any
// output length. The two controls that ask the device (a descriptor, a port's state) send a
// message through the client's channel and wait for its reply: the request runs on a thread
// of its own while this one answers every message the hub sends with the header echoed and a
// payload from the input; a request the hub keeps while nothing comes is cancelled after half
// a second. Every request ends exactly once, and a successful one never claims
// more bytes than the caller's output holds; the buffers have their exact sizes (ASan sees any
// read or write past them).
//
// Input records: [control][in length][out length lo][out length hi][input bytes], then, for
// each message the hub sends meanwhile, [payload length][payload]. control: its low four bits
// choose one of the hub's ten controls, or (10 to 15) any code, from the next four bytes; an
// out length is at most 4095 bytes.
#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

#include "HubWorld.h"

using namespace kernel;
using namespace fuzzhub;

namespace {

constexpr uint32_t kControls[] = {kIoctlUsbGetNodeInformation,
                                  kIoctlUsbGetNodeConnectionInformation,
                                  kIoctlUsbGetNodeConnectionInformationEx,
                                  kIoctlUsbGetDescriptorFromNodeConnection,
                                  kIoctlUsbGetNodeConnectionName,
                                  kIoctlUsbGetNodeConnectionDriverKeyName,
                                  kIoctlUsbGetHubCapabilities,
                                  kIoctlUsbGetNodeConnectionAttributes,
                                  kIoctlUsbHubCyclePort,
                                  kIoctlUsbGetHubCapabilitiesEx};
constexpr size_t kMaxRecords = 8;
constexpr auto kHangLimit = std::chrono::seconds(8);
constexpr auto kIdleLimit = std::chrono::milliseconds(500);

// Answers what the hub sends until the request has ended. A request that the hub keeps while
// nothing comes (a receive on this handle, which no message is for) is cancelled, as its
// caller would; it must end then.
void answerUntilEnded(const World& w, const Completion& completion, Request* request, Reader* input)
{
    const auto started = std::chrono::steady_clock::now();
    auto lastMessage = started;
    bool cancelled = false;
    while (completion.count.load() == 0) {
        Bytes message = receive(w.hub, w.file);
        const auto now = std::chrono::steady_clock::now();
        if (message.size() < fuzzkernel::kHeaderSize) {
            if (now - started > kHangLimit) __builtin_trap();
            if (!cancelled && now - lastMessage > kIdleLimit) {
                request->cancel();
                cancelled = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        lastMessage = now;
        Bytes reply(message.begin(), message.begin() + fuzzkernel::kHeaderSize);
        Bytes payload = input->bytes(input->byte());
        const uint32_t payloadLength = static_cast<uint32_t>(payload.size());
        std::memcpy(&reply[29], &payloadLength, 4);
        reply.insert(reply.end(), payload.begin(), payload.end());
        transmit(w.hub, w.file, std::move(reply));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const World w = setUp();
    static FileObject* const tool = [] {
        FileObject* file = nullptr;
        if (!ntSuccess(FileObject::open(w.hub, {200, u"/usr/bin/usbtool"}, &file))) __builtin_trap();
        return file;
    }();
    Reader input{data, size};
    for (size_t records = 0; records < kMaxRecords && input.at + 4 <= size; ++records) {
        const size_t control = input.byte() & 0x0F;
        uint32_t code = 0;
        if (control < std::size(kControls)) {
            code = kControls[control];
        } else {
            const Bytes raw = input.bytes(4);
            std::memcpy(&code, raw.data(), raw.size());
        }
        const size_t inputLength = input.byte();
        const uint32_t outputLength = (input.byte() | static_cast<uint32_t>(input.byte()) << 8) & 0x0FFF;
        RequestSetup setup;
        setup.parameters.type = RequestType::DeviceControl;
        setup.parameters.ioControlCode = code;
        setup.parameters.outputLength = outputLength;
        setup.input = input.bytes(inputLength);
        setup.file = tool;
        // Dispatched on a thread of its own: the controls that ask the device wait there for
        // the reply this thread sends.
        auto completion = std::make_shared<Completion>();
        setup.onCompleted = [completion](Request* request) {
            completion->information = request->information();
            completion->status = request->completionStatus();
            if (completion->count.fetch_add(1) != 0) __builtin_trap();
        };
        Request* request = nullptr;
        if (!ntSuccess(Request::create(std::move(setup), &request))) __builtin_trap();
        request->reference();  // for a cancel; kept until the request has ended
        std::thread caller([request] { w.hub->dispatchRequest(request); });
        answerUntilEnded(w, *completion, request, &input);
        caller.join();
        request->dereference();
        if (completion->count.load() != 1) __builtin_trap();
        if (ntSuccess(completion->status) && completion->information > outputLength) __builtin_trap();
    }
    while (!receive(w.hub, w.file).empty()) {
    }
    return 0;
}
