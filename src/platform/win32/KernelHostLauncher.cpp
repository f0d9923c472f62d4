#include "platform/win32/KernelHostLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/win32/KernelHostProtocol.h"
#include "platform/win32/WinError.h"

namespace platform {

std::string kernelHostProgram()
{
    if (const char* overridden = std::getenv("QOCL_KERNELHOST"); overridden && *overridden) return overridden;
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "kernelhost";
    std::string path(self, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "kernelhost";
}

int connectRunningKernelHost()
{
    std::string path = kernelhost::socketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

namespace {

// Starts the host detached from this process (its own session, no inherited terminal), so
// that it lives on like the kernel when the program that needed it ends. The host takes
// none of this process's signal mask: a service blocks its stop signals in every thread, and
// a host that inherited that mask would never hear SIGTERM or SIGINT.
bool startKernelHost(const std::string& program)
{
    std::string out = kernelhost::kernelFolder() + "/kernelhost.out";
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        int null = ::open("/dev/null", O_RDONLY);
        int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null >= 0) ::dup2(null, 0);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

int connectKernelHost(uint32_t* error, std::chrono::milliseconds deadline)
{
    int fd = connectRunningKernelHost();
    if (fd >= 0) return fd;
    // A host runs, but for a user whose kernel this one may not reach (another user's
    // machine); a host of our own would only find it there and give up.
    if (errno == EACCES || errno == EPERM) {
        if (error) *error = kErrorAccessDenied;
        return -1;
    }
    std::string program = kernelHostProgram();
    if (::access(program.c_str(), X_OK) != 0) {
        if (error) *error = kErrorFileNotFound;
        return -1;
    }
    if (!startKernelHost(program)) {
        if (error) *error = winErrorFromErrno(errno);
        return -1;
    }
    // The host listens a few milliseconds after it starts; a caller waiting for it (a
    // service's start, the first device query) should not wait much longer than that.
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        fd = connectRunningKernelHost();
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (error) *error = kErrorSemTimeout;
    return -1;
}

bool runKernelHostCommand(const std::vector<std::string>& arguments, bool startHost, uint32_t* code,
                          std::string* text, uint32_t* error)
{
    *error = kErrorSuccess;
    int fd = startHost ? connectKernelHost(error) : connectRunningKernelHost();
    if (fd < 0) {
        if (*error == kErrorSuccess) *error = kErrorFileNotFound;
        return false;
    }
    kernelhost::FrameWriter command(kernelhost::FrameKind::Command);
    command.u32(static_cast<uint32_t>(arguments.size()));
    for (const std::string& a : arguments) command.text(a);
    std::string frame;
    bool ok = kernelhost::writeFrame(fd, command.finish()) && kernelhost::readFrame(fd, &frame);
    if (ok) {
        kernelhost::FrameReader reader(frame);
        ok = reader.kind() == kernelhost::FrameKind::CommandResult && reader.u32(code) && reader.blob(text);
    }
    if (ok && !arguments.empty() && arguments[0] == "stop") {
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    }
    ::close(fd);
    if (!ok) *error = kErrorGenFailure;
    return ok;
}

}  // namespace platform
