#pragma once

#include "platform/win32/NamedMutex.h"

#include <cstdint>
#include <memory>
#include <string>

// Named pipes in message mode: one message is one request or one reply, delivered whole.
//
// A pipe named "\\.\pipe\<name>" is a Unix-domain stream socket "<machine>/Pipe/<name>" on
// which every message travels as a 32-bit little-endian length followed by that many bytes.
// The socket's folder is mode 2750 and the socket 0660, owned by the server's user and the
// pipe group (the machine setting "ipc.group", by name or number; default: the server's
// primary group), and the server checks each peer's credentials: root, the server's own user
// and members of the pipe group are let in, anyone else is refused. A client checks the
// server's in turn: root, its own user, or the owner of the socket's folder.
namespace platform {

enum class PipeReadStatus {
    Ok,          // one whole message was read
    TooLong,     // the message was longer than the reader's limit; it was read and thrown away
    Closed,      // the other end closed the pipe (a broken pipe)
    Failed,      // any other failure; the error number says which
};

// One connected end of a pipe. Not copyable; closing it (destroying it) ends the exchange.
// One thread reads and writes a connection at a time.
class PipeConnection {
public:
    ~PipeConnection();
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    // Reads one message of at most maxBytes bytes. A longer one is drained and reported as
    // TooLong, so the next read starts at the next message.
    PipeReadStatus readMessage(std::string& message, size_t maxBytes, uint32_t* error);

    // Writes one message. False with *error set when the other end is gone or the write failed.
    bool writeMessage(const std::string& message, uint32_t* error);

    // The peer process's credentials (server side; -1 when unknown).
    int peerPid() const { return peerPid_; }
    int peerUid() const { return peerUid_; }

private:
    friend class PipeListener;
    friend std::unique_ptr<PipeConnection> connectPipe(const std::string&, uint32_t*);
    explicit PipeConnection(int fd);
    int fd_;
    int peerPid_ = -1;
    int peerUid_ = -1;
};

// The server end: accepts clients on a pipe name.
class PipeListener {
public:
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Creates the pipe. Null with *error set when the name is not a pipe name
    // (kErrorInvalidParameter), another server serves that name already (kErrorPipeBusy), or
    // the socket cannot be made (the system's error).
    static std::unique_ptr<PipeListener> create(const std::string& pipeName, uint32_t* error);

    // Waits for the next permitted client. Clients that the credential check refuses are
    // closed here and the wait goes on, as it does through a shortage of descriptors. Null when cancelled (*error = kErrorCancelled) or on
    // a failure (*error set). Called by one thread at a time.
    std::unique_ptr<PipeConnection> accept(uint32_t* error);

    // Ends a pending or later accept; safe from any thread.
    void cancel();

    // The socket that stands for the pipe.
    const std::string& socketPath() const { return path_; }

    // Whether a peer with these credentials may use the pipe (root, the server's user, or a
    // member of the pipe group). Exposed for tests.
    bool peerPermitted(int pid, int uid, int gid) const;

private:
    PipeListener(int fd, int wakeFd, std::string path, unsigned group, std::unique_ptr<NamedMutex> name);
    int fd_;
    int wakeFd_;
    std::string path_;
    unsigned group_;
    // Held for the listener's whole life: the name is this server's (null where the lock
    // belongs to another user and cannot be opened; the probe alone decides then).
    std::unique_ptr<NamedMutex> name_;
};

// The client end: connects to a running server's pipe. Null with *error set:
// kErrorFileNotFound when no server serves the name, kErrorAccessDenied when the caller may
// not use it or the server is not one to trust (see above), else the system's error.
std::unique_ptr<PipeConnection> connectPipe(const std::string& pipeName, uint32_t* error);

// The socket path that stands for a pipe name, or "" when the text is not a pipe name
// ("\\.\pipe\" followed by one name without '/' or '\').
std::string pipeSocketPath(const std::string& pipeName);

}  // namespace platform
