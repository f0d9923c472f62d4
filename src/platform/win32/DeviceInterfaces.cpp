/*
 * Asks the kernel host for the device interfaces of one class and keeps the answer as a snapshot
 * read by index. query does all the talking: it sends one request frame, reads one reply frame,
 * closes the connection and only then decodes the reply into parallel vectors of paths and
 * appearance numbers. The indexed methods after it work from those paths without asking the host
 * again. Each of these calls first gives an injected fault the chance to replace its outcome.
 */
#include "platform/win32/DeviceInterfaces.h"

#include <unistd.h>

#include <cctype>

#include "platform/win32/DeviceIoFaults.h"
#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/KernelHostProtocol.h"
#include "platform/win32/WinError.h"

namespace platform {

namespace {

bool isGuidText(const std::string& text)
{
    // The pattern is 38 characters long: 32 hex digits, 4 dashes and 2 braces. Digits of either
    // case pass, and a GUID without its braces fails on length.
    static const char pattern[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (text.size() != sizeof pattern - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == 'x' ? !std::isxdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// "\??\ROOT#..." (the kernel's link) becomes "\\?\ROOT#..." (the path user mode opens).
std::string userPath(const std::string& link)
{
    if (link.rfind("\\??\\", 0) == 0) return "\\\\?\\" + link.substr(4);
    return link;
}

size_t utf16Units(const std::string& utf8)
{
    // Counts lead bytes and skips continuation bytes, so the text must be well-formed UTF-8. "é"
    // (C3 A9) gives 1 unit; a four-byte character (lead byte F0 or above) gives 2, its surrogate
    // pair.
    size_t units = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

}  // namespace

std::unique_ptr<DeviceInterfaceList> DeviceInterfaceList::query(const std::string& interfaceClass, bool presentOnly,
                                                                uint32_t* error, bool startHost)
{
    uint32_t injected;
    if (takeDeviceIoFault(DeviceIoFaultPoint::QueryInterfaces, &injected)) {
        *error = injected;
        return nullptr;
    }
    if (!isGuidText(interfaceClass)) {
        *error = kErrorInvalidParameter;
        return nullptr;
    }
    int fd = startHost ? connectKernelHost(error) : connectRunningKernelHost();
    if (fd < 0) {
        // connectRunningKernelHost is given no error pointer, so its failure gets its code here;
        // connectKernelHost was handed `error` itself.
        if (!startHost) *error = kErrorFileNotFound;
        return nullptr;
    }
    std::string frame;
    // The flag on the wire is the reverse of presentOnly: 1 asks for absent devices too.
    bool ok = kernelhost::writeFrame(fd, kernelhost::FrameWriter(kernelhost::FrameKind::ListInterfaces)
                                             .text(interfaceClass)
                                             .u8(presentOnly ? 0 : 1)
                                             .finish()) &&
              kernelhost::readFrame(fd, &frame);
    ::close(fd);
    std::unique_ptr<DeviceInterfaceList> list(new DeviceInterfaceList());
    kernelhost::FrameReader reader(frame);
    uint32_t count = 0;
    if (!ok || reader.kind() != kernelhost::FrameKind::InterfaceList || !reader.u32(&count)) {
        *error = kErrorGenFailure;
        return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::string link;
        if (!reader.blob(&link)) {
            *error = kErrorGenFailure;
            return nullptr;
        }
        list->paths_.push_back(userPath(link));
    }
    // The appearance numbers follow the paths; a host that sends none leaves them 0.
    list->appearances_.assign(count, 0);
    // Only a reply that ends between two numbers is accepted, with the remaining entries left at
    // 0. One that breaks off inside a number fails the whole query.
    for (uint32_t i = 0; i < count && !reader.atEnd(); ++i) {
        if (!reader.u64(&list->appearances_[i])) {
            *error = kErrorGenFailure;
            return nullptr;
        }
    }
    *error = kErrorSuccess;
    return list;
}

uint32_t DeviceInterfaceList::interfaceAt(size_t index) const
{
    uint32_t injected;
    if (takeDeviceIoFault(DeviceIoFaultPoint::EnumerateInterface, &injected)) return injected;
    return index < paths_.size() ? kErrorSuccess : kErrorNoMoreItems;
}

uint32_t DeviceInterfaceList::detailSize(size_t index, size_t* bytes) const
{
    *bytes = 0;
    uint32_t injected;
    if (takeDeviceIoFault(DeviceIoFaultPoint::DetailSize, &injected)) return injected;
    // An ASCII path of 30 characters needs 4 + (30 + 1) * 2 = 66 bytes.
    if (index >= paths_.size()) return kErrorNoMoreItems;
    *bytes = 4 + (utf16Units(paths_[index]) + 1) * 2;
    return kErrorInsufficientBuffer;
}

uint32_t DeviceInterfaceList::detail(size_t index, size_t bufferBytes, std::string* path) const
{
    uint32_t injected;
    if (takeDeviceIoFault(DeviceIoFaultPoint::Detail, &injected)) return injected;
    if (index >= paths_.size()) return kErrorNoMoreItems;
    // This must stay the same formula as in detailSize, so that a buffer of exactly the size
    // reported there is accepted.
    if (bufferBytes < 4 + (utf16Units(paths_[index]) + 1) * 2) return kErrorInsufficientBuffer;
    *path = paths_[index];
    return kErrorSuccess;
}

uint32_t DeviceInterfaceList::release()
{
    uint32_t injected;
    // An injected failure returns before the clear, so the paths can still be read afterwards.
    if (takeDeviceIoFault(DeviceIoFaultPoint::ReleaseList, &injected)) return injected;
    paths_.clear();
    return kErrorSuccess;
}

}  // namespace platform
