// The service's connection manager seen from outside: it starts with the service and its
// part of the shutdown chain lets `-t EXIT` end the process in good time.

#include "support/LoopbackConnect.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ConnectionService, TheManagerStartsWithTheServiceAndTheExitRunsThroughIt)
{
    const std::string dir = qotest::newScratchDir("connections");
    const std::string log = dir + "/q.log";
    const std::string config = dir + "/qocl.ini";
    qotest::writeFile(config, "[General]\nSSLCAFile=" + dir + "/ca.pem\nAutoRefreshLookupPeriod=1\n");
    qotest::BackgroundProcess service(qotest::binPath("qocl32"), {"-n", "-e", "-c", config, "-l", log});
    auto control = [](const std::string& command) {
        return qotest::runProcess(qotest::binPath("qocl32"), {"-t", command});
    };
    ASSERT_TRUE(qotest::waitUntil([&] { return control("IS SERVICE").out == "TRUE\n"; }, 10s)) << service.err();
    EXPECT_TRUE(qotest::waitUntil(
        [&] { return qotest::readFile(log).find("INFO  :Using SSL CA File " + dir + "/ca.pem\r") != std::string::npos; },
        5s))
        << qotest::readFile(log);

    // A few refresh periods pass with the refresh thread running; the exit still ends at once.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(control("EXIT").out, "OK\n");
    EXPECT_EQ(service.wait(10s), 0) << qotest::readFile(log) << service.err();
}

// A loopback TCP port nobody listens on now.
int unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : -1;
}

// The address space a process holds, in bytes; 0 when unknown.
unsigned long long addressSpace(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    return 0;
}

// Peers at the TLS reverse port that each hold a set-up open can take every thread the system
// gives the service (here its address space is made to run out): a set-up or a connection
// that gets no thread ends with a log line, and the service, its pipe and its other
// connections go on. Before, the first thread that could not start ended the service.
TEST(ConnectionService, PeersTakingEveryThreadEndNeitherTheServiceNorItsPipe)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes reserve address space of their own";
#endif
    const std::string pki = qotest::newScratchDir("pki");
    const char* source = std::getenv("QO_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/tests/connection/make-test-pki.sh";
    ASSERT_EQ(std::system(("sh '" + script + "' '" + pki + "'").c_str()), 0);
    const std::string dir = qotest::newScratchDir("thread-starved");
    const std::string log = dir + "/q.log";
    const std::string config = dir + "/qocl.ini";
    const int port = unusedPort();
    ASSERT_GT(port, 0);
    qotest::writeFile(config, "[General]\nSSLReverseLookup=1\nSSLReverseLookupPort=" + std::to_string(port) +
                                  "\nSSLCAFile=" + pki + "/ca.crt\n");
    qotest::ProcessOptions options;
    options.env["MALLOC_ARENA_MAX"] = "1";  // the heap stays in one place: the threads' stacks run out first
    qotest::BackgroundProcess service(qotest::binPath("qocl32"), {"-n", "-e", "-c", config, "-l", log}, options);
    auto control = [](const std::string& command) {
        return qotest::runProcess(qotest::binPath("qocl32"), {"-t", command});
    };
    ASSERT_TRUE(qotest::waitUntil([&] { return control("IS SERVICE").out == "TRUE\n"; }, 10s)) << service.err();
    ASSERT_TRUE(qotest::waitUntil([&] { return qotest::readFile(log).find("SSLReverseLookupService listening") != std::string::npos; }, 10s));

    // Room for a few more thread stacks, no more.
    const unsigned long long held = addressSpace(service.pid());
    ASSERT_GT(held, 0u);
    const rlimit tight{held + 64ull * 1024 * 1024, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_AS, &tight, nullptr), 0);
    std::vector<int> peers;
    for (int i = 0; i < 200; ++i) {
        const int fd = qotest::connectFromLoopback(port);
        if (fd < 0) break;
        peers.push_back(fd);
    }
    EXPECT_TRUE(qotest::waitUntil(
        [&] { return qotest::readFile(log).find("cannot start a thread") != std::string::npos || !service.running(); },
        30s))
        << qotest::readFile(log);
    for (int fd : peers) ::close(fd);
    ASSERT_TRUE(service.running()) << qotest::readFile(log) << service.err();

    const rlimit open{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_AS, &open, nullptr), 0);
    EXPECT_TRUE(qotest::waitUntil([&] { return control("IS SERVICE").out == "TRUE\n"; }, 30s)) << qotest::readFile(log);
    EXPECT_EQ(control("EXIT").out, "OK\n");
    EXPECT_EQ(service.wait(30s), 0) << qotest::readFile(log) << service.err();
}

}  // namespace
