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
    InterfaceList = 7,   // count u32, paths
    Command = 8,         // count u32, arguments
    CommandResult = 9,   // exit code u32, text
};

// Frames larger than this are refused by either side (a megabyte of output plus headers).
constexpr uint32_t kMaxFrameBytes = 16u << 20;

// The socket's path in the machine folder, and where the host keeps its other files.
std::string socketPath();
std::string kernelFolder();

// Builds a frame.
class FrameWriter {
public:
    explicit FrameWriter(FrameKind kind) { bytes_.push_back(static_cast<uint8_t>(kind)); }
    FrameWriter& u8(uint8_t v);
    FrameWriter& u32(uint32_t v);
    FrameWriter& u64(uint64_t v);
    FrameWriter& blob(const void* data, size_t length);
    FrameWriter& text(const std::string& s) { return blob(s.data(), s.size()); }
    // The frame with its length prefix.
    std::string finish() const;

private:
    std::vector<uint8_t> bytes_;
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

// Blocking frame transfer on a connected socket. readFrame: false on end of stream, error or
// a frame over kMaxFrameBytes. writeFrame: false when not all bytes could be written.
bool readFrame(int fd, std::string* frame);
bool writeFrame(int fd, const std::string& frame);

}  // namespace platform::kernelhost
