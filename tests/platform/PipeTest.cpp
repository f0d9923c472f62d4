#include "platform/win32/MachineFolder.h"
#include "platform/win32/Pipe.h"
#include "platform/win32/WinError.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <csignal>
#include <poll.h>
#include <fcntl.h>
#include <atomic>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

const std::string kPipe = "\\\\.\\pipe\\qoclient";

TEST(Pipe, NamesMapIntoTheMachineFolderOnly)
{
    EXPECT_EQ(platform::pipeSocketPath(kPipe), qotest::machineDir() + "/Pipe/qoclient");
    for (const char* bad : {"qoclient", "\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\a\\b",
                            "\\\\host\\pipe\\qoclient"})
        EXPECT_EQ(platform::pipeSocketPath(bad), "") << bad;
}

TEST(Pipe, CarriesWholeMessagesBothWays)
{
    uint32_t error = 0;
    auto listener = platform::PipeListener::create(kPipe, &error);
    ASSERT_TRUE(listener) << error;

    std::string big(300 * 1024, 'x');  // larger than any socket buffer
    big[0] = 'A';
    big.back() = 'Z';
    std::thread server([&] {
        uint32_t e = 0;
        auto c = listener->accept(&e);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->peerUid(), static_cast<int>(geteuid()));
        std::string request;
        for (;;) {
            auto status = c->readMessage(request, 4095, &e);
            if (status == platform::PipeReadStatus::Closed) break;
            if (status == platform::PipeReadStatus::TooLong) {
                c->writeMessage("ERROR: request too long", &e);
                continue;
            }
            ASSERT_EQ(status, platform::PipeReadStatus::Ok);
            c->writeMessage(request == "BIG" ? big : "echo:" + request, &e);
        }
    });

    auto client = platform::connectPipe(kPipe, &error);
    ASSERT_TRUE(client) << error;
    std::string reply;
    const std::string exact(4095, 'r');
    struct Exchange {
        std::string request, reply;
    };
    const Exchange exchanges[] = {
        {"IS SERVICE", "echo:IS SERVICE"},
        {"", "echo:"},
        {exact, "echo:" + exact},                             // the longest request is taken whole
        {std::string(4096, 'l'), "ERROR: request too long"},  // one byte more is refused, and drained
        {"LIST", "echo:LIST"},                                // the stream is still in step
        {"BIG", big},
    };
    for (const Exchange& x : exchanges) {
        ASSERT_TRUE(client->writeMessage(x.request, &error));
        ASSERT_EQ(client->readMessage(reply, 1 << 20, &error), platform::PipeReadStatus::Ok);
        EXPECT_EQ(reply, x.reply) << x.request.substr(0, 20);
    }
    client.reset();
    server.join();
}

TEST(Pipe, AClientFindsNoServerWhenNoneRuns)
{
    uint32_t error = 0;
    EXPECT_FALSE(platform::connectPipe(kPipe, &error));
    EXPECT_EQ(error, platform::kErrorFileNotFound);

    // A socket left behind by a server that died is no server either, and a new one takes over.
    { auto gone = platform::PipeListener::create(kPipe, &error); }
    qotest::writeFile(platform::pipeSocketPath(kPipe), "");
    EXPECT_FALSE(platform::connectPipe(kPipe, &error));
    EXPECT_EQ(error, platform::kErrorFileNotFound);
    EXPECT_TRUE(platform::PipeListener::create(kPipe, &error));
}

TEST(Pipe, ASecondServerOfOneNameIsRefused)
{
    uint32_t error = 0;
    auto first = platform::PipeListener::create(kPipe, &error);
    ASSERT_TRUE(first);
    EXPECT_FALSE(platform::PipeListener::create(kPipe, &error));
    EXPECT_EQ(error, platform::kErrorPipeBusy);
}

// Two services started at the same moment both find no server: one of them must get the name,
// the other a refusal, and the refused one takes nothing away from the one that serves.
TEST(Pipe, ServersStartedAtOnceLeaveOneServingAndTheRefusedTakeNothingAway)
{
    constexpr int kServers = 8;
    for (int round = 0; round < 40; ++round) {
        std::vector<std::unique_ptr<platform::PipeListener>> listeners(kServers);
        std::vector<uint32_t> errors(kServers, 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < kServers; ++i)
            starters.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kServers) std::this_thread::yield();
                listeners[i] = platform::PipeListener::create(kPipe, &errors[i]);
            });
        for (auto& t : starters) t.join();

        int serving = -1;
        for (int i = 0; i < kServers; ++i) {
            if (!listeners[i]) {
                EXPECT_EQ(errors[i], platform::kErrorPipeBusy) << "round " << round;
                continue;
            }
            EXPECT_EQ(serving, -1) << "round " << round << ": two servers of one name";
            serving = i;
        }
        ASSERT_NE(serving, -1) << "round " << round;
        auto server = std::move(listeners[serving]);
        listeners.clear();

        uint32_t error = 0;
        auto client = platform::connectPipe(kPipe, &error);
        ASSERT_TRUE(client) << "round " << round << ": the name was taken away, error " << error;
        auto peer = server->accept(&error);
        ASSERT_TRUE(peer) << "round " << round;
        ASSERT_TRUE(client->writeMessage("IS SERVICE", &error));
        std::string message;
        ASSERT_EQ(peer->readMessage(message, 4096, &error), platform::PipeReadStatus::Ok);
        EXPECT_EQ(message, "IS SERVICE");
    }
}

TEST(Pipe, CancelEndsAPendingAccept)
{
    uint32_t error = 0;
    auto listener = platform::PipeListener::create(kPipe, &error);
    ASSERT_TRUE(listener);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        listener->cancel();
    });
    EXPECT_FALSE(listener->accept(&error));
    EXPECT_EQ(error, platform::kErrorCancelled);
    canceller.join();
}

// A process that runs out of descriptors for a while (many servers, many pipe clients) keeps
// its pipe: the client waiting meanwhile is taken as soon as a descriptor is free again.
TEST(Pipe, AShortageOfDescriptorsHoldsUpTheServerButDoesNotEndIt)
{
    const int result = qotest::inChildWithFileSizeLimit(RLIM_INFINITY, [] {
        uint32_t error = 0;
        auto listener = platform::PipeListener::create(kPipe, &error);
        if (!listener) return 10;
        // The thread is there before the shortage (the sanitizers' runtime needs descriptors to
        // start one); it waits for the client that comes once none is left.
        enum { kWaiting, kTaken, kGaveUp };
        std::atomic<int> outcome{kWaiting};
        std::thread acceptor([&] { outcome = listener->accept(&error) ? kTaken : kGaveUp; });
        const rlimit limit{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
        std::vector<int> fillers;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        const bool filled = errno == EMFILE && fillers.size() >= 3;
        if (filled) {
            close(fillers.back());
            fillers.pop_back();
        }
        uint32_t clientError = 0;
        auto client = platform::connectPipe(kPipe, &clientError);  // takes the last free descriptor
        if (!filled || !client) {
            listener->cancel();
            acceptor.join();
            return filled ? 13 : 12;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool heldUp = outcome == kWaiting;
        for (int fd : fillers) close(fd);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (outcome == kWaiting && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (outcome == kWaiting) listener->cancel();
        acceptor.join();
        if (outcome != kTaken) return 15;
        return heldUp ? 0 : 16;
    });
    EXPECT_EQ(result, 0) << "10+: the step that failed (15: the accept gave up, 16: it did not wait)";
}

TEST(Pipe, TheSocketIsClosedToOtherUsers)
{
    uint32_t error = 0;
    auto listener = platform::PipeListener::create(kPipe, &error);
    ASSERT_TRUE(listener);
    struct stat dir{}, sock{};
    std::string path = platform::pipeSocketPath(kPipe);
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &dir), 0);
    ASSERT_EQ(stat(path.c_str(), &sock), 0);
    EXPECT_EQ(dir.st_mode & 07777, 02750u) << "what is made in the folder takes its group, which only passes through";
    EXPECT_EQ(sock.st_mode & 0777, 0660u);

    EXPECT_TRUE(listener->peerPermitted(1234, 0, 4321)) << "root";
    EXPECT_TRUE(listener->peerPermitted(1234, static_cast<int>(geteuid()), 4321)) << "the server's own user";
    EXPECT_TRUE(listener->peerPermitted(1234, 4321, static_cast<int>(getgid()))) << "the pipe group";
    EXPECT_FALSE(listener->peerPermitted(-1, 4321, 4321)) << "anyone else";
}

TEST(Pipe, APeerOfAnotherUserOutsideTheGroupIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    // The pipe group is one the other user is not in.
    ASSERT_TRUE(platform::setMachineSetting("ipc.group", "0"));
    uint32_t error = 0;
    auto listener = platform::PipeListener::create(kPipe, &error);
    ASSERT_TRUE(listener);
    // Open every folder on the way, and the socket itself, so that only the server's
    // credential check stands between the other user and the pipe.
    std::string path = platform::pipeSocketPath(kPipe);
    const std::string testDir = qotest::machineDir().substr(0, qotest::machineDir().rfind('/'));
    chmod(path.c_str(), 0666);
    for (std::string p = path.substr(0, path.rfind('/')); p.size() >= testDir.size(); p = p.substr(0, p.rfind('/')))
        chmod(p.c_str(), 0777);

    std::thread server([&] {
        uint32_t e = 0;
        // The refused peer is closed inside accept; the cancel below ends the wait.
        EXPECT_FALSE(listener->accept(&e));
        EXPECT_EQ(e, platform::kErrorCancelled);
    });

    pid_t child = fork();
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setgroups(0, nullptr) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        uint32_t e = 0;
        auto c = platform::connectPipe(kPipe, &e);
        if (!c) _exit(4);
        std::string reply;
        c->writeMessage("IS SERVICE", &e);
        _exit(c->readMessage(reply, 1024, &e) == platform::PipeReadStatus::Closed ? 0 : 5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    listener->cancel();
    server.join();
}

// The other user of these tests, made a member of the pipe group; null without one.
passwd* nobodyInThePipeGroup()
{
    passwd* nobody = getpwnam("nobody");
    if (!nobody || !platform::setMachineSetting("ipc.group", std::to_string(nobody->pw_gid))) return nullptr;
    return nobody;
}

// Opens the way to the pipe's folder for another user, as a machine folder shared by its users is.
void openTheWayToThePipeFolder()
{
    const std::string path = platform::pipeSocketPath(kPipe);
    const std::string testDir = qotest::machineDir().substr(0, qotest::machineDir().rfind('/'));
    for (std::string p = path.substr(0, path.rfind('/')); p.size() > testDir.size();) {
        p = p.substr(0, p.rfind('/'));
        chmod(p.c_str(), 0755);
    }
}

// A member of the pipe group who takes the pipe's name: the running server's socket is
// unlinked and one of its own is bound in its place. The child stays until it is killed.
pid_t squatAsMemberOfThePipeGroup(const passwd& member)
{
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setgid(member.pw_gid) != 0 || setgroups(0, nullptr) != 0 || setuid(member.pw_uid) != 0) _exit(3);
        const std::string path = platform::pipeSocketPath(kPipe);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        unlink(path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(4);
        if (write(ready[1], "r", 1) != 1) _exit(5);
        for (;;) {
            const int peer = accept(fd, nullptr, nullptr);
            if (peer >= 0) close(peer);
        }
    }
    close(ready[1]);
    char byte = 0;
    const bool up = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!up) {
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Clients carry device passwords and settings: they talk only to a server run by root, by
// their own user, or by the user whose pipe folder it is, never to another member of the
// group who took the pipe's name.
TEST(Pipe, AClientTalksOnlyToAServerThatOwnsThePipe)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    passwd* nobody = nobodyInThePipeGroup();
    ASSERT_TRUE(nobody);
    const std::string path = platform::pipeSocketPath(kPipe);
    const std::string folder = path.substr(0, path.rfind('/'));
    struct Case {
        const char* what;
        bool memberOwnsTheFolder;
        bool trusted;
    };
    const Case cases[] = {
        {"a member squatting on root's pipe", false, false},
        {"the server of the user whose pipe folder it is", true, true},
    };
    for (const Case& c : cases) {
        uint32_t error = 0;
        auto listener = platform::PipeListener::create(kPipe, &error);
        ASSERT_TRUE(listener) << error;
        struct stat st{};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid()) << "a server run by root owns the pipe's folder";
        if (c.memberOwnsTheFolder) {
            ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
        }
        // The group may not write the folder; opened to it by hand (or left so by an older
        // version), the client's own check still keeps a squatter out.
        ASSERT_EQ(chmod(folder.c_str(), 02770), 0);
        openTheWayToThePipeFolder();

        const pid_t squatter = squatAsMemberOfThePipeGroup(*nobody);
        ASSERT_GT(squatter, 0) << c.what;
        auto client = platform::connectPipe(kPipe, &error);
        EXPECT_EQ(client != nullptr, c.trusted) << c.what;
        if (!c.trusted) {
            EXPECT_EQ(error, platform::kErrorAccessDenied) << c.what;
        }
        client.reset();
        kill(squatter, SIGKILL);
        waitpid(squatter, nullptr, 0);
        listener.reset();
    }
}

// A member of the pipe group may pass through the pipe's folder to the socket, no further: had
// it the folder's writes, it could take the pipe's name while the server is down (members may
// send EXIT) or unlink the running server's socket, and no server could start again.
TEST(Pipe, AMemberOfThePipeGroupCannotTakeThePipesName)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    passwd* nobody = nobodyInThePipeGroup();
    ASSERT_TRUE(nobody);
    const std::string path = platform::pipeSocketPath(kPipe);
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string target = qotest::newScratchDir("pipe-name") + "/anything";
    qotest::writeFile(target, "x\n");

    struct Attempt {
        const char* what;
        bool serverRuns;
        int (*tryIt)(const std::string& path, const std::string& target);
    };
    const Attempt attempts[] = {
        {"bind a socket at the name while no server runs", false,
         [](const std::string& at, const std::string&) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         }},
        {"put a link at the name while no server runs", false,
         [](const std::string& at, const std::string& to) { return symlink(to.c_str(), at.c_str()); }},
        {"make another name in the folder", false,
         [](const std::string& at, const std::string&) {
             return open((at + ".other").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600) >= 0 ? 0 : -1;
         }},
        {"unlink the running server's socket", true,
         [](const std::string& at, const std::string&) { return unlink(at.c_str()); }},
    };
    for (const Attempt& a : attempts) {
        uint32_t error = 0;
        auto listener = platform::PipeListener::create(kPipe, &error);
        ASSERT_TRUE(listener) << a.what << ": " << error;
        if (!a.serverRuns) listener.reset();
        openTheWayToThePipeFolder();

        const pid_t child = fork();
        if (child == 0) {
            if (setgid(nobody->pw_gid) != 0 || setgroups(0, nullptr) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
            if (a.tryIt(path, target) == 0) _exit(4);
            _exit(errno == EACCES ? 0 : 5);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << a.what << ": exit " << WEXITSTATUS(status) << " (4: the member could)";

        // The server starts again, and clients reach it.
        listener.reset();
        listener = platform::PipeListener::create(kPipe, &error);
        EXPECT_TRUE(listener) << a.what << ": " << error;
        EXPECT_TRUE(platform::connectPipe(kPipe, &error)) << a.what;
        listener.reset();
        unlink((path + ".other").c_str());
    }
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02750u);
}

// A folder someone else made before the server is the server's once a server run by root
// takes it, so that nobody else passes the clients' check by having made it.
TEST(Pipe, ARootServerTakesOverAPipeFolderOthersMade)
{
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    const std::string path = platform::pipeSocketPath(kPipe);
    const std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_TRUE(platform::ensureDirectory(folder, 0770));
    ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    uint32_t error = 0;
    auto listener = platform::PipeListener::create(kPipe, &error);
    ASSERT_TRUE(listener) << error;
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// A member of the pipe group who swaps the new socket for a link as soon as it appears, over
// and over, while the server (root) starts: the link's target, a file of root's, must keep its
// group and mode, whatever the member wins of the race.
TEST(Pipe, ASocketSwappedForALinkAtStartChangesNoOtherFile)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    passwd* nobody = nobodyInThePipeGroup();
    ASSERT_TRUE(nobody);
    const std::string path = platform::pipeSocketPath(kPipe);
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string target = qotest::newScratchDir("pipe-link") + "/roots-file";
    qotest::writeFile(target, "root's own\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    // The member's links wait in a folder of its own on the same file system, from where a
    // rename would put one at the socket's name wherever the member may write.
    const std::string membersDir = qotest::newScratchDir("pipe-member");
    ASSERT_EQ(chown(membersDir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    {
        uint32_t error = 0;
        auto listener = platform::PipeListener::create(kPipe, &error);
        ASSERT_TRUE(listener) << error;
        struct stat socket{};
        ASSERT_EQ(stat(path.c_str(), &socket), 0);
        EXPECT_EQ(socket.st_gid, nobody->pw_gid) << "the pipe group's, from its folder";
        EXPECT_EQ(socket.st_mode & 0777, 0660u);
    }
    openTheWayToThePipeFolder();

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t swapper = fork();
    if (swapper == 0) {
        close(ready[0]);
        if (setgid(nobody->pw_gid) != 0 || setgroups(0, nullptr) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        const int watch = inotify_init1(IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) _exit(4);
        const std::string link = membersDir + "/swap";
        if (symlink(target.c_str(), link.c_str()) != 0 || write(ready[1], "r", 1) != 1) _exit(5);
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = read(watch, events, sizeof events);
            if (n <= 0) _exit(6);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->len > 0 && std::string(e->name) == "qoclient" && rename(link.c_str(), path.c_str()) == 0 &&
                    symlink(target.c_str(), link.c_str()) != 0)
                    _exit(7);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    struct stat st{};
    int starts = 0;
    for (; starts < 2000; ++starts) {
        uint32_t error = 0;
        auto listener = platform::PipeListener::create(kPipe, &error);
        listener.reset();
        unlink(path.c_str());  // a link the swapper left
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        if (st.st_gid != 0 || (st.st_mode & 0777) != 0600) break;
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(st.st_gid, 0u) << "after " << starts << " starts";
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "after " << starts << " starts";
}

}  // namespace
