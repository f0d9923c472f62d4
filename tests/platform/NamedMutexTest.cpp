#include "platform/win32/NamedMutex.h"

#include <gtest/gtest.h>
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
}

}  // namespace
