#include "platform/win32/NamedMutex.h"

#include "platform/win32/MachineFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

NamedMutex::~NamedMutex()
{
    if (fd_ >= 0) ::close(fd_);
}

namespace {

int openLockFile(const std::string& name)
{
    // A name is one path component; anything else would escape the mutex folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
    std::string path = machinePath("Mutex/" + name + ".lock");
    // Only the lock file's owner (and root) may open it: flock needs no more than a read-only
    // descriptor, so anyone who could open it could hold the mutex for ever, and an installer
    // of the service's that waits for it would wait for ever with it. A file made readable to
    // others before is closed to them at its owner's next use.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    return fd;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::acquire(const std::string& name)
{
    int fd = openLockFile(name);
    if (fd < 0) return nullptr;
    int locked;
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<NamedMutex>(new NamedMutex(fd, true));
}

std::unique_ptr<NamedMutex> NamedMutex::create(const std::string& name, bool* alreadyExisted)
{
    int fd = openLockFile(name);
    if (fd < 0) return nullptr;
    bool owned = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!owned && errno != EWOULDBLOCK) {
        ::close(fd);
        return nullptr;
    }
    if (alreadyExisted) *alreadyExisted = !owned;
    return std::unique_ptr<NamedMutex>(new NamedMutex(fd, owned));
}

}  // namespace platform
