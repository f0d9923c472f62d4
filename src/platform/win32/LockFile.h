#pragma once

#include <string>

namespace platform {

// A file that is only ever locked (flock), never read: opened for reading and writing, made
// when it is missing, and open to its owner (and root) alone. flock needs no more than a
// read-only descriptor, so anyone who could open the file could take the lock and keep it for
// ever, and every process of its owner that waits for it would wait for ever too. A file that an
// earlier version left open to others is closed to them at its owner's next use. The descriptor
// (close-on-exec), or -1 with errno set.
int openLockFile(const std::string& path);

}  // namespace platform
