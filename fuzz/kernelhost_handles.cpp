// What a local process sends kernelhost on one connection of its socket, read by the host's
// own I/O manager as it reads it: frame heads, I/O control inputs read straight into their
// requests, duplicate ids, cancels, queries of interface lists (GUID texts) and commands. The
// device behind the handle is the virtual host controller (twhcd, in-process), whose two
// controls name its root hub and driver key. An input is the connection's bytes after the
// Open of "\\.\HCD0" (first byte even) or the whole connection (odd). The connection must
// end once the input has, with well-formed answers only: one OpenResult first on a handle,
// then exactly one Completed frame for each I/O control that decoded, none longer than its
// output length. Inputs whose controls ask for more than 1 MiB of output are skipped (the
// controller fills and returns the whole buffer: right, and slow).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/IoManager.h"
#include "platform/kernel/DriverModule.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/win32/KernelHostProtocol.h"

extern "C" kernel::NtStatus DriverEntry(const kernel::DriverEntryArguments& arguments, kernel::Driver** driver);

using namespace platform::kernelhost;

namespace {

constexpr int kAnswerLimitMs = 30000;
constexpr uint32_t kLargestOutput = 1u << 20;

std::string socketFile;

void removeSocket()
{
    if (!socketFile.empty()) ::unlink(socketFile.c_str());
}

// The controller, and the host's I/O manager serving it, for the whole process.
void startHost()
{
    kernel::setKernelLogFile("");
    kernel::PnpManager& pnp = kernel::PnpManager::instance();
    pnp.registerService(u"twhcd", {"", DriverEntry}, kernel::kGuidDeviceClassUsb);
    pnp.bindHardwareId(u"ROOT\\TWHCD", u"twhcd");
    kernel::KString node;
    if (!kernel::ntSuccess(pnp.createRootNode(u"USB", {u"ROOT\\TWHCD"}, &node))) __builtin_trap();
    pnp.waitIdle(std::chrono::seconds(60));
    socketFile = "/tmp/fuzz_kernelhost_handles." + std::to_string(::getpid()) + ".sock";
    std::atexit(removeSocket);
    // Commands are not run: what they do is the host's; here only how they arrive.
    auto* manager = new IoManager(
        [](const std::vector<std::string>& arguments, uint32_t, std::string* output, bool*) {
            *output = std::to_string(arguments.size());
            return 0u;
        },
        nullptr);
    std::string error;
    if (!manager->listen(socketFile, &error)) __builtin_trap();
    static int stop[2];
    if (::pipe(stop) != 0) __builtin_trap();
    std::thread([manager] { manager->run(stop[0]); }).detach();
}

int connectToHost()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketFile.c_str(), socketFile.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) __builtin_trap();
    return fd;
}

bool sendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;  // the host closed the handle on a malformed frame
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Everything the host answers, until it ends the connection (an open handle's) or until its
// last answer is whole: a query's one answer (`oneFrame`) or a failed open's. Those
// connections end only when the host next tidies up.
std::string readAnswers(int fd, bool oneFrame)
{
    std::string answers;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (answers.size() >= 4) {
            uint32_t length = 0;
            std::memcpy(&length, answers.data(), 4);
            // A failed open is the handle's last answer too.
            uint32_t status = 0;
            if (answers.size() >= 9 && answers[4] == static_cast<char>(FrameKind::OpenResult)) {
                std::memcpy(&status, answers.data() + 5, 4);
            }
            if (answers.size() - 4 >= length && (oneFrame || !kernel::ntSuccess(status))) return answers;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 0) {
            if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(kAnswerLimitMs)) __builtin_trap();
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return answers;
        answers.append(buffer, static_cast<size_t>(n));
    }
}

// The I/O controls of the input that the host takes as such, and their output lengths, in
// order; an Open first when the connection is a handle. Mirrors what the host acts on: it
// stops at the first frame that is not an I/O control or cancel that decodes.
struct Expected {
    bool handle = false;
    bool query = false;  // a query the host answers with one frame
    std::map<uint64_t, uint32_t> largestOutput;  // by request id (ids may repeat)
    size_t controls = 0;
};

Expected expectedOf(const std::string& connection)
{
    Expected expected;
    size_t at = 0;
    auto nextFrame = [&](std::string* frame) {
        if (connection.size() - at < 4) return false;
        uint32_t length = 0;
        std::memcpy(&length, connection.data() + at, 4);
        if (length == 0 || length > kMaxFrameBytes || connection.size() - at - 4 < length) return false;
        *frame = connection.substr(at + 4, length);
        at += 4 + length;
        return true;
    };
    std::string frame;
    if (!nextFrame(&frame)) return expected;
    const ClientFrame first = decodeClientFrame(frame);
    expected.query = std::holds_alternative<ListInterfacesFrame>(first) || std::holds_alternative<CommandFrame>(first);
    if (!std::holds_alternative<OpenFrame>(first)) return expected;
    expected.handle = true;
    while (nextFrame(&frame)) {
        const ClientFrame decoded = decodeClientFrame(frame);
        if (const auto* control = std::get_if<IoControlFrame>(&decoded)) {
            uint32_t& largest = expected.largestOutput[control->id];
            largest = std::max(largest, control->outputLength);
            ++expected.controls;
        } else if (!std::holds_alternative<CancelFrame>(decoded)) {
            break;
        }
    }
    return expected;
}

}  // namespace

// The host serves each connection on a thread of its own, which may still be reading when an
// input is over (a connection cut inside a frame gets no answer to wait for): libFuzzer's
// leak check after each input would take its buffers for leaks. Leaks are not looked for here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<char*> arguments(*argv, *argv + *argc);
    static char noLeakCheck[] = "-detect_leaks=0";
    arguments.insert(arguments.begin() + 1, noLeakCheck);
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size() - 1);
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = (startHost(), true);
    (void)started;
    if (size == 0) return 0;
    std::string connection;
    if ((data[0] & 1) == 0) connection = FrameWriter(FrameKind::Open).text("\\\\.\\HCD0").finish();
    connection.append(reinterpret_cast<const char*>(data + 1), size - 1);

    const Expected expected = expectedOf(connection);
    for (const auto& [id, largest] : expected.largestOutput) {
        if (largest > kLargestOutput) return 0;  // sound, but slow: a buffer is zeroed and sent whole
    }
    const int fd = connectToHost();
    std::string answers;
    // A first frame the host cannot act on gets no answer: nothing to wait for.
    std::thread reader([fd, &answers, &expected] {
        if (expected.handle || expected.query) answers = readAnswers(fd, expected.query);
    });
    sendAll(fd, reinterpret_cast<const uint8_t*>(connection.data()), connection.size());
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);

    // Each answer is a whole frame of a kind the host sends.
    size_t at = 0, completed = 0;
    bool first = true;
    while (at < answers.size()) {
        if (answers.size() - at < 4) __builtin_trap();
        uint32_t length = 0;
        std::memcpy(&length, answers.data() + at, 4);
        if (length == 0 || answers.size() - at - 4 < length) __builtin_trap();
        const std::string frame = answers.substr(at + 4, length);
        at += 4 + length;
        const auto kind = static_cast<FrameKind>(frame[0]);
        if (first && expected.handle) {
            if (kind != FrameKind::OpenResult || frame.size() != 5) __builtin_trap();
        } else if (kind == FrameKind::Completed) {
            CompletedHead head;
            if (!expected.handle || frame.size() < kCompletedHeadBytes ||
                !decodeCompletedHead(frame.substr(0, kCompletedHeadBytes), length, &head) ||
                expected.largestOutput.count(head.id) == 0 || head.outputLength > expected.largestOutput.at(head.id)) {
                __builtin_trap();
            }
            ++completed;
        } else if (!expected.query || !first ||
                   (kind != FrameKind::InterfaceList && kind != FrameKind::CommandResult)) {
            __builtin_trap();
        }
        first = false;
    }
    // Every decoded I/O control of an opened handle was answered; a failed open answers none.
    if (expected.query && answers.empty()) __builtin_trap();
    if (expected.handle) {
        if (answers.empty()) __builtin_trap();
        uint32_t openStatus = 0;
        std::memcpy(&openStatus, answers.data() + 5, 4);
        const size_t wanted = kernel::ntSuccess(openStatus) ? expected.controls : 0;
        if (completed != wanted) __builtin_trap();
    }
    return 0;
}
