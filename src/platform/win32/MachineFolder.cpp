#include "platform/win32/MachineFolder.h"

#include "platform/win32/WinError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

std::string envOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

// Without HOME (a service or job started with a bare environment) the user's home folder
// is the one the user database names: anything under the shared /tmp could have been made
// first by another user, with settings, hooks and sockets of their own.
std::string homeDir()
{
    std::string home = envOr("HOME", "");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        home = found->pw_dir;
    return home.empty() ? "/" : home;
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::mutex settingsMutex;

// A machine folder named relative to the current folder would be another folder for every
// program that runs in another one (the service runs in "/", the driver installers in the
// temporary folder), which would find another machine there, or make one. The name is made
// absolute once, at the program's load, before any thread runs, so that the programs it starts
// are given the same folder.
[[maybe_unused]] const bool machineRootAbsolute = [] {
    const char* root = std::getenv("QOCL_SYSROOT");
    if (!root || !*root || *root == '/') return true;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    return !ec && ::setenv("QOCL_SYSROOT", absolute.lexically_normal().c_str(), 1) == 0;
}();

// What `xdg-user-dir <name>` prints; empty when it cannot be run or fails.
std::string xdgUserDir(const char* name)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = "xdg-user-dir";
    std::string argument = name;
    char* argv[] = {program, argument.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[512];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || text.size() > 4096) break;
            text.append(buffer, size_t(n));
        }
    }
    close(out[0]);
    if (spawned != 0) return "";
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

}  // namespace

bool ensureDirectory(const std::string& path, unsigned mode)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    std::filesystem::create_directories(path, ec);
    if (!std::filesystem::is_directory(path, ec)) return false;
    ::chmod(path.c_str(), mode);
    return true;
}

std::string machineRoot()
{
    std::string root = envOr("QOCL_SYSROOT", "");
    if (root.empty()) root = envOr("XDG_STATE_HOME", homeDir() + "/.local/state") + "/qocl32/machine";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    ensureDirectory(root);
    return root;
}

std::string machinePath(const std::string& relative)
{
    std::string path = machineRoot() + "/" + relative;
    ensureDirectory(std::filesystem::path(path).parent_path().string());
    return path;
}

std::string machineSetting(const std::string& key, const std::string& fallback)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    std::ifstream in(machineRoot() + "/machine.conf");
    std::string line;
    std::string value = fallback;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (trim(line.substr(0, eq)) == key) value = trim(line.substr(eq + 1));
    }
    return value;
}

bool setMachineSetting(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    std::string path = machineRoot() + "/machine.conf";
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos && trim(line.substr(0, eq)) == key) continue;
            lines.push_back(line);
        }
    }
    lines.push_back(key + "=" + value);
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& l : lines) out << l << '\n';
        // A small file is written only when the stream closes: a failure there must be seen.
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    std::remove(tmp.c_str());
    return false;
}

std::string userAppDataDir() { return envOr("XDG_CONFIG_HOME", homeDir() + "/.config"); }

std::string commonAppDataDir()
{
    std::string dir = machineRoot() + "/ProgramData";
    ensureDirectory(dir);
    return dir;
}

uint32_t tempDir(std::string* dir)
{
    // Every user keeps a folder of their own in the shared one, as in /tmp: the sticky bit
    // keeps anyone from moving or removing another's folder once it is made.
    const std::string shared = machineRoot() + "/Temp";
    const uid_t self = ::geteuid();
    *dir = shared + "/" + std::to_string(self);
    if (!ensureDirectory(shared, 01777)) return kErrorPathNotFound;
    struct stat st{};
    if (::lstat(shared.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
        return kErrorAccessDenied;

    if (::mkdir(dir->c_str(), 0700) == 0) {
        // Nobody else can have replaced it: the umask alone may have taken bits away.
        ::chmod(dir->c_str(), 0700);
    } else if (errno != EEXIST) {
        return winErrorFromErrno(errno);
    }
    // Made earlier, perhaps by someone else: taken only when it is a folder (not a link)
    // of this user's that nobody else may enter.
    if (::lstat(dir->c_str(), &st) != 0) return winErrorFromErrno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != self || (st.st_mode & 077) != 0) return kErrorAccessDenied;
    *dir += "/";
    return 0;
}

std::string documentsDir()
{
    // The desktop's own documents folder when the user has one; xdg-user-dir answers the home
    // folder itself when none is set, and the home folder is no documents folder.
    const std::string home = homeDir();
    std::string dir = trim(xdgUserDir("DOCUMENTS"));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir.front() != '/' || dir == home) dir = home + "/Documents";
    ensureDirectory(dir);
    return dir;
}

}  // namespace platform
