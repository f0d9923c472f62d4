#pragma once

#include <string>

namespace platform {

// A file opened for writing at its end, whose writes can be committed to disk one by one:
// what a log file needs. Not copyable; closed when destroyed. One thread at a time.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` for appending; an existing file keeps its content, a missing one is created
    // empty (its folder must exist). Closes whatever was open before. Returns 0 on success,
    // else the operating system's error number of the failed open (2 for a missing folder).
    // A symbolic link at path that is neither root's nor this user's is not followed (ELOOP),
    // and a file with more than one name is not written (EMLINK): someone else may have put
    // either there to have this process write into a file of their choosing.
    int open(const std::string& path);

    bool isOpen() const { return fd_ >= 0; }

    // Empties the open file. False when the file is not open or that failed.
    bool truncate();

    // Appends all of `bytes`. False when the file is not open or the write failed.
    bool write(const std::string& bytes);

    // Commits what was written to the disk. False when the file is not open or that failed.
    bool commit();

    void close();

private:
    int fd_ = -1;
};

// Deletes a file. Returns 0 on success, else the operating system's error number (2 when
// there was no such file).
int removeFile(const std::string& path);

}  // namespace platform
