/*
 * Starts the programs a test needs, collects what they print and sees to their end. runProcess and
 * BackgroundProcess start their child through one helper, which prepares its environment,
 * descriptors and signals. The first gathers output through pipes until the program is over or its
 * deadline passes; the second sends output to files that can be read while the program runs. A
 * child can be reaped only once, so the background class keeps the outcome in exited_ and
 * exitCode_ for later calls. The other functions look into /proc or poll a condition, so that a
 * test waits for a state instead of a fixed time.
 */
#include "support/ProcessRunner.h"

#include "support/Patience.h"
#include "support/TestMachine.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qotest {
namespace {

using Clock = std::chrono::steady_clock;

// Lays the options over this process's own environment. The map keeps one entry per name, so an
// override replaces the inherited value, and a nullopt takes the variable away.
std::vector<std::string> buildEnv(const ProcessOptions& options)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // Cut at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// closing nullptr is the end mark that argv and envp need.
std::vector<char*> cStrings(std::vector<std::string>& items)
{
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Spawns the program with the given descriptors as its stdin, stdout and stderr.
int spawn(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& options,
          int inFd, int outFd, int errFd)
{
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = buildEnv(options);
    auto cArgv = cStrings(argv);
    auto cEnv = cStrings(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The callers open their descriptors close-on-exec. The copies made by dup2 lose that flag, so
    // of these pipes and files the child keeps just 0, 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // An ignored signal stays ignored across exec, and the test mains ignore SIGPIPE. Without this
    // reset the child would inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The path is used as given, with no search of PATH. posix_spawn returns its error number
    // instead of setting errno.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, cArgv.data(), cEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Looks every 5 ms until the child is reaped (true) or the deadline passes (false). It also gives
// true when there is no such child to wait for, and then leaves exitCode as the caller set it.
bool waitPid(int pid, std::chrono::milliseconds deadline, int& exitCode)
{
    auto end = Clock::now() + deadline;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exitCode = exitCodeOf(status);
            return true;
        }
        if (r < 0 && errno != EINTR) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options)
{
    ProcessResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return result;
    int pid = spawn(path, args, options, inPipe[0], outPipe[1], errPipe[1]);
    // The parent gives up its copies of the child's ends. While it held a write end open, the
    // reads below would never meet the end of the output.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "spawn failed";
        return result;
    }
    if (!options.stdinText.empty()) {
        ssize_t ignored = write(inPipe[1], options.stdinText.data(), options.stdinText.size());
        (void)ignored;
    }
    // Closed even when there was no text, so that a child reading stdin meets its end instead of
    // waiting.
    close(inPipe[1]);

    auto end = Clock::now() + patient(options.deadline);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    // Both streams are read side by side: a child blocked on a full stderr pipe would otherwise
    // never finish its stdout. The loop ends when both have closed or the time is up.
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        for (auto& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(p.fd, buf, sizeof buf);
            if (got > 0) {
                (p.fd == outPipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(got));
            } else {
                close(p.fd);
                // poll skips an entry with a negative descriptor, so a closed stream no longer
                // wakes the loop.
                p.fd = -1;
                --open;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) close(p.fd);
    // The exit code stays -1 here, and the output read so far is kept. The wait after SIGKILL
    // reaps the child, so no zombie is left.
    if (result.timedOut) {
        kill(pid, SIGKILL);
        int ignored;
        waitPid(pid, std::chrono::milliseconds(5000), ignored);
        return result;
    }
    // Closed streams do not prove that the program has ended. One that lingers past this wait is
    // killed and counts as timed out.
    if (!waitPid(pid, std::chrono::milliseconds(5000), result.exitCode)) {
        kill(pid, SIGKILL);
        int ignored;
        waitPid(pid, std::chrono::milliseconds(5000), ignored);
        result.timedOut = true;
        result.exitCode = -1;
    }
    return result;
}

// Output goes to files, so the child cannot block on a pipe nobody reads. The process id and a
// counter keep the names of several programs apart. Of the options, only the environment and the
// working folder count here.
BackgroundProcess::BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                                     const ProcessOptions& options)
{
    static std::atomic<int> counter{0};
    std::string stem = scratchDir() + "/bg-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";
    int outFd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn(path, args, options, inFd, outFd, errFd);
    close(outFd);
    close(errFd);
    close(inFd);
}

BackgroundProcess::~BackgroundProcess()
{
    if (pid_ > 0 && !exited_) {
        // stop gives -1 for a child that SIGTERM ended as well as for one still running; exited_
        // tells the two apart.
        if (stop(SIGTERM, std::chrono::milliseconds(2000)) < 0 && !exited_) {
            kill(pid_, SIGKILL);
            wait(std::chrono::milliseconds(5000));
        }
    }
}

// Reaps the child when it has ended. From then on the system may give its pid to another process,
// so exited_ keeps later calls from using it.
bool BackgroundProcess::running()
{
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        exitCode_ = exitCodeOf(status);
        return false;
    }
    return true;
}

int BackgroundProcess::stop(int signal, std::chrono::milliseconds deadline)
{
    // Asking running() first means a child that has already ended is reaped and not signalled;
    // wait then returns its stored code.
    if (running()) kill(pid_, signal);
    return wait(deadline);
}

int BackgroundProcess::wait(std::chrono::milliseconds deadline)
{
    if (pid_ <= 0) return -1;
    if (exited_) return exitCode_;
    int code = -1;
    if (waitPid(pid_, patient(deadline), code)) {
        exited_ = true;
        exitCode_ = code;
        return code;
    }
    return -1;
}

std::string BackgroundProcess::out() const { return readFile(outPath_); }
std::string BackgroundProcess::err() const { return readFile(errPath_); }

bool processAlive(int pid)
{
    std::string text;
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;  // it ended while it was read ("no such process")
    }
    // The name in parentheses may itself hold spaces or ')', so the search starts from the end. In
    // "12 (a) b) S 1" the state is the S two places after the last ')'. A missing file leaves the
    // text empty, which counts as ended.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

int currentThreadId() { return static_cast<int>(::gettid()); }

namespace {

// The file holds "running" while the thread runs, else the number of the system call it
// sleeps in (-1 when it sleeps outside one).
long sleepingSystemCall(const std::string& syscallFile)
{
    std::ifstream in(syscallFile);
    long number = -1;
    return (in >> number) ? number : -1;
}

}  // namespace

bool threadWaitsInSystemCall(int threadId)
{
    const long number = sleepingSystemCall("/proc/self/task/" + std::to_string(threadId) + "/syscall");
    // A thread blocked on a mutex or condition variable sleeps in futex, which says nothing about
    // its having reached a receive or poll.
    return number >= 0 && number != SYS_futex;
}

bool processWaitsInPoll(int pid)
{
    const long number = sleepingSystemCall("/proc/" + std::to_string(pid) + "/syscall");
    return number == SYS_poll || number == SYS_ppoll;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    auto end = Clock::now() + patient(deadline);
    // The condition is tested before the clock, so it is tried at least once, even with a deadline
    // of zero.
    while (!condition()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

ProcessOptions withoutDisplay(std::chrono::milliseconds deadline)
{
    ProcessOptions options;
    options.env["DISPLAY"] = std::nullopt;
    options.deadline = deadline;
    return options;
}

bool stopKernelHost()
{
    int pid = -1;
    // Read before the stop command, so the pid is known even if the file goes away with the host.
    // Without a readable pid there is nothing to wait for, and the result is true.
    std::ifstream(machineDir() + "/Kernel/kernelhost.pid") >> pid;
    runProcess(binPath("devctl"), {"stop"}, withoutDisplay(std::chrono::seconds(30)));
    if (pid <= 0 || waitUntil([&] { return !processAlive(pid); }, std::chrono::seconds(10))) return true;
    ::kill(pid, SIGKILL);
    return false;
}

}  // namespace qotest
