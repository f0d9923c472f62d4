/*
 * Keeps registry keys in a flat map from normalised path to key, where the hierarchy exists only
 * in the path text. Changes made through the methods rewrite the whole backing file, if one is
 * set, before the lock is released. A RegistryKey handle holds a path rather than a pointer and
 * looks its key up again on each call, so a handle to a deleted key reports not found. The
 * registry's mutex guards the map and the file for handles as well.
 */
#include "platform/kernel/KernelRegistry.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kernel {

namespace {

std::string hex(const std::vector<uint8_t>& data)
{
    std::string text;
    // Two digits and the terminator.
    char pair[3];
    for (uint8_t b : data) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

bool unhex(const std::string& text, std::vector<uint8_t>* data)
{
    if (text.size() % 2 != 0) return false;
    data->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        // At most two characters are read per pass, so "0a1f" gives 0x0a and then 0x1f. On failure
        // the output may already hold the earlier bytes.
        if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
        data->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Key and value names in the file: UTF-16 units as hex, so no name can break a line.
std::string encodeName(const KString& name)
{
    // Units go out in memory order, so "A" is written as 4100 on a little-endian machine, and
    // decodeName expects the same byte order.
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(name.data()),
                               reinterpret_cast<const uint8_t*>(name.data() + name.size()));
    return hex(bytes);
}

bool decodeName(const std::string& text, KString* name)
{
    std::vector<uint8_t> bytes;
    // A UTF-16 unit takes two bytes, so a valid name has a multiple of four hex digits; the empty
    // text decodes to the empty name.
    if (!unhex(text, &bytes) || bytes.size() % 2 != 0) return false;
    name->assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    return true;
}

}  // namespace

KernelRegistry& KernelRegistry::instance()
{
    // Allocated once and not deleted, so it stays usable while other static objects are destroyed
    // at exit.
    static KernelRegistry* registry = new KernelRegistry();
    return *registry;
}

std::string KernelRegistry::normal(const KString& path)
{
    std::string text = toUtf8(path);
    while (!text.empty() && text.back() == '\\') text.pop_back();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void KernelRegistry::setBackingFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // What the file holds is merged over the keys already in memory, and nothing is cleared first.
    // A file that cannot be opened adds nothing.
    backingFile_ = path;
    std::ifstream in(path);
    std::string line;
    // Lines: "K <path>" opens a key, "V <name> <type> <data>" adds a value to it (all hex).
    Key* current = nullptr;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, name;
        fields >> tag >> name;
        KString decoded;
        // saveLocked writes a dash for an empty name, because extraction skips blanks and would
        // otherwise take the type for the name.
        if (!decodeName(name == "-" ? std::string() : name, &decoded)) continue;
        if (tag == "K") {
            Key& key = keys_[normal(decoded)];
            key.path = decoded;
            // Stays valid while later lines add keys, since std::map does not move its elements on
            // insertion.
            current = &key;
        } else if (tag == "V" && current) {
            uint32_t type = 0;
            std::string data;
            fields >> type >> data;
            RegistryValue value;
            value.type = static_cast<RegistryValueType>(type);
            if (data != "-" && !unhex(data, &value.data)) continue;
            current->values[decoded] = std::move(value);
        }
    }
}

void KernelRegistry::saveLocked() const
{
    // The caller must hold mutex_. Without a backing file the registry lives in memory alone.
    if (backingFile_.empty()) return;
    // Written beside the real file and renamed over it at the end, so a write that stops halfway
    // leaves the previous file in place.
    std::string temp = backingFile_ + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const auto& [_, key] : keys_) {
            out << "K " << encodeName(key.path) << "\n";
            for (const auto& [name, value] : key.values) {
                std::string n = encodeName(name);
                std::string d = hex(value.data);
                out << "V " << (n.empty() ? "-" : n) << " " << static_cast<uint32_t>(value.type) << " "
                    << (d.empty() ? "-" : d) << "\n";
            }
        }
        // Most of a small file reaches the disk only when the stream is closed: a write that
        // fails there (a full disk) must not replace the last good file with a cut one.
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            return;
        }
    }
    // No failure is passed on: the change in memory stands and the temporary file is removed.
    if (std::rename(temp.c_str(), backingFile_.c_str()) != 0) std::remove(temp.c_str());
}

NtStatus KernelRegistry::openKey(const KString& path, std::unique_ptr<RegistryKey>* key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = keys_.find(normal(path));
    if (it == keys_.end()) return kStatusObjectNameNotFound;
    // The handle gets the spelling stored with the key, not the one the caller used.
    key->reset(new RegistryKey(this, it->second.path));
    return kStatusSuccess;
}

NtStatus KernelRegistry::createKey(const KString& path, std::unique_ptr<RegistryKey>* key)
{
    if (path.empty() || path[0] != u'\\') return kStatusObjectNameInvalid;
    std::lock_guard<std::mutex> lock(mutex_);
    KString trimmed = path;
    while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
    // Parents first, so that every prefix of a key is a key too.
    for (size_t i = 1; i <= trimmed.size(); ++i) {
        // Starting at 1 skips the leading backslash. For \A\B the prefixes are \A at i = 2 and
        // \A\B at i = 4.
        if (i == trimmed.size() || trimmed[i] == u'\\') {
            KString prefix = trimmed.substr(0, i);
            Key& k = keys_[normal(prefix)];
            // An empty path marks an entry that the line above has just made; an existing key
            // keeps its first spelling.
            if (k.path.empty()) k.path = prefix;
        }
    }
    saveLocked();
    key->reset(new RegistryKey(this, keys_[normal(trimmed)].path));
    return kStatusSuccess;
}

NtStatus KernelRegistry::deleteKey(const KString& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string base = normal(path);
    if (!keys_.count(base)) return kStatusObjectNameNotFound;
    for (auto it = keys_.begin(); it != keys_.end();) {
        // The added backslash limits the match to real descendants: deleting \a takes \a\b with it
        // but leaves \ab.
        bool under = it->first == base || it->first.rfind(base + "\\", 0) == 0;
        it = under ? keys_.erase(it) : std::next(it);
    }
    saveLocked();
    return kStatusSuccess;
}

std::vector<KString> KernelRegistry::keyPaths() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<KString> paths;
    // Map order puts a parent before its descendants, because its path is a prefix of theirs.
    for (const auto& [_, key] : keys_) paths.push_back(key.path);
    return paths;
}

std::map<KString, RegistryValue> KernelRegistry::values(const KString& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = keys_.find(normal(path));
    // A missing key and a key without values both give an empty map.
    return it == keys_.end() ? std::map<KString, RegistryValue>() : it->second.values;
}

void KernelRegistry::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.clear();
    // Empties the backing file as well, when one is set.
    saveLocked();
}

NtStatus RegistryKey::queryValue(const KString& name, RegistryValue* value) const
{
    std::lock_guard<std::mutex> lock(registry_->mutex_);
    auto key = registry_->keys_.find(KernelRegistry::normal(path_));
    if (key == registry_->keys_.end()) return kStatusObjectNameNotFound;
    // Value names must match exactly, case included, unlike key paths.
    auto it = key->second.values.find(name);
    if (it == key->second.values.end()) return kStatusObjectNameNotFound;
    *value = it->second;
    return kStatusSuccess;
}

NtStatus RegistryKey::setValue(const KString& name, const RegistryValue& value)
{
    std::lock_guard<std::mutex> lock(registry_->mutex_);
    auto key = registry_->keys_.find(KernelRegistry::normal(path_));
    // A key deleted since the handle was opened is not made again by writing to it.
    if (key == registry_->keys_.end()) return kStatusObjectNameNotFound;
    key->second.values[name] = value;
    registry_->saveLocked();
    return kStatusSuccess;
}

NtStatus RegistryKey::deleteValue(const KString& name)
{
    std::lock_guard<std::mutex> lock(registry_->mutex_);
    auto key = registry_->keys_.find(KernelRegistry::normal(path_));
    // erase returns 0 for an unknown name, so a missing key and a missing value give the same
    // status, and neither causes a save.
    if (key == registry_->keys_.end() || !key->second.values.erase(name)) return kStatusObjectNameNotFound;
    registry_->saveLocked();
    return kStatusSuccess;
}

}  // namespace kernel
