#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "LoopbackListener.h"
#include "connection/NetConnectTimeout.h"
#include "support/Patience.h"

using namespace qotest;

namespace {

struct NetContext {
    mbedtls_net_context ctx;
    NetContext() { mbedtls_net_init(&ctx); }
    ~NetContext() { mbedtls_net_free(&ctx); }
};

TEST(NetConnectTimeoutTest, ConnectsAndLeavesABlockingSocket)
{
    Listener listener;
    NetContext net;
    const std::string port = std::to_string(listener.port());
    EXPECT_EQ(mbedtls_net_connect_timeout(&net.ctx, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP, 7000), 0);
    ASSERT_GE(net.ctx.fd, 0);
    EXPECT_EQ(fcntl(net.ctx.fd, F_GETFL) & O_NONBLOCK, 0);
    const int peer = listener.accept();
    EXPECT_EQ(mbedtls_net_send(&net.ctx, reinterpret_cast<const unsigned char*>("hi"), 2), 2);
    char got[2];
    EXPECT_EQ(::recv(peer, got, 2, MSG_WAITALL), 2);
    ::close(peer);
}

TEST(NetConnectTimeoutTest, FailuresGiveTheLibraryCodes)
{
    const int closed = closedPort();
    struct Case {
        const char* host;
        std::string port;
        int expected;
    };
    const Case cases[] = {
        {"127.0.0.1", std::to_string(closed), MBEDTLS_ERR_NET_CONNECT_FAILED},
        {"fe80::1%nosuchif", "7575", MBEDTLS_ERR_NET_UNKNOWN_HOST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        NetContext net;
        EXPECT_EQ(mbedtls_net_connect_timeout(&net.ctx, c.host, c.port.c_str(), MBEDTLS_NET_PROTO_TCP, 7000), c.expected);
        EXPECT_EQ(net.ctx.fd, -1);
    }
}

TEST(NetConnectTimeoutTest, TimeoutEndsTheConnect)
{
    // The accept queue of a listener with backlog 0 holds one connection; the next goes unanswered.
    Listener listener(AF_INET, 0);
    const std::string port = std::to_string(listener.port());
    NetContext first, second, timed;
    mbedtls_net_connect_timeout(&first.ctx, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP, 200);
    mbedtls_net_connect_timeout(&second.ctx, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP, 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mbedtls_net_connect_timeout(&timed.ctx, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP, 300),
              MBEDTLS_ERR_NET_CONNECT_FAILED);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // The limit given, not the system's own (which takes minutes): a bound however busy the machine.
    EXPECT_LT(waited, qotest::patient(std::chrono::seconds(30)));
    EXPECT_EQ(timed.ctx.fd, -1);
}

// Runs what is given in a child process that sees its own /etc/hosts, holding the lines given
// (this test runs as root in a namespace of its own, so it may mount); the child's result, or
// -1 when it could not be set up.
int withHostsFile(const std::string& lines, const std::function<int()>& what)
{
    const std::string file = "/tmp/qo-hosts-" + std::to_string(::getpid());
    std::ofstream(file) << lines;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(255);
        ::_exit(what());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::unlink(file.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

// A server that listens on IPv4 only, under a name that gives its IPv6 address first (as a
// dual-stack machine's name does): the refused first address does not end the connect.
TEST(NetConnectTimeoutTest, AnAddressThatRefusesGivesWayToTheNext)
{
    Listener listener;
    const std::string port = std::to_string(listener.port());
    const int result = withHostsFile("::1 dualhost\n127.0.0.1 dualhost\n", [&] {
        NetContext net;
        return mbedtls_net_connect_timeout(&net.ctx, "dualhost", port.c_str(), MBEDTLS_NET_PROTO_TCP, 7000) == 0 ? 0 : 1;
    });
    if (result < 0) GTEST_SKIP() << "no mount namespace to be had here";
    EXPECT_EQ(result, 0) << "the connect stopped at the refused IPv6 address";
}

}  // namespace
