#include "platform/win32/NamedMutex.h"

#include "platform/win32/MachineFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

NamedMutex::~NamedMutex()
{
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<NamedMutex> NamedMutex::create(const std::string& name, bool* alreadyExisted)
{
    // A name is one path component; anything else would escape the mutex folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
    std::string path = machinePath("Mutex/" + name + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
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
