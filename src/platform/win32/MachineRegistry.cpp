/*
 * Stores registry keys as nested folders below the machine folder and lets callers read, set and
 * delete them by key path. Each of the three operations first splits and checks the path, then
 * walks it folder by folder from the root, matching names without regard to case. Values live in
 * one text file per key, one escaped line each, and a change rewrites that file through a
 * temporary one and a rename. Nothing is cached, so each call works from what is on disk.
 */
#include "platform/win32/MachineRegistry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/win32/MachineFolder.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/WinError.h"

namespace platform {
namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b)
{
    // The size test comes first because std::equal is given no end for b and would read past it.
    // tolower needs the unsigned char cast: a negative char is outside its domain.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The parts of a key path; false when a part could leave its folder or is empty.
bool splitPath(const std::string& keyPath, std::vector<std::string>* parts)
{
    parts->clear();
    std::string part;
    std::istringstream in(keyPath);
    while (std::getline(in, part, '\\')) {
        if (part.empty() || part == "." || part == ".." || part.size() > 255 ||
            part.find_first_of("/\n\r\t") != std::string::npos || part.find('\0') != std::string::npos)
            return false;
        parts->push_back(part);
    }
    return !parts->empty();
}

bool isFolder(const std::string& path)
{
    // lstat does not follow links, so a symbolic link is not taken for a key, even when it points
    // to a folder.
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of an existing subkey named `name` (in any case) of `keysFolder`; empty if none.
std::string findSubkey(const std::string& keysFolder, const std::string& name)
{
    if (isFolder(keysFolder + name)) return keysFolder + name;
    std::string found;
    if (DIR* dir = ::opendir(keysFolder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (sameIgnoringCase(entry->d_name, name) && isFolder(keysFolder + entry->d_name)) {
                found = keysFolder + entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    return found;
}

// The keys that every machine has from its setup on.
const char* const kStandardKeys[] = {"SOFTWARE/keys/Microsoft/keys/Windows/keys/CurrentVersion/keys/Uninstall"};

// The root key's folder, with a trailing '/'; it exists, with the standard keys.
std::string rootFolder()
{
    const std::string values = machinePath("Registry/Machine/values");
    // Cuts the 6 characters of "values": ".../Machine/values" becomes ".../Machine/", which
    // machinePath has made as the parent folder.
    const std::string root = values.substr(0, values.size() - 6);
    for (const char* key : kStandardKeys) {
        if (!isFolder(root + "keys/" + key)) ensureDirectory(root + "keys/" + key);
    }
    return root;
}

// The folder of a key (with a trailing '/'); empty when it does not exist and `create` is false.
std::string keyFolder(const std::vector<std::string>& parts, bool create)
{
    std::string folder = rootFolder();
    for (const std::string& part : parts) {
        const std::string keys = folder + "keys/";
        std::string sub = findSubkey(keys, part);
        if (sub.empty()) {
            if (!create) return {};
            sub = keys + part;
            // ensureDirectory accepts a link to a folder, so isFolder checks again that a real
            // folder is there.
            if (!ensureDirectory(sub) || !isFolder(sub)) return {};
        }
        folder = sub + "/";
    }
    return folder;
}

// Tab separates the fields and newline ends the record, so neither may appear raw; the backslash
// is doubled so that unescaped can restore the text.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string unescaped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

std::vector<RegistryValue> readValues(const std::string& folder)
{
    std::vector<RegistryValue> values;
    std::ifstream in(folder + "values");
    std::string line;
    while (std::getline(in, line)) {
        // A line is name, tab, type, tab, data; one with fewer than two tabs is skipped. For the
        // name Size and type 4, a is 4 and b is 6, so the type is the 6 - 4 - 1 = 1 character
        // between them.
        size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        RegistryValue value;
        value.name = unescaped(line.substr(0, a));
        value.type = static_cast<uint32_t>(std::strtoul(line.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
        value.data = unescaped(line.substr(b + 1));
        values.push_back(std::move(value));
    }
    return values;
}

}  // namespace

uint32_t machineRegistryReadKey(const std::string& keyPath, RegistryKeyContents* contents)
{
    *contents = RegistryKeyContents();
    std::vector<std::string> parts;
    if (!splitPath(keyPath, &parts)) return kErrorInvalidName;
    const std::string folder = keyFolder(parts, false);
    if (folder.empty()) return kErrorFileNotFound;
    contents->values = readValues(folder);
    if (DIR* dir = ::opendir((folder + "keys").c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && isFolder(folder + "keys/" + name)) contents->subkeys.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(contents->subkeys.begin(), contents->subkeys.end());
    return 0;
}

uint32_t machineRegistrySetValue(const std::string& keyPath, const RegistryValue& value)
{
    std::vector<std::string> parts;
    if (!splitPath(keyPath, &parts)) return kErrorInvalidName;
    if (!processIsElevated()) return kErrorAccessDenied;
    // Missing keys are created only after the elevation check, so a refused caller adds none.
    const std::string folder = keyFolder(parts, true);
    if (folder.empty()) return kErrorAccessDenied;
    std::vector<RegistryValue> values = readValues(folder);
    auto same = std::find_if(values.begin(), values.end(),
                             [&](const RegistryValue& v) { return sameIgnoringCase(v.name, value.name); });
    if (same != values.end()) {
        // A replaced value keeps its position and the earlier spelling of its name.
        same->type = value.type;
        same->data = value.data;
    } else {
        values.push_back(value);
    }
    std::string text;
    for (const RegistryValue& v : values) text += escaped(v.name) + "\t" + std::to_string(v.type) + "\t" + escaped(v.data) + "\n";
    const std::string file = folder + "values";
    {
        std::ofstream out(file + ".new", std::ios::trunc | std::ios::binary);
        out << text;
        if (!out.flush()) return kErrorAccessDenied;
    }
    // The new file is flushed and closed before the rename replaces the old one in one step, so a
    // failed write leaves the earlier values in place.
    if (std::rename((file + ".new").c_str(), file.c_str()) != 0) return winErrorFromErrno(errno);
    return 0;
}

uint32_t machineRegistryDeleteKey(const std::string& keyPath)
{
    std::vector<std::string> parts;
    if (!splitPath(keyPath, &parts)) return kErrorInvalidName;
    if (!processIsElevated()) return kErrorAccessDenied;
    std::string folder = keyFolder(parts, false);
    if (folder.empty()) return kErrorFileNotFound;
    // Drops the trailing '/'; the empty string has returned above, since pop_back needs a
    // character. A standard key deleted here is made again by rootFolder the next time a key is
    // looked up.
    folder.pop_back();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return error ? winErrorFromErrno(error.value()) : 0;
}

}  // namespace platform
