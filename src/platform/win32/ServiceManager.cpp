/*
 * Installs, starts, stops, queries and deletes services whose records and run states are kept in
 * the machine folder. ServiceManager::open checks the rights and gives a manager, whose
 * openService and createService give Service objects. These hold a name and the granted rights, so
 * their calls read the record afresh. Changes to an installed record go through changeInstalled,
 * which holds the registry lock across the read and the write. A start forks a detached program
 * and records it as start-pending; after that the service reports its own state, and controls
 * reach it by signal or through its channel socket.
 */
#include "platform/win32/ServiceManager.h"

#include "platform/win32/MachineFolder.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/WinError.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

// Rights that only look; every other right changes the machine's services.
constexpr uint32_t kManagerLookRights = kManagerConnect;
constexpr uint32_t kServiceLookRights = kServiceQueryConfig | kServiceQueryStatus | kServiceInterrogate;

// What a freshly started service reports until its own first report arrives.
constexpr uint32_t kStartWaitHint = 2000;

#ifndef CLOSE_RANGE_CLOEXEC
// With this flag close_range only marks the descriptors close-on-exec. spawnDetached depends on
// that: closing them outright would take execPipe away before a failed execve could report its
// errno.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Masks the look rights out of the request and needs elevation only when something is left:
// kServiceQueryStatus alone passes for any caller, while kServiceQueryStatus | kServiceStart
// passes only in an elevated process.
bool mayChange(uint32_t access, uint32_t lookRights, uint32_t* error)
{
    if ((access & ~lookRights) == 0 || processIsElevated()) return true;
    *error = kErrorAccessDenied;
    return false;
}

// Reads exactly `size` bytes, going on after short reads and interrupted calls. False when the
// pipe ends first, which spawnDetached takes as an answer: an exec pipe that ends empty means the
// program started.
bool readAll(int fd, void* buffer, size_t size)
{
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True when the environment entry `entry` ("NAME=value") sets `name`.
bool setsVariable(const char* entry, const std::string& name)
{
    // The '=' must follow the name directly, so "QOCL_ELEVATED" does not match "QOCL_ELEVATED2=1".
    // The index is in range, as an entry that matched the whole name is at least that long.
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// The service's environment: the caller's, but with the machine folder, elevated, and with the
// folders of the service's account as its record keeps them (the caller's own when the record
// keeps none).
std::vector<std::string> serviceEnvironment(const ServiceRecord& record)
{
    // The variables set below are first dropped from the inherited copy; otherwise the caller's
    // value would stand in front of the service's, and getenv returns the first match.
    std::vector<std::string> fixed{"QOCL_ELEVATED", "QOCL_SYSROOT"};
    // With a stored profile, a profile variable that the record lacks stays unset instead of
    // falling back to the caller's value.
    if (record.hasProfile) fixed.insert(fixed.end(), profileVariables().begin(), profileVariables().end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::none_of(fixed.begin(), fixed.end(), [&](const std::string& name) { return setsVariable(*e, name); }))
            env.emplace_back(*e);
    }
    env.emplace_back("QOCL_ELEVATED=1");
    env.emplace_back("QOCL_SYSROOT=" + machineRoot());
    if (record.hasProfile) {
        size_t start = 0, end;
        // The profile is a text of "NAME=value" lines, each ended by a newline; text after the
        // last newline is not taken.
        while ((end = record.profile.find('\n', start)) != std::string::npos) {
            const std::string entry = record.profile.substr(start, end - start);
            start = end + 1;
            const size_t eq = entry.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = entry.substr(0, eq);
            // Entries with a name outside profileVariables are skipped, so the record sets nothing
            // else in the service's environment.
            if (std::find(profileVariables().begin(), profileVariables().end(), name) != profileVariables().end())
                env.push_back(entry);
        }
    }
    return env;
}

// Starts the program in a session of its own, as a grandchild that nobody but the system
// waits for, so it outlives the caller and leaves no zombie in it. Returns its process id,
// or -1 with the error number.
int spawnDetached(const std::vector<std::string>& args, std::vector<std::string> env, uint32_t* error)
{
    // The pointer arrays are built before the fork, because a child of a process with several
    // threads may not allocate memory. They point into argvText and env, which must stay unchanged
    // until execve. `args` must not be empty: its first element is the program, which execve runs
    // without a PATH lookup.
    std::vector<std::string> argvText = args;
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // pidPipe carries the grandchild's id (or the failed fork's errno, negated); execPipe
    // stays silent unless the program cannot be run, then it carries the errno.
    int pidPipe[2], execPipe[2];
    // Close-on-exec makes success visible: execve closes the grandchild's write end of execPipe,
    // and the parent's read then ends without data.
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        *error = winErrorFromErrno(errno);
        return -1;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        *error = winErrorFromErrno(errno);
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return -1;
    }
    pid_t middle = ::fork();
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        // The middle process leads the new session and ends at once. The grandchild is therefore
        // no session leader, cannot gain a controlling terminal by opening one, and is adopted by
        // the system.
        pid_t pid = ::fork();
        if (pid == 0) {
            sigset_t none;
            // Blocked and ignored signals survive execve. Without this reset a caller that blocks
            // or ignores SIGTERM would pass that on to the service, and sendStop relies on
            // SIGTERM.
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl;
            std::memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            // The call fails for SIGKILL and SIGSTOP, which does no harm: their action cannot be
            // changed from the default anyway.
            for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            // The service should not keep the caller's folder in use, but a failure here does not
            // prevent the start. From here on a relative program path would be resolved from the
            // root folder.
            if (::chdir("/") != 0) {
            }
            // Nothing of the caller's open files reaches the service.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(argv[0], argv.data(), envp.data());
            // Reached only when execve failed; errno is copied before write can change it.
            int e = errno;
            if (::write(execPipe[1], &e, sizeof e) < 0) {
            }
            ::_exit(127);
        }
        // One number carries both outcomes: a positive process id, or a negated errno, such as -11
        // for EAGAIN.
        int value = pid < 0 ? -errno : pid;
        if (::write(pidPipe[1], &value, sizeof value) < 0) {
        }
        ::_exit(0);
    }
    // Saved before the close calls can overwrite it. The parent has to close its write ends before
    // it reads, or the reads below would never see the end of the pipes.
    int forkErrno = errno;
    ::close(pidPipe[1]);
    ::close(execPipe[1]);
    if (middle < 0) {
        ::close(pidPipe[0]);
        ::close(execPipe[0]);
        *error = winErrorFromErrno(forkErrno);
        return -1;
    }
    int status = 0;
    // The middle process exits right after its fork, so this wait is short, and it reaps the only
    // direct child.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int value = 0;
    bool havePid = readAll(pidPipe[0], &value, sizeof value);
    ::close(pidPipe[0]);
    int execErrno = 0;
    // Waits until the grandchild's execve has succeeded or failed. A complete number means it
    // failed; the end of the pipe means the program is running.
    bool execFailed = havePid && value > 0 && readAll(execPipe[0], &execErrno, sizeof execErrno);
    ::close(execPipe[0]);
    // Without a value the middle process ended before it could report, which counts as ECHILD; a
    // negative value gives the fork's errno back when negated.
    if (!havePid || value <= 0) {
        *error = winErrorFromErrno(havePid ? -value : ECHILD);
        return -1;
    }
    if (execFailed) {
        *error = winErrorFromErrno(execErrno);
        return -1;
    }
    return value;
}

// Runs `change` on the installed record under the registry lock; the change returns false
// with the error number when it fails. kErrorServiceDoesNotExist when nothing is installed.
bool changeInstalled(const std::string& name, const std::function<bool(ServiceRecord&, uint32_t&)>& change,
                     uint32_t* error)
{
    // Takes the error of the lock as well as that of the change. *error is written only on
    // failure.
    uint32_t e = 0;
    bool done = false;
    bool locked = withServiceRegistryLock(
        [&] {
            ServiceRecord record;
            if (!readServiceRecord(name, &record)) {
                e = kErrorServiceDoesNotExist;
                return;
            }
            done = change(record, e);
        },
        &e);
    if (locked && done) return true;
    *error = e;
    return false;
}

}  // namespace

std::unique_ptr<ServiceManager> ServiceManager::open(uint32_t access, uint32_t* error)
{
    uint32_t e = 0;
    if (!mayChange(access, kManagerLookRights, &e)) {
        *error = e;
        return nullptr;
    }
    // A registry another user could change is no service manager of this caller's.
    if (!ensureDirectory(machinePath("Services/")) || !serviceRegistryTrusted()) {
        *error = kErrorAccessDenied;
        return nullptr;
    }
    // Connecting is a look right, so the manager gets it even when the caller did not ask for it.
    return std::unique_ptr<ServiceManager>(new ServiceManager(access | kManagerConnect));
}

std::unique_ptr<ServiceManager::Service> ServiceManager::openService(const std::string& name, uint32_t access,
                                                                     uint32_t* error) const
{
    if (!validServiceName(name)) {
        *error = kErrorInvalidName;
        return nullptr;
    }
    ServiceRecord record;
    bool installed = false;
    uint32_t e = 0;
    bool locked = withServiceRegistryLock(
        [&] {
            installed = readServiceRecord(name, &record);
            // A service deleted while it ran goes once it has stopped.
            if (installed && record.deletePending &&
                currentServiceRuntime(name).status.state == kServiceStopped) {
                // The service counts as not installed from here on, whatever the removal returns.
                // Even a caller that only wants to look can thus finish a pending deletion.
                removeServiceEntry(name, nullptr);
                installed = false;
            }
        },
        &e);
    if (!locked) {
        *error = e;
        return nullptr;
    }
    if (!installed) {
        *error = kErrorServiceDoesNotExist;
        return nullptr;
    }
    // Checked after the lookup, so a caller without elevation still learns that a service does not
    // exist instead of being denied.
    if (!mayChange(access, kServiceLookRights, error)) return nullptr;
    // Uses the name as the record keeps it, not as the caller wrote it.
    return std::unique_ptr<Service>(new Service(record.name, access));
}

std::unique_ptr<ServiceManager::Service> ServiceManager::createService(const std::string& name,
                                                                       const ServiceConfig& config,
                                                                       uint32_t access, uint32_t* error) const
{
    // This right is no look right, so open gave it only to an elevated caller. That is why
    // `access` for the new service is not checked again below.
    if (!(access_ & kManagerCreateService)) {
        *error = kErrorAccessDenied;
        return nullptr;
    }
    if (!validServiceName(name)) {
        *error = kErrorInvalidName;
        return nullptr;
    }
    uint32_t e = 0;
    bool created = false;
    bool locked = withServiceRegistryLock(
        [&] {
            ServiceRecord existing;
            // A record marked for deletion still holds its name, even when its service has
            // stopped: this call does not clear it away, openService does.
            if (readServiceRecord(name, &existing)) {
                e = existing.deletePending ? kErrorServiceMarkedForDelete : kErrorServiceExists;
                return;
            }
            removeServiceEntry(name, nullptr);  // leftovers of an entry without a record
            ServiceRecord record;
            record.name = name;
            record.displayName = config.displayName.empty() ? name : config.displayName;
            record.commandLine = config.commandLine;
            record.startType = config.startType;
            record.account = "LocalSystem";
            // The profile is taken at installation and put back by serviceEnvironment at each
            // start, so the service sees the same folders whoever starts it.
            record.hasProfile = true;
            record.profile = currentProfile();
            created = writeServiceRecord(record, &e);
        },
        &e);
    if (!locked || !created) {
        *error = e;
        return nullptr;
    }
    return std::unique_ptr<Service>(new Service(name, access));
}

// Tests the rights granted when the object was made, not the caller's present elevation. Pass a
// single right: of several, one match would be enough.
bool ServiceManager::Service::allowed(uint32_t right, uint32_t* error) const
{
    if (access_ & right) return true;
    *error = kErrorAccessDenied;
    return false;
}

// Reads without the registry lock, so the status is a snapshot that the service may have replaced
// by the time the caller looks at it.
bool ServiceManager::Service::queryStatus(ServiceStatus* status, uint32_t* error) const
{
    if (!allowed(kServiceQueryStatus, error)) return false;
    ServiceRecord record;
    if (!readServiceRecord(name_, &record)) {
        *error = kErrorServiceDoesNotExist;
        return false;
    }
    *status = currentServiceRuntime(name_).status;
    return true;
}

bool ServiceManager::Service::queryConfig(ServiceRecord* record, uint32_t* error) const
{
    if (!allowed(kServiceQueryConfig, error)) return false;
    if (readServiceRecord(name_, record)) return true;
    *error = kErrorServiceDoesNotExist;
    return false;
}

bool ServiceManager::Service::start(uint32_t* error)
{
    if (!allowed(kServiceStart, error)) return false;
    // Under the lock, so the new process's first report (which takes the lock) comes after
    // the start-pending state recorded here, and no second start slips in between.
    return changeInstalled(
        name_,
        [&](ServiceRecord& record, uint32_t& e) {
            if (record.deletePending) {
                e = kErrorServiceMarkedForDelete;
                return false;
            }
            // Start-pending and stop-pending count as running too, so a service that is still
            // stopping cannot be started yet.
            if (currentServiceRuntime(name_).status.state != kServiceStopped) {
                e = kErrorServiceAlreadyRunning;
                return false;
            }
            std::vector<std::string> args = splitCommandLine(record.commandLine);
            // An empty or blank command line gives no arguments, and spawnDetached needs a first
            // one as its program.
            if (args.empty()) {
                e = kErrorFileNotFound;
                return false;
            }
            int pid = spawnDetached(args, serviceEnvironment(record), &e);
            if (pid < 0) return false;
            ServiceRuntime runtime;
            runtime.status.state = kServiceStartPending;
            runtime.status.waitHint = kStartWaitHint;
            runtime.processId = pid;
            // The start time tells this process apart from a later one that was given the same
            // process id.
            runtime.processStartTime = processStartTime(pid);
            writeServiceRuntime(name_, runtime, nullptr);
            return true;
        },
        error);
}

// Only asks for the stop: true means that the signal was sent, and the caller follows the progress
// with queryStatus. The dispatcher in the service turns SIGTERM into kServiceControlStop for the
// handler. *status gets the state from before the signal, also when that state is the reason for a
// refusal.
bool ServiceManager::Service::sendStop(ServiceStatus* status, uint32_t* error)
{
    if (!allowed(kServiceStop, error)) return false;
    ServiceRecord record;
    if (!readServiceRecord(name_, &record)) {
        *error = kErrorServiceDoesNotExist;
        return false;
    }
    ServiceRuntime runtime = currentServiceRuntime(name_);
    *status = runtime.status;
    switch (runtime.status.state) {
    case kServiceStopped: *error = kErrorServiceNotActive; return false;
    case kServiceStartPending:
    case kServiceStopPending: *error = kErrorServiceCannotAcceptControl; return false;
    default: break;
    }
    // A service can run without taking the stop control: with controlsAccepted 0x40, power events
    // only, 0x40 & 0x1 is 0 and the stop is refused.
    if (!(runtime.status.controlsAccepted & kServiceAcceptStop)) {
        *error = kErrorInvalidServiceControl;
        return false;
    }
    // The identity was checked just above; the process id cannot have been reused since
    // unless the service ended in between, which the signal then reports.
    if (::kill(runtime.processId, SIGTERM) != 0) {
        *error = errno == ESRCH ? kErrorServiceNotActive : winErrorFromErrno(errno);
        return false;
    }
    return true;
}

// Sends the control through the service's channel and waits for the handler's answer, where
// sendStop signals and returns. Once an answer has come, *error holds the handler's own result, 0
// included.
bool ServiceManager::Service::sendControl(uint32_t control, uint32_t eventType, const std::string& interfaceName,
                                          ServiceStatus* status, uint32_t* error)
{
    // Stop and interrogate have rights of their own; other controls, device and power events among
    // them, need the user-defined one.
    uint32_t right = kServiceUserDefinedControl;
    if (control == kServiceControlStop) right = kServiceStop;
    if (control == kServiceControlInterrogate) right = kServiceInterrogate;
    if (!allowed(right, error)) return false;
    ServiceRecord record;
    if (!readServiceRecord(name_, &record)) {
        *error = kErrorServiceDoesNotExist;
        return false;
    }
    const ServiceRuntime runtime = currentServiceRuntime(name_);
    *status = runtime.status;
    if (runtime.status.state == kServiceStopped) {
        *error = kErrorServiceNotActive;
        return false;
    }
    if (runtime.status.state != kServiceRunning) {
        *error = kErrorServiceCannotAcceptControl;
        return false;
    }
    // Stays 0 for controls that have no accept bit here, such as interrogate or a device event;
    // the test below then passes whatever the service accepts.
    uint32_t needed = 0;
    if (control == kServiceControlStop) needed = kServiceAcceptStop;
    if (control == kServiceControlPowerEvent) needed = kServiceAcceptPowerEvent;
    if ((runtime.status.controlsAccepted & needed) != needed) {
        *error = kErrorInvalidServiceControl;
        return false;
    }

    const std::string path = serviceControlChannelPath(name_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero. The dispatcher applies the same limit when it
    // opens the channel, so a longer path has no socket to connect to.
    if (path.size() >= sizeof address.sun_path) {
        *error = kErrorServiceCannotAcceptControl;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = winErrorFromErrno(errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        *error = kErrorServiceCannotAcceptControl;
        return false;
    }
    // The handler never blocks: an answer that takes this long will not come.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A device arrival becomes "11 32768", a newline and the interface path. The socket keeps
    // packet boundaries, so no length or end mark is needed; the dispatcher reads at most 4096
    // bytes.
    const std::string request = std::to_string(control) + " " + std::to_string(eventType) + "\n" + interfaceName;
    // Zero-filled and received one byte short of its size, so the text stays terminated for
    // strtoul. A 32-bit result needs at most ten digits.
    char reply[32] = {};
    const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    const ssize_t got = sent ? ::recv(fd, reply, sizeof reply - 1, 0) : -1;
    ::close(fd);
    // 0 means the other side closed without a reply, as the dispatcher does for a malformed
    // request; -1 covers a failed send, a failed receive and the timeout.
    if (got <= 0) {
        *error = kErrorServiceCannotAcceptControl;  // the service went away meanwhile
        return false;
    }
    const uint32_t answer = static_cast<uint32_t>(std::strtoul(reply, nullptr, 10));
    *error = answer;
    return answer == 0;
}

bool ServiceManager::Service::remove(uint32_t* error)
{
    if (!allowed(kServiceDelete, error)) return false;
    return changeInstalled(
        name_,
        [&](ServiceRecord& record, uint32_t& e) {
            if (record.deletePending) {
                e = kErrorServiceMarkedForDelete;
                return false;
            }
            // A stopped service goes at once. Otherwise the record is only marked and stays, so
            // the running process can go on recording its status, and the next openService that
            // finds it stopped removes it.
            if (currentServiceRuntime(name_).status.state == kServiceStopped) return removeServiceEntry(name_, &e);
            record.deletePending = true;
            return writeServiceRecord(record, &e);
        },
        error);
}

bool ServiceManager::Service::setDescription(const std::string& description, uint32_t* error)
{
    if (!allowed(kServiceChangeConfig, error)) return false;
    // Rewrites the whole record with the new text; the lock keeps a change made at the same moment
    // from being lost. A record marked for deletion is accepted too.
    return changeInstalled(
        name_,
        [&](ServiceRecord& record, uint32_t& e) {
            record.description = description;
            return writeServiceRecord(record, &e);
        },
        error);
}

}  // namespace platform
