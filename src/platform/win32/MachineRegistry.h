#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The machine-wide part of the registry (HKEY_LOCAL_MACHINE), where installed programs leave
// their uninstall entries. Key paths are relative to that root, their parts separated by
// "\" and compared without regard to case. Every key is a folder
// "<machine>/Registry/Machine/<part>/.../" with its values in the file "values" and its
// subkeys in "keys/"; values are kept in the order they were first set, subkeys are listed by
// name. Anyone may read; only an elevated process may change it (else kErrorAccessDenied).
namespace platform {

enum RegistryValueType : uint32_t {
    kRegistryString = 1,
    kRegistryExpandString = 2,
    kRegistryBinary = 3,
    kRegistryDword = 4,
    kRegistryMultiString = 7,
};

struct RegistryValue {
    std::string name;
    uint32_t type = kRegistryString;
    std::string data;
};

struct RegistryKeyContents {
    std::vector<std::string> subkeys;  // names, by name
    std::vector<RegistryValue> values;
};

// Reads one key: kErrorFileNotFound when there is none, kErrorInvalidName for a malformed path.
uint32_t machineRegistryReadKey(const std::string& keyPath, RegistryKeyContents* contents);

// Adds or replaces a value, creating the key and its parents.
uint32_t machineRegistrySetValue(const std::string& keyPath, const RegistryValue& value);

// Deletes a key with its values and subkeys: kErrorFileNotFound when there is none.
uint32_t machineRegistryDeleteKey(const std::string& keyPath);

}  // namespace platform
