#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "FrameTestSupport.h"
#include "LoopbackListener.h"
#include "connection/TCPTransport.h"
#include "support/ProcessRunner.h"
#include "support/Patience.h"

using namespace qotest;

namespace {

Bytes readExactly(int fd, size_t n)
{
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
}

class TCPTransportTest : public ::testing::Test {
protected:
    LogCapture log;
};

TEST_F(TCPTransportTest, ConnectsOverLoopbackAndNamesThePeer)
{
    struct Case {
        int family;
        const char* host;
        const char* peer;
    };
    // An IPv6 address may come in the square brackets it has when written with a port.
    for (const Case c : {Case{AF_INET, "127.0.0.1", "127.0.0.1"}, Case{AF_INET6, "::1", "::1"},
                         Case{AF_INET6, "[::1]", "::1"}}) {
        SCOPED_TRACE(c.host);
        Listener listener(c.family);
        TCPTransport transport({}, platform::kInvalidSocket, c.host, listener.port(), false);
        EXPECT_TRUE(transport.needsConnect());
        EXPECT_EQ(transport.getPeerAddressString(), "");
        ASSERT_EQ(transport.connect(), "");
        EXPECT_FALSE(transport.needsConnect());
        EXPECT_EQ(transport.getPeerAddressString(), c.peer);
        const int peer = listener.accept();
        ASSERT_GE(peer, 0);

        MessagePtr ping(newMessage(0));
        ping->type = 10;
        ASSERT_TRUE(transport.sendMsg(ping.get()));
        const Bytes wire = readExactly(peer, 41);
        EXPECT_EQ(wire, concat({hex("00000000 21000000 0a"), Bytes(32, 0)}));
        ASSERT_EQ(::send(peer, wire.data(), wire.size(), 0), 41);
        MessagePtr back = transport.readMsg();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->type, 10);

        EXPECT_EQ(transport.close(), 0);
        EXPECT_EQ(transport.close(), -1);
        ::close(peer);
    }
    EXPECT_EQ(log.transcript(), "");
}

TEST_F(TCPTransportTest, ConnectFailuresGiveTheirTexts)
{
    const int port = closedPort();
    struct Case {
        wxString host;
        int port;
        wxString text;
    };
    const Case cases[] = {
        {"127.0.0.1", port, wxString::Format("Could not connect to 127.0.0.1:%d", port)},
        {"::1", port, wxString::Format("Could not connect to ::1:%d", port)},
        // A scoped IPv6 address whose interface does not exist fails in name resolution; the
        // percent sign is written twice in the text.
        {"fe80::1%nosuchif", 7575,
         wxString::Format("Error '%s' getaddrinfo failed for fe80::1%%%%nosuchif:7575", gai_strerror(EAI_NONAME))},
        // Seventeen characters without colons at the MAC places are a name, not a MAC address.
        {"fe80::2%nosuchifx", 7575,
         wxString::Format("Error '%s' getaddrinfo failed for fe80::2%%%%nosuchifx:7575", gai_strerror(EAI_NONAME))},
        // A MAC address that no neighbour-table row has, in either case.
        {"02:00:5e:10:20:30", 7575, "Error 'MAC error' getaddrinfo failed for 02:00:5e:10:20:30:7575"},
        {"02:00:5E:10:20:30", 7575, "Error 'MAC error' getaddrinfo failed for 02:00:5E:10:20:30:7575"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.ToStdString());
        TCPTransport transport({}, platform::kInvalidSocket, c.host, c.port, false);
        EXPECT_EQ(transport.connect(), c.text);
        EXPECT_TRUE(transport.needsConnect());
        EXPECT_EQ(transport.close(), -1);
    }
    EXPECT_EQ(log.transcript(), "");
}

TEST_F(TCPTransportTest, ConnectGivesUpAtItsTimeLimit)
{
    // A listener whose accept queue is full drops further connection requests unanswered.
    Listener listener(AF_INET, 0);
    std::vector<TCPTransport*> fillers;
    for (int i = 0; i < 2; ++i) {
        TransportSettings quick;
        quick.connectTimeoutMs = 200;
        auto* t = new TCPTransport(quick, platform::kInvalidSocket, "127.0.0.1", listener.port(), false);
        t->connect();
        fillers.push_back(t);
    }
    TransportSettings settings;
    settings.connectTimeoutMs = 300;
    TCPTransport transport(settings, platform::kInvalidSocket, "127.0.0.1", listener.port(), false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport.connect(), wxString::Format("Could not connect to 127.0.0.1:%d", listener.port()));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // The limit given, not the system's own (which takes minutes): a bound however busy the machine.
    EXPECT_LT(waited, qotest::patient(std::chrono::seconds(30)));
    for (auto* t : fillers) {
        t->close();
        delete t;
    }
}

TEST_F(TCPTransportTest, LocalCloseDuringAReceiveIsLoggedAsALocalClose)
{
    Listener listener;
    TCPTransport transport({}, platform::kInvalidSocket, "127.0.0.1", listener.port(), false);
    transport.flags().id = 12;
    ASSERT_EQ(transport.connect(), "");
    const int peer = listener.accept();
    MessagePtr got(newMessage(0));
    std::atomic<int> receiverId{0};
    std::thread receiver([&] {
        receiverId = qotest::currentThreadId();
        got = transport.readMsg();
    });
    // The close comes while the receive waits.
    EXPECT_TRUE(qotest::waitUntil([&] { return receiverId && qotest::threadWaitsInSystemCall(receiverId); },
                                  std::chrono::seconds(20)));
    EXPECT_EQ(transport.close(), 0);
    receiver.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(log.transcript(), "3 Connection 12 socket closed (rx)\n");
    ::close(peer);
}

TEST_F(TCPTransportTest, PeerCloseAndResetAreToldApart)
{
    for (const bool reset : {false, true}) {
        Listener listener;
        TCPTransport transport({}, platform::kInvalidSocket, "127.0.0.1", listener.port(), false);
        transport.flags().id = reset ? 2 : 1;
        ASSERT_EQ(transport.connect(), "");
        const int peer = listener.accept();
        reset ? resetAndClose(peer) : (void)::close(peer);
        EXPECT_EQ(transport.readMsg(), nullptr);
        // The connection's send thread notices the same end next.
        MessagePtr ping(newMessage(0));
        bool sent = true;
        for (int i = 0; i < 100 && sent; ++i) sent = transport.sendMsg(ping.get());
        EXPECT_FALSE(sent);
        transport.close();
    }
    EXPECT_EQ(log.transcript(),
              "3 Connection 1 remotely disconnected gracefully (rx)\n"
              "3 Connection 1 remotely disconnected abruptly (tx)\n"
              "3 Connection 2 remotely disconnected abruptly (rx)\n"
              "3 Connection 2 remotely disconnected abruptly (tx)\n");
}

TEST_F(TCPTransportTest, ADisconnectIsLoggedByOneDirectionOnly)
{
    Listener listener;
    TCPTransport transport({}, platform::kInvalidSocket, "127.0.0.1", listener.port(), false);
    transport.flags().id = 5;
    ASSERT_EQ(transport.connect(), "");
    resetAndClose(listener.accept());
    EXPECT_EQ(transport.readMsg(), nullptr);
    transport.flags().rxFinished = true;  // as the connection marks its ended receive thread
    MessagePtr ping(newMessage(0));
    bool sent = true;
    for (int i = 0; i < 100 && sent; ++i) sent = transport.sendMsg(ping.get());
    EXPECT_FALSE(sent);
    EXPECT_EQ(log.transcript(), "3 Connection 5 remotely disconnected abruptly (rx)\n");
    transport.close();
}

TEST_F(TCPTransportTest, AcceptedSocketNeedsNoConnect)
{
    Listener listener;
    TCPTransport outgoing({}, platform::kInvalidSocket, "127.0.0.1", listener.port(), false);
    ASSERT_EQ(outgoing.connect(), "");
    TCPTransport accepted({}, listener.accept(), "127.0.0.1", 0, false);
    EXPECT_FALSE(accepted.needsConnect());
    EXPECT_EQ(accepted.getPeerAddressString(), "127.0.0.1");
    EXPECT_EQ(accepted.close(), 0);
    EXPECT_EQ(outgoing.close(), 0);
}


// A transport whose first receives fail for want of buffers.
class StarvedTransport : public TCPTransport {
public:
    StarvedTransport(platform::SocketHandle socket, int failures)
        : TCPTransport({}, socket, "127.0.0.1", 7575, false), failures_(failures)
    {
    }
    int calls = 0;

protected:
    int receiveOnce(void* buffer, int32_t size) override
    {
        ++calls;
        if (failures_-- > 0) {
            platform::setLastSocketError(platform::kWSAENOBUFS);
            return -1;
        }
        return TCPTransport::receiveOnce(buffer, size);
    }

private:
    int failures_;
};

TEST_F(TCPTransportTest, ReceiveRetriesFifteenTimesForWantOfBuffers)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], "data", 4), 4);
    char buffer[4];
    {
        StarvedTransport fifteen(fds[0], 15);
        EXPECT_EQ(fifteen.recv(buffer, 4), 4);
        EXPECT_EQ(fifteen.calls, 16);
    }
    const auto records = log.records();
    ASSERT_EQ(records.size(), 15u);
    for (const auto& r : records) {
        EXPECT_EQ(r.level, wxLOG_Error);
        EXPECT_EQ(r.text, "tcp recv unable to allocate buffer, you are running out of resources!");
    }
    log.clear();
    StarvedTransport sixteen(fds[0], 16);
    EXPECT_EQ(sixteen.recv(buffer, 4), -1);
    EXPECT_EQ(platform::lastSocketError(), platform::kWSAENOBUFS);
    EXPECT_EQ(sixteen.calls, 16);
    EXPECT_EQ(log.records().size(), 15u);
    sixteen.close();
    ::close(fds[1]);
}

// This thread in a network namespace of its own for as long as it lives, then back in the one
// it came from: interfaces and addresses a test adds there reach no other test. In a shared
// one, an address added changes which address families the resolver takes as configured for
// every test resolving at that moment (a numeric "::1" is then refused).
class OwnNetworkNamespace {
public:
    OwnNetworkNamespace() : before_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        entered_ = before_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
    }
    ~OwnNetworkNamespace()
    {
        if (entered_) ::setns(before_, CLONE_NEWNET);
        if (before_ >= 0) ::close(before_);
    }
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int before_;
    bool entered_ = false;
};

// A port number past 65535 names no port; the C library's resolver would take it modulo
// 65536 and reach whatever listens there.
TEST_F(TCPTransportTest, APortPastTheRangeReachesNoServer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    const int port = ntohs(sin.sin_port);
    for (const int64_t named : {int64_t{port} + 65536, int64_t{port} + 4 * 65536}) {
        SCOPED_TRACE(named);
        TCPTransport transport({}, platform::kInvalidSocket, "127.0.0.1", static_cast<int32_t>(named), false);
        EXPECT_EQ(transport.connect(), wxString::Format("Error '%s' getaddrinfo failed for 127.0.0.1:%lld",
                                                        gai_strerror(EAI_SERVICE), static_cast<long long>(named)));
        EXPECT_TRUE(transport.needsConnect());
    }
    ::close(fd);
}

TEST_F(TCPTransportTest, MACAddressHostConnectsThroughItsNeighbourRow)
{
    const OwnNetworkNamespace own;
    if (!own.entered()) GTEST_SKIP() << "cannot make a network namespace of its own";
    // A veth pair: 10.66.0.2 on one end, and a permanent neighbour row for it on the other
    // (both ends' addresses are this namespace's own, so it reaches them through loopback).
    const int rc = std::system(
        "ip link set lo up && ip link add qo6a type veth peer name qo6b && ip addr add 10.66.0.1/24 dev qo6a && "
        "ip addr add 10.66.0.2/24 dev qo6b && ip link set qo6a up && ip link set qo6b up && "
        "ip neigh replace 10.66.0.2 lladdr 02:00:5e:66:00:02 dev qo6a nud permanent");
    if (rc != 0) {
        std::system("ip link del qo6a 2>/dev/null");
        GTEST_SKIP() << "cannot make a veth pair here";
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.66.0.2", &sin.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    const int port = ntohs(sin.sin_port);

    TCPTransport lower({}, platform::kInvalidSocket, "02:00:5e:66:00:02", port, false);
    EXPECT_EQ(lower.connect(), "");
    EXPECT_EQ(lower.getPeerAddressString(), "10.66.0.2");
    TCPTransport upper({}, platform::kInvalidSocket, "02:00:5E:66:00:02", port, false);
    EXPECT_EQ(upper.connect(), wxString::Format("Error 'MAC error' getaddrinfo failed for 02:00:5E:66:00:02:%d", port));
    // A port past 65535 is no port: it does not wrap round to the listening one.
    TCPTransport wrapped({}, platform::kInvalidSocket, "02:00:5e:66:00:02", port + 65536, false);
    EXPECT_EQ(wrapped.connect(),
              wxString::Format("Error 'MAC error' getaddrinfo failed for 02:00:5e:66:00:02:%d", port + 65536));
    lower.close();
    ::close(fd);
    std::system("ip link del qo6a");
}

}  // namespace
