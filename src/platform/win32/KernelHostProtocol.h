#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The conversation between user-mode programs and kernelhost over the Unix socket
// "<machine>/Kernel/kernelhost.sock". Every frame is a 32-bit little-endian length, then that
// many bytes: a kind byte and the kind's fields (integers little-endian, strings and byte
// blocks as a 32-bit length and the bytes).
//
// A connection is either a handle or a query. A handle starts with Open, answered by
// OpenResult; afterwards the client sends IoControl and Cancel frames and the host answers
// every IoControl with exactly one Completed frame, in completion order. Closing the
// connection closes the handle (the driver's cleanup runs). A query connection sends one
// ListInterfaces or Command frame and reads one answer.
namespace platform::kernelhost {

enum class FrameKind : uint8_t {
    Open = 1,            // path
    OpenResult = 2,      // status
    IoControl = 3,       // id u64, code u32, output length u32, input bytes
    Completed = 4,       // id u64, status u32, information u64, output bytes
    Cancel = 5,          // id u64 (0: every request of the handle)
    ListInterfaces = 6,  // class GUID text, include absent u8
    InterfaceList = 7,   // count u32, paths, then each path's appearance number u64
    Command = 8,         // count u32, arguments
    CommandResult = 9,   // exit code u32, text
};

// Frames larger than this are refused by either side. Half of it bounds one I/O control's input
// and output: room for the largest message of the drivers' channel (a transfer of up to 50 MiB
// with its header), which the bridge sends and receives in one request.
constexpr uint32_t kMaxFrameBytes = 128u << 20;

// The socket's path in the machine folder, and where the host keeps its other files.
std::string socketPath();
std::string kernelFolder();

// Builds a frame. Every I/O control and completion crosses with one such head, so its fields
// are gathered in the writer itself: building one allocates nothing but the frame it finishes as.
class FrameWriter {
public:
    explicit FrameWriter(FrameKind kind)
    {
        const auto byte = static_cast<uint8_t>(kind);
        put(&byte, 1);
    }
    FrameWriter& u8(uint8_t v);
    FrameWriter& u32(uint32_t v);
    FrameWriter& u64(uint64_t v);
    FrameWriter& blob(const void* data, size_t length);
    FrameWriter& text(const std::string& s) { return blob(s.data(), s.size()); }
    // The length of a byte block whose `length` bytes are not in the writer: they follow the
    // frame's head straight from the caller's memory (writeFrame with data).
    FrameWriter& blobLength(size_t length) { return u32(static_cast<uint32_t>(length)); }
    // The frame with its length prefix; `trailing` bytes that follow it count in the prefix.
    std::string finish(size_t trailing = 0) const;

private:
    void put(const void* data, size_t length);
    const uint8_t* data() const { return spilled_ ? spill_.data() : inline_; }
    size_t size() const { return spilled_ ? spill_.size() : size_; }

    uint8_t inline_[64];
    size_t size_ = 0;
    bool spilled_ = false;  // the fields outgrew inline_ and are in spill_
    std::vector<uint8_t> spill_;
};

// Reads the fields of one frame (without its length prefix). Every read fails, and keeps
// failing, once the frame is shorter than what is asked for.
class FrameReader {
public:
    explicit FrameReader(const std::string& frame) : frame_(frame) {}
    std::optional<FrameKind> kind();
    bool u8(uint8_t* v);
    bool u32(uint32_t* v);
    bool u64(uint64_t* v);
    bool blob(std::string* data);
    bool atEnd() const { return ok_ && offset_ == frame_.size(); }

private:
    bool take(void* out, size_t length);
    const std::string& frame_;
    size_t offset_ = 0;
    bool ok_ = true;
};

// What a client may send, decoded. The host acts only on frames that decode whole.
struct OpenFrame {
    std::string path;
};
struct IoControlFrame {
    uint64_t id = 0;
    uint32_t code = 0;
    uint32_t outputLength = 0;
    std::string input;
};
struct CancelFrame {
    uint64_t id = 0;
};
struct ListInterfacesFrame {
    std::string interfaceClass;
    bool includeAbsent = false;
};
struct CommandFrame {
    std::vector<std::string> arguments;
};
// Commands carry at most this many arguments.
constexpr uint32_t kMaxCommandArguments = 64;
// monostate: the frame is malformed (unknown kind, fields cut short, bytes left over, an output
// length over half of kMaxFrameBytes, too many arguments).
using ClientFrame =
    std::variant<std::monostate, OpenFrame, IoControlFrame, CancelFrame, ListInterfacesFrame, CommandFrame>;
ClientFrame decodeClientFrame(const std::string& frame);

// The heads of the frames whose bytes are read straight into their destination: everything
// before the byte block, so of the IoControl frame up to its input's length, and of the
// Completed frame up to its output's length.
constexpr size_t kIoControlHeadBytes = 1 + 8 + 4 + 4 + 4;
constexpr size_t kCompletedHeadBytes = 1 + 8 + 4 + 8 + 4;
// The fields of an IoControl head (control->input stays empty) of a frame `frameLength` long;
// false unless the head is whole and of that kind, and the input fills the rest of the frame.
bool decodeIoControlHead(const std::string& head, uint32_t frameLength, IoControlFrame* control,
                         uint32_t* inputLength);
struct CompletedHead {
    uint64_t id = 0;
    uint32_t status = 0;
    uint64_t information = 0;
    uint32_t outputLength = 0;
};
// The same for a Completed head.
bool decodeCompletedHead(const std::string& head, uint32_t frameLength, CompletedHead* completed);

// Blocking frame transfer on a connected socket. readFrame: false on end of stream, error or
// a frame over kMaxFrameBytes. writeFrame: false when not all bytes could be written; with
// `data`, the head (finished with `length` trailing bytes) and the data leave in one gathered
// write, without being copied together first.
bool readFrame(int fd, std::string* frame);
bool writeFrame(int fd, const std::string& frame);
bool writeFrame(int fd, const std::string& head, const void* data, size_t length);

// Reads exactly `length` bytes (into `buffer`; discarded when it is null). Every blocking read
// first waits for the socket to be readable: a reader blocked in the read itself would be
// woken each time the other end takes data off its own socket. The wait spins first on a
// thread whose waits keep ending soon (the rule of WorkCondition.h).
bool readExact(int fd, void* buffer, size_t length);

// Waits, in the same way, until `fd` is readable or `timeoutMs` passed (-1: no limit; 0: only
// looks). True when readable (or closed: the read will tell).
bool waitReadable(int fd, int timeoutMs);

// The reading side of one connection, for one reader at a time. Small reads are gathered in a
// buffer of its own, so that a frame's head and a short block of data take one read of the
// socket; large data goes from the socket straight into its destination.
class FrameInput {
public:
    explicit FrameInput(int fd) : fd_(fd) {}
    // As the functions above, on this connection.
    bool readExact(void* buffer, size_t length);
    // The first part of a frame, for frames whose last field is read straight into its
    // destination: the length (without prefix) in *length, and its first min(length,
    // headBytes) bytes in *head. False as readFrame.
    bool readFrameHead(size_t headBytes, uint32_t* length, std::string* head);
    // Reads on into *frame (a frame's head) until it holds `length` bytes. The buffer grows
    // with the bytes that arrive: a length that claims more than the peer sends costs no
    // more memory than what it sent. False when the connection ends first.
    bool readRest(size_t length, std::string* frame);
    bool readFrame(std::string* frame);
    bool waitReadable(int timeoutMs);

private:
    bool fill();

    int fd_;
    char buffer_[512];
    size_t begin_ = 0, end_ = 0;
};

}  // namespace platform::kernelhost
