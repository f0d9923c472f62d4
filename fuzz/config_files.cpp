// Feeds arbitrary bytes to the two settings files the client reads: the input up to its first
// NUL byte is the settings file ("-c" names it), the rest the machine's settings file. Whatever
// they hold, reading must not crash, and a value written must read back as written, both
// from the open file and after the file was flushed and opened again.
#include <unistd.h>

#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "core/ConfigStore.h"
#include "core/ProcessEntry.h"
#include "platform/win32/MachineFolder.h"

namespace {

std::string folder;

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void settingsFile(const std::string& text)
{
    const std::string path = folder + "/qocl.ini";
    writeFile(path, text);
    ConfigStore::Choice choice;
    choice.source = ConfigStore::Source::CommandLine;
    choice.path = wxString::FromUTF8(path);
    ConfigStore store;
    store.open(choice);
    wxString value;
    long number = 0;
    for (const char* key : {"/General/ReverseLookupPort", "/General/SSLCAFile", "/Language/Code", "/a/b/c"}) {
        store.readString(key, value);
        store.readString(key, value, ConfigStore::Expansion::AsStored);
        store.readLong(key, number);
    }
    for (const char* group : {"/AutoShare", "/ManualHubs", "/", "/General"}) store.readGroup(group);

    const wxString written = "hub:7575 \"quoted\" [x] = ; # $HOME";
    if (!store.writeString("/ManualHubs/Fuzz", written, true)) std::abort();
    if (!store.readString("/ManualHubs/Fuzz", value, ConfigStore::Expansion::AsStored) || value != written)
        std::abort();
    store.close();
    ConfigStore again;
    again.open(choice);
    if (!again.readString("/ManualHubs/Fuzz", value, ConfigStore::Expansion::AsStored) || value != written)
        std::abort();
    again.close();
}

void machineFile(const std::string& text)
{
    writeFile(folder + "/machine.conf", text);
    for (const char* key : {"ipc.group", "elevation", "windows.version", ""}) platform::machineSetting(key, "fallback");
    if (!platform::setMachineSetting("fuzz.key", "written value")) std::abort();
    if (platform::machineSetting("fuzz.key", "") != "written value") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    wxLog::SetActiveTarget(new fuzzsupport::QuietLog);
    // The framework's checks fail as in the program, as a log record: a file that names a group
    // twice fails one while it is read (and keeps every setting), and the framework's own
    // handler would print a stack trace for each.
    wxSetAssertHandler(core::assertHandler);
    folder = fuzzsupport::scratchPath("config_files");
    std::filesystem::create_directories(folder);
    setenv("QOCL_SYSROOT", folder.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = std::min(input.find('\0'), input.size());
    settingsFile(input.substr(0, split));
    machineFile(split < input.size() ? input.substr(split + 1) : std::string());
    return 0;
}
