/*
 * Asks a hub device a fixed series of USB device controls about one port and prints the answers as
 * text. The command starts from a child's instance path, goes to its parent node and takes a
 * reference on the device behind that node's hub interface. askHub() sends each control and blocks
 * until it completes or a time limit passes, head() prints the status, and small helpers decode
 * the returned bytes. The questions go out one after another, and one that fails does not keep the
 * later ones from being asked.
 */
#include "HubIoctlCommand.h"

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/kernel/CallerRequests.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/UsbIoctl.h"

using namespace kernel;

namespace {

constexpr const char* kUsage = "usage: devctl hub-ioctls INSTANCE [PORT]\n";
// Longer than any answer that waits for the device (its own limit is 3 seconds).
constexpr auto kAnswerLimit = std::chrono::seconds(20);
// Offered for answers whose length varies, such as names and connection records followed by a list
// of pipes.
constexpr size_t kAnswerBuffer = 4096;

// The defaults describe a question without an answer: not completed, status pending and no bytes.
// askHub() returns them unchanged when the request is not sent or the wait runs out.
struct Answer {
    bool completed = false;
    NtStatus status = kStatusPending;
    std::vector<uint8_t> output;
};

// One device control to `hub` as an in-kernel sender, waited for.
Answer askHub(Device* hub, uint32_t code, std::vector<uint8_t> input, size_t outputLength)
{
    // Owned jointly by the waiting thread and the completion callback. The callback may still run
    // after the wait has timed out, when a local variable of this function would be gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        Answer answer;
    };
    auto shared = std::make_shared<Shared>();
    RequestSetup setup;
    setup.parameters.type = RequestType::DeviceControl;
    setup.parameters.ioControlCode = code;
    setup.parameters.outputLength = outputLength;
    setup.input = std::move(input);
    setup.onCompleted = [shared](Request* request) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->answer.completed = true;
        shared->answer.status = request->completionStatus();
        shared->answer.output = request->returnedOutput();
        shared->done.notify_all();
    };
    // A caller that has gone asks nothing more; what it asked is cancelled (CallerRequests),
    // though an answer the hub already waits for ends at the hub's own limit.
    if (!currentCallerIsPresent()) return {};
    Request* request = nullptr;
    if (!ntSuccess(Request::create(std::move(setup), &request))) return {};
    // Added before the dispatch, so that the request is already on the caller's list if the caller
    // goes away while the hub works on it.
    addToCurrentCaller(request);
    hub->dispatchRequest(request);
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The predicate covers a request that completes before the wait begins, as well as wakeups
    // without cause. After the limit the untouched defaults are returned, and head() reports them
    // as no answer.
    shared->done.wait_for(lock, kAnswerLimit, [&] { return shared->answer.completed; });
    return shared->answer;
}

// Puts the port into the first four bytes and leaves the rest zero, so a larger request record
// starts out with its other fields cleared. The size must be at least 4, or the copy would run
// past the end of the vector.
std::vector<uint8_t> indexInput(uint32_t port, size_t size = 4)
{
    std::vector<uint8_t> input(size, 0);
    std::memcpy(input.data(), &port, sizeof port);
    return input;
}

// Copies the bytes instead of casting the pointer, so alignment does not matter. An answer shorter
// than T leaves the remaining fields zero, and a longer one is cut; T has to be trivially
// copyable.
template <typename T>
T recordIn(const std::vector<uint8_t>& output)
{
    T record{};
    std::memcpy(&record, output.data(), std::min(sizeof record, output.size()));
    return record;
}

// digits is a minimum width, not a limit: hex(5, 2) gives 0x05, while a larger value still shows
// all its digits. At most 8 digits are needed for 32 bits, so the buffer is large enough for
// widths up to 8.
std::string hex(uint32_t value, int digits = 8)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// "NAME: status 0x..., N bytes" and whether there is an answer to show.
bool head(std::ostringstream& out, const char* name, const Answer& answer)
{
    out << name << ": ";
    if (!answer.completed) {
        out << "no answer\n";
        return false;
    }
    // This line is left without a newline, so that callers can add the decoded fields to it and
    // end it themselves.
    out << "status " << hex(answer.status) << ", " << answer.output.size() << " bytes";
    return ntSuccess(answer.status);
}

const char* connectionStatusName(uint32_t status)
{
    switch (status) {
        case kNoDeviceConnected: return "no device";
        case kDeviceConnected: return "connected";
        case kDeviceFailedEnumeration: return "failed enumeration";
        case kDeviceGeneralFailure: return "general failure";
        default: return "?";
    }
}

const char* speedName(uint8_t speed)
{
    static const char* const names[] = {"low", "full", "high", "super"};
    return speed < 4 ? names[speed] : "?";
}

// USB keeps the transfer type in the low two bits of the endpoint attributes. The mask drops the
// other bits, so 0x05 counts as isochronous, and it also keeps the index within the table.
const char* pipeTypeName(uint8_t type)
{
    static const char* const names[] = {"control", "isochronous", "bulk", "interrupt"};
    return names[type & 3];
}

// Reads UTF-16 with the low byte first, so 41 00 becomes A. It stops at a zero unit or when fewer
// than two bytes are left, and a start beyond the end gives an empty string.
std::string utf16Text(const std::vector<uint8_t>& bytes, size_t from)
{
    KString text;
    for (size_t at = from; at + 1 < bytes.size(); at += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return toUtf8(text);
}

// Both connection queries are decoded with the same record, but the speed byte differs in meaning:
// an index into the speed names when extended is set, else a yes or no for low speed. An answer
// too short for the fixed part shows only its status.
void showConnection(std::ostringstream& out, const char* name, const Answer& answer, bool extended)
{
    if (!head(out, name, answer) || answer.output.size() < sizeof(UsbNodeConnectionInformationEx)) {
        out << "\n";
        return;
    }
    const auto info = recordIn<UsbNodeConnectionInformationEx>(answer.output);
    out << ": " << connectionStatusName(info.connectionStatus) << " (" << info.connectionStatus << ")";
    if (info.connectionStatus != kNoDeviceConnected) {
        out << ", device " << hex(info.deviceDescriptor.idVendor, 4) << ":" << hex(info.deviceDescriptor.idProduct, 4)
            << ", address " << info.deviceAddress << ", configuration " << int(info.currentConfigurationValue);
        if (extended) {
            out << ", speed " << speedName(info.speed);
        } else {
            out << ", low speed " << (info.speed ? "yes" : "no");
        }
        out << ", open pipes " << info.numberOfOpenPipes;
    }
    out << "\n";
    // The pipe records follow the fixed part directly. The loop is bounded by the bytes that came
    // back, not by the reported number of open pipes, so a list cut off by the buffer is printed
    // only as far as its records are whole.
    for (size_t at = sizeof info; at + sizeof(UsbPipeInfo) <= answer.output.size(); at += sizeof(UsbPipeInfo)) {
        UsbPipeInfo pipe;
        std::memcpy(&pipe, answer.output.data() + at, sizeof pipe);
        out << "  Pipe: endpoint " << hex(pipe.endpointDescriptor.bEndpointAddress, 2) << " "
            << pipeTypeName(pipe.endpointDescriptor.bmAttributes) << ", max packet "
            << pipe.endpointDescriptor.wMaxPacketSize << ", interval " << int(pipe.endpointDescriptor.bInterval) << "\n";
    }
}

// The hub device of a hub node: the one its USB hub interface names.
Device* referenceHubOf(const DeviceNodeInfo& hubNode)
{
    // The link is recognised by the interface class GUID in its text, and disabled interfaces are
    // passed over. The first match is returned with a reference that the caller has to give back;
    // without a match the result is null.
    const KString hubInterface = kGuidDevInterfaceUsbHub.toString();
    for (const auto& [link, enabled] : hubNode.interfaces) {
        if (enabled && link.find(hubInterface) != KString::npos) return KernelNamespace::instance().referenceDevice(link);
    }
    return nullptr;
}

}  // namespace

// Returns 2 for wrong arguments and 1 when the child or its hub is not found. Once the questions
// have been asked the result is 0 whatever their outcome, since each status is part of the text.
uint32_t runHubIoctlCommand(const std::vector<std::string>& args, std::string* output)
{
    if (args.size() < 2 || args.size() > 3) {
        *output = kUsage;
        return 2;
    }
    PnpManager& pnp = PnpManager::instance();
    std::optional<DeviceNodeInfo> child = pnp.node(toKString(args[1]));
    std::optional<DeviceNodeInfo> hubNode = child ? pnp.node(child->parentPath) : std::nullopt;
    Device* hub = hubNode ? referenceHubOf(*hubNode) : nullptr;
    if (!hub) {
        *output = "no hub has a child " + args[1] + "\n";
        return 1;
    }
    // Gives the reference back on each way out from here, including the return for a bad port. It
    // is declared after the null check because the destructor uses the pointer without testing it.
    struct Release {
        Device* device;
        ~Release() { device->dereference(); }
    } release{hub};
    // Without a port argument the child's own address is used as its port on the hub. A given port
    // replaces it, so other ports of the same hub can be asked about too.
    uint32_t port = child->capabilities.address;
    if (args.size() == 3) {
        char* end = nullptr;
        port = static_cast<uint32_t>(std::strtoul(args[2].c_str(), &end, 10));
        // end must have reached the terminating zero: 3 is accepted, while 3x and an empty
        // argument give the usage text.
        if (args[2].empty() || *end) {
            *output = kUsage;
            return 2;
        }
    }

    std::ostringstream out;
    out << "Hub: " << toUtf8(hubNode->instancePath) << "\nPort: " << port << "\n";

    Answer answer = askHub(hub, kIoctlUsbGetNodeInformation, {}, sizeof(UsbNodeInformation));
    if (head(out, "NODE_INFORMATION", answer) && answer.output.size() >= sizeof(UsbNodeInformation)) {
        const auto node = recordIn<UsbNodeInformation>(answer.output);
        out << ": ports " << int(node.hubInformation.hubDescriptor.bNumberOfPorts) << ", bus powered "
            << (node.hubInformation.hubIsBusPowered ? "yes" : "no");
    }
    out << "\n";
    showConnection(out, "NODE_CONNECTION_INFORMATION_EX",
                   askHub(hub, kIoctlUsbGetNodeConnectionInformationEx, indexInput(port), kAnswerBuffer), true);
    showConnection(out, "NODE_CONNECTION_INFORMATION",
                   askHub(hub, kIoctlUsbGetNodeConnectionInformation, indexInput(port), kAnswerBuffer), false);

    // Both answers are read through the same record, a length followed by UTF-16 text. The name is
    // taken from the bytes received, not from the stated length, which is printed beside it.
    for (uint32_t code : {kIoctlUsbGetNodeConnectionName, kIoctlUsbGetNodeConnectionDriverKeyName}) {
        answer = askHub(hub, code, indexInput(port), kAnswerBuffer);
        const char* name = code == kIoctlUsbGetNodeConnectionName ? "NODE_CONNECTION_NAME" : "NODE_CONNECTION_DRIVERKEY_NAME";
        if (head(out, name, answer) && answer.output.size() >= sizeof(UsbNodeConnectionName)) {
            const auto record = recordIn<UsbNodeConnectionName>(answer.output);
            out << ": actual length " << record.actualLength << ", name \""
                << utf16Text(answer.output, offsetof(UsbNodeConnectionName, nodeName)) << "\"";
        }
        out << "\n";
    }

    answer = askHub(hub, kIoctlUsbGetHubCapabilities, {}, sizeof(UsbHubCapabilities));
    // No size test is needed here, since recordIn() fills the fields that a short answer lacks
    // with zeros.
    if (head(out, "HUB_CAPABILITIES", answer)) out << ": flags " << hex(recordIn<UsbHubCapabilities>(answer.output).flags);
    out << "\n";
    answer = askHub(hub, kIoctlUsbGetHubCapabilitiesEx, {}, sizeof(UsbHubCapabilitiesEx));
    if (head(out, "HUB_CAPABILITIES_EX", answer)) {
        out << ": flags " << hex(recordIn<UsbHubCapabilitiesEx>(answer.output).capabilityFlags);
    }
    out << "\n";

    // The two that ask the device through the client.
    std::vector<uint8_t> ask = indexInput(port, sizeof(UsbDescriptorRequest));
    // In a USB GET_DESCRIPTOR request the high byte of wValue is the descriptor type and the low
    // byte its index, so 0x0100 asks for device descriptor 0, which is 18 bytes long. The values
    // are copied in at their field offsets because ask is a plain byte vector.
    const uint16_t deviceDescriptor = 0x0100, length = 18;
    std::memcpy(ask.data() + offsetof(UsbDescriptorRequest, setupPacket.wValue), &deviceDescriptor, 2);
    std::memcpy(ask.data() + offsetof(UsbDescriptorRequest, setupPacket.wLength), &length, 2);
    answer = askHub(hub, kIoctlUsbGetDescriptorFromNodeConnection, ask, sizeof(UsbDescriptorRequest) + length);
    if (head(out, "DESCRIPTOR_FROM_NODE_CONNECTION (device)", answer)) {
        out << ":";
        // The answer begins with the request record, so the descriptor starts behind it; that is
        // also why the output size above is the record plus 18. An answer that ends within the
        // record prints no bytes.
        for (size_t at = sizeof(UsbDescriptorRequest); at < answer.output.size(); ++at) {
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02x", answer.output[at]);
            out << byte;
        }
    }
    out << "\n";
    answer = askHub(hub, kIoctlUsbGetNodeConnectionAttributes, indexInput(port), sizeof(UsbNodeConnectionAttributes));
    if (head(out, "NODE_CONNECTION_ATTRIBUTES", answer)) {
        const auto attributes = recordIn<UsbNodeConnectionAttributes>(answer.output);
        out << ": " << connectionStatusName(attributes.connectionStatus) << " (" << attributes.connectionStatus
            << "), port attributes " << hex(attributes.portAttributes);
    }
    out << "\n";
    *output = out.str();
    return 0;
}
