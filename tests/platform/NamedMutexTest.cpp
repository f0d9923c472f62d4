#include "platform/win32/NamedMutex.h"

#include "platform/win32/MachineFolder.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `probe` in a child process and returns its exit code.
template <typename F>
int inChild(F probe)
{
    pid_t pid = fork();
    if (pid == 0) _exit(probe());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int probeExisted(const char* name)
{
    bool existed = false;
    auto m = platform::NamedMutex::create(name, &existed);
    if (!m) return 2;
    return existed ? 1 : 0;
}

TEST(NamedMutex, IsHeldByOneProcessAndRefusedToAnother)
{
    bool existed = true;
    auto first = platform::NamedMutex::create("TWCLIENT_SERVICE_GUI_RUNNING", &existed);
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(first->owned());

    EXPECT_EQ(inChild([] { return probeExisted("TWCLIENT_SERVICE_GUI_RUNNING"); }), 1);
    EXPECT_EQ(inChild([] { return probeExisted("OTHER_NAME"); }), 0) << "names are independent";

    first.reset();  // the holder closes its handle
    EXPECT_EQ(inChild([] { return probeExisted("TWCLIENT_SERVICE_GUI_RUNNING"); }), 0);
}

TEST(NamedMutex, IsReleasedWhenTheHolderDies)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        bool existed = false;
        auto m = platform::NamedMutex::create("HELD_BY_CHILD", &existed);
        char c = m && !existed ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(probeExisted("HELD_BY_CHILD"), 1);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(probeExisted("HELD_BY_CHILD"), 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(NamedMutex, RefusesNamesThatLeaveTheMutexFolder)
{
    bool existed = false;
    EXPECT_FALSE(platform::NamedMutex::create("../escape", &existed));
    EXPECT_FALSE(platform::NamedMutex::create("", &existed));
    EXPECT_FALSE(platform::NamedMutex::acquire("../escape"));
}

// flock needs only a read-only descriptor: another user who could open a lock file could hold
// the mutex for ever, and the service's installer, waiting for it as root, would wait for ever.
TEST(NamedMutex, NoOtherUserCanOpenALockFileToHoldItForEver)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    const std::string folder = platform::machinePath("Mutex/");
    const std::string testDir = qotest::machineDir().substr(0, qotest::machineDir().rfind('/'));
    struct Row {
        const char* what;
        const char* name;
        bool madeBefore;  // left readable to everyone by an earlier version
    } rows[] = {
        {"a lock file the mutex makes", "MADE_NOW", false},
        {"a lock file made readable to others before", "MADE_BEFORE", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = folder + row.name + ".lock";
        if (row.madeBefore) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ::fchmod(fd, 0644);
            ::close(fd);
        }
        {
            auto held = platform::NamedMutex::acquire(row.name);
            ASSERT_TRUE(held);
            EXPECT_TRUE(held->owned());
        }
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Every folder on the way open, so that only the file's own mode stands in the way.
        for (std::string p = folder.substr(0, folder.size() - 1); p.size() >= testDir.size(); p = p.substr(0, p.rfind('/')))
            ::chmod(p.c_str(), 0777);
        const int code = inChild([&] {
            if (setgid(nobody->pw_gid) != 0 || setgroups(0, nullptr) != 0 || setuid(nobody->pw_uid) != 0) return 3;
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd >= 0 || errno != EACCES) return 4;
            bool existed = false;
            return platform::NamedMutex::create(row.name, &existed) ? 5 : 0;
        });
        EXPECT_EQ(code, 0) << "3: no switch, 4: the other user opened the lock file, 5: ... and got a handle";
        auto again = platform::NamedMutex::create(row.name, nullptr);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->owned()) << "nobody else holds it";
    }
}

// A waiting acquire returns only once the holder has let go: the child finds what the holder
// did just before releasing it.
TEST(NamedMutex, AcquireWaitsForTheHolderToLetGo)
{
    const std::string marker = platform::machinePath("released-marker");
    ::unlink(marker.c_str());
    auto held = platform::NamedMutex::acquire("WAITED_FOR");
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->owned());
    pid_t waiter = fork();
    if (waiter == 0) {
        // A program of its own, as after exec: the holder's descriptor, copied by fork, would
        // hold the lock for the child itself.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        auto m = platform::NamedMutex::acquire("WAITED_FOR");
        _exit(m && m->owned() && ::access(marker.c_str(), F_OK) == 0 ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for the child to get to its wait
    FILE* f = std::fopen(marker.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    held.reset();
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Once let go it is free again for anyone.
    EXPECT_EQ(probeExisted("WAITED_FOR"), 0);
}

}  // namespace
