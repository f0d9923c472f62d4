#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qotest {

struct ProcessResult {
    int exitCode = -1;      // the program's exit status; -1 when it was killed or timed out
    bool timedOut = false;
    std::string out;        // everything written to stdout
    std::string err;        // everything written to stderr
};

struct ProcessOptions {
    // Variables set for the child (an empty value with unset=true removes it).
    std::map<std::string, std::optional<std::string>> env;
    std::string workingDir;
    std::string stdinText;
    std::chrono::milliseconds deadline{20000};
};

// Runs a program to its end (or kills it at the deadline, made longer by the test patience
// factor) and returns what it printed.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// Options for a program that must not open the test's display (a console tool, the service).
ProcessOptions withoutDisplay(std::chrono::milliseconds deadline);

// Stops the machine's kernelhost (`devctl stop`) and waits for it to end; kills it when it is
// still running 10 s later. False when it had to be killed.
bool stopKernelHost();

// A program running in the background for the length of a test. The destructor stops it
// (SIGTERM, then SIGKILL after two seconds), so no test leaves a process behind.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                      const ProcessOptions& options = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return pid_; }
    bool running();
    // Sends a signal and waits up to the deadline for the exit; the exit code, or -1.
    int stop(int signal, std::chrono::milliseconds deadline);
    // Waits up to the deadline (made longer by the test patience factor) for the program to
    // end by itself; the exit code, or -1.
    int wait(std::chrono::milliseconds deadline);
    // Output collected so far (the output files are read on each call).
    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    int exitCode_ = -1;
    bool exited_ = false;
    std::string outPath_;
    std::string errPath_;
};

// True while the process runs (a zombie waiting for its reaper counts as ended).
bool processAlive(int pid);

// The calling thread's id, for threadWaitsInSystemCall.
int currentThreadId();
// True while a thread of this process sleeps in a system call other than a lock's wait: it
// waits in a receive, a poll or an accept, which is what a test waits for before it closes
// or cancels what the thread waits on.
bool threadWaitsInSystemCall(int threadId);
// True while the main thread of a child process (one this process started) sleeps in a poll:
// a tool that has sent its request and waits for the answer.
bool processWaitsInPoll(int pid);

// Polls a condition every 20 ms until it holds or the deadline (made longer by the test
// patience factor) passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

}  // namespace qotest
