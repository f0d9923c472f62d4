/*
 * Starts programs with posix_spawn and reports their outcome in Windows terms. launchProcess first
 * settles elevation, then builds the argument and environment arrays, spawns, drains captured
 * output and finally waits if asked. Two environment variables link parent and child: one carries
 * the elevated state down, the other names a file in which exitProcess leaves the full 32-bit exit
 * code, since a wait status keeps only eight bits. splitCommandLine stands apart and cuts a
 * command text into arguments.
 */
#include "platform/win32/ProcessLauncher.h"

#include "platform/win32/MachineFolder.h"
#include "platform/win32/WinError.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

// Where a launched program leaves its full exit code for the launcher that waits for it.
constexpr const char* kExitCodeVariable = "QOCL_EXIT_CODE_FILE";

// Copies this process's environment without the two launch variables, then adds them as this
// launch needs. An inherited exit-code path must not pass through, or a grandchild would overwrite
// the code its parent is to report. Elevation is handed down even when the request does not ask
// for it.
std::vector<std::string> childEnvironment(bool elevated, const std::string& exitCodeFile)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "QOCL_ELEVATED=", 14) == 0) continue;
        // The '=' check keeps a variable whose longer name merely begins the same way.
        if (std::strncmp(*e, kExitCodeVariable, std::strlen(kExitCodeVariable)) == 0 &&
            (*e)[std::strlen(kExitCodeVariable)] == '=')
            continue;
        env.emplace_back(*e);
    }
    if (elevated || processIsElevated()) env.emplace_back("QOCL_ELEVATED=1");
    if (!exitCodeFile.empty()) env.push_back(std::string(kExitCodeVariable) + "=" + exitCodeFile);
    return env;
}

// A new empty file for a child's exit code; empty when none can be made.
std::string newExitCodeFile()
{
    std::string path = machinePath("Processes/exit-XXXXXX");
    // The call writes the chosen name over the X's in path itself. The file outlives the
    // descriptor, so launchProcess has to unlink it on every way out.
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

// The result points into the strings of items, which must stay alive and unchanged until the spawn
// is done. The closing null marks the end of the array.
std::vector<char*> pointers(std::vector<std::string>& items)
{
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Whether the program's manifest asks to run elevated only.
bool requiresAdministrator(const std::string& program)
{
    // A bare name is found through PATH only at the spawn, so there is no folder here in which to
    // look for a manifest.
    if (program.find('/') == std::string::npos) return false;
    FILE* f = std::fopen((program + ".manifest").c_str(), "r");
    if (!f) return false;
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    return std::strstr(buf, "requireAdministrator") != nullptr;
}

}  // namespace

// For example, 0x80070005 is written to the file as 2147942405 while the exit status is 5. Without
// the variable, or when the file cannot be opened, only the low byte reaches the parent.
void exitProcess(uint32_t code)
{
    if (const char* path = std::getenv(kExitCodeVariable)) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%u\n", code);
            std::fclose(f);
        }
    }
    std::exit(static_cast<int>(code & 0xFF));
}

bool processIsElevated()
{
    const char* v = std::getenv("QOCL_ELEVATED");
    return v && std::strcmp(v, "1") == 0;
}

std::string systemProgramPath(const std::string& name)
{
    std::string exe = executablePath();
    // If the path is empty, rfind gives npos, npos + 1 wraps to 0, and the bare name is returned.
    return exe.substr(0, exe.rfind('/') + 1) + name;
}

std::string executablePath()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink adds no terminator, so the length has to come from n.
    return std::string(buf, static_cast<size_t>(n));
}

LaunchResult launchProcess(const LaunchRequest& request)
{
    LaunchResult result;
    // Only a prompt can be cancelled, and a caller that runs elevated gets none.
    if (request.elevated && !processIsElevated() && machineSetting("elevation", "grant") != "grant") {
        result.error = kErrorCancelled;
        return result;
    }
    if (!request.elevated && !processIsElevated() && requiresAdministrator(request.program)) {
        result.error = kErrorElevationRequired;
        return result;
    }

    std::vector<std::string> argv{request.program};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    // An empty name means no file: the launch still goes ahead, and the code is then limited to
    // the status's eight bits.
    const std::string exitCodeFile = request.wait ? newExitCodeFile() : std::string();
    std::vector<std::string> env = childEnvironment(request.elevated, exitCodeFile);
    auto cArgv = pointers(argv);
    auto cEnv = pointers(env);

    int outPipe[2] = {-1, -1};
    const bool capture = request.wait && request.captureOutput;
    if (capture && ::pipe2(outPipe, O_CLOEXEC) != 0) {
        result.error = winErrorFromErrno(errno);
        if (!exitCodeFile.empty()) ::unlink(exitCodeFile.c_str());
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        // Its input is empty; its output and errors come to this process only.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The copies on 1 and 2 stay open across the exec, while the close-on-exec originals
        // vanish from the child.
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    }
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
    // Without these flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    bool search = request.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, request.program.c_str(), &actions, &attr, cArgv.data(), cEnv.data())
                    : posix_spawn(&pid, request.program.c_str(), &actions, &attr, cArgv.data(), cEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // This process's write end must close first, or the read loop would never see end of file.
    // Output is drained before waitpid because a child blocked on a full pipe would never exit.
    // The loop lasts until every holder of the write end has closed it, including the child's own
    // descendants.
    if (capture) {
        ::close(outPipe[1]);
        if (rc == 0) {
            char piece[4096];
            for (;;) {
                ssize_t n = ::read(outPipe[0], piece, sizeof piece);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                result.output.append(piece, static_cast<size_t>(n));
            }
        }
        ::close(outPipe[0]);
    }
    if (rc != 0) {
        if (!exitCodeFile.empty()) ::unlink(exitCodeFile.c_str());
        // The spawn calls return their error number instead of setting errno.
        result.error = winErrorFromErrno(rc);
        return result;
    }
    result.pid = pid;

    if (!request.wait) {
        // A detached thread collects the child's status so that it does not linger as a zombie. It
        // takes pid by value because this function returns first.
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return result;
    }
    int status = 0;
    int waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // The full code the program left, when it left one that fits the status it ended with.
    unsigned long full = 0;
    bool haveFull = false;
    if (!exitCodeFile.empty()) {
        if (FILE* f = std::fopen(exitCodeFile.c_str(), "r")) {
            haveFull = std::fscanf(f, "%lu", &full) == 1 && full <= 0xFFFFFFFFul;
            std::fclose(f);
        }
        ::unlink(exitCodeFile.c_str());
    }
    // No status was obtained, so exited is not set, though pid and any output are still returned.
    if (waited < 0) return result;
    result.exited = true;
    if (WIFEXITED(status)) {
        result.exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
        // With 2147942405 in the file and status 5 the low bytes agree, and the full code is used.
        // A file left empty, or one holding 256 beside status 1, leaves the status as the answer.
        if (haveFull && (full & 0xFF) == result.exitCode) result.exitCode = static_cast<uint32_t>(full);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = 0xC000013Au;  // terminated, as a killed process reports
    }
    return result;
}

// Blanks separate arguments except inside quotes, and an unclosed quote runs to the end of the
// text.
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
                // Backslashes are special only before a quote. Three and a quote give one
                // backslash and a literal quote; two give one backslash, and the quote is left for
                // the next pass to open or close quoting.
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
                // A doubled quote inside quotes yields one literal quote, and quoting stays on.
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
        // Pushed even when empty, so "" counts as an argument.
        args.push_back(arg);
    }
    return args;
}

}  // namespace platform
