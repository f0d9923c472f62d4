#include "platform/win32/NamedMutex.h"

#include "platform/win32/LockFile.h"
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

int openMutexFile(const std::string& name)
{
    // A name is one path component; anything else would escape the mutex folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
    // Only the lock file's owner (and root) may open it: an installer of the service's waits
    // for the mutex.
    return openLockFile(machinePath("Mutex/" + name + ".lock"));
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::acquire(const std::string& name)
{
    int fd = openMutexFile(name);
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
    int fd = openMutexFile(name);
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
