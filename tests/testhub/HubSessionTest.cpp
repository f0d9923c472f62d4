/*
 * Starts a real HubServer on the loopback interface and talks to it as one or two clients,
 * checking answers at their byte offsets. SetUp gives each test a new server with three devices;
 * loggedInClient connects, logs in and reads the opening announcements, and bind then claims a
 * device, which transfers need first. Answers are matched to requests by message type alone, and
 * waiting for one type drops other messages that come before it. The order of the waits is
 * therefore part of what a test checks.
 */
#include <gtest/gtest.h>

#include "BindRecord.h"
#include "HubServer.h"
#include "HubTestClient.h"
#include "MessageType.h"
#include "ServerMessages.h"

namespace testhub {
namespace {

// The tests use 42 and 99 as addresses without a device, so a new device must take neither.
constexpr uint32_t kLoopback = 7;
constexpr uint32_t kInterrupt = 8;
constexpr uint32_t kLocked = 9;

// A normal server with three devices and no script.
class HubSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HubOptions options;
        options.deadlineMs = 30000;
        DeviceSpec loopback;
        loopback.address = kLoopback;
        DeviceSpec interrupt;
        interrupt.address = kInterrupt;
        interrupt.kind = DeviceKind::Interrupt;
        interrupt.product = "Pad";
        DeviceSpec locked;
        locked.address = kLocked;
        locked.kind = DeviceKind::Storage;
        locked.password = "secret";
        options.devices = {loopback, interrupt, locked};
        hub = std::make_unique<HubServer>(options);
        std::string error;
        // Port 0 lets the system pick a free port, so clients have to ask hub->port() for it.
        ASSERT_TRUE(hub->listen("127.0.0.1", 0, error)) << error;
    }

    // Uses EXPECT throughout, because ASSERT returns without a value and can't stand in a function
    // that returns one. The loop count must match the number of devices in SetUp: an announcement
    // left unread would be taken by a later wait for MSG_DEVICE_EVENT as news of a bind.
    std::unique_ptr<HubTestClient> loggedInClient()
    {
        auto client = std::make_unique<HubTestClient>(hub->port());
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->logIn());
        // One announcement per device follows the ready message.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(client->waitFor(MSG_DEVICE_EVENT));
        return client;
    }

    // Binds the device for the client and reads the bind answer and its own announcement.
    void bind(HubTestClient& client, uint32_t address)
    {
        ASSERT_TRUE(client.send(request(MSG_USE_DEVICE, address)));
        std::optional<HubMessage> answer = client.waitFor(MSG_DEVICE_BIND);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->i32(33), 1);
        // Taken off the stream here so that the next wait for a device event gets the next change,
        // not this one.
        ASSERT_TRUE(client.waitFor(MSG_DEVICE_EVENT));
    }

    std::unique_ptr<HubServer> hub;
};

TEST_F(HubSessionTest, LoginAnswerNamesTheServerWithAUuidPerSession)
{
    HubTestClient first(hub->port());
    HubTestClient second(hub->port());
    std::optional<HubMessage> a = first.logIn("Ann", "pc-1");
    std::optional<HubMessage> b = second.logIn("Bob", "pc-2");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->payloadLength(), 724u);
    EXPECT_EQ(a->u8(33), 8);
    EXPECT_EQ(a->text(34, 128), "Hub A");
    EXPECT_EQ(a->text(162, 37), "SERIAL-1");
    EXPECT_NE(a->slice(201, 16), b->slice(201, 16));

    // Sessions are numbered from 0 in order of connection, and first was constructed before
    // second, so this one is Ann's.
    std::shared_ptr<HubSession> session = hub->waitForSession(0, 5000);
    ASSERT_TRUE(session);
    // logIn returns as soon as it has sent the client-ready, so wait for its arrival before
    // looking into the session.
    ASSERT_TRUE(session->waitFor(MSG_CLIENT_READY, 5000));
    EXPECT_EQ(a->slice(201, 16), std::vector<uint8_t>(session->uuid().begin(), session->uuid().end()));
    ASSERT_TRUE(session->login());
    EXPECT_EQ(session->login()->userName, "Ann");

    // Ready: every device is announced, present and unused.
    for (uint32_t address : {kLoopback, kInterrupt, kLocked}) {
        std::optional<HubMessage> event = first.waitFor(MSG_DEVICE_EVENT);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->u32(165), address);
        EXPECT_EQ(event->u8(169), 1);
    }
    ASSERT_TRUE(first.send(HubMessage(MSG_PING, 0)));
    EXPECT_TRUE(first.waitFor(MSG_PING_ACK));
}

TEST_F(HubSessionTest, ADeviceIsUsedByOneClientAtATime)
{
    auto ann = loggedInClient();
    auto bob = loggedInClient();

    ASSERT_TRUE(ann->send(request(MSG_USE_DEVICE, kLoopback)));
    std::optional<HubMessage> bound = ann->waitFor(MSG_DEVICE_BIND);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->size(), bindrecord::kMessageSize);
    EXPECT_EQ(bound->address(), kLoopback);
    EXPECT_EQ(bound->i32(33), 1);
    EXPECT_EQ(bound->u8(38), 18);  // the device descriptor opens the blob

    // Both clients hear that it is in use, and by whom.
    std::shared_ptr<HubSession> annSession = hub->waitForSession(0, 5000);
    for (HubTestClient* client : {ann.get(), bob.get()}) {
        std::optional<HubMessage> event = client->waitFor(MSG_DEVICE_EVENT);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->u8(169), 3);
        EXPECT_EQ(event->slice(170, 16), std::vector<uint8_t>(annSession->uuid().begin(), annSession->uuid().end()));
        EXPECT_EQ(event->text(259, 64), "Ann");
    }

    // The cases run in order and lean on Ann's bind above: Bob's attempts must come while she
    // holds the device, and her own release must be last. A refusal returns the address asked for
    // as well, even 99.
    struct Case {
        HubTestClient* client;
        uint8_t type;
        uint32_t address;
        uint8_t answerType;
        int32_t result;
    } cases[] = {
        {bob.get(), MSG_USE_DEVICE, kLoopback, MSG_DEVICE_BIND, -6},            // used by another client
        {bob.get(), MSG_USE_DEVICE, 99, MSG_DEVICE_BIND, -1},                  // no such device
        {bob.get(), MSG_USE_DEVICE, kLocked, MSG_DEVICE_BIND, -7},             // password first
        {bob.get(), MSG_STOP_USING_DEVICE, kLoopback, MSG_DEVICE_UNBIND, -1},  // not Bob's
        {ann.get(), MSG_STOP_USING_DEVICE, kLoopback, MSG_DEVICE_UNBIND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(messageTypeName(c.type) + " " + std::to_string(c.address));
        ASSERT_TRUE(c.client->send(request(c.type, c.address)));
        std::optional<HubMessage> answer = c.client->waitFor(c.answerType);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->address(), c.address);
        EXPECT_EQ(answer->payloadLength(), 4u);
        EXPECT_EQ(answer->i32(33), c.result);
    }
    // The last case waited only on Ann's connection, so the news of her release is still unread on
    // Bob's.
    std::optional<HubMessage> freed = bob->waitFor(MSG_DEVICE_EVENT);
    ASSERT_TRUE(freed);
    EXPECT_EQ(freed->u8(169), 1);
}

// Ann sends no MSG_STOP_USING_DEVICE; the end of her connection alone must free the device.
TEST_F(HubSessionTest, AClientThatGoesAwayLetsGoOfItsDevices)
{
    auto ann = loggedInClient();
    auto bob = loggedInClient();
    bind(*ann, kLoopback);
    ASSERT_TRUE(bob->waitFor(MSG_DEVICE_EVENT));  // in use by Ann
    ann.reset();
    // Bob waits for this before he binds, because the hub notices the closed connection in its own
    // time; a bind sent at once could still be refused with -6.
    std::optional<HubMessage> freed = bob->waitFor(MSG_DEVICE_EVENT);
    ASSERT_TRUE(freed);
    EXPECT_EQ(freed->u8(169), 1);
    bind(*bob, kLoopback);
}

// Every password is answered, a wrong one too (the client then asks to use the device again
// and hears that it still needs its password); only the right one opens the device.
TEST_F(HubSessionTest, DevicePasswordIsAnsweredAndOnlyTheRightOneOpensTheDevice)
{
    auto client = loggedInClient();
    // The password travels as the 32 hex digits of its MD5, which fill the payload with no
    // terminator. A failed ASSERT in here leaves only the lambda, not the test.
    auto sendPassword = [&](const std::string& text) {
        HubMessage password(MSG_DEVICE_PASSWORD, 32);
        password.setAddress(kLocked);
        password.setText(33, 32, md5Hex(text));
        ASSERT_TRUE(client->send(password));
        std::optional<HubMessage> ack = client->waitFor(MSG_DEVICE_PASSWORD_ACK);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->address(), kLocked);
    };
    sendPassword("wrong");
    ASSERT_TRUE(client->send(request(MSG_USE_DEVICE, kLocked)));
    std::optional<HubMessage> refused = client->waitFor(MSG_DEVICE_BIND);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->i32(33), -7);
    sendPassword("secret");
    bind(*client, kLocked);
}

// A request as the client's driver makes it, with the header fields a reply must return.
HubMessage driverRequest(uint8_t type, uint32_t address, uint32_t payloadLength, uint32_t requestId)
{
    // The fields get different values derived from requestId, so a reply that mixes two of them up
    // fails the comparison. Id 11 gives waitId 1011 and a token ending in 0B.
    HubMessage m(type, payloadLength);
    m.setAddress(address);
    m.setRequestId(requestId);
    m.setU32(9, requestId + 1000);              // waitId
    m.setReplyToken(0x1122334455667700ull + requestId);
    m.setU32(1, 3000);                          // timeoutMs
    return m;
}

HubMessage controlRequest(uint32_t address, uint32_t requestId, const std::vector<uint8_t>& setup)
{
    HubMessage m = driverRequest(MSG_CONTROL_TRANSFER, address, 16, requestId);
    m.setBytes(41, setup);
    return m;
}

// The 13 fixed bytes take up 33 to 45, so OUT data starts at 46 and "hello" makes a payload of 18.
// For an IN, length is the most bytes wanted and out stays empty.
HubMessage bulkRequest(uint32_t address, uint32_t requestId, uint8_t endpoint, uint32_t length,
                       const std::string& out = {})
{
    HubMessage m = driverRequest(MSG_BULK_INTERRUPT_TRANSFER, address, static_cast<uint32_t>(13 + out.size()), requestId);
    m.setU32(33, endpoint);
    m.setU32(38, 3);
    m.setU32(42, length);
    m.setText(46, out.size(), out);
    return m;
}

// Compares bytes 5 to 28. The timeout in bytes 1 to 4 stays out of it: requests carry 3000 there,
// while control replies are expected to carry 0.
void expectEchoedHeader(const HubMessage& reply, const HubMessage& request)
{
    EXPECT_EQ(reply.slice(5, 24), request.slice(5, 24));
}

// A setup is the standard eight USB bytes: request type, request, then value, index and length,
// each low byte first. The length is an upper limit: 8 wanted of the 18-byte device descriptor
// give 8, but 255 wanted of the language table give its 4.
TEST_F(HubSessionTest, ControlTransfersAnswerTheDescriptors)
{
    auto client = loggedInClient();
    bind(*client, kLoopback);
    const std::vector<uint8_t> device = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    const std::vector<uint8_t> widget = {14, 3, 'W', 0, 'i', 0, 'd', 0, 'g', 0, 'e', 0, 't', 0};
    // Order matters in two places: "get configuration" reads the 1 that "set configuration"
    // stored, and "endpoint status" sees the halt set on 0x81 one case earlier.
    struct Case {
        const char* what;
        std::vector<uint8_t> setup;
        int32_t result;
        std::vector<uint8_t> in;
    } cases[] = {
        {"device descriptor", {0x80, 6, 0, 1, 0, 0, 18, 0}, 0, device},
        {"first 8 bytes of it", {0x80, 6, 0, 1, 0, 0, 8, 0}, 0, {device.begin(), device.begin() + 8}},
        {"configuration header", {0x80, 6, 0, 2, 0, 0, 9, 0}, 0, {9, 2, 32, 0, 1, 1, 0, 0x80, 50}},
        {"language table", {0x80, 6, 0, 3, 0, 0, 255, 0}, 0, {4, 3, 9, 4}},
        {"product string", {0x80, 6, 2, 3, 9, 4, 255, 0}, 0, widget},
        {"no such string", {0x80, 6, 0xEE, 3, 0, 0, 18, 0}, -32, {}},
        {"set configuration", {0x00, 9, 1, 0, 0, 0, 0, 0}, 0, {}},
        {"get configuration", {0x80, 8, 0, 0, 0, 0, 1, 0}, 0, {1}},
        {"halt an endpoint", {0x02, 3, 0, 0, 0x81, 0, 0, 0}, 0, {}},
        {"endpoint status", {0x82, 0, 0, 0, 0x81, 0, 2, 0}, 0, {1, 0}},
        {"unknown vendor request", {0xC0, 0x42, 0, 0, 0, 0, 4, 0}, -32, {}},
    };
    uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HubMessage req = controlRequest(kLoopback, ++id, c.setup);
        ASSERT_TRUE(client->send(req));
        std::optional<HubMessage> reply = client->waitFor(MSG_CONTROL_TRANSFER_ACK);
        ASSERT_TRUE(reply);
        expectEchoedHeader(*reply, req);
        EXPECT_EQ(reply->timeoutMs(), 0u);
        // The setup sits at 41 in the request but at 33 in the reply, followed by result, data
        // length and data at 41, 45 and 49. The full device descriptor gives a payload of 16 + 18
        // = 34.
        EXPECT_EQ(reply->slice(33, 8), c.setup);
        EXPECT_EQ(reply->i32(41), c.result);
        EXPECT_EQ(reply->u32(45), c.in.size());
        EXPECT_EQ(reply->payloadLength(), 16 + c.in.size());
        EXPECT_EQ(reply->slice(49, c.in.size()), c.in);
    }
}

TEST_F(HubSessionTest, LoopbackReturnsOutDataOnInInOrder)
{
    auto client = loggedInClient();
    bind(*client, kLoopback);

    // The IN waits until there is data.
    HubMessage in = bulkRequest(kLoopback, 11, 0x81, 64);
    ASSERT_TRUE(client->send(in));
    HubMessage out = bulkRequest(kLoopback, 12, 0x01, 5, "hello");
    ASSERT_TRUE(client->send(out));

    // The OUT was sent second but is answered first: request 11 had no data until request 12
    // brought it. Both answers have the same type, so only the echoed header tells them apart.
    std::optional<HubMessage> outAck = client->waitFor(MSG_BULK_INTERRUPT_TRANSFER_ACK);
    ASSERT_TRUE(outAck);
    expectEchoedHeader(*outAck, out);
    EXPECT_EQ(outAck->i32(33), 5);
    EXPECT_EQ(outAck->payloadLength(), 4u);

    std::optional<HubMessage> inAck = client->waitFor(MSG_BULK_INTERRUPT_TRANSFER_ACK);
    ASSERT_TRUE(inAck);
    expectEchoedHeader(*inAck, in);
    EXPECT_EQ(inAck->i32(33), 5);
    EXPECT_EQ(inAck->text(37, 5), "hello");

    // Shorter INs take the data in pieces; an abort ends a waiting IN as cancelled.
    ASSERT_TRUE(client->send(bulkRequest(kLoopback, 13, 0x01, 6, "abcdef")));
    // This answer must be taken off first, or the loop's first wait would mistake it for the
    // answer to its IN.
    ASSERT_TRUE(client->waitFor(MSG_BULK_INTERRUPT_TRANSFER_ACK));
    for (const char* piece : {"abcd", "ef"}) {
        ASSERT_TRUE(client->send(bulkRequest(kLoopback, 14, 0x81, 4)));
        std::optional<HubMessage> ack = client->waitFor(MSG_BULK_INTERRUPT_TRANSFER_ACK);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->text(37, ack->payloadLength() - 4), piece);
    }
    // The two pieces used up all six bytes, so this IN finds nothing and has to wait.
    HubMessage waiting = bulkRequest(kLoopback, 15, 0x81, 4);
    ASSERT_TRUE(client->send(waiting));
    HubMessage abort = driverRequest(MSG_ABORT_PIPE, kLoopback, 4, 16);
    abort.setU32(33, 0x81);
    ASSERT_TRUE(client->send(abort));
    // The cancelled transfer must be answered before the abort itself. In the other order this
    // wait would drop the MSG_ABORT_PIPE_ACK, and the wait for it below would run out.
    std::optional<HubMessage> cancelled = client->waitFor(MSG_BULK_INTERRUPT_TRANSFER_ACK);
    ASSERT_TRUE(cancelled);
    expectEchoedHeader(*cancelled, waiting);
    EXPECT_EQ(cancelled->i32(33), -2);
    std::optional<HubMessage> aborted = client->waitFor(MSG_ABORT_PIPE_ACK);
    ASSERT_TRUE(aborted);
    expectEchoedHeader(*aborted, abort);
    EXPECT_EQ(aborted->i32(33), 0);
}

TEST_F(HubSessionTest, DeviceRequestsGetTheResultsOfTheirCase)
{
    auto client = loggedInClient();
    bind(*client, kLoopback);
    bind(*client, kInterrupt);
    // -108 answers a request with nowhere to go: an endpoint the device lacks, a device this
    // client has not bound, or an address without a device. A bulk or interrupt transfer that
    // works returns its byte count, hence 8 for the report, while the other requests return 0.
    struct Case {
        const char* what;
        HubMessage request;
        uint8_t answerType;
        int32_t result;
    } cases[] = {
        {"no such endpoint", bulkRequest(kLoopback, 1, 0x85, 8), MSG_BULK_INTERRUPT_TRANSFER_ACK, -108},
        {"device not used by this client", controlRequest(kLocked, 2, {0x80, 6, 0, 1, 0, 0, 18, 0}),
         MSG_CONTROL_TRANSFER_ACK, -108},
        {"unknown device", bulkRequest(42, 3, 0x81, 8), MSG_BULK_INTERRUPT_TRANSFER_ACK, -108},
        {"interrupt report", bulkRequest(kInterrupt, 4, 0x81, 8), MSG_BULK_INTERRUPT_TRANSFER_ACK, 8},
        {"port status", driverRequest(MSG_GET_PORT_STATUS, kLoopback, 0, 5), MSG_GET_PORT_STATUS_ACK, 0},
        {"reset device", driverRequest(MSG_RESET_DEVICE, kLoopback, 0, 6), MSG_RESET_DEVICE_ACK, 0},
        {"streams", driverRequest(MSG_STREAMS_ENABLE, kLoopback, 4, 7), MSG_STREAMS_ENABLE_ACK, -32},
    };
    // The loopback device stays bound across its reset: nothing binds it again, yet the streams
    // case expects -32 rather than -108 and the transfers after the loop still reach it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client->send(c.request));
        std::optional<HubMessage> reply = client->waitFor(c.answerType);
        ASSERT_TRUE(reply);
        expectEchoedHeader(*reply, c.request);
        // Control replies repeat the setup at 33 to 40, which pushes their result to 41.
        EXPECT_EQ(reply->i32(c.answerType == MSG_CONTROL_TRANSFER_ACK ? 41 : 33), c.result);
    }
    // A halted endpoint stalls until its stall is cleared.
    ASSERT_TRUE(client->send(controlRequest(kLoopback, 20, {0x02, 3, 0, 0, 0x01, 0, 0, 0})));
    ASSERT_TRUE(client->waitFor(MSG_CONTROL_TRANSFER_ACK));
    ASSERT_TRUE(client->send(bulkRequest(kLoopback, 21, 0x01, 1, "x")));
    std::optional<HubMessage> stalled = client->waitFor(MSG_BULK_INTERRUPT_TRANSFER_ACK);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->i32(33), -32);
    HubMessage clear = driverRequest(MSG_CLEAR_STALL, kLoopback, 4, 22);
    clear.setU32(33, 0x01);
    ASSERT_TRUE(client->send(clear));
    std::optional<HubMessage> cleared = client->waitFor(MSG_CLEAR_STALL_ACK);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->i32(33), 0);
    ASSERT_TRUE(client->send(bulkRequest(kLoopback, 23, 0x01, 1, "x")));
    std::optional<HubMessage> moved = client->waitFor(MSG_BULK_INTERRUPT_TRANSFER_ACK);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->i32(33), 1);
}

TEST_F(HubSessionTest, OtherRequestsGetTheAnswersOfANormalServer)
{
    auto client = loggedInClient();
    // 2 + 2 + 1 + 128 bytes make 133. The two numbers come back in the list below as hex text.
    HubMessage ignore(MSG_IGNORE_DEVICE, 133);
    ignore.setU16(33, 0x1234);
    ignore.setU16(35, 0xabcd);
    ignore.setU8(37, 1);
    ignore.setText(38, 128, "SN1");
    ASSERT_TRUE(client->send(ignore));
    // The test waits for no answer to this or to the ignore request; the two lists it asks for
    // later show that both took effect.
    ASSERT_TRUE(client->send(buildText(MSG_ADD_REVERSE_CLIENT, "10.0.0.9:17600")));
    HubMessage rename(MSG_RENAME_SERVER, 5);
    rename.setText(33, 5, "Hub B");
    ASSERT_TRUE(client->send(rename));

    std::optional<HubMessage> change = client->waitFor(MSG_SERVER_CONFIG_CHANGED);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->text(33, 128), "Hub B");
    ASSERT_TRUE(client->send(HubMessage(MSG_LIST_IGNORED_DEVICES, 0)));
    std::optional<HubMessage> ignored = client->waitFor(MSG_LIST_IGNORED_DEVICES_ACK);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->text(33, ignored->payloadLength()), "1234/abcd/SN1");
    ASSERT_TRUE(client->send(HubMessage(MSG_LIST_REVERSE_CLIENTS, 0)));
    std::optional<HubMessage> reverse = client->waitFor(MSG_LIST_REVERSE_CLIENTS_ACK);
    ASSERT_TRUE(reverse);
    EXPECT_EQ(reverse->text(33, reverse->payloadLength()), "10.0.0.9:17600");

    // Sent while the device is still unbound: port power is expected to work without a bind.
    HubMessage power = request(MSG_PORT_POWER, kLoopback, 4);
    ASSERT_TRUE(client->send(power));
    std::optional<HubMessage> powered = client->waitFor(MSG_PORT_POWER_ACK);
    ASSERT_TRUE(powered);
    EXPECT_EQ(powered->i32(33), 0);

    bind(*client, kLoopback);
    ASSERT_TRUE(client->send(request(MSG_GET_TIME_IN_USE, kLoopback)));
    std::optional<HubMessage> since = client->waitFor(MSG_GET_TIME_IN_USE_ACK);
    ASSERT_TRUE(since);
    EXPECT_LT(since->u64(33), 3600u) << "the seconds since the bind, not the moment of it";
    ASSERT_TRUE(client->send(request(MSG_GET_TIME_IN_USE, 99)));
    std::optional<HubMessage> none = client->waitFor(MSG_GET_TIME_IN_USE_ACK);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->u64(33), 0u) << "no device there, no time in use";
}

TEST_F(HubSessionTest, EveryMessageIsOneJSONLine)
{
    auto client = loggedInClient();
    client.reset();
    std::shared_ptr<HubSession> session = hub->waitForSession(0, 5000);
    // The counts below are exact, so the log is read only after the session has ended.
    ASSERT_TRUE(session->waitEnded(5000));
    int rx = 0, tx = 0;
    for (const std::string& line : hub->log().lines()) {
        EXPECT_EQ(line.rfind("{\"t_ms\":", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}');
        rx += line.find("\"dir\":\"rx\"") != std::string::npos;
        tx += line.find("\"dir\":\"tx\"") != std::string::npos;
    }
    EXPECT_EQ(rx, 2);  // login, ready
    // Tied to the three devices of SetUp: a fourth would make this 5.
    EXPECT_EQ(tx, 4);  // login answer, three announcements
}

}  // namespace
}  // namespace testhub
