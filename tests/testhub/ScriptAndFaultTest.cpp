/*
 * Runs a HubServer and a HubTestClient in one process over loopback sockets and compares what the
 * client receives with what the server's HubSession recorded. The script tests hand their text to
 * the server through its options, then drive the client so that each expected message arrives, or
 * on purpose does not. The stream tests share a fixture that logs in first and then applies faults
 * directly to the live session. The remaining tests cover a delayed ping answer, the hosts the
 * server accepts, a session the server opens by connecting outwards, and a run ended by its
 * deadline.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "HubServer.h"
#include "HubTestClient.h"
#include "LoopbackSocket.h"
#include "MessageType.h"
#include "SocketStream.h"

namespace testhub {
namespace {

HubOptions scripted(const std::string& text, uint32_t deadlineMs = 20000)
{
    HubOptions options;
    options.deadlineMs = deadlineMs;
    DeviceSpec device;
    options.devices.push_back(device);
    std::string error;
    std::optional<HubScript> script = HubScript::parse(text, error);
    // EXPECT, not ASSERT: a fatal assertion only compiles in a function returning void. After a
    // parse error the options go back without a script, and the calling test carries on with them.
    EXPECT_TRUE(script) << error;
    if (script)
        options.script = *script;
    return options;
}

// Port 0 lets the system pick a free port, so tests do not collide; the real number can only be
// read from the hub once listen() has succeeded.
uint16_t listenOn(HubServer& hub)
{
    std::string error;
    EXPECT_TRUE(hub.listen("127.0.0.1", 0, error)) << error;
    return hub.port();
}

TEST(ScriptTest, PlaysItsStepsBesideTheClient)
{
    HubServer hub(scripted(R"(
        auto off                      # the script answers the login itself
        expect LOGIN within=5000
        send LOGIN_ACK version=9 name="Hub Z" length=188
        send DEVICE_EVENT addr=7 state=3 bound=self frame=lz4
        fault bad-lz4
        expect-close within=5000
    )"));
    HubTestClient client(listenOn(hub));
    HubMessage login(MSG_LOGIN, 128);
    ASSERT_TRUE(client.send(login));

    std::optional<DecodedFrame> ack = client.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->message.type(), MSG_LOGIN_ACK);
    EXPECT_EQ(ack->message.payloadLength(), 188u);
    // Offsets count from the start of the message, whose header takes 33 bytes. The version is
    // therefore the first payload byte, at 33, and the name follows at 34.
    EXPECT_EQ(ack->message.u8(33), 9);
    EXPECT_EQ(ack->message.text(34, 128), "Hub Z");
    std::optional<DecodedFrame> event = client.next();
    ASSERT_TRUE(event);
    EXPECT_NE(event->compressedSize, 0u);
    EXPECT_EQ(event->message.u8(169), 3);
    std::shared_ptr<HubSession> session = hub.waitForSession(0, 5000);
    // The script wrote bound=self, which the server must replace with this session's own uuid: 16
    // bytes, straight after the state byte at 169.
    EXPECT_EQ(event->message.slice(170, 16), std::vector<uint8_t>(session->uuid().begin(), session->uuid().end()));
    // The broken lz4 frame yields no message; the error text shows that decoding failed, as
    // opposed to the stream having ended.
    EXPECT_FALSE(client.next());
    EXPECT_NE(client.error().find("does not decode"), std::string::npos) << client.error();

    // The script's last step waits for the client to close, so it can finish only after this call.
    client.stream().close();
    ASSERT_TRUE(session->waitEnded(5000));
    // The script's completion is polled separately from the session's end, for at most 100 x 20 ms
    // = 2 s.
    for (int i = 0; i < 100 && !session->scriptDone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(session->scriptDone());
    EXPECT_FALSE(session->scriptFailed()) << session->failure();
}

TEST(ScriptTest, AFailedStepEndsTheSessionAndTheRun)
{
    // The client logs in but never asks for a device, so the second step runs out after 200 ms.
    // The failure text must name that step by its script line, counted from 1.
    HubOptions options = scripted("expect LOGIN\nexpect USE_DEVICE within=200\n");
    options.maxSessions = 1;
    HubServer hub(options);
    HubTestClient client(listenOn(hub));
    ASSERT_TRUE(client.logIn());
    EXPECT_TRUE(client.waitClosed());
    // A failed script shows in the result of run(): 1 here, against 0 in the deadline test.
    EXPECT_EQ(hub.run(), 1);
    std::shared_ptr<HubSession> session = hub.sessions().at(0);
    EXPECT_TRUE(session->scriptFailed());
    EXPECT_NE(session->failure().find("line 2"), std::string::npos) << session->failure();
}

TEST(ScriptTest, AnUnpluggedDeviceIsAnnouncedGoneWithoutAnUnbindAndIsFreeAfterwards)
{
    // The list request serves as a trigger: the client sends it only after binding the device,
    // which fixes the moment of the unplugging.
    HubServer hub(scripted("expect LIST_REVERSE_CLIENTS within=10000\nunplug 7\n"));
    HubTestClient client(listenOn(hub));
    ASSERT_TRUE(client.logIn());
    ASSERT_TRUE(client.waitFor(MSG_DEVICE_EVENT));  // present, at the client's ready message
    ASSERT_TRUE(client.send(request(MSG_USE_DEVICE, 7)));
    std::optional<HubMessage> bound = client.waitFor(MSG_DEVICE_BIND);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->i32(33), 1);
    // This event has to be consumed here, or the loop below would stop at it and take it for the
    // one that reports the device gone.
    ASSERT_TRUE(client.waitFor(MSG_DEVICE_EVENT));  // in use

    ASSERT_TRUE(client.send(request(MSG_LIST_REVERSE_CLIENTS, 0)));
    std::optional<DecodedFrame> next;
    // Reads every message up to the next device event, so other answers may come in between but an
    // unbind among them fails the test.
    do {
        next = client.next();
        ASSERT_TRUE(next);
        EXPECT_NE(next->message.type(), MSG_DEVICE_UNBIND) << "the server lets go without telling";
    } while (next->message.type() != MSG_DEVICE_EVENT);
    EXPECT_EQ(next->message.u32(165), 7u);
    EXPECT_EQ(next->message.u8(169), 0);
    EXPECT_FALSE(hub.model().isBoundTo(7, hub.sessions().at(0)->id()));
}

TEST(ScriptTest, RefusesLinesItCannotRead)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"bogus", "line 1: unknown step"},
        {"\n# fine\nsend NOPE", "line 3: unknown message type"},
        {"expect LOGIN within=abc", "within needs milliseconds"},
        {"send LOGIN_ACK name", "expected key=value"},
        {"sleep", "sleep needs milliseconds"},
        {"auto maybe", "auto needs on or off"},
        {"raw zz", "raw needs hexadecimal"},
        {"fault nonsense", "unknown fault preset"},
        {"close now", "close takes no arguments"},
        {"unplug", "unplug needs a device address"},
        {"unplug seven", "unplug needs a device address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(HubScript::parse(c.text, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::string error;
    // A type may be given by number, 16 being MSG_DEVICE_EVENT; quotes keep the space inside a
    // value, and the text after # is dropped.
    std::optional<HubScript> ok = HubScript::parse("send 16 addr=7 name=\"two words\" # note", error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(ok->steps()[0].type, MSG_DEVICE_EVENT);
    EXPECT_EQ(ok->steps()[0].fields.at("name"), "two words");
}

class StreamFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HubOptions options;
        options.deadlineMs = 20000;
        hub = std::make_unique<HubServer>(options);
        client = std::make_unique<HubTestClient>(listenOn(*hub));
        ASSERT_TRUE(client->logIn());
        session = hub->waitForSession(0, 5000);
        ASSERT_TRUE(session);
        // The server must have seen the ready message before a test applies its fault; otherwise
        // the fault could strike during the login.
        ASSERT_TRUE(session->waitFor(MSG_CLIENT_READY, 5000));
    }

    // Splits the line with the script's own word splitter. A line that does not parse fails the
    // test but still returns a default preset.
    FaultPreset preset(const std::string& line)
    {
        std::string error;
        std::optional<FaultPreset> p = FaultPreset::parse(HubScript::words(line), error);
        EXPECT_TRUE(p) << error;
        return p.value_or(FaultPreset{});
    }

    // Members are destroyed in reverse order: the session reference first, then the client, and
    // the hub last.
    std::unique_ptr<HubServer> hub;
    std::unique_ptr<HubTestClient> client;
    std::shared_ptr<HubSession> session;
};

TEST_F(StreamFaultTest, SplitWritesStillCarryWholeMessages)
{
    ASSERT_TRUE(session->applyFault(preset("split 1")));
    ASSERT_TRUE(client->send(HubMessage(MSG_PING, 0)));
    EXPECT_TRUE(client->waitFor(MSG_PING_ACK));
    ASSERT_TRUE(session->applyFault(preset("split 7 1")));
    ASSERT_TRUE(session->send(buildText(MSG_SERVER_NOTICE, "pieces")));
    std::optional<HubMessage> notice = client->waitFor(MSG_SERVER_NOTICE);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(33, 7), "pieces");
}

TEST_F(StreamFaultTest, ResetEndsTheStreamAbruptly)
{
    ASSERT_TRUE(session->applyFault(preset("reset")));
    uint8_t byte;
    long n = 0;
    // A result of 0 means nothing arrived within 100 ms, so this waits up to 50 x 100 ms = 5 s for
    // the stream to end with -1.
    for (int i = 0; i < 50 && n == 0; ++i)
        n = client->stream().readSome(&byte, 1, 100);
    EXPECT_EQ(n, -1);
    EXPECT_NE(client->stream().error().find("reset"), std::string::npos) << client->stream().error();
    EXPECT_TRUE(session->waitEnded(5000));
}

TEST_F(StreamFaultTest, FinEndsOnlyTheServersDirection)
{
    ASSERT_TRUE(session->applyFault(preset("fin")));
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(client->stream().error(), "closed by the peer");
    // Only the server's sending side is shut; what the client still sends must reach the session.
    ASSERT_TRUE(client->send(HubMessage(MSG_CUSTOM_EVENT, 0)));
    EXPECT_TRUE(session->waitFor(MSG_CUSTOM_EVENT, 5000));
}

TEST_F(StreamFaultTest, StopReadingLeavesTheClientsBytesUnread)
{
    ASSERT_TRUE(session->applyFault(preset("stop-reading")));
    // Counted after the fault is applied, so messages from the login do not disturb the
    // comparison.
    const size_t before = session->received().size();
    ASSERT_TRUE(client->send(HubMessage(MSG_PING, 0)));
    EXPECT_FALSE(session->waitFor(MSG_PING, 300));
    EXPECT_EQ(session->received().size(), before);
}

TEST_F(StreamFaultTest, SilentSendsNothing)
{
    session->setSilent(true);
    ASSERT_TRUE(client->send(HubMessage(MSG_PING, 0)));
    // A silent session still reads and records. Waiting for the ping here makes sure it arrived
    // before silence is lifted.
    ASSERT_TRUE(session->waitFor(MSG_PING, 5000));
    EXPECT_FALSE(client->waitFor(MSG_PING_ACK, 300));
    session->setSilent(false);
    ASSERT_TRUE(client->send(HubMessage(MSG_PING, 0)));
    EXPECT_TRUE(client->waitFor(MSG_PING_ACK));
}

TEST(PingAnswerTest, ADelayedAnswerHoldsUpNothingElse)
{
    HubOptions options;
    options.deadlineMs = 20000;
    options.pingAckDelayMs = 300;
    HubServer hub(options);
    HubTestClient client(listenOn(hub));
    ASSERT_TRUE(client.logIn());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(HubMessage(MSG_PING, 0)));
    ASSERT_TRUE(client.send(HubMessage(MSG_LIST_REVERSE_CLIENTS, 0)));
    std::optional<DecodedFrame> first = client.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message.type(), MSG_LIST_REVERSE_CLIENTS_ACK);
    ASSERT_TRUE(client.waitFor(MSG_PING_ACK));
    // The clock starts before the ping is sent; 250 instead of 300 leaves 50 ms for timer
    // inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250));
}

TEST(LoopbackOnlyTest, RefusesEveryOtherAddress)
{
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true}, {"localhost", true}, {"::ffff:127.0.0.1", true},
        {"0.0.0.0", false},  {"::", false},      {"192.0.2.1", false}, {"10.0.0.1", false}, {"example.com", false},
        {"::ffff:10.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback);
        if (c.loopback)
            continue;
        HubOptions options;
        options.deadlineMs = 5000;
        HubServer hub(options);
        std::string error;
        EXPECT_FALSE(hub.listen(c.host, 0, error));
        EXPECT_FALSE(error.empty());
        // Cleared so that the check after connectTo() cannot pass on the text listen() left
        // behind.
        error.clear();
        EXPECT_FALSE(hub.connectTo(c.host, 17600, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(ConnectModeTest, OpensTheSessionToAWaitingClient)
{
    std::string error;
    uint16_t port = 0;
    int listener = listenLoopback("127.0.0.1", 0, port, error);
    ASSERT_GE(listener, 0) << error;
    HubOptions options;
    options.deadlineMs = 20000;
    HubServer hub(options);
    // The connection can complete in the listener's queue, so connecting before accepting works on
    // a single thread.
    ASSERT_TRUE(hub.connectTo("127.0.0.1", port, error)) << error;
    std::string peer;
    int fd = acceptConnection(listener, 5000, peer, error);
    ASSERT_GE(fd, 0) << error;
    HubTestClient client(std::make_unique<SocketStream>(fd));
    // The client speaks first, as after any accept.
    std::optional<HubMessage> ack = client.logIn();
    ASSERT_TRUE(ack);
    // The options set no name, so this is the default one.
    EXPECT_EQ(ack->text(34, 128), "Hub A");
    ::close(listener);
}

TEST(DeadlineTest, ARunEndsByItself)
{
    HubOptions options;
    // The client stays connected and idle, leaving the deadline to end the run.
    options.deadlineMs = 300;
    HubServer hub(options);
    HubTestClient client(listenOn(hub));
    ASSERT_TRUE(client.logIn());
    EXPECT_EQ(hub.run(), 0);  // a run that did not end by itself would hang here
    EXPECT_TRUE(client.waitClosed());
    const std::vector<std::string> lines = hub.log().lines();
    bool sawDeadline = false;
    for (const std::string& line : lines)
        sawDeadline |= line.find("\"event\":\"deadline\"") != std::string::npos;
    EXPECT_TRUE(sawDeadline);
}

}  // namespace
}  // namespace testhub
