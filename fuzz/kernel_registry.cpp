// Feeds arbitrary bytes to the kernel registry as its backing file, the file kernelhost reads
// at start. Whatever the lines hold, loading must not crash, and what was loaded must survive a
// change written back and a fresh load unchanged: the written form reads back as itself.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/KernelRegistry.h"

using namespace kernel;

namespace {

using Snapshot = std::map<KString, std::map<KString, std::vector<uint8_t>>>;

Snapshot snapshot(KernelRegistry& registry)
{
    Snapshot all;
    for (const KString& path : registry.keyPaths()) {
        auto& values = all[path];
        for (const auto& [name, value] : registry.values(path)) {
            std::vector<uint8_t> typed = value.data;
            const uint32_t type = static_cast<uint32_t>(value.type);
            typed.insert(typed.begin(), reinterpret_cast<const uint8_t*>(&type),
                         reinterpret_cast<const uint8_t*>(&type) + sizeof type);
            values[name] = std::move(typed);
        }
    }
    return all;
}

const std::string& filePath()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_kernel_registry." + std::to_string(getpid());
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KernelRegistry& registry = KernelRegistry::instance();
    const std::string& path = filePath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    registry.setBackingFile("");
    registry.clear();
    registry.setBackingFile(path);
    // A change to a key of the file's own (or a new one) rewrites the whole file.
    const std::vector<KString> paths = registry.keyPaths();
    const bool own = !paths.empty() && !paths.front().empty() && paths.front()[0] == u'\\';
    const KString changed = own ? paths.front() : KString(u"\\Registry\\Machine\\Fuzz");
    std::unique_ptr<RegistryKey> key;
    if (!ntSuccess(registry.createKey(changed, &key))) std::abort();
    RegistryValue value;
    value.type = RegistryValueType::Dword;
    value.data = {1, 2, 3, 4};
    if (!ntSuccess(key->setValue(u"FuzzWritten", value))) std::abort();
    key.reset();
    const Snapshot written = snapshot(registry);

    registry.setBackingFile("");
    registry.clear();
    registry.setBackingFile(path);
    if (snapshot(registry) != written) std::abort();
    registry.setBackingFile("");
    registry.clear();
    std::remove(path.c_str());
    return 0;
}
