#include "platform/win32/AppendFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

AppendFile::~AppendFile() { close(); }

int AppendFile::open(const std::string& path)
{
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return fd_ < 0 ? errno : 0;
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

bool AppendFile::commit() { return fd_ >= 0 && ::fdatasync(fd_) == 0; }

void AppendFile::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace platform
