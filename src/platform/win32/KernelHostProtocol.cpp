/*
 * Turns the kernelhost conversation into bytes and back, and moves those bytes over a stream
 * socket. FrameWriter gathers a kind byte and its fields, finish puts the length prefix in front,
 * and writeFrame sends the result. On the other side FrameInput takes the prefix off and collects
 * the body, which FrameReader takes apart in the order the fields were written. A frame with a
 * large last field can be handled in two parts: its head is read and checked first, then the bytes
 * go straight to their destination. Receives do not block; waiting happens in the free
 * waitReadable.
 */
#include "platform/win32/KernelHostProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/win32/MachineFolder.h"
#include "platform/win32/WorkCondition.h"

namespace platform::kernelhost {

std::string kernelFolder()
{
    std::string folder = machineRoot() + "/Kernel";
    // Asking for the path also creates the folder, so socketPath and other users of this path need
    // no step of their own for it.
    ensureDirectory(folder, 0755);
    return folder;
}

std::string socketPath()
{
    return kernelFolder() + "/kernelhost.sock";
}

void FrameWriter::put(const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    // Once spilled, even a small field must go to the vector, because size_ no longer moves. A
    // 70-byte path after the kind byte and its length makes 5 + 70 = 75 bytes, over 64, so the 5
    // bytes move to spill_ first and the path follows them.
    if (!spilled_ && size_ + length <= sizeof inline_) {
        std::memcpy(inline_ + size_, p, length);
        size_ += length;
        return;
    }
    if (!spilled_) {
        spill_.assign(inline_, inline_ + size_);
        spilled_ = true;
    }
    spill_.insert(spill_.end(), p, p + length);
}

FrameWriter& FrameWriter::u8(uint8_t v)
{
    put(&v, 1);
    return *this;
}

FrameWriter& FrameWriter::u32(uint32_t v)
{
    uint8_t bytes[4];
    // Shifting gives the lowest byte first whatever the machine's own byte order: 258 becomes 2,
    // 1, 0, 0.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    put(bytes, sizeof bytes);
    return *this;
}

FrameWriter& FrameWriter::u64(uint64_t v)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    put(bytes, sizeof bytes);
    return *this;
}

FrameWriter& FrameWriter::blob(const void* data, size_t length)
{
    u32(static_cast<uint32_t>(length));
    // An empty block is only its zero length, so data may be null then.
    if (length) put(data, length);
    return *this;
}

std::string FrameWriter::finish(size_t trailing) const
{
    std::string frame(4 + size(), '\0');
    // The prefix leaves out its own four bytes. A 21-byte IoControl head finished with 100
    // trailing bytes returns 25 bytes whose prefix says 121.
    uint32_t length = static_cast<uint32_t>(size() + trailing);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * i));
    std::memcpy(frame.data() + 4, data(), size());
    return frame;
}

bool FrameReader::take(void* out, size_t length)
{
    // offset_ never passes the frame's size, so this subtraction cannot wrap, while offset_ +
    // length could.
    if (!ok_ || frame_.size() - offset_ < length) {
        ok_ = false;
        return false;
    }
    std::memcpy(out, frame_.data() + offset_, length);
    offset_ += length;
    return true;
}

std::optional<FrameKind> FrameReader::kind()
{
    uint8_t k;
    if (!u8(&k)) return std::nullopt;
    return static_cast<FrameKind>(k);
}

bool FrameReader::u8(uint8_t* v)
{
    return take(v, 1);
}

bool FrameReader::u32(uint32_t* v)
{
    uint8_t b[4];
    if (!take(b, 4)) return false;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool FrameReader::u64(uint64_t* v)
{
    uint32_t low, high;
    if (!u32(&low) || !u32(&high)) return false;
    *v = uint64_t(high) << 32 | low;
    return true;
}

bool FrameReader::blob(std::string* data)
{
    uint32_t length;
    if (!u32(&length)) return false;
    // The length comes from the peer, so it is held against the bytes left before anything is
    // allocated for it.
    if (frame_.size() - offset_ < length) {
        ok_ = false;
        return false;
    }
    data->assign(frame_, offset_, length);
    offset_ += length;
    return true;
}

// Fields are read in wire order, and a frame counts only if it ends exactly where its last field
// does; all else falls through to the empty variant.
ClientFrame decodeClientFrame(const std::string& frame)
{
    FrameReader reader(frame);
    std::optional<FrameKind> kind = reader.kind();
    if (!kind) return {};
    switch (*kind) {
        case FrameKind::Open: {
            OpenFrame open;
            if (reader.blob(&open.path) && reader.atEnd()) return open;
            break;
        }
        case FrameKind::IoControl: {
            IoControlFrame control;
            uint32_t inputLength = 0;
            // A frame shorter than the head gives a short substr, which the head decoder refuses
            // by its size, so the substr for the input below never starts past the end.
            if (decodeIoControlHead(frame.substr(0, kIoControlHeadBytes), static_cast<uint32_t>(frame.size()), &control,
                                    &inputLength)) {
                control.input = frame.substr(kIoControlHeadBytes);
                return control;
            }
            break;
        }
        case FrameKind::Cancel: {
            CancelFrame cancel;
            if (reader.u64(&cancel.id) && reader.atEnd()) return cancel;
            break;
        }
        case FrameKind::ListInterfaces: {
            ListInterfacesFrame list;
            uint8_t includeAbsent = 0;
            if (reader.blob(&list.interfaceClass) && reader.u8(&includeAbsent) && reader.atEnd()) {
                list.includeAbsent = includeAbsent != 0;
                return list;
            }
            break;
        }
        case FrameKind::Command: {
            CommandFrame command;
            uint32_t count = 0;
            // Bounds the loop before it starts; the arguments' own lengths are bounded by the
            // frame in blob.
            if (!reader.u32(&count) || count > kMaxCommandArguments) break;
            for (uint32_t i = 0; i < count; ++i) {
                std::string argument;
                if (!reader.blob(&argument)) return {};
                command.arguments.push_back(std::move(argument));
            }
            if (reader.atEnd()) return command;
            break;
        }
        default:
            break;
    }
    return {};
}

bool decodeIoControlHead(const std::string& head, uint32_t frameLength, IoControlFrame* control,
                         uint32_t* inputLength)
{
    // The chain reads the fields in wire order and stops at the first failure, so the outputs may
    // be partly filled on false. frameLength must be the length of the frame the head was cut
    // from, hence at least the head's size, or the subtraction would wrap. With frameLength 121
    // the input length must be 100.
    FrameReader reader(head);
    return head.size() == kIoControlHeadBytes && reader.kind() == FrameKind::IoControl && reader.u64(&control->id) &&
           reader.u32(&control->code) && reader.u32(&control->outputLength) && reader.u32(inputLength) &&
           *inputLength == frameLength - kIoControlHeadBytes && control->outputLength <= kMaxFrameBytes / 2;
}

bool decodeCompletedHead(const std::string& head, uint32_t frameLength, CompletedHead* completed)
{
    FrameReader reader(head);
    return head.size() == kCompletedHeadBytes && reader.kind() == FrameKind::Completed && reader.u64(&completed->id) &&
           reader.u32(&completed->status) && reader.u64(&completed->information) &&
           reader.u32(&completed->outputLength) && completed->outputLength == frameLength - kCompletedHeadBytes;
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (timeoutMs != 0 && spinUntil([&] { return ::poll(&p, 1, 0) > 0; })) {
        // Data that came during the spin is noted as a wait of no length.
        noteWait(std::chrono::steady_clock::duration::zero());
        return true;
    }
    const auto started = std::chrono::steady_clock::now();
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    // A wait that brought nothing is noted as the longest possible one; a mere look with timeout 0
    // is not noted at all.
    if (timeoutMs != 0)
        noteWait(n > 0 ? std::chrono::steady_clock::now() - started : std::chrono::steady_clock::duration::max());
    return n > 0;
}

bool readExact(int fd, void* buffer, size_t length)
{
    auto* p = static_cast<char*>(buffer);
    char scratch[16384];
    while (length > 0) {
        char* into = p ? p : scratch;
        const size_t want = p ? length : std::min(length, sizeof scratch);
        // Tries the socket before waiting, so bytes already there cost no poll. Discarded bytes
        // land in scratch, piece by piece.
        const ssize_t n = ::recv(fd, into, want, MSG_DONTWAIT);
        if (n > 0) {
            if (p) p += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitReadable(fd, -1)) return false;
    }
    return true;
}

bool readFrame(int fd, std::string* frame)
{
    // Reads nothing past the frame's end that matters: each caller reads one answer to one
    // question before the other end says anything more.
    return FrameInput(fd).readFrame(frame);
}

bool writeFrame(int fd, const std::string& frame)
{
    return writeFrame(fd, frame, nullptr, 0);
}

bool writeFrame(int fd, const std::string& head, const void* data, size_t length)
{
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<void*>(data), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = length ? 2 : 1;
    while (message.msg_iovlen > 0) {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that could end
        // the process.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Past what went out: whole parts first, then into the part it stopped in.
        auto sent = static_cast<size_t>(n);
        // With a 25-byte head and 100 bytes of data, a send of 60 drops the head, then moves the
        // data's start by 35 and leaves 65 to send.
        while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
            sent -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + sent;
            message.msg_iov->iov_len -= sent;
        }
    }
    return true;
}

bool FrameInput::waitReadable(int timeoutMs)
{
    // Bytes already taken into the buffer are invisible to poll, so they must be looked at first.
    return begin_ < end_ || kernelhost::waitReadable(fd_, timeoutMs);
}

bool FrameInput::fill()
{
    // Forgets the buffer's content, so this may be called only once all of it is consumed.
    begin_ = end_ = 0;
    for (;;) {
        if (!kernelhost::waitReadable(fd_, -1)) return false;
        const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n > 0) {
            end_ = static_cast<size_t>(n);
            return true;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    }
}

bool FrameInput::readExact(void* buffer, size_t length)
{
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
        if (begin_ < end_) {
            const size_t n = std::min(length, end_ - begin_);
            if (p) {
                std::memcpy(p, buffer_ + begin_, n);
                p += n;
            }
            begin_ += n;
            length -= n;
        } else if (p && length >= sizeof buffer_) {
            // The buffer is empty here, so going round it keeps the bytes in order. Of 600 wanted
            // with 100 buffered, the 500 left after the copy are under 512 and go through fill
            // instead.
            if (!kernelhost::readExact(fd_, p, length)) return false;
            length = 0;
        } else if (!fill()) {
            return false;
        }
    }
    return true;
}

bool FrameInput::readFrameHead(size_t headBytes, uint32_t* length, std::string* head)
{
    uint8_t prefix[4];
    if (!readExact(prefix, 4)) return false;
    *length = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 | uint32_t(prefix[3]) << 24;
    // A frame has at least its kind byte, so length zero is refused along with oversized ones,
    // before any body is read.
    if (*length == 0 || *length > kMaxFrameBytes) return false;
    head->clear();
    return readRest(std::min<size_t>(*length, headBytes), head);
}

bool FrameInput::readRest(size_t length, std::string* frame)
{
    constexpr size_t kFirstStep = 64u << 10;
    while (frame->size() < length) {
        const size_t at = frame->size();
        // Steps at least double what is held: 300 KiB from empty grows to 64, 128, 256, then 300
        // KiB. After a failed read the string's tail holds no received data.
        const size_t step = std::min(length - at, std::max(kFirstStep, at));
        frame->resize(at + step);
        if (!readExact(frame->data() + at, step)) return false;
    }
    return true;
}

bool FrameInput::readFrame(std::string* frame)
{
    uint32_t length = 0;
    // No accepted length exceeds this head size, so the head is the whole frame.
    return readFrameHead(kMaxFrameBytes, &length, frame);
}

}  // namespace platform::kernelhost
