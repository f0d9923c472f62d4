#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The device interfaces of the machine as user mode sees them: a list of the interfaces of
// one class, each with its device path ("\\?\ROOT#USB#0000#{guid}"), which DeviceHandle::open
// accepts. The list is a snapshot taken by query.
namespace platform {

class DeviceInterfaceList {
public:
    // The interfaces of the class `interfaceClass` ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"),
    // of present devices only or also of absent ones. Null with *error set when the class is
    // malformed (kErrorInvalidParameter) or the kernel cannot be reached. Without `startHost`
    // only a kernel that runs already is asked (kErrorFileNotFound when none does).
    static std::unique_ptr<DeviceInterfaceList> query(const std::string& interfaceClass, bool presentOnly,
                                                      uint32_t* error, bool startHost = true);

    size_t count() const { return paths_.size(); }
    const std::vector<std::string>& paths() const { return paths_; }
    // Which appearance of its path each interface is (see KernelNamespace): a path that is
    // listed again with another number belongs to a device made anew. One for each path.
    const std::vector<uint64_t>& appearances() const { return appearances_; }

    // Whether interface `index` exists: 0, or kErrorNoMoreItems past the end.
    uint32_t interfaceAt(size_t index) const;
    // The size query of an interface's detail: always "fails" with kErrorInsufficientBuffer
    // and the bytes the detail needs in *bytes (a 4-byte header and the path in UTF-16 with
    // its NUL), as callers expect of the size query; kErrorNoMoreItems past the end.
    uint32_t detailSize(size_t index, size_t* bytes) const;
    // The device path of interface `index`, given a detail buffer of `bufferBytes`:
    // kErrorInsufficientBuffer when that is less than detailSize said.
    uint32_t detail(size_t index, size_t bufferBytes, std::string* path) const;
    // Releases the list: 0, or the error of a failed release.
    uint32_t release();

private:
    DeviceInterfaceList() = default;
    std::vector<std::string> paths_;
    std::vector<uint64_t> appearances_;
};

}  // namespace platform
