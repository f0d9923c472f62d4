// The messages a connection builds and the login answer it reads, byte by byte.

#include <cstring>
#include <gtest/gtest.h>

#include "ServerMessages.h"
#include "connection/ConnectionMessages.h"
#include "connection/MessageType.h"

namespace {

// A client-side message holding the bytes of a message built by the test server.
MessagePtr fromHub(const testhub::HubMessage& m)
{
    // The copy takes the header along with the payload, so the type and the payload length come
    // from the server's bytes. It fits as long as m.bytes() is the header plus payloadLength()
    // bytes.
    MessagePtr msg(newMessage(m.payloadLength()));
    std::memcpy(messageBytes(msg.get()), m.bytes().data(), m.bytes().size());
    return msg;
}

std::string fieldBytes(const MessageHeader& msg, uint32_t offset, uint32_t width)
{
    // The offset counts from the first header byte, so 33 is the first payload byte. The explicit
    // width keeps zero bytes in the string, which lets a test compare the padding as well.
    return std::string(reinterpret_cast<const char*>(messageBytes(&msg)) + offset, width);
}

TEST(LoginMessage, HoldsBothNamesInTheirFieldsCutTo63Bytes)
{
    struct Case {
        std::string user, computer;
    };
    // The 17 characters of the first name leave 47 zero bytes, 70 characters are cut to 63, 63 fit
    // with one zero byte behind them, and empty names leave two fields of zeros.
    const Case cases[] = {{"Ann Example (ann)", "desk-7"}, {std::string(70, 'u'), std::string(63, 'c')}, {"", ""}};
    for (const Case& c : cases) {
        MessagePtr msg = buildLogin(c.user, c.computer);
        ASSERT_TRUE(msg);
        EXPECT_EQ(messageLength(*msg), 161u);
        EXPECT_EQ(msg->type, MSG_LOGIN);
        EXPECT_EQ(uint32_t{msg->payloadLength}, 128u);
        // Byte 0 and the last four header bytes, 29 to 32, are left out: type and payload length
        // are not zero here.
        for (uint32_t i = 1; i < 29; ++i) EXPECT_EQ(messageBytes(msg.get())[i], 0) << "header byte " << i;
        for (auto [offset, text] : {std::pair{33u, c.user}, std::pair{97u, c.computer}}) {
            const std::string kept = text.substr(0, 63);
            std::string expected = kept + std::string(64 - kept.size(), '\0');
            EXPECT_EQ(fieldBytes(*msg, offset, 64), expected) << text;
        }
    }
}

TEST(KeepAliveMessages, HaveTheirFixedLayouts)
{
    for (uint8_t type : {uint8_t{MSG_PING}, uint8_t{MSG_CLIENT_READY}}) {
        MessagePtr msg = buildEmpty(type);
        EXPECT_EQ(msg->type, type);
        EXPECT_EQ(messageLength(*msg), 33u);
    }
    MessagePtr ack = buildServerPingAck(0x1234567890LL);
    EXPECT_EQ(ack->type, MSG_SERVER_PING_ACK);
    EXPECT_EQ(messageLength(*ack), 37u);
    EXPECT_EQ(messageU32(*ack, 33), 0x34567890u) << "the low 32 bits";

    struct Case {
        std::string text, field;
    };
    // Unlike the login names, the text may use its whole field: 40 characters are cut to 32 with
    // no terminator behind them, and 32 are kept as they are.
    const Case cases[] = {{"abc", std::string("abc") + std::string(29, '\0')},
                          {std::string(40, 'x'), std::string(32, 'x')},
                          {std::string(32, 'y'), std::string(32, 'y')}};
    for (const Case& c : cases) {
        MessagePtr msg = buildSetDebugLevel(5, c.text);
        EXPECT_EQ(msg->type, MSG_SET_DEBUG_LEVEL);
        EXPECT_EQ(messageLength(*msg), 66u);
        EXPECT_EQ(messageU8(*msg, 33), 5);
        EXPECT_EQ(fieldBytes(*msg, 34, 32), c.field);
    }
}

TEST(LoginAnswer, IsReadOnlyAsFarAsItsPayloadReaches)
{
    testhub::ServerSettings s;
    s.name = "Hub A";
    s.serial = "SER-9";
    s.major = 5;
    s.minor = 1;
    s.revision = 7;
    s.remoteAdmin = true;
    s.relayAvailable = true;
    s.relayEnabled = true;
    s.relayId.fill(0xab);
    s.relayPin = 4321;
    s.relayAuthorized = 3;
    s.uasp = true;
    testhub::SessionUuid uuid;
    uuid.fill(0x5c);

    struct Case {
        uint32_t length;
        bool version, name, serial, uuid, major, minor, revision, admin, host, iface, relay, pin, uasp;
    };
    // Lengths count payload bytes, and a row that gains a flag is the shortest answer holding that
    // field whole. The name ends at 1 + 128 = 129, so 128 bytes give no name rather than a
    // shortened one.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},   {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {128, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {129, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {166, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {184, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {185, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {186, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {187, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}, {188, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        {444, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}, {700, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
        {718, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, {723, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
        {724, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        s.loginAckLength = c.length;
        MessagePtr msg = fromHub(testhub::buildLoginAck(s, uuid));
        ASSERT_EQ(uint32_t{msg->payloadLength}, c.length);
        const LoginAck ack = parseLoginAck(*msg);
        SCOPED_TRACE(c.length);
        // The settings above leave version, host name and interface name alone, so 8, "hubhost"
        // and "lo" are the defaults of ServerSettings.
        EXPECT_EQ(ack.version, c.version ? 8 : 0);
        EXPECT_EQ(ack.hasServerName, c.name);
        EXPECT_EQ(ack.serverName, c.name ? "Hub A" : "");
        EXPECT_EQ(ack.hasSerial, c.serial);
        EXPECT_EQ(ack.serial, c.serial ? "SER-9" : "");
        EXPECT_EQ(ack.hasUuid, c.uuid);
        // Byte 15 is the last one of the UUID, so a copy that stopped early would show here.
        EXPECT_EQ(ack.uuid[15], c.uuid ? 0x5c : 0);
        EXPECT_EQ(ack.major, c.major ? 5 : 0);
        EXPECT_EQ(ack.minor, c.minor ? 1 : 0);
        EXPECT_EQ(ack.revision, c.revision ? 7 : 0);
        EXPECT_EQ(ack.hasRemoteAdmin, c.admin);
        EXPECT_EQ(ack.remoteAdmin, c.admin);
        EXPECT_EQ(ack.hostname, c.host ? "hubhost" : "");
        EXPECT_EQ(ack.interfaceName, c.iface ? "lo" : "");
        EXPECT_EQ(ack.hasRelay, c.relay);
        EXPECT_EQ(ack.relayAvailable && ack.relayEnabled && ack.relayId[0] == 0xab, c.relay);
        EXPECT_EQ(ack.hasRelayPin, c.pin);
        EXPECT_EQ(ack.relayPin, c.pin ? 4321u : 0u);
        EXPECT_EQ(ack.relayAuthorized, c.pin ? 3 : 0);
        EXPECT_EQ(ack.uasp, c.uasp);
    }
}

TEST(LoginAnswer, RemoteAdministrationOnlyForOneAndFlagsForAnyNonZeroByte)
{
    testhub::ServerSettings s;
    MessagePtr msg = fromHub(testhub::buildLoginAck(s, {}));
    struct Case {
        uint8_t byte;
        bool admin, flag;
    };
    // Remote administration is granted for exactly 1: the values 2 and 255 refuse it, while they
    // still switch the two flags on.
    for (const Case& c : {Case{0, false, false}, Case{1, true, true}, Case{2, false, true}, Case{255, false, true}}) {
        // Message offsets are payload offsets plus the 33 header bytes: 187 gives 220, 700 gives
        // 733 and 723 gives 756.
        messageBytes(msg.get())[220] = c.byte;
        messageBytes(msg.get())[733] = c.byte;
        messageBytes(msg.get())[756] = c.byte;
        const LoginAck ack = parseLoginAck(*msg);
        EXPECT_EQ(ack.remoteAdmin, c.admin) << int{c.byte};
        EXPECT_EQ(ack.relayAvailable, c.flag) << int{c.byte};
        EXPECT_EQ(ack.uasp, c.flag) << int{c.byte};
    }
    // A name that fills its field without a terminator ends at the field.
    std::memset(messageBytes(msg.get()) + 34, 'n', 128);
    // The 128 bytes from offset 34 run right up to the serial field, so a reader looking for the
    // next zero byte could carry on into the serial.
    EXPECT_EQ(parseLoginAck(*msg).serverName, std::string(128, 'n'));
}

}  // namespace
