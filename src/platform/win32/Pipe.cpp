#include "platform/win32/Pipe.h"

#include "platform/win32/MachineFolder.h"
#include "platform/win32/WinError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char kPipePrefix[] = "\\\\.\\pipe\\";
// The socket's folder: the server's own, its group may only pass through (setgid: the socket
// made in it takes the folder's group).
constexpr mode_t kFolderMode = 02750;
// The pause before the next accept when the process or the system is short of descriptors.
constexpr int kAcceptBackOffMs = 100;

void setError(uint32_t* error, uint32_t value)
{
    if (error) *error = value;
}

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes; 1 when read, 0 on an orderly close before any byte, -1 otherwise.
int recvAll(int fd, char* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return got == 0 ? 0 : -1;
        if (n < 0) return -1;
        got += static_cast<size_t>(n);
    }
    return 1;
}

bool fillAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

unsigned pipeGroup()
{
    std::string setting = machineSetting("ipc.group", "");
    if (setting.empty()) return static_cast<unsigned>(getgid());
    char* end = nullptr;
    unsigned long number = std::strtoul(setting.c_str(), &end, 10);
    if (end && *end == '\0') return static_cast<unsigned>(number);
    if (group* g = getgrnam(setting.c_str())) return static_cast<unsigned>(g->gr_gid);
    return static_cast<unsigned>(getgid());
}

// The supplementary groups of a running process, from /proc/<pid>/status.
bool processInGroup(int pid, unsigned gid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Groups:", 0) != 0) continue;
        std::istringstream groups(line.substr(7));
        unsigned g;
        while (groups >> g)
            if (g == gid) return true;
    }
    return false;
}

// Whether the server at the other end may be trusted with what clients send (device
// passwords, settings): root, the client's own user, or the user whose pipe folder it is. A
// member of the pipe group can unlink the server's socket and bind one of its own in its
// place; it is none of these.
bool serverTrusted(int fd, const std::string& path)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
    struct stat folder{};
    const std::string dir = path.substr(0, path.rfind('/'));
    return ::lstat(dir.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == cred.uid;
}

}  // namespace

std::string pipeSocketPath(const std::string& pipeName)
{
    const size_t prefix = sizeof kPipePrefix - 1;
    if (pipeName.size() <= prefix || pipeName.compare(0, prefix, kPipePrefix) != 0) return "";
    std::string name = pipeName.substr(prefix);
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) return "";
    return machineRoot() + "/Pipe/" + name;
}

PipeConnection::PipeConnection(int fd) : fd_(fd) {}

PipeConnection::~PipeConnection()
{
    if (fd_ >= 0) ::close(fd_);
}

PipeReadStatus PipeConnection::readMessage(std::string& message, size_t maxBytes, uint32_t* error)
{
    message.clear();
    unsigned char header[4];
    int r = recvAll(fd_, reinterpret_cast<char*>(header), sizeof header);
    if (r == 0) {
        setError(error, kErrorBrokenPipe);
        return PipeReadStatus::Closed;
    }
    if (r < 0) {
        setError(error, errno == 0 || errno == ECONNRESET ? kErrorBrokenPipe : winErrorFromErrno(errno));
        return errno == 0 || errno == ECONNRESET ? PipeReadStatus::Closed : PipeReadStatus::Failed;
    }
    uint32_t length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                      static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
    if (length > maxBytes) {
        // Drain the message in small pieces so the stream stays in step.
        char sink[4096];
        uint32_t left = length;
        while (left > 0) {
            size_t piece = left < sizeof sink ? left : sizeof sink;
            if (recvAll(fd_, sink, piece) != 1) {
                setError(error, kErrorBrokenPipe);
                return PipeReadStatus::Closed;
            }
            left -= static_cast<uint32_t>(piece);
        }
        setError(error, kErrorMoreData);
        return PipeReadStatus::TooLong;
    }
    message.resize(length);
    if (length > 0 && recvAll(fd_, message.data(), length) != 1) {
        message.clear();
        setError(error, kErrorBrokenPipe);
        return PipeReadStatus::Closed;
    }
    setError(error, kErrorSuccess);
    return PipeReadStatus::Ok;
}

bool PipeConnection::writeMessage(const std::string& message, uint32_t* error)
{
    if (message.size() > 0xFFFFFFFFu) {
        setError(error, kErrorInvalidParameter);
        return false;
    }
    uint32_t length = static_cast<uint32_t>(message.size());
    unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    if (!sendAll(fd_, reinterpret_cast<const char*>(header), sizeof header) ||
        !sendAll(fd_, message.data(), message.size())) {
        setError(error, errno == EPIPE || errno == ECONNRESET ? kErrorNoData : winErrorFromErrno(errno));
        return false;
    }
    setError(error, kErrorSuccess);
    return true;
}

PipeListener::PipeListener(int fd, int wakeFd, std::string path, unsigned group,
                           std::unique_ptr<NamedMutex> name)
    : fd_(fd), wakeFd_(wakeFd), path_(std::move(path)), group_(group), name_(std::move(name))
{
}

PipeListener::~PipeListener()
{
    ::close(fd_);
    ::close(wakeFd_);
    ::unlink(path_.c_str());  // before the name's lock goes: the next server binds afresh
}

std::unique_ptr<PipeListener> PipeListener::create(const std::string& pipeName, uint32_t* error)
{
    std::string path = pipeSocketPath(pipeName);
    sockaddr_un addr;
    if (path.empty() || !fillAddress(path, addr)) {
        setError(error, kErrorInvalidParameter);
        return nullptr;
    }
    unsigned group = pipeGroup();
    std::string dir = path.substr(0, path.rfind('/'));
    // The folder becomes the server's own (clients trust the server of the folder's owner), and
    // what is made in it takes its group. The group may pass through it to the socket, but not
    // add, rename or remove names in it: a member who could would take the pipe's name while
    // the server is down, and no server could start again.
    if (!ensureDirectory(dir, 0750) || ::chown(dir.c_str(), ::geteuid(), group) != 0 ||
        ::chmod(dir.c_str(), kFolderMode) != 0) {
        setError(error, winErrorFromErrno(errno));
        return nullptr;
    }

    // Two servers starting at once would both find no server here, and the later bind would
    // take the name from the earlier one, which would then run on unreachable and, at its end,
    // remove the later one's socket. The name's lock makes one of them the server.
    bool heldElsewhere = false;
    std::unique_ptr<NamedMutex> name =
        NamedMutex::create("Pipe." + path.substr(path.rfind('/') + 1), &heldElsewhere);
    if (name && heldElsewhere) {
        setError(error, kErrorPipeBusy);
        return nullptr;
    }

    // A socket left by a server that died is taken over; one that still answers is not.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (alive) {
            setError(error, kErrorPipeBusy);
            return nullptr;
        }
    }
    ::unlink(path.c_str());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, winErrorFromErrno(errno));
        return nullptr;
    }
    // The socket takes its mode from the umask and its group from the folder, never from a
    // chmod or chown by name: where a member of the group may write the folder (opened to it by
    // hand), it could swap the new socket for a link to any file in the moment after the bind,
    // and those would then change that file.
    mode_t old = ::umask(0117);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(fd, 256) != 0) {
        setError(error, winErrorFromErrno(errno));
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        setError(error, winErrorFromErrno(errno));
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    setError(error, kErrorSuccess);
    return std::unique_ptr<PipeListener>(new PipeListener(fd, wakeFd, path, group, std::move(name)));
}

bool PipeListener::peerPermitted(int pid, int uid, int gid) const
{
    if (uid == 0 || uid == static_cast<int>(geteuid())) return true;
    if (gid >= 0 && static_cast<unsigned>(gid) == group_) return true;
    return pid > 0 && processInGroup(pid, group_);
}

std::unique_ptr<PipeConnection> PipeListener::accept(uint32_t* error)
{
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            setError(error, winErrorFromErrno(errno));
            return nullptr;
        }
        if (fds[1].revents) {
            setError(error, kErrorCancelled);
            return nullptr;
        }
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory for now: the client waits in the queue until some
                // are given back, and a cancel still ends the wait.
                pollfd wake{wakeFd_, POLLIN, 0};
                ::poll(&wake, 1, kAcceptBackOffMs);
                continue;
            }
            setError(error, winErrorFromErrno(errno));
            return nullptr;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            !peerPermitted(cred.pid, static_cast<int>(cred.uid), static_cast<int>(cred.gid))) {
            ::close(client);  // not one of ours: the peer sees the pipe close
            continue;
        }
        auto connection = std::unique_ptr<PipeConnection>(new PipeConnection(client));
        connection->peerPid_ = cred.pid;
        connection->peerUid_ = static_cast<int>(cred.uid);
        setError(error, kErrorSuccess);
        return connection;
    }
}

void PipeListener::cancel()
{
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

std::unique_ptr<PipeConnection> connectPipe(const std::string& pipeName, uint32_t* error)
{
    std::string path = pipeSocketPath(pipeName);
    sockaddr_un addr;
    if (path.empty() || !fillAddress(path, addr)) {
        setError(error, kErrorFileNotFound);
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, winErrorFromErrno(errno));
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        setError(error, err == ECONNREFUSED || err == ENOENT ? kErrorFileNotFound : winErrorFromErrno(err));
        return nullptr;
    }
    if (!serverTrusted(fd, path)) {
        ::close(fd);
        setError(error, kErrorAccessDenied);
        return nullptr;
    }
    setError(error, kErrorSuccess);
    return std::unique_ptr<PipeConnection>(new PipeConnection(fd));
}

}  // namespace platform
