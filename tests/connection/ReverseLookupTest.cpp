// The listeners for servers that connect to us: what an accepted connection is reported as,
// a test server that connects in and logs in, IPv4 peers on the dual-stack socket, ports that
// cannot be listened on, stop and start again.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <poll.h>
#include <set>
#include <thread>

#include "LookupTestSupport.h"
#include "support/LoopbackConnect.h"
#include "MessageType.h"
#include "LoopbackListener.h"
#include "connection/ConnectionManager.h"
#include "connection/ReverseLookupService.h"
#include "connection/SSLReverseLookupService.h"
#include "core/LogCapture.h"
#include "ConnectionTestSupport.h"
#include "TlsTestSupport.h"

namespace {

// A listener starts on a thread of its own, the TLS one after reading its certificates: on a
// machine busy with other builds and tests that has taken more than ten seconds.
constexpr int kListeningBound = 60000;

using qotest::connectFromLoopback;
using qotest::pumpUntil;

int localPort(int fd)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
}

struct Listener {
    const char* kind;
    const char* portKey;
    bool tls;
    const char* listening;  // with the port
    const char* setupFailure;
    const char* addressFailure;
    const char* stopped;
    std::function<ReverseLookupService*(Application*)> make;
};

const Listener kListeners[] = {
    {"plain", "/General/ReverseLookupPort", false, "ReverseLookupService listening on port %d ",
     "Failed to initialize the ReverseLookupService due to an error",
     "Error 'Name or service not known' trying to getaddrinfo for reverse socket server", "ReverseLookupService stopped",
     [](Application* app) { return new ReverseLookupService(app); }},
    {"TLS", "/General/SSLReverseLookupPort", true, "SSLReverseLookupService listening on port %d ",
     "Failed to initialize the SSLReverseLookupService due to an error",
     "Error 'Name or service not known' trying to getaddrinfo for SSL reverse socket server",
     "SSLReverseLookupService stopped", [](Application* app) { return new SSLReverseLookupService(app); }},
};

void PrintTo(const Listener& l, std::ostream* os) { *os << l.kind; }

class ReverseListener : public ::testing::TestWithParam<Listener> {
protected:
    void TearDown() override
    {
        if (service_) service_->shutdown();
        service_.reset();
        drainEventLoop();
    }
    // Starts the listener on a free port and waits until it listens.
    void startOn(int port)
    {
        app_.set(GetParam().portKey, static_cast<long>(port));
        service_.reset(GetParam().make(&app_));
        service_->start();
        port_ = port;
    }
    bool listening() { return pumpUntil([&] { return log_.contains(wxString::Format(GetParam().listening, port_)); }, kListeningBound); }

    qotest::SettingsApplication app_;
    qotest::FoundServers servers_;  // outlives the service: takes what it reports to the end
    LogCapture log_;
    std::unique_ptr<ReverseLookupService> service_;
    int port_ = 0;
};

TEST_P(ReverseListener, AnAcceptedConnectionIsReportedWithItsSocketAndThePeersAddress)
{
    startOn(qotest::closedPort());
    ASSERT_TRUE(listening());

    // Two servers at once: both are accepted and reported, each on its own port.
    const int first = connectFromLoopback(port_);
    const int second = connectFromLoopback(port_);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(pumpUntil([&] { return servers_.found.size() == 2; }, 20000));
    std::set<int> ports;
    for (const auto& f : servers_.found) {
        EXPECT_EQ(f.host, "127.0.0.1");
        EXPECT_EQ(f.name, "127.0.0.1");
        EXPECT_EQ(f.useTLS, GetParam().tls);
        EXPECT_FALSE(f.needsConnect) << "the server opened the link";
        ports.insert(f.port);
    }
    EXPECT_EQ(ports, (std::set<int>{localPort(first), localPort(second)})) << "the server's own ports";
    ::close(first);
    ::close(second);

    // Stopping ends the wait and says so; a new start listens again.
    service_->stop();
    drainEventLoop();
    wxLog::FlushActive();
    EXPECT_TRUE(log_.contains(GetParam().stopped));
    EXPECT_LT(connectFromLoopback(port_), 0) << "nothing listens after the stop";
    service_->start();
    EXPECT_TRUE(pumpUntil([&] {
        const auto m = log_.messages();
        return std::count(m.begin(), m.end(), wxString::Format(GetParam().listening, port_)) == 2;
    }, 10000));
}

TEST_P(ReverseListener, ADualStackListenerShowsIPv4PeersAsIPv4)
{
    app_.preferIPv6 = true;
    startOn(qotest::closedPort());
    const wxString dual = wxString::Format(GetParam().listening, port_) + "(IPv6 dual-stack)";
    if (!pumpUntil([&] { return log_.contains(dual) || log_.contains(wxString::Format(GetParam().listening, port_)); }, kListeningBound))
        FAIL() << "the listener did not start";
    if (!log_.contains(dual)) GTEST_SKIP() << "no IPv6 in this namespace";
    const int fd = connectFromLoopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pumpUntil([&] { return servers_.found.size() == 1; }, 20000));
    EXPECT_EQ(servers_.found[0].host, "127.0.0.1") << "not ::ffff:127.0.0.1";
    EXPECT_EQ(servers_.found[0].name, "127.0.0.1");
    ::close(fd);
}

TEST_P(ReverseListener, RunningOutOfDescriptorsDelaysAnAcceptButDoesNotEndTheListener)
{
    startOn(qotest::closedPort());
    ASSERT_TRUE(listening());
    // The test's event loop makes its descriptors at its first turn: that turn comes before
    // the limit drops, or the loop could not be made.
    pumpUntil([] { return true; }, 1);
    // The server's socket exists before the limit drops; then no new descriptor can be made,
    // so the listener's accept fails for as long as the limit stays.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const wxString shortage = wxString::Format(GetParam().tls ? "Error %d for SSL reverse socket accept"
                                                              : "Error %d for reverse socket accept",
                                               int{platform::kWSAEMFILE});
    const bool logged = pumpUntil([&] { return log_.contains(shortage); }, 10000);
    // Some accepts fail and are retried while the limit stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(logged) << "the accept never failed";

    EXPECT_TRUE(pumpUntil([&] { return servers_.found.size() == 1; }, 20000)) << "taken once descriptors are back";
    const auto lines = log_.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), shortage), 1) << "one line for the run";
    EXPECT_FALSE(log_.contains(GetParam().stopped));
    ::close(server);
}

TEST_P(ReverseListener, APortThatCannotBeUsedEndsTheListenerWithItsErrorText)
{
    // Taken by another socket.
    qotest::Listener taken;
    startOn(taken.port());
    ASSERT_TRUE(pumpUntil([&] { return log_.contains(GetParam().setupFailure); }, 10000));
    EXPECT_FALSE(log_.contains(wxString::Format(GetParam().listening, port_)));

    // Port 0: no address to listen on.
    service_->stop();
    service_.reset();
    LogCapture fresh;
    startOn(0);
    ASSERT_TRUE(pumpUntil([&] { return fresh.contains(GetParam().setupFailure); }, 10000));
    EXPECT_TRUE(fresh.contains(GetParam().addressFailure));
}

INSTANTIATE_TEST_SUITE_P(Listeners, ReverseListener, ::testing::ValuesIn(kListeners),
                         [](const auto& info) { return std::string(info.param.tls ? "TLS" : "Plain"); });

TEST(ReverseLookup, AServerThatConnectsInLogsInAsAConnection)
{
    qotest::SettingsApplication app;
    ClientDriverSlot slot{nullptr};
    qotest::ConnectionRecorder recorder;
    LogCapture log;
    ConnectionManager manager(&app, slot);
    const int port = qotest::closedPort();
    app.set("/General/ReverseLookupPort", static_cast<long>(port));
    ReverseLookupService service(&app);
    qotest::controlLookup("Reverse", 0);
    ASSERT_TRUE(pumpUntil([&] { return log.contains(wxString::Format("ReverseLookupService listening on port %d ", port)); }, kListeningBound));

    testhub::HubOptions options;
    options.settings.serial = "REV-1";
    testhub::HubServer hub(options);
    std::string error;
    ASSERT_TRUE(hub.connectTo("127.0.0.1", static_cast<uint16_t>(port), error)) << error;
    ASSERT_TRUE(pumpUntil([&] { return recorder.countInState(3) == 1; }, 15000));
    EXPECT_EQ(recorder.states(1), (std::vector<int>{1, 3})) << "never connecting: the link was up";
    auto session = hub.waitForSession(0, 5000);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->waitFor(testhub::MSG_LOGIN, 5000).has_value());

    qotest::controlLookup("Reverse", 1);
    ASSERT_TRUE(pumpUntil([&] { return log.contains("ReverseLookupService stopped"); }, 10000));
    service.shutdown();
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 1);
    EXPECT_TRUE(pumpUntil([&] { return recorder.reached(1, 8); }, 10000));
}

// A server that is slow with its half of the TLS set-up (here: a record a byte at a time)
// holds up neither the servers that connect after it nor the listener's stop.
TEST(ReverseLookup, AServerSlowWithItsTlsSetUpHoldsUpNoOtherServer)
{
    qotest::SettingsApplication app;
    qotest::FoundServers servers;
    LogCapture log;
    const int port = qotest::closedPort();
    app.set("/General/SSLReverseLookupPort", static_cast<long>(port));
    app.set("/General/SSLCAFile", wxString::FromUTF8(qotest::pki("ca.crt")));
    SSLReverseLookupService service(&app);
    service.start();
    ASSERT_TRUE(pumpUntil([&] { return log.contains(wxString::Format("SSLReverseLookupService listening on port %d ", port)); }, kListeningBound));

    const int slow = connectFromLoopback(port);
    ASSERT_GE(slow, 0);
    // The client's hello arrives: the set-up of the slow server is under way.
    pollfd hello{slow, POLLIN, 0};
    ASSERT_EQ(::poll(&hello, 1, 20000), 1);
    struct Trickle {
        explicit Trickle(int fd)
            : thread([this, fd] {
                  const unsigned char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};  // a handshake record of 16 KiB
                  for (size_t sent = 0; running; ++sent) {
                      const unsigned char byte = sent < sizeof header ? header[sent] : 0;
                      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  }
              })
        {
        }
        ~Trickle()
        {
            running = false;
            thread.join();
        }
        std::atomic<bool> running{true};
        std::thread thread;
    } trickle(slow);

    const int quick = connectFromLoopback(port);
    ASSERT_GE(quick, 0);
    const int quickPort = localPort(quick);
    ::close(quick);
    ASSERT_TRUE(pumpUntil([&] {
        return std::any_of(servers.found.begin(), servers.found.end(), [&](const auto& f) { return f.port == quickPort; });
    }, 20000)) << "the next server is taken while the slow one still sets up";
    EXPECT_FALSE(std::any_of(servers.found.begin(), servers.found.end(),
                             [&](const auto& f) { return f.port == localPort(slow); }));

    // The stop ends the slow set-up instead of waiting for it.
    service.stop();
    char bytes[4096];
    ssize_t got = 1;
    for (pollfd link{slow, POLLIN, 0}; got > 0 && ::poll(&link, 1, 20000) == 1;) got = ::recv(slow, bytes, sizeof bytes, 0);
    EXPECT_LE(got, 0) << "the client ended the slow server's link";
    service.shutdown();
    ::close(slow);
}

}  // namespace
