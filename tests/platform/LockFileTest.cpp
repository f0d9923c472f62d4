// The lock files of the machine folder: flock needs no more than a read-only descriptor, so a
// user who could open one could hold its lock for ever, and the service, waiting for it as
// root, would wait for ever too.

#include "platform/win32/EventLog.h"
#include "platform/win32/LockFile.h"
#include "platform/win32/MachineFolder.h"
#include "platform/win32/ServiceRegistry.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool becomeNobody(const passwd& nobody)
{
    return setgid(nobody.pw_gid) == 0 && setgroups(0, nullptr) == 0 && setuid(nobody.pw_uid) == 0;
}

// Every folder from the machine folder's parent down to path's folder passable by everyone, so
// that only the file's own mode stands in another user's way. Not writable by them: the
// service registry is not used in a folder that others may change.
void openFoldersTo(const std::string& path)
{
    const std::string testDir = qotest::machineDir().substr(0, qotest::machineDir().rfind('/'));
    for (std::string p = path.substr(0, path.rfind('/')); p.size() >= testDir.size(); p = p.substr(0, p.rfind('/')))
        ::chmod(p.c_str(), 0755);
}

TEST(LockFile, NoOtherUserCanOpenALockFileOfTheMachine)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    struct Row {
        const char* what;
        std::string path;
        bool madeBefore;                // left open to everyone by an earlier version
        std::function<bool()> use;      // what takes the lock
    };
    const std::string plain = platform::machinePath("plain.lock");
    const std::string before = platform::machinePath("before.lock");
    auto openAndClose = [](const std::string& path) {
        const int fd = platform::openLockFile(path);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    const std::vector<Row> rows = {
        {"a lock file made now", plain, false, [&] { return openAndClose(plain); }},
        {"one left open to others before", before, true, [&] { return openAndClose(before); }},
        {"the service registry's", platform::machinePath("Services/.lock"), false,
         [] { return platform::withServiceRegistryLock([] {}, nullptr); }},
        {"the event log writers'", platform::eventLogPath() + ".lock", false,
         [] { return platform::EventSource("LockFileTest").report(platform::EventType::Information, 0, 1, {"x"}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.madeBefore) {
            const int fd = ::open(row.path.c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ::fchmod(fd, 0644);
            ::close(fd);
        }
        ASSERT_TRUE(row.use());
        struct stat st{};
        ASSERT_EQ(::stat(row.path.c_str(), &st), 0) << row.path;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        openFoldersTo(row.path);
        const pid_t child = fork();
        if (child == 0) {
            if (!becomeNobody(*nobody)) _exit(3);
            const int fd = ::open(row.path.c_str(), O_RDONLY);
            _exit(fd < 0 && errno == EACCES ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "3: no switch, 4: the other user opened it";
        EXPECT_TRUE(row.use()) << "the owner still takes it";
    }
}

// The event log itself is for everyone to read, and so to lock: a reader's lock on it holds up
// no writer.
TEST(LockFile, AReaderHoldingALockOnTheEventLogHoldsUpNoWriter)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    platform::EventSource source("LockFileTest");
    ASSERT_TRUE(source.report(platform::EventType::Information, 0, 1, {"first"}));
    const std::string log = platform::eventLogPath();
    openFoldersTo(log);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        ::close(ready[0]);
        if (!becomeNobody(*nobody)) _exit(3);
        const int fd = ::open(log.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(4);
        const char held = 1;
        if (::write(ready[1], &held, 1) != 1) _exit(5);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1) << "the reader could not lock the log";
    ::close(ready[0]);
    auto written = std::async(std::launch::async, [&] {
        return source.report(platform::EventType::Information, 0, 2, {"second"});
    });
    const bool returned = written.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    EXPECT_TRUE(returned) << "the write waited for the reader's lock";
    EXPECT_TRUE(written.get());
}

}  // namespace
