/*
 * Answers device-tree queries by asking device setup on each call and giving out small integer
 * handles in place of instance paths. A caller gets a handle from locateNode or parent and passes
 * it to the property reads, which turn it back into a path through the shared list nodes_. That
 * list only grows, so a handle keeps naming the same path for the life of the object. The root is
 * recognised by its fixed id alone and is not looked up in device setup. A failed lookup, an
 * unknown handle or an oversized answer comes back as an empty optional.
 */
#include "platform/win32/SetupDeviceTree.h"

#include <algorithm>

#include "platform/win32/DeviceIoFaults.h"
#include "platform/win32/DeviceSetup.h"

namespace platform {
namespace {

// These are the registry's type numbers for plain text and for text with %variables% in it.
// hardwareKeyValue accepts only these two and does no expansion of its own.
constexpr uint32_t kRegistryText = 1;
constexpr uint32_t kRegistryExpandText = 2;

// The UTF-16 code units of a UTF-8 text.
size_t utf16Units(const std::string& utf8)
{
    size_t units = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // Continuation bytes (10xxxxxx) add nothing, so each character is counted once, at its
        // lead byte.
        if ((c & 0xC0) == 0x80) continue;
        // A lead byte of 0xF0 or more starts a four-byte sequence, a character above U+FFFF that
        // needs a surrogate pair. "a", a euro sign and an emoji make 1 + 1 + 2 = 4 units from 8
        // bytes.
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// UTF-16LE bytes as UTF-8, every unit kept (zeros too); an odd last byte is dropped.
std::string fromUtf16(const std::string& bytes)
{
    std::string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t c = static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8;
        // A high surrogate is joined only with a complete low surrogate right after it. An
        // unpaired one falls through to the three-byte form below and is kept as it stands.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            const uint32_t low = static_cast<uint8_t>(bytes[i + 2]) | static_cast<uint8_t>(bytes[i + 3]) << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which the last branch writes
                // as F0 9F 98 80.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

// Looks the path up before adding it, so asking twice for one path gives the same handle. The
// first path stored gets 1, which leaves 0 free to name no node.
DeviceTree::Node SetupDeviceTree::handleOf(const std::string& instanceId)
{
    auto it = std::find(nodes_.begin(), nodes_.end(), instanceId);
    if (it == nodes_.end()) it = nodes_.insert(nodes_.end(), instanceId);
    return static_cast<Node>(it - nodes_.begin() + 1);
}

// The pointer leads into nodes_, and a handleOf call that appends may move the strings. Callers
// must be done with it by then, as parent is.
const std::string* SetupDeviceTree::instanceOf(Node node) const
{
    return node >= 1 && node <= nodes_.size() ? &nodes_[node - 1] : nullptr;
}

std::optional<std::string> SetupDeviceTree::interfaceInstanceId(const std::string& interfaceName)
{
    std::string instance;
    if (setupInterfaceDevice(interfaceName, &instance) != 0) return std::nullopt;
    // The id and its terminating zero, in UTF-16.
    if ((utf16Units(instance) + 1) * 2 > kPropertyBufferBytes) return std::nullopt;
    return instance;
}

// The properties are read only to learn whether the node exists; a path gets its handle after that
// check.
std::optional<DeviceTree::Node> SetupDeviceTree::locateNode(const std::string& instanceId)
{
    if (instanceId == kRootInstanceId) return handleOf(instanceId);
    SetupNodeProperties properties;
    if (setupNodeProperties(instanceId, &properties) != 0) return std::nullopt;
    return handleOf(instanceId);
}

std::optional<std::string> SetupDeviceTree::hardwareKeyValue(Node node, const std::string& valueName)
{
    const std::string* instance = instanceOf(node);
    if (!instance || *instance == kRootInstanceId) return std::nullopt;
    SetupRegistryValue value;
    if (setupHardwareKeyValue(*instance, valueName, &value) != 0) return std::nullopt;
    if (value.type != kRegistryText && value.type != kRegistryExpandText) return std::nullopt;
    // The limit applies to the raw UTF-16 bytes, before conversion. Terminating zeros in the data
    // count towards it and stay in the returned text.
    if (value.data.size() > kPropertyBufferBytes) return std::nullopt;
    return fromUtf16(value.data);
}

std::optional<uint32_t> SetupDeviceTree::busAddress(Node node)
{
    const std::string* instance = instanceOf(node);
    if (!instance || *instance == kRootInstanceId) return std::nullopt;
    SetupNodeProperties properties;
    if (setupNodeProperties(*instance, &properties) != 0) return std::nullopt;
    return properties.address;
}

std::optional<std::vector<std::string>> SetupDeviceTree::hardwareIds(Node node)
{
    uint32_t error = 0;
    // The injected fault is asked for before the handle is checked, so it can be used up by a read
    // of the root or of an unknown handle.
    if (takeDeviceIoFault(DeviceIoFaultPoint::ReadHardwareIds, &error)) return std::nullopt;
    const std::string* instance = instanceOf(node);
    if (!instance || *instance == kRootInstanceId) return std::nullopt;
    SetupNodeProperties properties;
    if (setupNodeProperties(*instance, &properties) != 0 || properties.hardwareIds.empty()) return std::nullopt;
    // A list of zero-terminated ids ends with one more zero.
    size_t units = 1;
    // Two ids of 20 and 10 units need 1 + 21 + 11 = 33 units, or 66 bytes.
    for (const std::string& id : properties.hardwareIds) units += utf16Units(id) + 1;
    if (units * 2 > kPropertyBufferBytes) return std::nullopt;
    return properties.hardwareIds;
}

std::optional<DeviceTree::Node> SetupDeviceTree::parent(Node node)
{
    const std::string* instance = instanceOf(node);
    if (!instance || *instance == kRootInstanceId) return std::nullopt;
    SetupNodeProperties properties;
    if (setupNodeProperties(*instance, &properties) != 0) return std::nullopt;
    // An empty parent path means the node hangs directly below the root. Repeated calls therefore
    // climb to the root, where the next call returns nothing.
    return handleOf(properties.parentPath.empty() ? std::string(kRootInstanceId) : properties.parentPath);
}

}  // namespace platform
