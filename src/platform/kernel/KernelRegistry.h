#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/KString.h"
#include "platform/kernel/NtStatus.h"

namespace kernel {

enum class RegistryValueType : uint32_t {
    None = 0,
    String = 1,
    ExpandString = 2,
    Binary = 3,
    Dword = 4,
    MultiString = 7,
};

struct RegistryValue {
    RegistryValueType type = RegistryValueType::None;
    std::vector<uint8_t> data;
};

// The root under which the USB stack keeps per-device flags ("UsbFlags\<vid><pid><rev>").
inline const KString kUsbFlagsKeyPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\UsbFlags";

// A device node's hardware key ("Device Parameters" below its instance path in the enumeration
// tree): what its drivers keep for it across starts and re-plugs, as "PortName" of a COM port.
inline KString deviceParametersKeyPath(const KString& instancePath)
{
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + instancePath + u"\\Device Parameters";
}

class KernelRegistry;

// An open key. Closing it (destroying it) leaves the key and its values in place.
class RegistryKey {
public:
    const KString& path() const { return path_; }
    // kStatusObjectNameNotFound when the key has no such value.
    NtStatus queryValue(const KString& name, RegistryValue* value) const;
    // Adds or replaces a value; kStatusObjectNameNotFound when the key was deleted meanwhile.
    NtStatus setValue(const KString& name, const RegistryValue& value);
    NtStatus deleteValue(const KString& name);

private:
    friend class KernelRegistry;
    RegistryKey(KernelRegistry* registry, KString path) : registry_(registry), path_(std::move(path)) {}
    KernelRegistry* registry_;
    KString path_;
};

// The kernel's registry: keys named by paths ("\Registry\Machine\..."), compared without regard
// to the case of ASCII letters, each holding typed values. When a backing file is set, every
// change is written to it and it is read on set, so the values survive a host restart.
// Thread-safe.
class KernelRegistry {
public:
    static KernelRegistry& instance();

    // Loads the values from `path` (when it exists) and writes every later change there.
    void setBackingFile(const std::string& path);

    // Opens an existing key: kStatusObjectNameNotFound when there is none.
    NtStatus openKey(const KString& path, std::unique_ptr<RegistryKey>* key);
    // Opens a key, creating it (and its parents) when missing.
    NtStatus createKey(const KString& path, std::unique_ptr<RegistryKey>* key);
    // Removes a key with its values and subkeys; kStatusObjectNameNotFound when there is none.
    NtStatus deleteKey(const KString& path);

    // The paths of every key, in order (for tools).
    std::vector<KString> keyPaths() const;
    std::map<KString, RegistryValue> values(const KString& path) const;

    // Forgets everything (tests).
    void clear();

private:
    friend class RegistryKey;
    KernelRegistry() = default;
    static std::string normal(const KString& path);
    void saveLocked() const;

    struct Key {
        KString path;
        std::map<KString, RegistryValue> values;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Key> keys_;  // by lower-cased UTF-8 path
    std::string backingFile_;
};

}  // namespace kernel
