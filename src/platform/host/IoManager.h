#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/KernelHostProtocol.h"

// The I/O manager of kernelhost: serves the machine's devices to user-mode processes over the
// host's Unix socket. Each handle connection is one file object on the device it opened;
// I/O controls become requests on that file, their completions go back in completion order,
// and the end of the connection (a closed handle or a process that died) closes the handle,
// so the driver's cleanup runs with the closing process as the current process.
class IoManager {
public:
    // Runs a tool's command (arguments as given, from process `callerId`) and returns its exit
    // code and output. Sets *stopAfterReply when the host is to stop once the answer has gone out.
    using CommandHandler = std::function<uint32_t(const std::vector<std::string>& arguments, uint32_t callerId,
                                                  std::string* output, bool* stopAfterReply)>;

    // `requestStop` is called (on a connection's thread) after the answer to a stopping command.
    IoManager(CommandHandler commands, std::function<void()> requestStop)
        : commands_(std::move(commands)), requestStop_(std::move(requestStop))
    {
    }
    ~IoManager();
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    // Binds the socket (a stale one of a dead host is replaced; mode 0600: only this user's
    // processes may open devices). False with *error on failure.
    bool listen(const std::string& socketPath, std::string* error);

    // Accepts connections until `stopFd` becomes readable or the socket file disappears (its
    // machine folder was removed). Returns then; call stop() to end the connections.
    void run(int stopFd);

    // Ends every connection: their handles close (cleanup runs), the requests of running
    // commands are cancelled and the commands still answer; their threads are joined. Then
    // removes the socket file.
    void stop();

private:
    struct Connection;
    void serveConnection(const std::shared_ptr<Connection>& connection);
    void serveHandle(const std::shared_ptr<Connection>& connection, const std::string& path,
                     platform::kernelhost::FrameInput* input);
    void reapFinished();

    CommandHandler commands_;
    std::function<void()> requestStop_;
    int listenFd_ = -1;
    std::string socketPath_;
    std::mutex mutex_;
    std::list<std::shared_ptr<Connection>> connections_;
};
