#include "platform/win32/AppendFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

AppendFile::~AppendFile() { close(); }

int AppendFile::open(const std::string& path)
{
    close();
    // A log may sit in a folder that others can write (/tmp, a folder a group shares), and a
    // link that someone else put at its name would have this process (root, for the service)
    // write its records into whatever file the link names. A symbolic link is followed only
    // when it is root's or this user's own (/dev/stderr is one), and a file that has a second
    // name is not written.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ELOOP) {
        struct stat link{};
        if (::lstat(path.c_str(), &link) != 0) return errno;
        if (!S_ISLNK(link.st_mode) || (link.st_uid != 0 && link.st_uid != ::geteuid())) return ELOOP;
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) return errno;
    struct stat file{};
    if (::fstat(fd, &file) != 0 || (S_ISREG(file.st_mode) && file.st_nlink > 1)) {
        ::close(fd);
        return EMLINK;
    }
    fd_ = fd;
    return 0;
}

bool AppendFile::write(const std::string& bytes)
{
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool AppendFile::truncate() { return fd_ >= 0 && ::ftruncate(fd_, 0) == 0; }

bool AppendFile::commit() { return fd_ >= 0 && ::fdatasync(fd_) == 0; }

void AppendFile::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace platform
