#include "platform/win32/KernelHostProtocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/MachineFolder.h"

namespace platform::kernelhost {

std::string kernelFolder()
{
    std::string folder = machineRoot() + "/Kernel";
    ensureDirectory(folder, 0755);
    return folder;
}

std::string socketPath()
{
    return kernelFolder() + "/kernelhost.sock";
}

FrameWriter& FrameWriter::u8(uint8_t v)
{
    bytes_.push_back(v);
    return *this;
}

FrameWriter& FrameWriter::u32(uint32_t v)
{
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

FrameWriter& FrameWriter::u64(uint64_t v)
{
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

FrameWriter& FrameWriter::blob(const void* data, size_t length)
{
    u32(static_cast<uint32_t>(length));
    const auto* p = static_cast<const uint8_t*>(data);
    if (length) bytes_.insert(bytes_.end(), p, p + length);
    return *this;
}

std::string FrameWriter::finish() const
{
    std::string frame(4 + bytes_.size(), '\0');
    uint32_t length = static_cast<uint32_t>(bytes_.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * i));
    std::memcpy(frame.data() + 4, bytes_.data(), bytes_.size());
    return frame;
}

bool FrameReader::take(void* out, size_t length)
{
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
    if (frame_.size() - offset_ < length) {
        ok_ = false;
        return false;
    }
    data->assign(frame_, offset_, length);
    offset_ += length;
    return true;
}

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
            if (reader.u64(&control.id) && reader.u32(&control.code) && reader.u32(&control.outputLength) &&
                reader.blob(&control.input) && reader.atEnd() && control.outputLength <= kMaxFrameBytes / 2) {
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

namespace {

bool readAll(int fd, void* buffer, size_t length)
{
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool readFrame(int fd, std::string* frame)
{
    uint8_t prefix[4];
    if (!readAll(fd, prefix, 4)) return false;
    uint32_t length = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 |
                      uint32_t(prefix[3]) << 24;
    if (length == 0 || length > kMaxFrameBytes) return false;
    frame->resize(length);
    return readAll(fd, frame->data(), length);
}

bool writeFrame(int fd, const std::string& frame)
{
    const char* p = frame.data();
    size_t length = frame.size();
    while (length > 0) {
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace platform::kernelhost
