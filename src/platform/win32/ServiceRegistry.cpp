#include "platform/win32/ServiceRegistry.h"

#include "platform/win32/LockFile.h"
#include "platform/win32/MachineFolder.h"
#include "platform/win32/WinError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

using Entries = std::map<std::string, std::string>;

std::string escapeValue(const std::string& value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string unescapeValue(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += c;
        }
    }
    return out;
}

// Whether `uid` owns what this process may trust: this user or root. In a user namespace of its
// own (a test run with unshare -r) the folders of users outside it show as the overflow owner,
// which then stands for root too: such a run has no privilege over them to give away.
bool trustedOwner(uid_t uid)
{
    if (uid == ::geteuid() || uid == 0) return true;
    static const uid_t outsider = [] {
        std::ifstream map("/proc/self/uid_map");
        unsigned long inside = 0, outside = 0, count = 0;
        if (map >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4294967295ul)
            return static_cast<uid_t>(-1);  // the machine's own namespace: no one stands for root
        std::ifstream overflow("/proc/sys/kernel/overflowuid");
        unsigned long id = 65534;
        overflow >> id;
        return static_cast<uid_t>(id);
    }();
    return uid == outsider;
}

// Whether the folder `dir` and every folder above it can be changed only by this user or root:
// each is theirs and closed to writes by others, but for a shared folder with the sticky bit
// (/tmp), in which no one else can rename or remove what is theirs. A registry that another
// user could change would have this process run that user's command line as a service, send
// stops to a process of their choosing, or write through their links.
bool folderTrusted(const std::string& dir)
{
    // A folder not made yet is made by this process below the nearest one that is there.
    std::string existing = dir;
    char* real = nullptr;
    while ((real = ::realpath(existing.c_str(), nullptr)) == nullptr) {
        while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
        const size_t slash = existing.rfind('/');
        if (errno != ENOENT || slash == std::string::npos || existing == "/") return false;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    std::string path = real;
    std::free(real);
    for (;;) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (!trustedOwner(st.st_uid)) return false;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
        if (path == "/") return true;
        const size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

// The file's folder is trusted, and the file, when it is there, is a plain file of this user's
// or root's that nobody else may write.
bool entryFileTrusted(const std::string& path)
{
    if (!folderTrusted(path.substr(0, path.rfind('/')))) return false;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && trustedOwner(st.st_uid) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool readEntries(const std::string& path, Entries* entries)
{
    if (!entryFileTrusted(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        (*entries)[line.substr(0, eq)] = unescapeValue(line.substr(eq + 1));
    }
    return true;
}

// Writes the file aside and renames it over the old one.
bool writeEntries(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                  uint32_t* error)
{
    std::string text;
    for (const auto& [key, value] : entries) text += key + "=" + escapeValue(value) + "\n";
    if (!entryFileTrusted(path)) {
        if (error) *error = kErrorAccessDenied;
        return false;
    }
    std::string temp = path + ".new" + std::to_string(getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = winErrorFromErrno(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error) *error = winErrorFromErrno(n < 0 ? errno : ENOSPC);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        if (error) *error = winErrorFromErrno(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

uint32_t number(const Entries& e, const char* key)
{
    auto it = e.find(key);
    return it == e.end() ? 0u : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

const char* startTypeText(ServiceStartType t)
{
    switch (t) {
    case ServiceStartType::Automatic: return "automatic";
    case ServiceStartType::Disabled: return "disabled";
    default: return "demand";
    }
}

ServiceStartType startTypeFromText(const std::string& text)
{
    if (text == "automatic") return ServiceStartType::Automatic;
    if (text == "disabled") return ServiceStartType::Disabled;
    return ServiceStartType::OnDemand;
}

std::string registryDir() { return machinePath("Services/"); }

}  // namespace

const std::vector<std::string>& profileVariables()
{
    static const std::vector<std::string> names{"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                                                "XDG_CACHE_HOME"};
    return names;
}

std::string currentProfile()
{
    std::string profile;
    for (const std::string& name : profileVariables()) {
        const char* value = std::getenv(name.c_str());
        if (value && *value) profile += name + "=" + value + "\n";
    }
    return profile;
}

bool validServiceName(const std::string& name)
{
    // A leading dot would meet the registry's own files (".lock").
    if (name.empty() || name.size() > 256 || name[0] == '.') return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r') return false;
    }
    return true;
}

std::string serviceFolder(const std::string& name)
{
    std::string folder = name;
    for (char& c : folder) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return registryDir() + folder + "/";
}

bool serviceRegistryTrusted() { return folderTrusted(registryDir()); }

bool withServiceRegistryLock(const std::function<void()>& change, uint32_t* error)
{
    // Closed to other users: every change of a service, the service manager's included, waits
    // for this lock.
    if (!serviceRegistryTrusted()) {
        if (error) *error = kErrorAccessDenied;
        return false;
    }
    const int fd = openLockFile(registryDir() + ".lock");
    if (fd < 0) {
        if (error) *error = winErrorFromErrno(errno);
        return false;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            if (error) *error = winErrorFromErrno(errno);
            ::close(fd);
            return false;
        }
    }
    change();
    ::close(fd);  // releases the lock
    return true;
}

bool readServiceRecord(const std::string& name, ServiceRecord* record)
{
    if (!validServiceName(name)) return false;
    Entries e;
    if (!readEntries(serviceFolder(name) + "service.conf", &e)) return false;
    record->name = e["Name"];
    // A record edited by hand may lack its name or give another: the folder names the service,
    // so that the service can still be queried, stopped and removed.
    if (serviceFolder(record->name) != serviceFolder(name)) record->name = name;
    record->displayName = e["DisplayName"];
    record->description = e["Description"];
    record->commandLine = e["CommandLine"];
    record->startType = startTypeFromText(e["StartType"]);
    record->account = e["Account"];
    record->deletePending = e["DeletePending"] == "1";
    auto profile = e.find("Profile");
    record->hasProfile = profile != e.end();
    record->profile = record->hasProfile ? profile->second : std::string();
    return true;
}

bool writeServiceRecord(const ServiceRecord& record, uint32_t* error)
{
    std::string folder = serviceFolder(record.name);
    if (!ensureDirectory(folder)) {
        if (error) *error = winErrorFromErrno(errno ? errno : EACCES);
        return false;
    }
    std::vector<std::pair<std::string, std::string>> entries{
        {"Name", record.name},
        {"DisplayName", record.displayName},
        {"Description", record.description},
        {"CommandLine", record.commandLine},
        {"Type", "own process"},
        {"StartType", startTypeText(record.startType)},
        {"ErrorControl", "normal"},
        {"Account", record.account},
    };
    if (record.deletePending) entries.emplace_back("DeletePending", "1");
    if (record.hasProfile) entries.emplace_back("Profile", record.profile);
    return writeEntries(folder + "service.conf", entries, error);
}

bool removeServiceEntry(const std::string& name, uint32_t* error)
{
    if (!serviceRegistryTrusted()) {
        if (error) *error = kErrorAccessDenied;
        return false;
    }
    std::error_code ec;
    std::filesystem::remove_all(serviceFolder(name), ec);
    if (ec) {
        if (error) *error = winErrorFromErrno(ec.value());
        return false;
    }
    return true;
}

ServiceRuntime readServiceRuntime(const std::string& name)
{
    ServiceRuntime r;
    Entries e;
    if (!validServiceName(name) || !readEntries(serviceFolder(name) + "status", &e)) return r;
    uint32_t state = number(e, "State");
    r.status.state = state ? static_cast<ServiceState>(state) : kServiceStopped;
    r.status.controlsAccepted = number(e, "ControlsAccepted");
    r.status.win32ExitCode = number(e, "Win32ExitCode");
    r.status.serviceSpecificExitCode = number(e, "ServiceExitCode");
    r.status.checkPoint = number(e, "CheckPoint");
    r.status.waitHint = number(e, "WaitHint");
    r.processId = static_cast<int>(number(e, "ProcessId"));
    r.processStartTime = std::strtoull(e["ProcessStartTime"].c_str(), nullptr, 10);
    return r;
}

bool writeServiceRuntime(const std::string& name, const ServiceRuntime& r, uint32_t* error)
{
    std::string folder = serviceFolder(name);
    if (!ensureDirectory(folder)) {
        if (error) *error = winErrorFromErrno(errno ? errno : EACCES);
        return false;
    }
    return writeEntries(folder + "status",
                        {
                            {"State", std::to_string(r.status.state)},
                            {"ControlsAccepted", std::to_string(r.status.controlsAccepted)},
                            {"Win32ExitCode", std::to_string(r.status.win32ExitCode)},
                            {"ServiceExitCode", std::to_string(r.status.serviceSpecificExitCode)},
                            {"CheckPoint", std::to_string(r.status.checkPoint)},
                            {"WaitHint", std::to_string(r.status.waitHint)},
                            {"ProcessId", std::to_string(r.processId)},
                            {"ProcessStartTime", std::to_string(r.processStartTime)},
                        },
                        error);
}

ServiceRuntime currentServiceRuntime(const std::string& name)
{
    ServiceRuntime r = readServiceRuntime(name);
    if (r.status.state == kServiceStopped) return r;
    bool alive = r.processId > 0 && r.processStartTime != 0 && processStartTime(r.processId) == r.processStartTime;
    if (alive) return r;
    ServiceRuntime gone;
    gone.status.win32ExitCode = kErrorProcessAborted;
    return gone;
}

uint64_t processStartTime(int pid)
{
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ..."; the name may hold blanks and parentheses.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    uint64_t start = 0;
    for (int i = 0; i < 20 && fields >> field; ++i) {
        if (i == 0 && (field == "Z" || field == "X" || field == "x")) return 0;
        if (i == 19) start = std::strtoull(field.c_str(), nullptr, 10);
    }
    return start;
}

}  // namespace platform
