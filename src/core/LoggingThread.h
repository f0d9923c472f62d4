#pragma once

#include <functional>
#include <memory>

// A joinable thread for work that may log, with the part of std::thread's interface the
// program uses.
//
// Why not std::thread: the framework keeps a block of per-thread state (about 1.6 KB) for
// every thread that logs, or only asks whether logging is on, and frees it only when a
// thread that the framework itself started ends. A plain thread leaves its block behind
// for the life of the process, so a client that keeps making short-lived threads (a
// connect attempt, a close, a pipe client) grows without end. This class runs its work on
// a framework thread, whose state goes with it.
//
// Start it while the framework is initialised, and join it before the framework is cleaned
// up. A thread that cannot be started throws std::system_error, as std::thread does.
class LoggingThread {
public:
    LoggingThread();
    explicit LoggingThread(std::function<void()> work);
    // A thread still joinable here is joined: unlike std::thread, dropping one never ends the
    // process.
    ~LoggingThread();
    LoggingThread(LoggingThread&& other) noexcept;
    LoggingThread& operator=(LoggingThread&& other) noexcept;
    LoggingThread(const LoggingThread&) = delete;
    LoggingThread& operator=(const LoggingThread&) = delete;

    // True from the start until join.
    bool joinable() const { return thread_ != nullptr; }
    // Waits until the work has returned. Never from the thread itself.
    void join();

private:
    class Body;
    std::unique_ptr<Body> thread_;
};
