// Server names, as a server or its TXT record chooses them, go into the names of the auto-use
// switches and event-hook keys of the settings file. The input holds two names (cut at the
// first two NUL bytes, UTF-8 or else Latin-1) and the device numbers after them. Checks: two
// keys built for different things (another server, another kind of key, other numbers) never
// name the same entry, as the file compares names regardless of case; and every key written
// to the settings file, flushed and opened again, reads back the value written to it, in the
// switches' group under its own name too.
#include <unistd.h>

#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/ConfigKeys.h"
#include "core/ConfigStore.h"

namespace {

std::string folder;

struct Key {
    wxString path;
    std::string what;  // the thing it is for, to tell two keys apart in a report
};

wxString nameOf(const std::string& bytes)
{
    const wxString utf8 = wxString::FromUTF8(bytes.data(), bytes.size());
    return utf8.empty() && !bytes.empty() ? wxString::From8BitData(bytes.data(), bytes.size()) : utf8;
}

uint32_t numberAt(const std::string& bytes, size_t at, size_t width)
{
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | (at + i < bytes.size() ? uint8_t(bytes[at + i]) : 0u);
    return value;
}

const char* const kHooks[] = {"onClientBeforeBind", "onClientAfterBind"};

void addKeys(std::vector<Key>* keys, const wxString& server, const std::string& serverTag, uint16_t vid, uint16_t pid,
             uint32_t address)
{
    // What each key is for: only the numbers it is built from.
    const std::string kind = "." + std::to_string(vid) + "." + std::to_string(pid),
                      port = "." + std::to_string(address);
    keys->push_back({ConfigKeys::autoShareServer(server), "server " + serverTag});
    keys->push_back({ConfigKeys::autoSharePort(server, address), "port " + serverTag + port});
    keys->push_back({ConfigKeys::autoShareDevice(server, pid, vid), "device " + serverTag + kind});
    keys->push_back(
        {ConfigKeys::autoShareDevicePort(server, pid, vid, address), "device-port " + serverTag + kind + port});
    for (const char* hook : kHooks) {
        keys->push_back({ConfigKeys::eventHookServer(hook, server), std::string(hook) + " server " + serverTag});
        keys->push_back({ConfigKeys::eventHookDevicePort(hook, vid, pid, address, server),
                         std::string(hook) + " device-port " + serverTag + kind + port});
    }
}

void fail(const char* why, const Key& a, const Key* b = nullptr)
{
    std::fprintf(stderr, "%s: %s (%s)%s%s\n", why, a.path.utf8_str().data(), a.what.c_str(), b ? " and " : "",
                 b ? b->what.c_str() : "");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    wxLog::SetActiveTarget(new fuzzsupport::QuietLog);
    folder = fuzzsupport::scratchPath("config_keys");
    std::filesystem::create_directories(folder);
    std::atexit([] { std::filesystem::remove_all(folder); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t first = std::min(input.find('\0'), input.size());
    const size_t second = first < input.size() ? std::min(input.find('\0', first + 1), input.size()) : input.size();
    const std::string aBytes = input.substr(0, first);
    const std::string bBytes = first < input.size() ? input.substr(first + 1, second - first - 1) : std::string();
    const std::string numbers = second < input.size() ? input.substr(second + 1) : std::string();
    const wxString a = nameOf(aBytes), b = nameOf(bBytes);
    if (a.empty() || b.empty()) return 0;

    std::vector<Key> keys;
    keys.push_back({ConfigKeys::autoShareAll(), "all"});
    for (int i = 0; i < 2; ++i) {
        const uint16_t vid = uint16_t(numberAt(numbers, i * 8, 2)), pid = uint16_t(numberAt(numbers, i * 8 + 2, 2));
        const uint32_t address = numberAt(numbers, i * 8 + 4, 4);
        for (const char* hook : kHooks)
            keys.push_back({ConfigKeys::eventHookDevice(hook, vid, pid),
                            std::string(hook) + " kind " + std::to_string(vid) + "." + std::to_string(pid)});
        addKeys(&keys, a, "A", vid, pid, address);
        // Names that differ in letter case only are one name to the file: only a different
        // one is compared.
        if (a.CmpNoCase(b) != 0) addKeys(&keys, b, "B", vid, pid, address);
    }

    std::map<wxString, const Key*> seen;
    for (const Key& key : keys) {
        auto [at, added] = seen.emplace(key.path.Lower(), &key);
        if (!added && at->second->what != key.what) fail("two things share a key", *at->second, &key);
    }

    const std::string path = folder + "/qocl.ini";
    std::filesystem::remove(path);
    ConfigStore::Choice choice;
    choice.source = ConfigStore::Source::CommandLine;
    choice.path = wxString::FromUTF8(path);
    std::map<wxString, wxString> written;  // lower-case key to value
    {
        ConfigStore store;
        store.open(choice);
        for (const auto& [lower, key] : seen) {
            if (!ConfigStore::isStorableKey(key->path)) fail("key cannot be stored", *key);
            const wxString value = wxString::Format("v%zu", written.size());
            if (!store.writeString(key->path, value, false)) fail("write refused", *key);
            written[lower] = value;
        }
        store.close();
    }
    ConfigStore again;
    again.open(choice);
    const std::map<wxString, wxString> group = again.readGroup("/AutoShare");
    for (const auto& [lower, key] : seen) {
        wxString value;
        if (!again.readString(key->path, value, ConfigStore::Expansion::AsStored) || value != written[lower])
            fail("value not read back after reopening", *key);
        if (key->path.StartsWith("/AutoShare/")) {
            auto entry = group.find(key->path.AfterLast('/').Lower());
            if (entry == group.end() || entry->second != written[lower]) fail("switch not in its group", *key);
        }
    }
    again.close();
    return 0;
}
