// The protocol handler's requests: each thread event that names this connection's device or
// server reaches the test server as the exact bytes of its message, on the right connection,
// and is passed on or stopped as its id demands.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "ProtocolHandlerTestSupport.h"
#include "connection/MessageType.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AssertCapture.h"
#include "core/EncryptedRequest.h"
#include "core/IgnoreDevicePayload.h"
#include "core/MessageBoxEvent.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDebugLevelPayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleLumacastPayload.h"

namespace {

using testhub::HubMessage;
using Bytes = std::vector<uint8_t>;

// Connection id of the tests that use one hub. Others add 1 for a neighbour, or start at 20 or 30
// when they open several connections.
constexpr uint16_t kId = 5;
constexpr uint32_t kDevice = 7;

// Low byte first, built by shifts so that the expected bytes don't depend on the host's byte
// order: 0x1234 gives 34 12.
Bytes le16(uint16_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
// Same order in four bytes: device address 7 gives 07 00 00 00.
Bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
// For messages whose text ends in a zero byte. Those that send the bare text, such as the server
// name, use text() instead, so mixing the two up makes a case fail by one byte.
Bytes terminated(const std::string& s)
{
    Bytes b = text(s);
    b.push_back(0);
    return b;
}
// A field of width bytes: the text, then zeros.
Bytes field(const std::string& s, size_t width)
{
    Bytes b = text(s);
    // Pads short text, but would also silently cut text longer than width, so callers pass the
    // text already cut to the length they expect.
    b.resize(width, 0);
    return b;
}
// Takes the left side by value, so a chain of fields keeps appending to the same temporary and the
// payload reads in the order it is sent.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The whole message as the server must receive it.
Bytes expected(uint8_t type, uint32_t address, const Bytes& payload)
{
    // The message is sized from the payload, so the compared bytes also cover its length. The
    // first byte of the result is the type, which the tests read back with message.at(0) to know
    // what to wait for.
    HubMessage m(type, static_cast<uint32_t>(payload.size()));
    m.setAddress(address);
    m.setBytes(33, payload);
    return m.bytes();
}

QualifiedAddressPayload device(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload d;
    d.address = address;
    d.connectionId = connectionId;
    return d;
}

// The bytes begin with a zero and hold another inside, so a handler that treated them as a C
// string would send nothing or too little. The length is passed explicitly for the same reason:
// all five bytes must arrive.
EncryptedRequest encrypted(uint16_t connectionId)
{
    EncryptedRequest r;
    const uint8_t bytes[] = {0x00, 0xFF, 0x10, 0x00, 0x7F};
    r.assign(bytes, sizeof bytes);
    r.connectionId = connectionId;
    return r;
}

// The serial is filled in even when bySerial is false. That lets the case "ignore by ids" show
// that the handler then sends flag 0 and 128 zeros rather than the serial it was given.
IgnoreDevicePayload ignore(bool bySerial, uint16_t connectionId = kId)
{
    IgnoreDevicePayload i;
    i.idVendor = 0x1234;
    i.idProduct = 0x5678;
    i.connectionId = connectionId;
    i.deviceSerial = "SN-1";
    i.qualifyBySerial = bySerial;
    return i;
}

ReversePayload reverse(const wxString& serial)
{
    ReversePayload r;
    r.serverSerial = serial;
    r.clientHost = "10.0.0.2";
    r.clientPort = 7576;
    return r;
}

// The literal is split because a hex escape takes in every hex digit after it: "\x9F" directly
// followed by "e" would be read as one longer escape. The name is 9 characters but 11 bytes, so a
// length counted in characters shows up as a mismatch.
const std::string kGrosse =
    "Gr\xC3\xB6\xC3\x9F"
    "e Hub";  // UTF-8
// Converts explicitly from UTF-8, because building a wxString from a narrow string uses the
// current locale and could change the non-ASCII characters.
wxString utf8Text(const std::string& s)
{
    return wxString::FromUTF8(s.data(), s.size());
}

// One row serves two tests: one compares message with what arrives, the other uses id to look up
// in kRequestIds whether the event must stop. An id may have several rows.
struct RequestCase {
    const char* name;
    int id;
    // The port is an argument because the hub's port is known only once it runs; just the rename
    // by address uses it.
    std::function<void(uint16_t port)> post;  // posts the request for connection kId / server SERIAL-1
    Bytes message;                            // what the server receives
};

// Each id in kRequestIds needs at least one row here, because a test compares the number of
// distinct ids in both. A new request therefore has to be added to both tables.
std::vector<RequestCase> requestCases()
{
    const std::string nickname70(70, 'n');
    // Posts a nickname for the device with no ids and no serial.
    auto postNickname = [](const std::string& bytes) {
        // Captures the bytes by value, since the returned function runs long after the argument is
        // gone. For the limit of 63 bytes, 62 letters plus a two-byte character make 64, so 62
        // remain; 61 plus a four-byte one make 65, so 61 remain; 61 plus a two-byte one make
        // exactly 63, so the character stays and only the "b" after it is dropped.
        return [bytes](uint16_t) {
            SetDeviceNicknamePayload n;
            n.address = kDevice;
            n.connectionId = kId;
            n.nickname = utf8Text(bytes);
            ThreadEventBus::postPayload(EVT_SET_DEVICE_NICKNAME, n);
        };
    };
    const std::string serial130(130, 's');
    return {
        {"port power on", EVT_PORT_POWER,
         [](uint16_t) {
             PortPowerControlPayload p;
             p.address = kDevice;
             p.connectionId = kId;
             // The switch travels as a 32-bit number, so true becomes 01 00 00 00, unlike the
             // single byte of the relay lookup.
             p.on = true;
             ThreadEventBus::postPayload(EVT_PORT_POWER, p);
         },
         expected(MSG_PORT_POWER, kDevice, le32(1))},
        {"custom event", EVT_CUSTOM_EVENT,
         [](uint16_t) {
             // The payload names device 7, yet the message's address is 0: the connection id alone
             // picks the connection here. The text goes out as UTF-8, 5 bytes and a closing zero.
             ThreadEventBus::postPayload(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kDevice, kId,
                                                                                      utf8Text("b\xC3\xA9"
                                                                                               "ep")));
         },
         expected(MSG_CUSTOM_EVENT, 0,
                  terminated("b\xC3\xA9"
                             "ep"))},
        {"use", EVT_USE_DEVICE, [](uint16_t) { ThreadEventBus::postPayload(EVT_USE_DEVICE, device(kDevice, kId)); },
         expected(MSG_USE_DEVICE, kDevice, {})},
        {"stop using", EVT_STOP_USING_DEVICE,
         [](uint16_t) { ThreadEventBus::postPayload(EVT_STOP_USING_DEVICE, device(kDevice, kId)); },
         expected(MSG_STOP_USING_DEVICE, kDevice, {})},
        {"rename server", EVT_RENAME_SERVER,
         [](uint16_t) {
             // Picked by serial, not by connection id. The name is sent as its bare UTF-8 bytes,
             // with no closing zero.
             RenameServerPayload r;
             r.serverSerial = "SERIAL-1";
             r.serverName = utf8Text(kGrosse);
             ThreadEventBus::postPayload(EVT_RENAME_SERVER, r);
         },
         expected(MSG_RENAME_SERVER, 0, text(kGrosse))},
        {"rename server by address", EVT_RENAME_SERVER_BY_ADDRESS,
         [](uint16_t port) {
             // Host and port only pick the connection. The message has the same type and layout as
             // a rename by serial, so the server can't tell the two apart.
             RenameServerByHostnamePortEvent r;
             r.host = "hubhost";
             r.port = port;
             r.serverName = "Hub B";
             ThreadEventBus::postPayload(EVT_RENAME_SERVER_BY_ADDRESS, r);
         },
         expected(MSG_RENAME_SERVER, 0, text("Hub B"))},
        {"nickname cut at 63 bytes", EVT_SET_DEVICE_NICKNAME,
         [nickname70, serial130](uint16_t) {
             // Both texts are too long on purpose: 70 bytes are cut to 63 and 130 to 127, which
             // leaves a closing zero in the fields of 64 and 128. The payload is 2 + 2 + 4 + 64 +
             // 128 = 200 bytes; the device address is inside it, while the message's own address
             // stays 0.
             SetDeviceNicknamePayload n;
             n.address = kDevice;
             n.connectionId = kId;
             n.idVendor = 0x1234;
             n.idProduct = 0x5678;
             n.nickname = nickname70;
             n.deviceSerial = serial130;
             ThreadEventBus::postPayload(EVT_SET_DEVICE_NICKNAME, n);
         },
         expected(MSG_SET_DEVICE_NICKNAME, 0,
                  le16(0x1234) + le16(0x5678) + le32(kDevice) + field(std::string(63, 'n'), 64) +
                      field(std::string(127, 's'), 128))},
        // A character across the 63-byte limit is left out whole, not cut inside: the server
        // keeps the field and announces it back, and a cut character makes the whole
        // nickname come back as Latin-1.
        {"nickname cut before a character across the limit", EVT_SET_DEVICE_NICKNAME,
         postNickname(std::string(62, 'a') + "\xC3\xA9"),
         expected(MSG_SET_DEVICE_NICKNAME, 0,
                  le16(0) + le16(0) + le32(kDevice) + field(std::string(62, 'a'), 64) + field("", 128))},
        {"nickname cut before a four-byte character across the limit", EVT_SET_DEVICE_NICKNAME,
         postNickname(std::string(61, 'a') + "\xF0\x9F\x98\x80" + "b"),
         expected(MSG_SET_DEVICE_NICKNAME, 0,
                  le16(0) + le16(0) + le32(kDevice) + field(std::string(61, 'a'), 64) + field("", 128))},
        {"nickname of 63 bytes ending in a whole character", EVT_SET_DEVICE_NICKNAME,
         postNickname(std::string(61, 'a') + "\xC3\xA9" + "b"),
         expected(MSG_SET_DEVICE_NICKNAME, 0,
                  le16(0) + le16(0) + le32(kDevice) + field(std::string(61, 'a') + "\xC3\xA9", 64) + field("", 128))},
        {"start server administration", EVT_START_SERVER_ADMIN,
         [](uint16_t) { ThreadEventBus::postInt(EVT_START_SERVER_ADMIN, kId); },
         expected(MSG_START_SERVER_ADMIN, 0, {})},
        {"remote execution", EVT_REMOTE_EXEC,
         [](uint16_t) { ThreadEventBus::postPayload(EVT_REMOTE_EXEC, encrypted(kId)); },
         expected(MSG_REMOTE_EXEC, 0, Bytes{0x00, 0xFF, 0x10, 0x00, 0x7F})},
        {"administrator password", EVT_SET_ADMIN_PASSWORD,
         [](uint16_t) { ThreadEventBus::postPayload(EVT_SET_ADMIN_PASSWORD, encrypted(kId)); },
         expected(MSG_SET_ADMIN_PASSWORD, 0, Bytes{0x00, 0xFF, 0x10, 0x00, 0x7F})},
        {"ignore by serial", EVT_IGNORE_DEVICE,
         [](uint16_t) { ThreadEventBus::postPayload(EVT_IGNORE_DEVICE, ignore(true)); },
         expected(MSG_IGNORE_DEVICE, 0, le16(0x1234) + le16(0x5678) + Bytes{1} + field("SN-1", 128))},
        {"ignore by ids", EVT_IGNORE_DEVICE,
         [](uint16_t) { ThreadEventBus::postPayload(EVT_IGNORE_DEVICE, ignore(false)); },
         expected(MSG_IGNORE_DEVICE, 0, le16(0x1234) + le16(0x5678) + Bytes{0} + field("", 128))},
        {"add reverse client", EVT_ADD_REVERSE_CLIENT,
         [](uint16_t) { ThreadEventBus::postPayload(EVT_ADD_REVERSE_CLIENT, reverse("SERIAL-1")); },
         expected(MSG_ADD_REVERSE_CLIENT, 0, terminated("10.0.0.2:7576"))},
        {"remove reverse client", EVT_REMOVE_REVERSE_CLIENT,
         [](uint16_t) { ThreadEventBus::postPayload(EVT_REMOVE_REVERSE_CLIENT, reverse("SERIAL-1")); },
         expected(MSG_REMOVE_REVERSE_CLIENT, 0, terminated("10.0.0.2:7576"))},
        {"unignore", EVT_UNIGNORE_DEVICE,
         [](uint16_t) {
             ThreadEventBus::postPayload(EVT_UNIGNORE_DEVICE, AddressConnIdStringPayload(0, kId, "1234:5678:SN-1"));
         },
         expected(MSG_UNIGNORE_DEVICE, 0, terminated("1234:5678:SN-1"))},
        {"list reverse clients", EVT_LIST_REVERSE_CLIENTS,
         [](uint16_t) {
             StringPayload s;
             s.string = "SERIAL-1";
             ThreadEventBus::postPayload(EVT_LIST_REVERSE_CLIENTS, s);
         },
         expected(MSG_LIST_REVERSE_CLIENTS, 0, {})},
        {"list ignored devices", EVT_LIST_IGNORED_DEVICES,
         [](uint16_t) {
             ThreadEventBus::postPayload(EVT_LIST_IGNORED_DEVICES, AddressConnIdStringPayload(0, kId, ""));
         },
         expected(MSG_LIST_IGNORED_DEVICES, 0, {})},
        {"time in use", EVT_GET_TIME_IN_USE,
         [](uint16_t) {
             // Same payload class as the custom event, but here the device address does go into
             // the message's address and the payload is empty.
             ThreadEventBus::postPayload(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(kDevice, kId, ""));
         },
         expected(MSG_GET_TIME_IN_USE, kDevice, {})},
        {"device password", EVT_USE_DEVICE_WITH_PASSWORD,
         [](uint16_t) {
             // The password goes out as the 32 lower-case hex digits of its MD5, without a closing
             // zero. With no backslash in the text there is no user name, so nothing follows the
             // digits.
             ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD,
                                         AddressConnIdStringPayload(kDevice, kId, "secret"));
         },
         expected(MSG_DEVICE_PASSWORD, kDevice, text("5eb65d433a752f20d1da4eb86c784c8a"))},
        {"device password with user name", EVT_USE_DEVICE_WITH_PASSWORD,
         [](uint16_t) {
             // The part before the backslash is the user name and is appended directly after the
             // digits: 32 + 3 = 35 bytes. Only the part after it is hashed, so the digits equal
             // those of the case above.
             ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD,
                                         AddressConnIdStringPayload(kDevice, kId, "bob\\secret"));
         },
         expected(MSG_DEVICE_PASSWORD, kDevice, text("5eb65d433a752f20d1da4eb86c784c8a") + text("bob"))},
        {"device password split at the first backslash", EVT_USE_DEVICE_WITH_PASSWORD,
         [](uint16_t) {
             // With two backslashes the first one splits: the user name is "jö" and the password
             // keeps the second backslash. Splitting at the last would hash just "b" and give a
             // longer user name.
             ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD,
                                         AddressConnIdStringPayload(kDevice, kId, utf8Text("j\xC3\xB6\\a\\b")));
         },
         // MD5("a\b")
         expected(MSG_DEVICE_PASSWORD, kDevice, text("2bfa3016f3d07373fc2be64b42997e60") + text("j\xC3\xB6"))},
        {"relay lookup", EVT_TOGGLE_LUMACAST,
         [](uint16_t) {
             ToggleLumacastPayload t;
             t.on = true;
             t.serverSerial = "SERIAL-1";
             ThreadEventBus::postPayload(EVT_TOGGLE_LUMACAST, t);
         },
         expected(MSG_TOGGLE_LUMACAST, 0, Bytes{1})},
        {"claim port", EVT_CLAIM_PORT,
         [](uint16_t) { ThreadEventBus::postPayload(EVT_CLAIM_PORT, device(kDevice, kId)); },
         expected(MSG_CLAIM_PORT, kDevice, {})},
        {"release port", EVT_RELEASE_PORT,
         [](uint16_t) { ThreadEventBus::postPayload(EVT_RELEASE_PORT, device(kDevice, kId)); },
         expected(MSG_RELEASE_PORT, kDevice, {})},
    };
}

// The ids a protocol handler binds for requests, and whether one that acts ends the delivery.
const std::vector<std::pair<int, bool>> kRequestIds = {
    {EVT_PORT_POWER, false},
    {EVT_CUSTOM_EVENT, false},
    {EVT_USE_DEVICE, false},
    {EVT_STOP_USING_DEVICE, false},
    {EVT_RENAME_SERVER, false},
    {EVT_SET_DEVICE_NICKNAME, false},
    {EVT_START_SERVER_ADMIN, false},
    {EVT_REMOTE_EXEC, false},
    {EVT_SET_ADMIN_PASSWORD, false},
    {EVT_IGNORE_DEVICE, false},
    {EVT_ADD_REVERSE_CLIENT, false},
    {EVT_REMOVE_REVERSE_CLIENT, false},
    {EVT_LIST_REVERSE_CLIENTS, true},
    {EVT_USE_DEVICE_WITH_PASSWORD, true},
    {EVT_RENAME_SERVER_BY_ADDRESS, false},
    {EVT_TOGGLE_LUMACAST, false},
    {EVT_LIST_IGNORED_DEVICES, true},
    {EVT_UNIGNORE_DEVICE, true},
    {EVT_GET_TIME_IN_USE, true},
    {EVT_CLAIM_PORT, false},
    {EVT_RELEASE_PORT, false},
};

// Adds the two ids that have no row in requestCases(). They are kept out of kRequestIds because
// its size is compared with the number of ids covered there.
std::vector<int> idsOf(const std::vector<std::pair<int, bool>>& ids)
{
    std::vector<int> out;
    for (auto [id, stops] : ids) out.push_back(id);
    out.push_back(EVT_SERVER_DEBUG_LEVEL);
    out.push_back(EVT_SERVER_HELLO);
    return out;
}

// The recorder is a member, so it is bound before a test body connects. Handlers bound later run
// first, which puts it at the end of the delivery: an event it records was passed on by the
// connections' handlers, and one that is missing was stopped.
class ProtocolHandlerRequestTest : public qotest::LoggedInFixture {
protected:
    // The next message of the type that the session receives, with the event loop running.
    static std::optional<HubMessage> next(testhub::HubSession& s, uint8_t type, int ms = 5000)
    {
        // Waits in short slices inside the pump, because one long blocking wait would keep the
        // event loop from running the handlers that send the message. Returns an empty optional
        // when the time runs out, so callers check it before use.
        std::optional<HubMessage> m;
        qotest::pumpUntil([&] { return (m = s.waitFor(type, 10)).has_value(); }, ms);
        return m;
    }
    // Counts over the whole session, including messages that next() has already returned. Tests
    // that repeat a request on one session therefore subtract an earlier count.
    static size_t count(const testhub::HubSession& s, uint8_t type)
    {
        size_t n = 0;
        for (const auto& m : s.received()) n += m.type() == type;
        return n;
    }
    // Makes sure everything the session was sent before has arrived: a claim of a port goes
    // on the connection's queue after it.
    static void sync(testhub::HubSession& s, uint16_t connectionId, uint32_t marker)
    {
        // connectionId must be the one behind s, or the claim goes elsewhere and the wait runs
        // out. The claim also leaves traces: one more message in received() and one more event in
        // tail_. The wait looks at the type alone; the marker only tells claims apart afterwards.
        ThreadEventBus::postPayload(EVT_CLAIM_PORT, device(marker, connectionId));
        ASSERT_TRUE(next(s, MSG_CLAIM_PORT).has_value());
    }

    // Bound before any connection, so that it sees only what the connections' handlers pass on.
    qotest::EventRecorder tail_{idsOf(kRequestIds)};
};

TEST_F(ProtocolHandlerRequestTest, EveryRequestReachesTheServerAsItsExactBytes)
{
    ASSERT_NE(connect(kId), nullptr);
    auto s = session();
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        c.post(hub().port());
        // Waiting for each message before posting the next ties an arrival to its case, which
        // matters because several cases share a type.
        const auto m = next(*s, c.message.at(0));
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->bytes(), c.message);
    }
    // The server's own reading of each request found nothing wrong with its layout.
    for (const std::string& line : hub().log().lines()) EXPECT_EQ(line.find("\"layout\""), std::string::npos) << line;
}

TEST_F(ProtocolHandlerRequestTest, RequestsForAnotherConnectionOrServerBuildNothing)
{
    ASSERT_NE(connect(kId), nullptr);
    auto s = session();
    // The login has already put messages into the session, so the check below counts from here.
    const size_t before = s->received().size();
    ThreadEventBus::postPayload(EVT_USE_DEVICE, device(kDevice, kId + 1));
    ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(kDevice, 99, "x"));
    // 5 + 65536 is 65541, whose low 16 bits are 5 again. A handler that narrowed the event's
    // number before comparing would take this for its own.
    ThreadEventBus::postInt(EVT_START_SERVER_ADMIN, kId + 65536);
    StringPayload otherCase;
    otherCase.string = "serial-1";  // serials compare with their case
    ThreadEventBus::postPayload(EVT_LIST_REVERSE_CLIENTS, otherCase);
    // Begins with this server's serial, so a comparison by prefix would wrongly match.
    ThreadEventBus::postPayload(EVT_ADD_REVERSE_CLIENT, reverse("SERIAL-10"));
    ThreadEventBus::postPayload(EVT_IGNORE_DEVICE, ignore(true, kId + 1));
    // The wrong payload class: reported, nothing built, passed on.
    AssertCapture asserts;
    // Address and connection id are right, so the payload class is the only reason for the handler
    // not to act.
    ThreadEventBus::postPayload(EVT_CLAIM_PORT, AddressConnIdStringPayload(kDevice, kId, ""));
    sync(*s, kId, 0x99);
    EXPECT_EQ(asserts.count("Incorrect or non-convertible data type"), 1u);
    const auto received = s->received();
    // That nothing was sent can be judged only after the marker has arrived, since the requests
    // before it would have come first.
    ASSERT_EQ(received.size() - before, 1u) << "only the marker";
    EXPECT_EQ(received.back().address(), 0x99u);
    // Six requests for others, the claim with the wrong payload and the marker's own claim make 8.
    // The device password and the list of reverse clients end the delivery when acted on, so their
    // presence shows that the handler passed them by.
    EXPECT_EQ(tail_.ids().size(), 8u) << "every one was passed on";
}

TEST_F(ProtocolHandlerRequestTest, ActingHandlersEndTheDeliveryOnlyWhereTheyMust)
{
    ASSERT_NE(connect(kId), nullptr);
    auto s = session();
    std::set<int> covered;
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        covered.insert(c.id);
        bool stops = false;
        for (auto [id, stop] : kRequestIds)
            if (id == c.id) stops = stop;
        // Drops what the previous case left, so the count below belongs to this one event.
        tail_.clear();
        c.post(hub().port());
        ASSERT_TRUE(next(*s, c.message.at(0)).has_value());
        // Lets the loop finish before looking at the recorder, so that an event still on its way
        // isn't taken for a stopped one.
        drainEventLoop();
        EXPECT_EQ(tail_.ids().size(), stops ? 0u : 1u);
    }
    // The set holds an id once however many cases use it. This also guards the lookup above, where
    // an id missing from kRequestIds would quietly count as passed on.
    EXPECT_EQ(covered.size(), kRequestIds.size()) << "a case for every request id";

    // The connection's own: the hello of its id ends there, the debug level always does.
    tail_.clear();
    ThreadEventBus::postInt(EVT_SERVER_HELLO, kId);
    // The id of another connection: this hello has to get past the handler, and it is the one
    // event left in the recorder at the end.
    ThreadEventBus::postInt(EVT_SERVER_HELLO, kId + 1);
    SetDebugLevelPayload level;
    level.level = 2;
    ThreadEventBus::postPayload(EVT_SERVER_DEBUG_LEVEL, level);
    ASSERT_TRUE(next(*s, MSG_SET_DEBUG_LEVEL).has_value());
    drainEventLoop();
    ASSERT_EQ(tail_.ids(), std::vector<int>{EVT_SERVER_HELLO});
    EXPECT_EQ(tail_.events()[0].event->GetInt(), kId + 1);
}

TEST_F(ProtocolHandlerRequestTest, AServerReachedTwiceGetsEachRequestOnBothButOneListRequest)
{
    ASSERT_NE(connect(kId), nullptr);
    ASSERT_NE(connectTo(hub(), kId + 1), nullptr);
    // Two sessions on the same hub, in the order of connecting: the first belongs to kId, the
    // second to kId + 1.
    auto first = session(0, 0), second = session(0, 1);

    RenameServerPayload rename;
    rename.serverSerial = "SERIAL-1";
    rename.serverName = "Both";
    ThreadEventBus::postPayload(EVT_RENAME_SERVER, rename);
    // A rename is passed on after it is acted on, so one event makes both connections send it.
    ASSERT_TRUE(next(*first, MSG_RENAME_SERVER).has_value());
    ASSERT_TRUE(next(*second, MSG_RENAME_SERVER).has_value());

    StringPayload serial;
    serial.string = "SERIAL-1";
    ThreadEventBus::postPayload(EVT_LIST_REVERSE_CLIENTS, serial);
    // Waits for the list request on either session, so that the checks below decide which one got
    // it.
    ASSERT_TRUE(qotest::pumpUntil(
        [&] { return count(*first, MSG_LIST_REVERSE_CLIENTS) + count(*second, MSG_LIST_REVERSE_CLIENTS) > 0; }));
    // Both sessions are synced before counting, because a second copy could still be on its way
    // when the first arrives.
    sync(*first, kId, 0x91);
    sync(*second, kId + 1, 0x92);
    EXPECT_EQ(count(*first, MSG_LIST_REVERSE_CLIENTS) + count(*second, MSG_LIST_REVERSE_CLIENTS), 1u);
    EXPECT_EQ(count(*second, MSG_LIST_REVERSE_CLIENTS), 1u) << "the handler bound last runs first";

    // One debug level for all: only the connection bound last sends it.
    SetDebugLevelPayload level;
    level.level = 1;
    ThreadEventBus::postPayload(EVT_SERVER_DEBUG_LEVEL, level);
    ASSERT_TRUE(next(*second, MSG_SET_DEBUG_LEVEL).has_value());
    // The first session should get nothing, so there is no message to wait for; the marker shows
    // that its queue has been delivered up to here.
    sync(*first, kId, 0x93);
    EXPECT_EQ(count(*first, MSG_SET_DEBUG_LEVEL), 0u);

    // A device request goes on its own connection only.
    ThreadEventBus::postPayload(EVT_USE_DEVICE, device(kDevice, kId));
    const auto use = next(*first, MSG_USE_DEVICE);
    ASSERT_TRUE(use.has_value());
    sync(*second, kId + 1, 0x94);
    EXPECT_EQ(count(*second, MSG_USE_DEVICE), 0u);
}

// The rows check that the version is compared as a whole, not part by part: 2.5.0 and 3.0.0 send
// although a later part is below that of 2.4.3, while 2.3.9 and 1.9.9 don't although their later
// parts are higher.
TEST_F(ProtocolHandlerRequestTest, IgnoringNeedsServerVersion243)
{
    qotest::EventRecorder boxes({EVT_MESSAGE_BOX_COALESCABLE});
    struct Version {
        uint8_t major, minor, revision;
        bool sends;
    };
    uint16_t id = 20;
    for (const Version& v : {Version{2, 4, 3, true}, Version{2, 5, 0, true}, Version{3, 0, 0, true},
                             Version{2, 4, 2, false}, Version{2, 3, 9, false}, Version{1, 9, 9, false}}) {
        SCOPED_TRACE(wxString::Format("%u.%u.%u", v.major, v.minor, v.revision).ToStdString());
        testhub::HubOptions options;
        options.settings.major = v.major;
        options.settings.minor = v.minor;
        options.settings.revision = v.revision;
        ASSERT_NE(connect(id, options), nullptr);
        // Every version gets its own hub and a new connection id, and the earlier connections stay
        // open, so the newest hub is the last in the list.
        auto s = session(hubs_.size() - 1);
        // Clears boxes left from earlier versions or from connecting, so the count below covers
        // this request alone.
        boxes.clear();
        ThreadEventBus::postPayload(EVT_IGNORE_DEVICE, ignore(false, id));
        sync(*s, id, 0x95);
        // The box is announced by an event of its own, which may still be queued when the marker
        // reaches the server.
        drainEventLoop();
        EXPECT_EQ(count(*s, MSG_IGNORE_DEVICE), v.sends ? 1u : 0u);
        if (v.sends) {
            EXPECT_TRUE(boxes.ids().empty());
        } else {
            ASSERT_EQ(boxes.ids().size(), 1u);
            const auto box = boxes.events()[0].payload<MessageBoxEvent>();
            EXPECT_EQ(box.message, wxString::Format("Only supported with server version 2.4.3 or later.\n\nThis "
                                                    "server is version %u.%u.%u",
                                                    v.major, v.minor, v.revision));
            EXPECT_EQ(box.style, 516);
        }
        ++id;
    }
}

// A server that gives a name is matched by that name, with its case, or by the peer address, and
// then the address used to connect doesn't count. A server with an empty name is matched by the
// connect address alone. The port has to agree in both.
TEST_F(ProtocolHandlerRequestTest, RenameByAddressMatchesTheServersNameOrPeerElseTheConnectAddress)
{
    struct Probe {
        const char* host;
        bool portMatches;
        bool sends;
    };
    struct Server {
        std::string hostname;
        std::vector<Probe> probes;
    };
    const std::vector<Server> servers = {
        {"hubhost",
         {{"hubhost", true, true},
          {"127.0.0.1", true, true},
          {"localhost", true, false},
          {"HUBHOST", true, false},
          {"hubhost", false, false}}},
        {"", {{"localhost", true, true}, {"127.0.0.1", true, false}, {"localhost", false, false}}},
    };
    uint16_t id = 30;
    for (const Server& server : servers) {
        testhub::HubOptions options;
        options.settings.hostname = server.hostname;
        ASSERT_NE(connect(id, options, "localhost"), nullptr);
        auto s = session(hubs_.size() - 1);
        const uint16_t port = hubs_.back()->port();
        for (const Probe& p : server.probes) {
            SCOPED_TRACE(std::string(server.hostname) + " / " + p.host + (p.portMatches ? "" : " other port"));
            // All probes of a server share one session, so renames from earlier probes are still
            // counted and must be subtracted.
            const size_t before = count(*s, MSG_RENAME_SERVER);
            RenameServerByHostnamePortEvent rename;
            rename.host = p.host;
            rename.port = p.portMatches ? port : port + 1;
            rename.serverName = "Renamed";
            ThreadEventBus::postPayload(EVT_RENAME_SERVER_BY_ADDRESS, rename);
            sync(*s, id, 0x96);
            EXPECT_EQ(count(*s, MSG_RENAME_SERVER) - before, p.sends ? 1u : 0u);
        }
        ++id;
    }
}

}  // namespace
