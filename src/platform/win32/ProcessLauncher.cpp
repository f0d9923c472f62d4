#include "platform/win32/ProcessLauncher.h"

#include "platform/win32/MachineFolder.h"
#include "platform/win32/WinError.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

std::vector<std::string> childEnvironment(bool elevated)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "QOCL_ELEVATED=", 14) == 0) continue;
        env.emplace_back(*e);
    }
    if (elevated || processIsElevated()) env.emplace_back("QOCL_ELEVATED=1");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& items)
{
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool processIsElevated()
{
    const char* v = std::getenv("QOCL_ELEVATED");
    return v && std::strcmp(v, "1") == 0;
}

std::string executablePath()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

LaunchResult launchProcess(const LaunchRequest& request)
{
    LaunchResult result;
    if (request.elevated && machineSetting("elevation", "grant") != "grant") {
        result.error = kErrorCancelled;
        return result;
    }

    std::vector<std::string> argv{request.program};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    std::vector<std::string> env = childEnvironment(request.elevated);
    auto cArgv = pointers(argv);
    auto cEnv = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!request.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.workingDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and nothing blocked, whatever this
    // process set up for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    bool search = request.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, request.program.c_str(), &actions, &attr, cArgv.data(), cEnv.data())
                    : posix_spawn(&pid, request.program.c_str(), &actions, &attr, cArgv.data(), cEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result.error = winErrorFromErrno(rc);
        return result;
    }
    result.pid = pid;

    if (!request.wait) {
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    result.exited = true;
    if (WIFEXITED(status)) result.exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) result.exitCode = 0xC000013Au;  // terminated, as a killed process reports
    return result;
}

std::vector<std::string> splitCommandLine(const std::string& text)
{
    std::vector<std::string> args;
    size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = text[i];
            if (c == '\\') {
                size_t slashes = 0;
                while (i < n && text[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && text[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace platform
