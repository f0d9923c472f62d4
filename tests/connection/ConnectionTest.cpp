// A Connection against the test server: login, hand-over, pings, timeouts, faults and close.

#include <gtest/gtest.h>
#include <wx/utils.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <random>
#include <thread>

#include "FaultPreset.h"
#include "MessageType.h"
#include "ServerMessages.h"
#include "connection/Connection.h"
#include "connection/Message.h"
#include "connection/ProtocolHandler.h"
#include "core/LogCapture.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/SetDebugLevelPayload.h"
#include "core/SharedHelpers.h"
#include "ConnectionTestSupport.h"
#include "TlsTestSupport.h"
#include "LoopbackListener.h"

namespace {

using namespace std::chrono_literals;
using qotest::pumpFor;
using qotest::pumpUntil;
using Clock = std::chrono::steady_clock;

// Bus events reach a connection and the recorder while the event loop runs, so the tests wait with
// pumpUntil() instead of blocking. The connections use app_ and slot_ by address; both are
// declared before connections_ and therefore outlive it.
class ConnectionTest : public ::testing::Test {
protected:
    // Closes and waits while the recorder is still bound, then destroys the connections, then lets
    // the loop deliver what is left in the queue before the next test starts.
    void TearDown() override
    {
        for (auto& c : connections_) close(*c);
        connections_.clear();
        drainEventLoop();
    }

    Connection& connect(testhub::HubServer& hub, uint16_t id) { return adopt(id, qotest::transportTo(hub.port(), app_)); }
    Connection& adopt(uint16_t id, Transport* transport)
    {
        // "lookup-name" stands in for the server's name and serial until an answer supplies them;
        // tests look for it to see that nothing was copied. The returned reference stays valid
        // when the vector grows, because the Connection itself lives on the heap.
        connections_.push_back(std::make_unique<Connection>(id, transport, "lookup-name", slot_, &app_));
        connections_.back()->start();
        return *connections_.back();
    }
    // Closes through the bus as the program does, and waits for the report.
    void close(Connection& c)
    {
        // A connection that has closed by itself gets no second request, but its report may still
        // be queued, so the wait below runs either way. It needs the report in recorder_.events: a
        // test that clears the events has to remove its closed connections itself.
        if (c.state() != Connection::kClosed) ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, c.id());
        EXPECT_TRUE(pumpUntil([&] { return recorder_.reached(c.id(), Connection::kClosed); }, 10000)) << c.id();
    }
    // State 3 is reported once the login answer has been read, for a refused protocol version too.
    // It does not say that a protocol handler was handed over.
    bool loggedIn(uint16_t id) { return recorder_.reached(id, 3); }
    static std::shared_ptr<testhub::HubSession> session(testhub::HubServer& hub)
    {
        // Null until the server has accepted a connection, so callers test it first unless
        // loggedIn() already proves that a session answered. With several connections to one hub
        // this is the first session.
        auto all = hub.sessions();
        return all.empty() ? nullptr : all.front();
    }
    static size_t countType(const testhub::HubSession& s, uint8_t type)
    {
        // Counts what the server has received so far. Tests take the count before and after a
        // wait, which shows that a connection still sends.
        size_t n = 0;
        for (const auto& m : s.received()) n += m.type() == type;
        return n;
    }

    qotest::SettingsApplication app_;
    ClientDriverSlot slot_{nullptr};
    qotest::ConnectionRecorder recorder_;
    // Collects lines for the whole test and is not emptied between the rounds of a loop. Tests
    // that search it in a loop therefore use a new connection id or a different text per round.
    LogCapture log_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

TEST_F(ConnectionTest, LogsInWithTheExactLayoutAndAnswersVersion8WithClientReady)
{
    auto hub = qotest::startHub();
    ASSERT_TRUE(hub);
    Connection& c = connect(*hub, 1);
    // Both ends have to be done: ready() is the server's view, loggedIn() the report that came
    // over the bus. They can become true in either order.
    ASSERT_TRUE(pumpUntil([&] { return session(*hub) && session(*hub)->ready() && loggedIn(1); }));

    const auto received = session(*hub)->received();
    ASSERT_GE(received.size(), 3u);
    const testhub::HubMessage& login = received[0];
    EXPECT_EQ(login.type(), testhub::MSG_LOGIN);
    EXPECT_EQ(login.size(), 161u);
    EXPECT_EQ(login.payloadLength(), 128u);
    for (size_t i = 1; i < 29; ++i) EXPECT_EQ(login.bytes()[i], 0) << "header byte " << i;
    const std::string user = getUserFullName().utf8_string().substr(0, 63);
    const std::string computer = wxGetHostName().utf8_string().substr(0, 63);
    EXPECT_EQ(login.text(33, 64), user);
    // The cut to 63 bytes leaves room for a terminator in the 64-byte field; a name of 17 bytes
    // has it at 33 + 17 = 50.
    EXPECT_EQ(login.u8(33 + user.size()), 0);
    EXPECT_EQ(login.text(97, 64), computer);
    EXPECT_EQ(received[1].type(), testhub::MSG_PING) << "the first ping follows the login at once";
    EXPECT_EQ(received[1].size(), 33u);
    size_t ready = 0;
    while (ready < received.size() && received[ready].type() != testhub::MSG_CLIENT_READY) ++ready;
    // Stops the test before received[ready] could be read past the end, which would happen if the
    // search had found nothing.
    ASSERT_LT(ready, received.size());
    EXPECT_EQ(received[ready].size(), 33u);
    // With a slow answer further pings may go out before the ready message, so its position is not
    // fixed; pings are the one type allowed in between.
    for (size_t i = 1; i < ready; ++i) EXPECT_EQ(received[i].type(), testhub::MSG_PING) << i;

    // The server's log shows the ready message as received.
    bool logged = false;
    for (const std::string& line : hub->log().lines())
        logged |= line.find("\"dir\":\"rx\"") != std::string::npos && line.find("MSG_CLIENT_READY") != std::string::npos;
    EXPECT_TRUE(logged);

    // Connecting, connected, logged in: 4 is missing for a socket the server opened, and 1 is
    // missing when the connect fails, as later tests show.
    EXPECT_EQ(recorder_.states(1), (std::vector<int>{4, 1, 3}));
    const ConnectionEvent* e = recorder_.last(1);
    EXPECT_EQ(e->serverName, "Hub A");
    EXPECT_EQ(e->serverSerial, "SERIAL-1");
    EXPECT_EQ(e->hostname, "hubhost");
    EXPECT_EQ(e->interfaceName, "lo");
    EXPECT_EQ(e->host, "127.0.0.1");
    EXPECT_EQ(e->port, hub->port());
    EXPECT_EQ((std::tuple{e->serverMajor, e->serverMinor, e->serverRevision}), (std::tuple{5, 1, 0}));
    EXPECT_EQ(e->uuid, session(*hub)->uuid());
    EXPECT_NE(e->connectedTime, 0);
    // The handler exists after the hand-over and is gone again once the connection has closed,
    // which the end of this test checks.
    EXPECT_NE(c.protocolHandler(), nullptr);

    close(c);
    EXPECT_TRUE(session(*hub)->waitEnded(3000)) << "the server sees the end";
    EXPECT_EQ(recorder_.states(1).back(), 8);
    EXPECT_EQ(c.protocolHandler(), nullptr);
}

TEST_F(ConnectionTest, ARefusedVersionLogsInWithoutHandOverAndKeepsPinging)
{
    // Has to be set before connect(), as a connection takes its timing from the settings when it
    // is made.
    app_.set("/Transport/PingInterval", 1);
    for (uint8_t version : {uint8_t{7}, uint8_t{9}}) {
        testhub::HubOptions options;
        options.settings.protocolVersion = version;
        auto hub = qotest::startHub(options);
        // The version doubles as the connection id, so a state recorded for 7 cannot satisfy the
        // wait for 9.
        Connection& c = connect(*hub, version);
        ASSERT_TRUE(pumpUntil([&] { return loggedIn(version); }));
        EXPECT_TRUE(log_.contains(wxString::Format(
            "Protocol version %d is not handled. You need to upgrade your client AND server.", version)));
        // The first ping goes out with the login, so a third one means about two intervals have
        // passed since. That also gives a wrongly sent ready message time to arrive before the
        // next check.
        ASSERT_TRUE(pumpUntil([&] { return countType(*session(*hub), testhub::MSG_PING) >= 3; }));
        EXPECT_EQ(countType(*session(*hub), testhub::MSG_CLIENT_READY), 0u);
        EXPECT_EQ(c.protocolHandler(), nullptr);
        EXPECT_EQ(c.serverSerial(), "lookup-name") << "nothing is copied from a refused answer";
        close(c);
    }
}

TEST_F(ConnectionTest, AShortAnswerKeepsWhatItDoesNotCarry)
{
    testhub::HubOptions options;
    options.settings.loginAckLength = 100;  // the version only: no name, no serial
    auto hub = qotest::startHub(options);
    Connection& c = connect(*hub, 1);
    ASSERT_TRUE(pumpUntil([&] { return session(*hub) && session(*hub)->ready(); }));
    // A length of 100 is below the 129 the name needs, yet the version byte is there and is
    // accepted, so the hand-over takes place. The serial keeps the name given to the constructor,
    // and name and major version keep their empty values.
    const Connection::ServerRecord r = c.record();
    EXPECT_EQ(r.serverSerial, "lookup-name");
    EXPECT_EQ(r.serverName, "");
    EXPECT_EQ(r.serverMajor, 0);
}

TEST_F(ConnectionTest, PingsGoOutAtTheIntervalAndTheirAnswersGiveTheRoundTrip)
{
    app_.set("/Transport/PingInterval", 1);
    testhub::HubOptions options;
    options.pingAckDelayMs = 150;
    auto hub = qotest::startHub(options);
    // Taken before the connection exists, so the time measured below covers the first ping and all
    // the round trips.
    const auto started = std::chrono::steady_clock::now();
    connect(*hub, 1);
    ASSERT_TRUE(pumpUntil([&] { return loggedIn(1); }));
    ASSERT_TRUE(pumpUntil([&] { return countType(*session(*hub), testhub::MSG_PING) >= 3 && recorder_.latencies.size() >= 2; },
                          20000));
    // However slow the machine, the interval keeps pings apart: no more than one a second
    // (and the first) in the time that passed, and no round trip longer than that time.
    const auto passedMs = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();
    // After 2600 ms the bound is 2 + 2 = 4: pings at 0, 1 and 2 seconds, and one to spare for a
    // ping that arrives between reading the clock and counting.
    EXPECT_LE(countType(*session(*hub), testhub::MSG_PING), static_cast<size_t>(passedMs / 1000.0f) + 2);
    for (const auto& sample : recorder_.latencies) {
        EXPECT_EQ(sample.connectionId, 1);
        EXPECT_EQ(sample.connectionName, "Hub A");
        // The bound lies 10 ms below the server's delay, which leaves room for clock and timer
        // rounding.
        EXPECT_GE(sample.latency, 140.0f) << "the server holds each answer 150 ms";
        EXPECT_LT(sample.latency, passedMs);
    }
}

TEST_F(ConnectionTest, ASilentServerIsClosedAfterThePingTimeout)
{
    app_.set("/Transport/PingInterval", 1);
    app_.set("/Transport/PingTimeout", 2);
    auto hub = qotest::startHub();
    connect(*hub, 1);
    ASSERT_TRUE(pumpUntil([&] { return loggedIn(1); }));
    session(*hub)->setSilent(true);
    const auto silent = Clock::now();
    ASSERT_TRUE(pumpUntil([&] { return recorder_.reached(1, 8); }, 8000));
    const auto took = Clock::now() - silent;
    // The bound is one second and not the two of the timeout, because the last answer may have
    // come up to one ping interval before the server fell silent.
    EXPECT_GE(took, 1000ms);
    EXPECT_TRUE(log_.contains("Server ping timeout, shutting down connection 1..."));
    EXPECT_TRUE(session(*hub)->waitEnded(3000));
}

TEST_F(ConnectionTest, AConnectionThatCanNoLongerSendIsClosedWhileTheServerKeepsTalking)
{
    app_.set("/Transport/PingInterval", 1);
    // Far longer than the 30 seconds waited below, so the ping timeout cannot be what closes this
    // connection.
    app_.set("/Transport/PingTimeout", 600);
    testhub::HubOptions options;
    options.serverPingMs = 200;  // keeps the last-received time fresh
    auto hub = qotest::startHub(options);
    Connection& c = connect(*hub, 1);
    ASSERT_TRUE(pumpUntil([&] { return loggedIn(1) && session(*hub)->ready(); }));
    c.queueMsg(nullptr);  // the send thread ends, as after a failed send
    EXPECT_TRUE(pumpUntil([&] { return recorder_.reached(1, Connection::kClosed); }, 30000));
    EXPECT_TRUE(log_.contains("Connection 1 can no longer send, shutting down connection..."));
    EXPECT_FALSE(log_.contains("Server ping timeout"));
}

// A long message on a slow link keeps the server's ping answers behind it for longer than the
// timeout; the server is heard all along, byte by byte, and the connection stays, on plain
// TCP and on TLS.
TEST_F(ConnectionTest, AServerStillSendingALongMessageIsNotTakenForSilent)
{
    app_.set("/Transport/PingInterval", 1);
    app_.set("/Transport/PingTimeout", 2);
    // Counts up with the rounds: recorder_ and log_ keep the entries of the plain TCP round, and
    // the timeout line is looked up by id.
    uint16_t id = 1;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain TCP");
        auto hub = tls ? qotest::startTlsHub("server.pem") : qotest::startHub();
        ASSERT_TRUE(hub);
        // Built by hand because transportTo() passes false as the last argument, which makes a
        // plain connection.
        Connection& c = tls ? adopt(id, new TCPTransport(qotest::tlsSettings(), platform::kInvalidSocket,
                                                          "127.0.0.1", hub->port(), true))
                            : connect(*hub, id);
        ASSERT_TRUE(pumpUntil([&] { return loggedIn(id) && session(*hub)->ready(); }, 15000));
        // 1 MiB in pieces of 8 KiB, 40 ms apart: some five seconds on the wire.
        std::string error;
        // 1 MiB is 128 pieces of 8 KiB, and 128 times 40 ms is 5.12 seconds, more than twice the
        // ping timeout.
        auto slow = testhub::FaultPreset::parse({"split", "8192", "40"}, error);
        ASSERT_TRUE(slow) << error;
        ASSERT_TRUE(session(*hub)->applyFault(*slow));
        std::atomic<bool> sent{false};
        bool whole = false;
        // Sending blocks for seconds while this thread has to keep the event loop running, hence
        // the extra thread. The flag sent is atomic because it is polled meanwhile; whole is read
        // after join(), which orders the two accesses.
        std::thread sender([&] {
            whole = session(*hub)->send(testhub::HubMessage(100, 1u << 20), testhub::FrameMode::Stored);
            sent = true;
        });
        // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable,
        // and that ends the program.
        EXPECT_TRUE(pumpUntil([&] { return sent.load(); }, 120000));
        sender.join();
        EXPECT_TRUE(whole) << "the client took the whole message";
        // A ping that arrives after the long message shows that the connection still works, not
        // merely that no timeout has been logged yet.
        const size_t before = countType(*session(*hub), testhub::MSG_PING);
        EXPECT_TRUE(pumpUntil([&] { return countType(*session(*hub), testhub::MSG_PING) > before; }, 10000));
        EXPECT_FALSE(log_.contains(wxString::Format("Server ping timeout, shutting down connection %u...", id)));
        EXPECT_NE(c.state(), Connection::kClosed);
        close(c);
        ++id;
    }
}

// The other way round: a long message of ours on a slow link keeps our pings, and with them
// the server's answers, behind it. While the server takes its bytes it is heard from, and the
// connection stays; once the message is through, the pings are answered again. A server that
// stopped reading takes nothing and still times out.
TEST_F(ConnectionTest, AClientStillSendingALongMessageOnASlowLinkKeepsItsConnection)
{
    app_.set("/Transport/PingInterval", 1);
    app_.set("/Transport/PingTimeout", 2);
    // The fault holds the words FaultPreset::parse() takes. With stays set, the message must get
    // through; otherwise the ping timeout must close the connection.
    struct Case {
        const char* what;
        bool tls;
        std::vector<std::string> fault;
        bool stays;
    };
    // 16 KiB every 20 ms: 6 MiB take some eight seconds.
    const std::vector<std::string> slowLink{"slow-read", "16384", "20"};
    uint16_t id = 1;
    for (const Case& k : {Case{"plain TCP", false, slowLink, true}, Case{"TLS", true, slowLink, true},
                          Case{"stopped reading", false, {"stop-reading"}, false}}) {
        SCOPED_TRACE(k.what);
        auto hub = k.tls ? qotest::startTlsHub("server.pem") : qotest::startHub();
        ASSERT_TRUE(hub);
        Connection& c = k.tls ? adopt(id, new TCPTransport(qotest::tlsSettings(), platform::kInvalidSocket,
                                                            "127.0.0.1", hub->port(), true))
                              : connect(*hub, id);
        ASSERT_TRUE(pumpUntil([&] { return loggedIn(id) && session(*hub)->ready(); }, 15000));
        std::string error;
        auto fault = testhub::FaultPreset::parse(k.fault, error);
        ASSERT_TRUE(fault) << error;
        ASSERT_TRUE(session(*hub)->applyFault(*fault));
        constexpr uint32_t kLength = 6u << 20;
        MessageHeader* message = newMessage(kLength);
        // The fixed seed gives the same bytes on each run, and random content keeps all 6 MiB on
        // the link: 384 reads of 16 KiB at 20 ms take 7.68 seconds, well past the timeout of 2.
        std::mt19937 random(7);  // does not compress
        for (uint32_t i = 0; i < kLength; ++i) messageBytes(message)[kMessageHeaderSize + i] = static_cast<uint8_t>(random());
        message->type = 100;
        // The message is not touched after this line, since the connection's send thread works on
        // it from here.
        c.queueMsg(message);
        // Names the id, so the timeout line of one round cannot be mistaken for that of another.
        const wxString timedOut = wxString::Format("Server ping timeout, shutting down connection %u...", id);
        if (k.stays) {
            // waitFor() is called with a short wait over and over, so the event loop gets its turn
            // between the calls and the connection's own events are still handled.
            EXPECT_TRUE(pumpUntil([&] { return session(*hub)->waitFor(100, 10).has_value(); }, 120000))
                << "the server got the whole message";
            const size_t before = countType(*session(*hub), testhub::MSG_PING);
            // Asks for two further pings, so one that was already on its way behind the message is
            // not enough.
            EXPECT_TRUE(pumpUntil([&] { return countType(*session(*hub), testhub::MSG_PING) > before + 1; }, 10000));
            EXPECT_FALSE(log_.contains(timedOut));
            EXPECT_NE(c.state(), Connection::kClosed);
        } else {
            EXPECT_TRUE(pumpUntil([&] { return recorder_.reached(id, Connection::kClosed); }, 60000));
            EXPECT_TRUE(log_.contains(timedOut));
        }
        close(c);
        ++id;
    }
}

TEST_F(ConnectionTest, TheServersOwnPingIsAnsweredWithTheClock)
{
    testhub::HubOptions options;
    options.serverPingMs = 200;
    auto hub = qotest::startHub(options);
    connect(*hub, 1);
    ASSERT_TRUE(pumpUntil([&] { return session(*hub) != nullptr; }));
    std::optional<testhub::HubMessage> ack;
    // The lambda stores the result outside itself, so the message found by the last poll is still
    // there for the checks below.
    ASSERT_TRUE(pumpUntil([&] { return (ack = session(*hub)->waitFor(testhub::MSG_SERVER_PING_ACK, 10)).has_value(); }));
    EXPECT_EQ(ack->size(), 37u);
    EXPECT_EQ(ack->payloadLength(), 4u);
    // The field holds seconds. Both sides are widened to signed 64 bits before subtracting, as an
    // unsigned difference would wrap when the server's clock reading is the smaller one; two
    // seconds allow for the time in transit.
    EXPECT_LE(std::abs(static_cast<int64_t>(ack->u32(33)) - static_cast<int64_t>(std::time(nullptr))), 2);
}

TEST_F(ConnectionTest, AServerThatBreaksItsStreamEndsOnlyItsOwnConnection)
{
    // Pings every second show the bystander alive. Its own timeout stays well clear of that
    // (the timeout counts whole seconds, and a loaded machine can stretch one interval past
    // two); the broken connections, which only the ping timeout closes, read theirs when made.
    app_.set("/Transport/PingInterval", 1);
    app_.set("/Transport/PingTimeout", 30);
    struct Case {
        const char* what;
        std::vector<std::string> fault;  // empty: the server closes in order
        const char* logLine;
    };
    // A null logLine means that just the close is checked. The size 52428801 is 50 MiB, 52428800
    // bytes, plus one.
    const Case cases[] = {
        {"orderly close", {}, "Connection 1 remotely disconnected gracefully (rx)"},
        {"reset", {"reset"}, "Connection 1 remotely disconnected abruptly (rx)"},
        {"oversize frame", {"oversize-u"}, "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"wrapping payload length", {"plen-wrap"}, nullptr},
        {"bad LZ4 block", {"bad-lz4"}, nullptr},
    };
    auto other = qotest::startHub();
    Connection& bystander = connect(*other, 2);
    app_.set("/Transport/PingTimeout", 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Id 1 is used again in each round because the expected log lines name it, so the states
        // of the round before have to go, or loggedIn(1) would hold at once.
        recorder_.events.clear();
        auto hub = qotest::startHub();
        // Inserted at the front so that begin() is the broken connection when it is erased. Moving
        // the bystander's pointer along in the vector does not affect the reference to it.
        connections_.insert(connections_.begin(), std::make_unique<Connection>(
                                                       1, qotest::transportTo(hub->port(), app_), "x", slot_, &app_));
        connections_.front()->start();
        ASSERT_TRUE(pumpUntil([&] { return loggedIn(1) && session(*hub)->ready(); }));
        if (c.fault.empty()) {
            session(*hub)->close();
        } else {
            std::string error;
            auto fault = testhub::FaultPreset::parse(c.fault, error);
            ASSERT_TRUE(fault) << error;
            session(*hub)->applyFault(*fault);
        }
        ASSERT_TRUE(pumpUntil([&] { return recorder_.reached(1, 8); }, 8000));
        if (c.logLine) {
            EXPECT_TRUE(log_.contains(c.logLine)) << c.logLine;
        }
        // Removed here, before its hub goes out of scope at the end of the round. Left in place,
        // it would also make TearDown() wait for a close report that the next round has cleared.
        connections_.erase(connections_.begin());

        // The other server's connection goes on as before.
        EXPECT_NE(bystander.state(), Connection::kClosed);
        // With a ping every second, three seconds are enough for the count to grow if the
        // bystander is unharmed.
        const size_t before = countType(*session(*other), testhub::MSG_PING);
        ASSERT_TRUE(pumpUntil([&] { return countType(*session(*other), testhub::MSG_PING) > before; }, 3000));
    }
}

TEST_F(ConnectionTest, AFailedConnectReportsConnectingThenClosedWithTheErrorAboutThreeSecondsLater)
{
    const int port = qotest::closedPort();
    connections_.push_back(std::make_unique<Connection>(
        1, qotest::transportTo(static_cast<uint16_t>(port), app_), "x", slot_, &app_));
    const auto start = Clock::now();
    connections_.back()->start();
    ASSERT_TRUE(pumpUntil([&] { return recorder_.reached(1, 8); }, 8000));
    // The bound sits 200 ms below the three seconds the test is named for, to allow for timer
    // rounding. The clock was started before start(), so the connect attempt counts as well.
    EXPECT_GE(Clock::now() - start, 2800ms);
    // State 1 is absent: the connection was not established at any point, and the last event
    // carries the error.
    EXPECT_EQ(recorder_.states(1), (std::vector<int>{4, 8}));
    EXPECT_TRUE(recorder_.last(1)->error);
    EXPECT_TRUE(log_.contains(wxString::Format("Could not connect to 127.0.0.1:%d", port)));
}

TEST_F(ConnectionTest, ASocketTheServerOpenedStartsConnectedAndNeverConnecting)
{
    qotest::Listener listener;
    auto hub = qotest::startHub();
    std::string error;
    // The roles are swapped: the hub dials the test's listener. The system completes the connect
    // from the listen queue, so it can succeed before accept() is called.
    ASSERT_TRUE(hub->connectTo("127.0.0.1", static_cast<uint16_t>(listener.port()), error)) << error;
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    // The accepted descriptor takes the place of kInvalidSocket, so the transport is connected
    // from the beginning and state 4 is not reported.
    connections_.push_back(std::make_unique<Connection>(
        1, new TCPTransport(TransportSettings{}, fd, "127.0.0.1", listener.port(), false), "x", slot_, &app_));
    connections_.back()->start();
    ASSERT_TRUE(pumpUntil([&] { return loggedIn(1); }));
    EXPECT_EQ(recorder_.states(1), (std::vector<int>{1, 3}));
}

TEST_F(ConnectionTest, ACloseBeforeTheHandOverLeavesNoProtocolHandler)
{
    testhub::HubOptions options;
    // Keeps the hub from answering the login by itself, so that the test decides when the answer
    // goes out.
    options.autoAnswer = false;
    auto hub = qotest::startHub(options);
    Connection& c = connect(*hub, 1);
    ASSERT_TRUE(pumpUntil([&] { return session(*hub) && session(*hub)->waitFor(testhub::MSG_LOGIN, 10).has_value(); }));
    // The close is queued before the answer arrives; the event loop is not run meanwhile, so
    // the receive thread reads the answer and waits for a hand-over that the close overtakes.
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 1);
    session(*hub)->send(testhub::buildLoginAck(hub->model().settings(), session(*hub)->uuid()));
    // A plain sleep and not pumpFor(): running the loop here would handle the close before the
    // receive thread has had time to read the answer.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(pumpUntil([&] { return recorder_.reached(1, 8); }, 5000));
    EXPECT_EQ(c.protocolHandler(), nullptr);
    EXPECT_EQ(countType(*session(*hub), testhub::MSG_CLIENT_READY), 0u);
}

TEST_F(ConnectionTest, ACloseRacingTheLoginAnswerAlwaysEnds)
{
    testhub::HubOptions options;
    options.autoAnswer = false;
    auto hub = qotest::startHub(options);
    // Twenty rounds with a new id each, as states recorded for earlier ids remain. The hub still
    // lists the earlier sessions, so the one for an id is found at id - 1.
    for (uint16_t id = 1; id <= 20; ++id) {
        Connection& c = connect(*hub, id);
        ASSERT_TRUE(pumpUntil([&] { return hub->sessions().size() >= id; }));
        auto s = hub->sessions()[id - 1];
        ASSERT_TRUE(pumpUntil([&] { return s->waitFor(testhub::MSG_LOGIN, 10).has_value(); }));
        std::thread answer([&] {
            // The delay steps through 0, 100, 200, 300 and 400 microseconds, so the answer meets
            // the close at different points; id 7, for example, waits 200.
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (id % 5)));
            s->send(testhub::buildLoginAck(hub->model().settings(), s->uuid()));
        });
        ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, id);
        // Kept in a variable so that the thread is joined before an ASSERT can return from the
        // test. The thread also uses s and id by reference, which end with the round.
        const bool closed = pumpUntil([&] { return recorder_.reached(id, 8); }, 5000);
        answer.join();
        ASSERT_TRUE(closed) << "close " << id << " hung";
        EXPECT_EQ(c.state(), Connection::kClosed);
    }
}

TEST_F(ConnectionTest, CloseRequestsRunTheCloseOnceAndOnlyForTheirConnection)
{
    auto hub = qotest::startHub();
    Connection& a = connect(*hub, 1);
    Connection& b = connect(*hub, 2);
    ASSERT_TRUE(pumpUntil([&] { return loggedIn(1) && loggedIn(2); }));
    // Both requests are queued before the loop runs again, so the second meets a connection whose
    // close has begun or is done. The third, further down, is posted after the close was reported.
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 1);
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(pumpUntil([&] { return recorder_.reached(1, 8); }));
    drainEventLoop();
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 1);
    // Nothing is expected to happen, so the loop runs for a fixed span in which a second close
    // report could appear.
    pumpFor(300);
    const auto states = recorder_.states(1);
    EXPECT_EQ(std::count(states.begin(), states.end(), 8), 1);
    EXPECT_EQ(a.state(), Connection::kClosed);
    EXPECT_EQ(b.state(), 3);

    // The value -1 is addressed to no single connection: ids are unsigned, and connection 2 has to
    // close on it.
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, -1);
    ASSERT_TRUE(pumpUntil([&] { return recorder_.reached(2, 8); }));
}

TEST_F(ConnectionTest, SettingsChangesAndDebugLevelsReachTheirConnection)
{
    auto hub = qotest::startHub();
    Connection& c = connect(*hub, 1);
    ASSERT_TRUE(pumpUntil([&] { return loggedIn(1); }));

    // The first change is for an id that does not exist here and the second for connection 1. They
    // are posted in this order, so the foreign one is already queued when the wait for "Renamed"
    // starts.
    ServerConfigChangedEvent change;
    change.connectionId = 2;
    change.serverName = "Not mine";
    ThreadEventBus::postPayload(EVT_SERVER_CONFIG_CHANGED, change);
    change.connectionId = 1;
    change.serverName = "Renamed";
    change.lumacastEnabled = true;
    change.lumacastPin = 99;
    ThreadEventBus::postPayload(EVT_SERVER_CONFIG_CHANGED, change);
    ASSERT_TRUE(pumpUntil([&] { return recorder_.last(1)->serverName == "Renamed"; }));
    EXPECT_TRUE(recorder_.last(1)->lumacastEnabled);
    EXPECT_EQ(recorder_.last(1)->lumacastPin, 0u) << "the PIN is not taken from a settings change";
    EXPECT_EQ(c.record().serverName, "Renamed");

    SetDebugLevelPayload level;
    level.level = 4;
    level.text = "usb";
    ThreadEventBus::postPayload(EVT_SERVER_DEBUG_LEVEL, level);
    std::optional<testhub::HubMessage> m;
    // The level goes from the bus through the connection to the server, where it arrives as 33
    // header bytes, one byte of level and 32 bytes of text, 66 in all.
    ASSERT_TRUE(pumpUntil([&] { return (m = session(*hub)->waitFor(testhub::MSG_SET_DEBUG_LEVEL, 10)).has_value(); }));
    EXPECT_EQ(m->size(), 66u);
    EXPECT_EQ(m->u8(33), 4);
    EXPECT_EQ(m->text(34, 32), "usb");
}

}  // namespace
