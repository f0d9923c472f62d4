#pragma once

#include <memory>
#include <string>

namespace platform {

// A machine-wide named mutex: a lock file "<machine>/Mutex/<name>.lock" held with flock.
// The lock is released when the handle is destroyed or the process dies, as a Windows
// handle would be closed. The lock file is its maker's, mode 0600: another user (not root)
// gets no handle to it, as a service's mutex is closed to other users on Windows.
class NamedMutex {
public:
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates or opens the named mutex. Returns null when the lock file cannot be opened.
    // Otherwise *alreadyExisted tells whether another process holds it already (the creation
    // then "succeeds with ERROR_ALREADY_EXISTS" and this handle holds nothing).
    static std::unique_ptr<NamedMutex> create(const std::string& name, bool* alreadyExisted);

    // Creates or opens the named mutex and waits until this handle holds it, as a wait without
    // a time limit on a Windows mutex does. Null when the lock file cannot be opened.
    static std::unique_ptr<NamedMutex> acquire(const std::string& name);

    // True when this handle holds the lock (it was the first).
    bool owned() const { return owned_; }

private:
    NamedMutex(int fd, bool owned) : fd_(fd), owned_(owned) {}
    int fd_;
    bool owned_;
};

}  // namespace platform
