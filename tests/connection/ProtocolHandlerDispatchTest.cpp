// The protocol handler's dispatch of server messages: what each type becomes (a thread event,
// a hand-over to the client driver, a log line), at its full and its minimum length, and
// that one byte less is released without effect.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "ProtocolHandlerTestSupport.h"
#include "connection/MessageLayout.h"
#include "connection/MessageType.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/DeviceEvent.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RemoteExecResponse.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/StartServerAdminPayload.h"
#include "core/Translation.h"
#include "core/UnbindAckEvent.h"
#include "SimDevice.h"

namespace {

using testhub::HubMessage;
using Recorded = qotest::EventRecorder::Recorded;

constexpr uint16_t kId = 5;
constexpr uint32_t kAddress = 0x77;

// Every id a server message can turn into.
const std::vector<int> kOutcomeIds = {EVT_DEVICE_STATE,
                                      EVT_MESSAGE_BOX_COALESCABLE,
                                      EVT_MESSAGE_BOX,
                                      EVT_SERVER_CONFIG_CHANGED,
                                      EVT_BIND_ACK,
                                      EVT_UNBIND_ACK,
                                      EVT_USE_DEVICE_REQUEST,
                                      EVT_SERVER_ADMIN_SCRIPT,
                                      EVT_REMOTE_EXEC_RESPONSE,
                                      EVT_DEVICE_BUSY,
                                      EVT_REVERSE_CLIENTS_LIST,
                                      EVT_IGNORED_DEVICES_LIST,
                                      EVT_TIME_IN_USE};

struct DispatchCase {
    const char* name;
    uint8_t type;
    uint32_t minimum;                       // the shortest payload that has an effect
    uint32_t wellFormed;                    // payloadLength of the full message
    std::function<void(HubMessage&)> fill;  // writes beyond the chosen length are dropped
    int eventId;                            // 0: no event
    int forwardedAs;                        // the type the driver gets; -1: nothing goes to the driver
    std::function<void(const Recorded&, uint32_t length, uint16_t port)> check;  // of the event
    uint8_t askedBy = 0;                    // the client's request the message answers; 0: none
};

void fillBytes(HubMessage& m)
{
    for (size_t i = 33; i < m.size(); ++i) m.setU8(i, static_cast<uint8_t>(i * 7));
}

DispatchCase forwarded(const char* name, uint8_t type)
{
    return {name, type, 0, 24, fillBytes, 0, type, nullptr};
}

std::vector<DispatchCase> dispatchCases()
{
    std::vector<DispatchCase> cases = {
        {"device unbind", MSG_DEVICE_UNBIND, 4, 8,
         [](HubMessage& m) {
             m.setI32(33, 0);
             m.setU32(37, 0xAA);
         },
         EVT_UNBIND_ACK, MSG_DEVICE_UNBIND,
         [](const Recorded& r, uint32_t, uint16_t) {
             const auto ack = r.payload<UnbindAckEvent>();
             EXPECT_EQ(ack.address, kAddress);
             EXPECT_EQ(ack.connectionId, kId);
             EXPECT_EQ(ack.code, 0);
         }},
        {"control transfer answer", MSG_CONTROL_TRANSFER_ACK, 0, 25,
         [](HubMessage& m) {
             m.setU8(33, 0x80);
             m.setU8(34, 6);
             m.setU16(35, 0x0200);
             m.setU32(45, 9);
             m.setBytes(49, std::vector<uint8_t>{9, 2, 25, 0, 1, 1, 0, 0x80, 50});
         },
         0, MSG_CONTROL_TRANSFER_ACK, nullptr},
        {"device event", MSG_DEVICE_EVENT, 226, 499,
         [](HubMessage& m) {
             m.setU16(33, 0x1234);
             m.setU16(35, 0x5678);
             m.setText(101, 64, "Widget");
             m.setU32(165, 0x0102);
             m.setU8(169, 1);
             m.setText(259, 64, "alice");
         },
         EVT_DEVICE_STATE, -1,
         [](const Recorded& r, uint32_t length, uint16_t) {
             const auto d = r.payload<DeviceEvent>();
             EXPECT_EQ(d.address, 0x0102u) << "from the payload, not the header";
             EXPECT_EQ(d.idVendor, 0x1234);
             EXPECT_EQ(d.product, "Widget");
             EXPECT_EQ(d.connectionId, kId);
             EXPECT_EQ(d.serverSerial, "SERIAL-1");
             EXPECT_EQ(d.clientId, length >= 290 ? "alice" : "");
         }},
        {"server notice", MSG_SERVER_NOTICE, 0, 6, [](HubMessage& m) { m.setText(33, 6, "hello"); },
         EVT_MESSAGE_BOX_COALESCABLE, -1,
         [](const Recorded& r, uint32_t length, uint16_t port) {
             const auto box = r.payload<MessageBoxEvent>();
             EXPECT_EQ(box.message, wxString::Format("%s (127.0.0.1:%d)", length ? "hello" : "", port));
             EXPECT_EQ(box.style, 2052);
         }},
        {"device bind", MSG_DEVICE_BIND, 4, 40,
         [](HubMessage& m) {
             m.setI32(33, 1);
             m.setU32(37, 0xBEEF);
         },
         EVT_BIND_ACK, MSG_DEVICE_BIND,
         [](const Recorded& r, uint32_t, uint16_t) {
             const auto ack = r.payload<BindAckEvent>();
             EXPECT_EQ(ack.address, kAddress);
             EXPECT_EQ(ack.connectionId, kId);
             EXPECT_EQ(ack.code, 0);
         },
         MSG_USE_DEVICE},
        {"server settings", MSG_SERVER_CONFIG_CHANGED, 169, 192,
         [](HubMessage& m) {
             m.setText(33, 128, "Hub A");  // the record keeps its name for the later cases
             m.setText(161, 37, "second");
             m.setU8(203, 1);
         },
         EVT_SERVER_CONFIG_CHANGED, -1,
         [](const Recorded& r, uint32_t length, uint16_t) {
             const auto c = r.payload<ServerConfigChangedEvent>();
             EXPECT_EQ(c.connectionId, kId);
             EXPECT_EQ(c.serverName, "Hub A");
             EXPECT_EQ(c.secondText, "second");
             EXPECT_EQ(c.lumacastEnabled, length > 186);
         }},
        {"server message", MSG_SERVER_MESSAGE, 32, 43,
         [](HubMessage& m) {
             m.setText(33, 32, "not shown");
             m.setText(65, 11, "notice two");
         },
         EVT_MESSAGE_BOX, -1,
         [](const Recorded& r, uint32_t length, uint16_t) {
             const auto box = r.payload<MessageBoxEvent>();
             EXPECT_EQ(box.message, length > 32 ? "notice two" : "");
             EXPECT_EQ(box.style, 2052);
         }},
        {"port power answer", MSG_PORT_POWER_ACK, 4, 4, [](HubMessage& m) { m.setI32(33, 3); }, 0, -1, nullptr},
        {"server administration", MSG_SERVER_ADMIN_SCRIPT, 0, 10, fillBytes, EVT_SERVER_ADMIN_SCRIPT, -1,
         [](const Recorded& r, uint32_t length, uint16_t) {
             const auto s = r.payload<StartServerAdminPayload>();
             ASSERT_EQ(s.length, length);
             for (uint32_t i = 0; i < length; ++i) EXPECT_EQ(s.data[i], static_cast<uint8_t>((33 + i) * 7));
             EXPECT_EQ(s.connectionId, kId);
             EXPECT_EQ(s.serverName, "Hub A");
         },
         MSG_START_SERVER_ADMIN},
        {"remote execution answer", MSG_REMOTE_EXEC_RESPONSE, 0, 10, fillBytes, EVT_REMOTE_EXEC_RESPONSE, -1,
         [](const Recorded& r, uint32_t length, uint16_t) {
             const auto s = r.payload<RemoteExecResponse>();
             ASSERT_EQ(s.length, length);
             for (uint32_t i = 0; i < length; ++i) EXPECT_EQ(s.data[i], static_cast<uint8_t>((33 + i) * 7));
             EXPECT_EQ(s.connectionId, kId);
         }},
        {"reverse clients", MSG_LIST_REVERSE_CLIENTS_ACK, 0, 14,
         [](HubMessage& m) { m.setText(33, 14, "10.0.0.1:7575"); }, EVT_REVERSE_CLIENTS_LIST, -1,
         [](const Recorded& r, uint32_t length, uint16_t) {
             const auto l = r.payload<ListReverseClientsAckPayload>();
             EXPECT_EQ(l.serverSerial, "SERIAL-1");
             EXPECT_EQ(l.clientList, length ? "10.0.0.1:7575" : "");
         }},
        {"device password accepted", MSG_DEVICE_PASSWORD_ACK, 0, 4, fillBytes, EVT_USE_DEVICE_REQUEST, -1,
         [](const Recorded& r, uint32_t, uint16_t) {
             const auto d = r.payload<QualifiedAddressPayload>();
             EXPECT_EQ(d.address, kAddress);
             EXPECT_EQ(d.connectionId, kId);
         },
         MSG_DEVICE_PASSWORD},
        {"packed isochronous answer", MSG_ISO_TRANSFER_PACKED_ACK, 12, 27,
         [](HubMessage& m) {
             const bool full = m.payloadLength() == 27;
             m.setI32(33, full ? 3 : 0);
             m.setU32(45, 8);
             m.setU32(49, 3);
             m.setText(57, 3, "abc");
         },
         0, MSG_ISO_TRANSFER_ACK, nullptr, MSG_ISO_TRANSFER_PACKED},
        {"ignored devices", MSG_LIST_IGNORED_DEVICES_ACK, 0, 9, [](HubMessage& m) { m.setText(33, 9, "1234:5678"); },
         EVT_IGNORED_DEVICES_LIST, -1,
         [](const Recorded& r, uint32_t length, uint16_t) {
             EXPECT_EQ(r.event->GetString(), length ? "1234:5678" : "");
         }},
        {"time in use", MSG_GET_TIME_IN_USE_ACK, 8, 8,
         [](HubMessage& m) {
             m.setU32(33, 0x89abcdef);
             m.setU32(37, 0x01234567);
         },
         EVT_TIME_IN_USE, -1,
         [](const Recorded& r, uint32_t, uint16_t) {
             const auto t = r.payload<GetTimeInUseAckPayload>();
             EXPECT_EQ(t.address, kAddress);
             EXPECT_EQ(t.connectionId, kId);
             EXPECT_EQ(t.secondsInUse, 0x0123456789abcdefLL);
         }},
    };
    for (auto [name, type] :
         std::initializer_list<std::pair<const char*, uint8_t>>{{"bulk answer", MSG_BULK_INTERRUPT_TRANSFER_ACK},
                                                                {"port status answer", MSG_GET_PORT_STATUS_ACK},
                                                                {"reset device answer", MSG_RESET_DEVICE_ACK},
                                                                {"clear stall answer", MSG_CLEAR_STALL_ACK},
                                                                {"reset pipe answer", MSG_RESET_PIPE_ACK},
                                                                {"abort pipe answer", MSG_ABORT_PIPE_ACK},
                                                                {"relay 32", MSG_RELAY_32},
                                                                {"relay 34", MSG_RELAY_34},
                                                                {"isochronous answer", MSG_ISO_TRANSFER_ACK},
                                                                {"relay 60", MSG_RELAY_60},
                                                                {"streams enable answer", MSG_STREAMS_ENABLE_ACK},
                                                                {"streams disable answer", MSG_STREAMS_DISABLE_ACK}})
        cases.push_back(forwarded(name, type));
    return cases;
}

class ProtocolHandlerDispatchTest : public qotest::LoggedInFixture {
protected:
    void SetUp() override
    {
        connection_ = connect(kId);
        ASSERT_NE(connection_, nullptr);
        handler_ = connection_->protocolHandler();
    }

    // Feeds the message straight to the handler and lets its events arrive.
    void feed(const HubMessage& m)
    {
        outcomes_.clear();
        driver_.clear();
        logBefore_ = log_.messages().size();
        handler_->dispatch(qotest::toMessage(m));
        drainEventLoop();
    }
    // The handler's log lines since the last feed (other threads of the test may log too).
    std::vector<std::string> newLogLines() const
    {
        std::vector<std::string> out;
        const auto all = log_.messages();
        for (size_t i = logBefore_; i < all.size(); ++i) {
            const std::string line = all[i].utf8_string();
            for (const char* prefix : {"(TProtocolHandler)", "Change port power", "Skipping UASP"})
                if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
    // Has the handler send its server the request, as the core would (a use request or a
    // device password, or a port claim), and keeps the server from answering it: the test
    // feeds the answer itself.
    void ask(uint8_t request, uint32_t address = kAddress, uint16_t id = kId, size_t hubIndex = 0)
    {
        const auto hubSession = session(hubIndex);
        hubSession->setAutoAnswer(false);
        if (request == MSG_ISO_TRANSFER_PACKED) {
            // As the driver bridge sends one (askIso's, else one packet with room for 8 bytes).
            connection_->queueMsg(qotest::toMessage(isoRequest(isoRooms_, isoRequestId_, address)).release());
            isoRooms_ = {8};
            isoRequestId_ = 0;
        } else if (request == MSG_DEVICE_PASSWORD) {
            ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(address, id, "pw"));
        } else if (request == MSG_START_SERVER_ADMIN) {
            ThreadEventBus::postInt(EVT_START_SERVER_ADMIN, id);
        } else {
            QualifiedAddressPayload device;
            device.address = address;
            device.connectionId = id;
            ThreadEventBus::postPayload(request == MSG_CLAIM_PORT ? EVT_CLAIM_PORT : EVT_USE_DEVICE, device);
        }
        // A custom event goes unanswered; once the server has it, the server is done with the
        // request sent before it, and may answer on its own again.
        ThreadEventBus::postPayload(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(address, id, "fence"));
        drainEventLoop();
        // The request for the administration bundle names no device.
        const std::optional<uint32_t> named = request == MSG_START_SERVER_ADMIN ? std::nullopt
                                                                                : std::optional<uint32_t>(address);
        EXPECT_TRUE(hubSession->waitFor(request, 10000, named).has_value()) << "request " << int{request};
        EXPECT_TRUE(hubSession->waitFor(MSG_CUSTOM_EVENT, 10000).has_value());
        hubSession->setAutoAnswer(true);
    }
    // An isochronous transfer of packets with these rooms sent on the connection, as ask sends
    // its requests.
    void askIso(const std::vector<uint32_t>& rooms, uint32_t requestId = 0, uint32_t address = kAddress)
    {
        isoRooms_ = rooms;
        isoRequestId_ = requestId;
        ask(MSG_ISO_TRANSFER_PACKED, address);
    }
    // The device used here, as after the server's bind answer to this client's use request.
    void bindHere(uint32_t address = kAddress, ProtocolHandler* handler = nullptr, uint16_t id = kId,
                  size_t hubIndex = 0)
    {
        ask(MSG_USE_DEVICE, address, id, hubIndex);
        (handler ? handler : handler_)->dispatch(qotest::toMessage(message(MSG_DEVICE_BIND, 4, [=](HubMessage& m) {
            m.setAddress(address);
            m.setI32(33, 1);
        })));
        drainEventLoop();
        outcomes_.clear();
        driver_.clear();
        logBefore_ = log_.messages().size();
    }
    // An isochronous transfer as the driver builds it, with the packets' rooms.
    static HubMessage isoRequest(const std::vector<uint32_t>& rooms, uint32_t requestId = 0, uint32_t address = kAddress)
    {
        const uint32_t n = static_cast<uint32_t>(rooms.size());
        HubMessage m(MSG_ISO_TRANSFER_PACKED, 17 + 12 * n);
        m.setAddress(address);
        m.setRequestId(requestId);
        m.setU32(33, 0x81);
        m.setU32(46, n);
        for (uint32_t k = 0; k < n; ++k) m.setU32(50 + 12 * k, rooms[k]);
        return m;
    }
    HubMessage message(uint8_t type, uint32_t length, const std::function<void(HubMessage&)>& fill = nullptr) const
    {
        HubMessage m(type, length);
        m.setAddress(kAddress);
        if (fill) fill(m);
        return m;
    }

    Connection* connection_ = nullptr;
    ProtocolHandler* handler_ = nullptr;
    std::vector<uint32_t> isoRooms_{8};
    uint32_t isoRequestId_ = 0;
    qotest::EventRecorder outcomes_{kOutcomeIds};
    size_t logBefore_ = 0;
};

TEST_F(ProtocolHandlerDispatchTest, TheCasesCoverEveryTypeAServerSends)
{
    std::set<uint8_t> covered;
    for (const auto& c : dispatchCases()) covered.insert(c.type);
    for (unsigned type = 0; type < 256; ++type) {
        const auto info = messageTypeInfo(static_cast<uint8_t>(type));
        const bool fromServer = info && (info->directions & (kServerToClient | kServerToDriver)) != 0;
        // The login answer and the two pings are the connection's own.
        const bool connectionsOwn = type == MSG_LOGIN_ACK || type == MSG_PING_ACK || type == MSG_SERVER_PING;
        EXPECT_EQ(covered.count(static_cast<uint8_t>(type)) == 1, fromServer && !connectionsOwn) << "type " << type;
    }
}

TEST_F(ProtocolHandlerDispatchTest, EveryServerMessageAtFullAndMinimumLengthAndOneByteShort)
{
    const uint16_t port = hub().port();
    for (const DispatchCase& c : dispatchCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(messageTypeInfo(c.type).has_value());
        // The control-transfer answer is looked at from 16 bytes on, and forwarded below.
        EXPECT_EQ(messageTypeInfo(c.type)->minPayload, c.type == MSG_CONTROL_TRANSFER_ACK ? 16u : c.minimum);

        for (uint32_t length : {c.wellFormed, c.minimum}) {
            SCOPED_TRACE(length);
            const HubMessage m = message(c.type, length, c.fill);
            if (c.askedBy != 0) ask(c.askedBy);
            // Answers to the driver about a device go only for one used here.
            if (c.forwardedAs >= 0 && c.type != MSG_DEVICE_BIND) bindHere();
            feed(m);
            if (c.eventId != 0) {
                ASSERT_EQ(outcomes_.ids(), std::vector<int>{c.eventId});
                if (c.check) c.check(outcomes_.events()[0], length, port);
            } else {
                EXPECT_TRUE(outcomes_.ids().empty());
            }
            const auto handed = driver_.handed();
            if (c.forwardedAs < 0) {
                EXPECT_TRUE(handed.empty());
            } else {
                ASSERT_EQ(handed.size(), 1u);
                EXPECT_EQ(handed[0].connectionId, kId);
                EXPECT_EQ(handed[0].type(), c.forwardedAs);
                if (c.forwardedAs == c.type) {
                    EXPECT_EQ(handed[0].bytes, m.bytes()) << "forwarded unchanged";
                }
            }
            if (c.type == MSG_PORT_POWER_ACK)
                EXPECT_EQ(newLogLines(), std::vector<std::string>{"Change port power returned 3"});
            else
                EXPECT_TRUE(newLogLines().empty());
        }

        if (c.minimum == 0) continue;
        SCOPED_TRACE("one byte short");
        const HubMessage shortMessage = message(c.type, c.minimum - 1, c.fill);
        feed(shortMessage);
        EXPECT_TRUE(outcomes_.ids().empty());
        EXPECT_TRUE(driver_.handed().empty());
        EXPECT_TRUE(newLogLines().empty());
    }
}

TEST_F(ProtocolHandlerDispatchTest, AShortControlTransferAnswerIsForwardedUnread)
{
    bindHere();
    for (uint32_t length : {0u, 8u, 15u}) {
        const HubMessage m = message(MSG_CONTROL_TRANSFER_ACK, length, fillBytes);
        feed(m);
        ASSERT_EQ(driver_.handed().size(), 1u) << length;
        EXPECT_EQ(driver_.handed()[0].bytes, m.bytes());
    }
}

TEST_F(ProtocolHandlerDispatchTest, TypesWithoutHandlerAreLoggedAndReleased)
{
    std::set<uint8_t> handled;
    for (const auto& c : dispatchCases()) handled.insert(c.type);
    for (unsigned type = 0; type < 256; ++type) {
        if (handled.count(static_cast<uint8_t>(type))) continue;
        feed(message(static_cast<uint8_t>(type), 4, fillBytes));
        EXPECT_EQ(newLogLines(),
                  std::vector<std::string>{"(TProtocolHandler) no handler function for msg " + std::to_string(type)});
        EXPECT_TRUE(outcomes_.ids().empty()) << type;
        EXPECT_TRUE(driver_.handed().empty()) << type;
        // A server may send them at any rate: every error line brings the log window up again.
        feed(message(static_cast<uint8_t>(type), 4, fillBytes));
        EXPECT_TRUE(newLogLines().empty()) << "the same type again, on the same connection: " << type;
        EXPECT_TRUE(outcomes_.ids().empty()) << type;
        EXPECT_TRUE(driver_.handed().empty()) << type;
    }
}

TEST_F(ProtocolHandlerDispatchTest, WithoutADriverForwardedAnswersAreReleased)
{
    slot_ = nullptr;
    for (uint8_t type : {MSG_BULK_INTERRUPT_TRANSFER_ACK, MSG_CONTROL_TRANSFER_ACK, MSG_ISO_TRANSFER_PACKED_ACK}) {
        feed(message(type, 24, fillBytes));
        EXPECT_TRUE(outcomes_.ids().empty());
    }
    ask(MSG_USE_DEVICE);
    feed(message(MSG_DEVICE_BIND, 4, [](HubMessage& m) { m.setI32(33, 1); }));
    EXPECT_EQ(outcomes_.ids(), std::vector<int>{EVT_BIND_ACK}) << "the answer is still reported";
    EXPECT_TRUE(driver_.handed().empty());
}

TEST_F(ProtocolHandlerDispatchTest, BindResultsMapToCodes)
{
    const std::vector<std::pair<int32_t, int32_t>> codes = {{1, 0}, {-1, 1}, {-2, 2}, {-3, 3}, {-7, 6}, {-8, 7},
                                                            {0, 4}, {-4, 4}, {-5, 4}, {2, 4},  {-9, 4}, {INT32_MIN, 4}};
    for (auto [result, code] : codes) {
        SCOPED_TRACE(result);
        ask(MSG_USE_DEVICE);
        feed(message(MSG_DEVICE_BIND, 8, [result = result](HubMessage& m) { m.setI32(33, result); }));
        ASSERT_EQ(outcomes_.ids(), std::vector<int>{EVT_BIND_ACK});
        EXPECT_EQ(outcomes_.events()[0].payload<BindAckEvent>().code, code);
        EXPECT_EQ(driver_.handed().size(), result == 1 ? 1u : 0u) << "only a bound device goes to the driver";
    }
    ask(MSG_USE_DEVICE);
    feed(message(MSG_DEVICE_BIND, 4, [](HubMessage& m) { m.setI32(33, -6); }));
    ASSERT_EQ(outcomes_.ids(), std::vector<int>{EVT_DEVICE_BUSY});
    const auto busy = outcomes_.events()[0].payload<QualifiedAddressPayload>();
    EXPECT_EQ(busy.address, kAddress);
    EXPECT_EQ(busy.connectionId, kId);
    EXPECT_TRUE(driver_.handed().empty());
}

// The machine's driver channel ended while a use was on its way (the kernel restarted): the
// server's bind finds no driver to put the device on, and the device goes back to the server
// instead of staying held for this client with nothing here to release it.
TEST_F(ProtocolHandlerDispatchTest, ABindThatFindsNoDriverChannelGivesTheDeviceBack)
{
    ask(MSG_USE_DEVICE);
    slot_ = nullptr;
    feed(message(MSG_DEVICE_BIND, 4, [](HubMessage& m) { m.setI32(33, 1); }));
    EXPECT_EQ(outcomes_.ids(), std::vector<int>{EVT_BIND_ACK}) << "the core hears of the bind as ever";
    EXPECT_TRUE(session()->waitFor(MSG_STOP_USING_DEVICE, 10000, kAddress).has_value());
    EXPECT_EQ(newLogLines(), std::vector<std::string>{});
    EXPECT_TRUE(log_.contains("Device 119 of connection 5 was bound while no driver channel was open; it is given "
                              "back to its server"));
    slot_ = &driver_;
}

// A bind answer puts the server's device on this machine's USB stack, and an accepted password
// makes the client ask for the device: only answers to what this client asked for count.
TEST_F(ProtocolHandlerDispatchTest, AServerCannotPutADeviceOnThisMachineUnasked)
{
    auto bind = [this](uint32_t address, int32_t result) {
        return message(MSG_DEVICE_BIND, 8, [=](HubMessage& m) {
            m.setAddress(address);
            m.setI32(33, result);
        });
    };
    auto passwordAccepted = [this](uint32_t address) {
        return message(MSG_DEVICE_PASSWORD_ACK, 0, [=](HubMessage& m) { m.setAddress(address); });
    };
    const std::string unaskedBind = "(TProtocolHandler) connection 5: the server answered a use of device " +
                                    std::to_string(kAddress) + " (result 1) that this client did not ask for; the "
                                    "device is not used here";
    struct Step {
        uint8_t asked;  // the request sent first; 0: none
        uint32_t askedAddress;
        HubMessage answer;
        bool taken;
        int times = 1;  // how often the request is sent before the answer comes
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a bind nobody asked for", {{0, 0, bind(kAddress, 1), false}}},
        {"a password request nobody asked for", {{0, 0, bind(kAddress, -7), false}}},
        {"a busy answer nobody asked for", {{0, 0, bind(kAddress, -6), false}}},
        {"a bind of another device than the one asked for",
         {{MSG_USE_DEVICE, kAddress + 1, bind(kAddress, 1), false}, {0, 0, bind(kAddress + 1, 1), true}}},
        {"one bind per request", {{MSG_USE_DEVICE, kAddress, bind(kAddress, 1), true}, {0, 0, bind(kAddress, 1), false}}},
        // Two users' USE (or a USE, a STOP USING and a USE) in flight at once: the server
        // answers each, and the last answer says where the device is.
        {"two requests in flight get a bind each",
         {{MSG_USE_DEVICE, kAddress, bind(kAddress, 1), true, 2}, {0, 0, bind(kAddress, 1), true},
          {0, 0, bind(kAddress, 1), false}}},
        {"a refusal answers the request",
         {{MSG_USE_DEVICE, kAddress, bind(kAddress, -7), true}, {0, 0, bind(kAddress, 1), false}}},
        {"a password acceptance nobody asked for", {{0, 0, passwordAccepted(kAddress), false}}},
        {"a password acceptance of another device",
         {{MSG_DEVICE_PASSWORD, kAddress + 1, passwordAccepted(kAddress), false},
          {0, 0, passwordAccepted(kAddress + 1), true},
          {0, 0, passwordAccepted(kAddress + 1), false}}},
        {"a claimed port takes what its server puts on it",
         {{MSG_CLAIM_PORT, kAddress, bind(kAddress, 1), true}, {0, 0, bind(kAddress, 1), true}}},
    };
    bool bindLogged = false, passwordLogged = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) {
            for (int i = 0; step.asked != 0 && i < step.times; ++i) ask(step.asked, step.askedAddress);
            feed(step.answer);
            const bool isBind = step.answer.type() == MSG_DEVICE_BIND;
            if (!step.taken) {
                EXPECT_TRUE(outcomes_.ids().empty());
                EXPECT_TRUE(driver_.handed().empty()) << "nothing reaches the local USB stack";
                // The first of each kind on the connection is logged; a server can send them at
                // any rate, and every warning brings the log window up again.
                const auto lines = newLogLines();
                const bool first = !(isBind ? std::exchange(bindLogged, true) : std::exchange(passwordLogged, true));
                ASSERT_EQ(lines.size(), first ? 1u : 0u);
                if (first && isBind) {
                    EXPECT_EQ(lines[0], unaskedBind);
                }
                continue;
            }
            EXPECT_TRUE(newLogLines().empty());
            const int32_t result = isBind ? static_cast<int32_t>(step.answer.u32(33)) : 0;
            ASSERT_EQ(outcomes_.ids(), std::vector<int>{isBind ? (result == -6 ? EVT_DEVICE_BUSY : EVT_BIND_ACK)
                                                               : EVT_USE_DEVICE_REQUEST});
            EXPECT_EQ(driver_.handed().size(), isBind && result == 1 ? 1u : 0u);
        }
        // Each case leaves nothing asked for behind: its port is released.
        QualifiedAddressPayload port;
        port.address = kAddress;
        port.connectionId = kId;
        ThreadEventBus::postPayload(EVT_RELEASE_PORT, port);
        drainEventLoop();
        feed(bind(kAddress, 1));
        EXPECT_TRUE(driver_.handed().empty()) << "released";
    }
}

// An administration bundle opens a password prompt: a server that passed on another server's
// bundle, unasked and under that server's name, would have the user administer the other
// server through it. A bundle is taken only as the answer to this client's request for one.
TEST_F(ProtocolHandlerDispatchTest, AnAdministrationBundleIsTakenOnlyAsTheAnswerToThisClientsRequest)
{
    const HubMessage bundle = message(MSG_SERVER_ADMIN_SCRIPT, 16, fillBytes);
    const std::string unasked = "(TProtocolHandler) connection 5: the server sent an administration bundle that this "
                                "client did not ask for; it is ignored";
    struct Step {
        const char* what;
        int asks;             // requests for a bundle on this connection before the bundle
        bool otherConnection;  // the request is for another connection
        bool taken;
        bool logged;
    };
    const Step steps[] = {
        {"a bundle nobody asked for", 0, false, false, true},
        {"a bundle asked for", 1, false, true, false},
        {"a second bundle to one request", 0, false, false, false},  // logged once per connection
        {"a bundle another connection asked for", 1, true, false, false},
        {"two requests, the first bundle", 2, false, true, false},
        {"two requests, the second bundle", 0, false, true, false},
        {"and no third", 0, false, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (int i = 0; i < step.asks; ++i) {
            if (step.otherConnection) {
                ThreadEventBus::postInt(EVT_START_SERVER_ADMIN, kId + 1);
                drainEventLoop();
            } else {
                ask(MSG_START_SERVER_ADMIN);
            }
        }
        feed(bundle);
        EXPECT_EQ(outcomes_.ids(), step.taken ? std::vector<int>{EVT_SERVER_ADMIN_SCRIPT} : std::vector<int>{});
        EXPECT_EQ(newLogLines(), step.logged ? std::vector<std::string>{unasked} : std::vector<std::string>{});
    }
}

// Each answer the driver gets for a new device takes one of its bridge's local addresses until
// the connection ends; a server answering for devices it never gave this client could take them
// all. Only answers about a device used here (or about none) reach the driver.
TEST_F(ProtocolHandlerDispatchTest, AnswersForDevicesNotUsedHereReachNoDriver)
{
    auto answer = [this](uint8_t type, uint32_t address) {
        return message(type, 24, [=](HubMessage& m) {
            fillBytes(m);
            m.setAddress(address);
        });
    };
    auto unbind = [this](uint32_t address) {
        return message(MSG_DEVICE_UNBIND, 4, [=](HubMessage& m) {
            m.setAddress(address);
            m.setI32(33, 0);
        });
    };
    size_t strayLines = 0;
    auto feedAndCount = [&](const HubMessage& m) {
        feed(m);
        for (const std::string& line : newLogLines())
            strayLines += line.find("which is not used here") != std::string::npos;
    };
    // Answers for as many devices as the bridge has addresses, and more: none goes through.
    for (uint32_t address = 1000; address < 1300; ++address) {
        feedAndCount(answer(address % 2 ? MSG_BULK_INTERRUPT_TRANSFER_ACK : MSG_CONTROL_TRANSFER_ACK, address));
        ASSERT_TRUE(driver_.handed().empty()) << address;
    }
    struct Step {
        const char* what;
        HubMessage message;
        bool reachesDriver;
    };
    const std::vector<Step> steps = {
        {"an unbind of a device not used here", unbind(kAddress), false},
        {"a relayed message that names no device", answer(MSG_RELAY_32, 0), true},
        {"an answer for the device once used here", answer(MSG_BULK_INTERRUPT_TRANSFER_ACK, kAddress), true},
        {"its unbind", unbind(kAddress), true},
        {"a late answer after it", answer(MSG_RESET_PIPE_ACK, kAddress), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (std::string(step.what) == "an answer for the device once used here") bindHere();
        feedAndCount(step.message);
        EXPECT_EQ(driver_.handed().size(), step.reachesDriver ? 1u : 0u);
        if (step.message.type() == MSG_DEVICE_UNBIND) {
            EXPECT_EQ(outcomes_.ids(), std::vector<int>{EVT_UNBIND_ACK}) << "the core still hears of the unbind";
        }
    }
    EXPECT_EQ(strayLines, 1u) << "one line for the connection";
}

TEST_F(ProtocolHandlerDispatchTest, ARefusedUnshareShowsOnlyTheErrorBox)
{
    feed(message(MSG_DEVICE_UNBIND, 4, [](HubMessage& m) { m.setI32(33, -1); }));
    ASSERT_EQ(outcomes_.ids(), std::vector<int>{EVT_MESSAGE_BOX_COALESCABLE});
    const auto box = outcomes_.events()[0].payload<MessageBoxEvent>();
    EXPECT_EQ(box.message, "There was an error unsharing this device");
    EXPECT_EQ(box.style, 516);
    EXPECT_TRUE(driver_.handed().empty());

    bindHere();
    feed(message(MSG_DEVICE_UNBIND, 4, [](HubMessage& m) { m.setI32(33, 2); }));
    ASSERT_EQ(outcomes_.ids(), std::vector<int>{EVT_UNBIND_ACK});
    EXPECT_EQ(outcomes_.events()[0].payload<UnbindAckEvent>().code, 2);
    EXPECT_EQ(driver_.handed().size(), 1u);
}

TEST_F(ProtocolHandlerDispatchTest, DeviceEventTailsArePresentFromTheirLengths)
{
    auto fill = [](HubMessage& m) {
        m.setU8(169, 0xFD);                       // bits beyond 0 and 1 are not the state
        m.setText(37, 64, std::string(64, 'V'));  // fills its field: no terminator
        m.setU8(101, 'P');
        for (size_t i = 0; i < 16; ++i) m.setU8(170 + i, static_cast<uint8_t>(i + 1));
        m.setBytes(186, std::vector<uint8_t>{10, 0, 0, 9});
        m.setText(190, 64, "nick");
        m.setBytes(254, std::vector<uint8_t>{1, 2, 8, 6, 0x50});
        m.setText(259, 64, "client");
        for (size_t i = 0; i < 16; ++i) m.setU8(323 + i, static_cast<uint8_t>(0xF0 + i));
        m.setText(339, 128, "SER-9");
        m.setText(467, 64, "laptop");
        m.setU8(531, 2);
    };
    struct Tail {
        uint32_t length;
        bool clientId, ip6, serial, hostname, hide;
    };
    for (const Tail& t :
         {Tail{226, 0, 0, 0, 0, 0}, Tail{289, 0, 0, 0, 0, 0}, Tail{290, 1, 0, 0, 0, 0}, Tail{306, 1, 1, 0, 0, 0},
          Tail{434, 1, 1, 1, 0, 0}, Tail{498, 1, 1, 1, 1, 0}, Tail{499, 1, 1, 1, 1, 1}}) {
        SCOPED_TRACE(t.length);
        feed(message(MSG_DEVICE_EVENT, t.length, fill));
        ASSERT_EQ(outcomes_.ids(), std::vector<int>{EVT_DEVICE_STATE});
        const auto d = outcomes_.events()[0].payload<DeviceEvent>();
        EXPECT_EQ(d.state, 1);
        EXPECT_EQ(d.vendor, wxString(64, 'V')) << "a full field ends at its end";
        EXPECT_EQ(d.product, "P");
        EXPECT_EQ(d.boundConnectionUUID[15], 16);
        EXPECT_EQ(d.boundConnectionIp, (IPv4Bytes{10, 0, 0, 9}));
        EXPECT_EQ(d.nickname, "nick");
        EXPECT_EQ(d.numConfigurations, 1);
        EXPECT_EQ(d.numInterfacesInFirstConfiguration, 2);
        EXPECT_EQ(d.firstInterfaceClass, 8);
        EXPECT_EQ(d.firstInterfaceSubClass, 6);
        EXPECT_EQ(d.firstInterfaceProtocol, 0x50);
        EXPECT_EQ(d.clientId, t.clientId ? "client" : "");
        EXPECT_EQ(d.boundConnectionIp6[0], t.ip6 ? 0xF0 : 0);
        EXPECT_EQ(d.deviceSerial, t.serial ? "SER-9" : "");
        EXPECT_EQ(d.boundClientHostname, t.hostname ? "laptop" : "");
        EXPECT_EQ(d.hideClientInfo, t.hide);
        EXPECT_EQ(d.serverName, "Hub A");
        EXPECT_EQ(d.serverInterfaceName, "lo");
        EXPECT_EQ(d.connectionUUID, session()->uuid());
    }
}

// A text cut byte-wise at its field's end (another client's nickname, longer than the field)
// stops inside a character. Read as Latin-1, the whole name turned into "Ã¼Ã¼..."; only the
// cut piece goes. A text in another code page that stops short of its field's end is read as
// Latin-1 as before.
TEST_F(ProtocolHandlerDispatchTest, ATextCutInsideACharacterAtItsFieldsEndLosesOnlyThatCharacter)
{
    std::string umlauts;
    for (int i = 0; i < 31; ++i) umlauts += "\xC3\xBC";
    struct Row {
        const char* what;
        std::string nickname;  // the field's bytes (64 wide)
        wxString read;
    };
    const Row rows[] = {
        {"two-byte character cut before the terminator", umlauts + "\xC3", wxString::FromUTF8(umlauts)},
        {"three-byte character cut at the very end", std::string(62, 'a') + "\xE6\x97", wxString(62, 'a')},
        {"whole characters up to the end", umlauts + "b", wxString::FromUTF8(umlauts + "b")},
        {"Latin-1 short of the end", "Caf\xE9", wxString::FromUTF8("Caf\xC3\xA9")},
        {"Latin-1 inside a full field", std::string(61, 'a') + "\xE9" + "bc", wxString(61, 'a') + wxString::FromUTF8("\xC3\xA9") + "bc"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        feed(message(MSG_DEVICE_EVENT, 226, [&](HubMessage& m) {
            m.setU8(169, 1);
            m.setText(190, 64, r.nickname);
        }));
        ASSERT_EQ(outcomes_.ids(), std::vector<int>{EVT_DEVICE_STATE});
        EXPECT_EQ(outcomes_.events()[0].payload<DeviceEvent>().nickname, r.read);
    }
}

// A server may announce a device gone while this client still has it, without unbinding it:
// the handler then lets go of it as the server's unbind would, once, before the announcement.
TEST_F(ProtocolHandlerDispatchTest, ADeviceAnnouncedGoneWhileBoundHereIsUnboundFirst)
{
    const HubMessage bound = message(MSG_DEVICE_BIND, 4, [](HubMessage& m) { m.setI32(33, 1); });
    const HubMessage refused = message(MSG_DEVICE_BIND, 4, [](HubMessage& m) { m.setI32(33, -6); });
    const HubMessage unbound = message(MSG_DEVICE_UNBIND, 4, [](HubMessage& m) { m.setI32(33, 0); });
    auto announced = [this](uint32_t address, uint8_t state) {
        return message(MSG_DEVICE_EVENT, 226, [=](HubMessage& m) {
            m.setU32(165, address);
            m.setU8(169, state);
        });
    };
    const HubMessage gone = announced(kAddress, 0);
    struct Case {
        const char* name;
        std::vector<HubMessage> before;
        bool unbinds;
    };
    const std::vector<Case> cases = {
        {"bound here", {bound}, true},
        {"bound and announced in use", {bound, announced(kAddress, 3)}, true},
        {"bound twice", {bound, bound}, true},
        {"unbound by the server first", {bound, unbound}, false},
        {"let go already", {bound, gone}, false},
        {"never bound here", {}, false},
        {"in use by another client", {refused, announced(kAddress, 3)}, false},
        {"another device bound here", {message(MSG_DEVICE_BIND, 4, [](HubMessage& m) {
                                           m.setAddress(kAddress + 1);
                                           m.setI32(33, 1);
                                       })},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing bound here.
        feed(message(MSG_DEVICE_UNBIND, 4));
        feed(message(MSG_DEVICE_UNBIND, 4, [](HubMessage& m) { m.setAddress(kAddress + 1); }));
        for (const HubMessage& m : c.before) {
            if (m.type() == MSG_DEVICE_BIND) ask(MSG_USE_DEVICE, m.address());
            feed(m);
        }

        feed(gone);
        const std::vector<int> expected = c.unbinds ? std::vector<int>{EVT_UNBIND_ACK, EVT_DEVICE_STATE}
                                                    : std::vector<int>{EVT_DEVICE_STATE};
        ASSERT_EQ(outcomes_.ids(), expected);
        if (!c.unbinds) {
            EXPECT_TRUE(driver_.handed().empty());
            continue;
        }
        const auto ack = outcomes_.events()[0].payload<UnbindAckEvent>();
        EXPECT_EQ(ack.address, kAddress);
        EXPECT_EQ(ack.connectionId, kId);
        EXPECT_EQ(ack.code, 0);
        const auto handed = driver_.handed();
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].type(), MSG_DEVICE_UNBIND);
        EXPECT_EQ(handed[0].connectionId, kId);
        const auto* unbind = reinterpret_cast<const MessageHeader*>(handed[0].bytes.data());
        // The header is packed: its fields are read by value, never bound to a reference.
        const uint32_t address = unbind->address, payloadLength = unbind->payloadLength;
        EXPECT_EQ(address, kAddress);
        EXPECT_EQ(payloadLength, 4u);
        EXPECT_EQ(messageI32(*unbind, 33), 0);
    }
}

// A server that announces devices without end would have the client keep (and search) every
// one of them: past the bound, a new device is left out, once with a log line, while the
// devices already shown go on changing and a device that leaves makes room for another.
TEST_F(ProtocolHandlerDispatchTest, AServerAnnouncesNoMoreDevicesThanTheBound)
{
    using layout::DeviceEvent::kAddress;
    using layout::DeviceEvent::kState;
    auto announce = [&](uint32_t address, uint8_t state) {
        feed(message(MSG_DEVICE_EVENT, 226, [&](HubMessage& m) {
            m.setU32(kAddress, address);
            m.setU8(kState, state);
        }));
        return outcomes_.ids() == std::vector<int>{EVT_DEVICE_STATE};
    };
    const uint32_t bound = ProtocolHandler::kMaxDevicesPerServer;
    for (uint32_t address = 1; address <= bound; ++address) ASSERT_TRUE(announce(address, 1)) << address;
    ASSERT_TRUE(announce(bound, 1)) << "announced again: no new device";

    struct Step {
        const char* what;
        uint32_t address;
        uint8_t state;
        bool passed;
    };
    const Step steps[] = {
        {"one device too many", bound + 1, 1, false},
        {"another one", bound + 2, 3, false},
        {"a shown device changes", 5, 3, true},
        {"a shown device leaves", 7, 0, true},
        {"a device not shown leaves", bound + 1, 0, true},
        {"a new device takes the room", bound + 1, 1, true},
        {"and the bound holds again", bound + 3, 1, false},
    };
    size_t logged = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(announce(step.address, step.state), step.passed) << step.what;
        for (const std::string& line : newLogLines()) logged += line.find("devices") != std::string::npos;
    }
    EXPECT_EQ(logged, 1u) << "one line for the connection";
}

TEST_F(ProtocolHandlerDispatchTest, SettingsChangeRelayFieldsFollowTheLength)
{
    auto fill = [](HubMessage& m) {
        m.setU8(33, 0);                                      // no name
        m.setText(161, 37, std::string("caf\xE9 \x80", 6));  // 8-bit code page
        m.setU8(202, 1);
        m.setU8(203, 1);
        m.setU8(204, 0xAB);
        m.setU32(220, 4321);
        m.setU8(224, 1);
    };
    struct Expect {
        uint32_t length;
        bool relay, pin;
    };
    for (const Expect& e :
         {Expect{186, false, false}, Expect{187, true, false}, Expect{191, true, false}, Expect{192, true, true}}) {
        SCOPED_TRACE(e.length);
        feed(message(MSG_SERVER_CONFIG_CHANGED, e.length, fill));
        ASSERT_EQ(outcomes_.ids(), std::vector<int>{EVT_SERVER_CONFIG_CHANGED});
        const auto c = outcomes_.events()[0].payload<ServerConfigChangedEvent>();
        EXPECT_EQ(c.serverName, "");
        EXPECT_EQ(c.secondText, wxString::FromUTF8("caf\xC3\xA9 \xE2\x82\xAC"));
        EXPECT_EQ(c.lumacastAvailable, e.relay);
        EXPECT_EQ(c.lumacastEnabled, e.relay);
        EXPECT_EQ(c.lumacastId[0], e.relay ? 0xAB : 0);
        EXPECT_EQ(c.lumacastPin, e.pin ? 4321u : 0u);
        EXPECT_EQ(c.lumacastAuthorized, e.pin);
    }
}

TEST_F(ProtocolHandlerDispatchTest, ANoticeKeyIsTranslated)
{
    const wxString key = "AUTO_FIND_HUBS_MENU_ITEM";
    ASSERT_NE(translate(key), key);
    feed(message(MSG_SERVER_NOTICE, static_cast<uint32_t>(key.size()),
                 [&](HubMessage& m) { m.setText(33, key.size(), key.ToStdString()); }));
    ASSERT_EQ(outcomes_.ids(), std::vector<int>{EVT_MESSAGE_BOX_COALESCABLE});
    EXPECT_EQ(outcomes_.events()[0].payload<MessageBoxEvent>().message,
              wxString::Format("%s (127.0.0.1:%d)", translate(key), hub().port()));
}

TEST_F(ProtocolHandlerDispatchTest, AServersNoticeOrMessageIsShownUpToABound)
{
    constexpr uint32_t kBound = ProtocolHandler::kMaxShownServerTextBytes;
    struct Case {
        uint8_t type;
        uint32_t textOffset;  // in the message
        int eventId;
    };
    const Case types[] = {{MSG_SERVER_MESSAGE, layout::ServerMessage::kText, EVT_MESSAGE_BOX},
                          {MSG_SERVER_NOTICE, layout::ServerNotice::kText, EVT_MESSAGE_BOX_COALESCABLE}};
    // Up to the bound a text is shown whole; beyond it (up to a frame's worth) its beginning.
    const uint32_t lengths[] = {1, kBound - 1, kBound, kBound + 1, 4 * 1024 * 1024};
    const wxString where = wxString::Format(" (127.0.0.1:%d)", hub().port());
    bool cutLogged = false;
    for (const Case& c : types) {
        for (uint32_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", " << length << " bytes");
            std::string text(length, 'x');
            for (uint32_t i = 0; i < length; i += 97) text[i] = static_cast<char>('a' + i % 26);
            const uint32_t payload = c.textOffset - 33 + length;
            feed(message(c.type, payload, [&](HubMessage& m) { m.setText(c.textOffset, length, text); }));
            ASSERT_EQ(outcomes_.ids(), std::vector<int>{c.eventId});
            const wxString shown = outcomes_.events()[0].payload<MessageBoxEvent>().message;
            const wxString expected = wxString::FromAscii(text.substr(0, std::min(length, kBound)).c_str());
            // Compared as a whole, reported by length: a failure must not print megabytes.
            const wxString wanted = c.type == MSG_SERVER_NOTICE ? expected + where : expected;
            EXPECT_EQ(shown.length(), wanted.length());
            EXPECT_TRUE(shown == wanted);
            // Only the first text cut on the connection is logged: every warning brings the
            // log window up again.
            const std::vector<std::string> lines = newLogLines();
            if (length <= kBound || std::exchange(cutLogged, true)) {
                EXPECT_TRUE(lines.empty());
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_NE(lines[0].find("is longer than"), std::string::npos) << lines[0];
            }
        }
    }
}

// The UAS rewrite of configuration descriptors, for devices the server announced as mass storage.
class UasRewriteTest : public ProtocolHandlerDispatchTest {
protected:
    // The answers go to the driver only for devices used here.
    void SetUp() override
    {
        ProtocolHandlerDispatchTest::SetUp();
        for (uint32_t address : {kAddress, 0x10u, 0x11u, 0x12u, 0x13u, 0x14u}) bindHere(address);
    }
    // Announces a device of this connection as the server would (through the bus).
    void announce(uint32_t address, uint8_t state, uint8_t configurations = 1, uint8_t interfaceClass = 8,
                  uint16_t connectionId = kId)
    {
        DeviceEvent d;
        d.address = address;
        d.connectionId = connectionId;
        d.state = state;
        d.numConfigurations = configurations;
        d.firstInterfaceClass = interfaceClass;
        ThreadEventBus::postPayload(EVT_DEVICE_STATE, d);
        drainEventLoop();
    }
    // A configuration descriptor answer: configuration, then interfaces (class, protocol) of
    // nine bytes each.
    static HubMessage configurationAnswer(uint32_t address, std::vector<std::pair<uint8_t, uint8_t>> interfaces,
                                          int32_t result = 0, uint8_t requestType = 0x80)
    {
        std::vector<uint8_t> data = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
        uint8_t alternate = 0;
        for (auto [cls, protocol] : interfaces) {
            const std::vector<uint8_t> interface = {9, 4, 0, alternate++, 2, cls, 6, protocol, 0};
            data.insert(data.end(), interface.begin(), interface.end());
            const std::vector<uint8_t> endpoint = {7, 5, 0x81, 2, 0, 2, 0};
            data.insert(data.end(), endpoint.begin(), endpoint.end());
        }
        HubMessage m(MSG_CONTROL_TRANSFER_ACK, static_cast<uint32_t>(16 + data.size()));
        m.setAddress(address);
        m.setU8(33, requestType);
        m.setU8(34, 6);
        m.setU16(35, 0x0200);
        m.setU16(39, static_cast<uint16_t>(data.size()));
        m.setI32(41, result);
        m.setU32(45, static_cast<uint32_t>(data.size()));
        m.setBytes(49, data);
        return m;
    }
    // The protocol byte of each interface descriptor that reached the driver.
    std::vector<uint8_t> forwardedProtocols()
    {
        std::vector<uint8_t> out;
        const auto handed = driver_.handed();
        EXPECT_EQ(handed.size(), 1u);
        if (handed.empty()) return out;
        const auto& b = handed[0].bytes;
        for (size_t i = 49 + 9; i + 8 < b.size(); i += 16) out.push_back(b[i + 7]);
        return out;
    }
    size_t skipLines(uint32_t address) const
    {
        size_t n = 0;
        for (const std::string& line : newLogLines())
            n += line == "Skipping UASP for device " + std::to_string(address) + " because server doesnt support it";
        return n;
    }
};

TEST_F(UasRewriteTest, MassStorageUasInterfacesBecomeBulkOnly)
{
    announce(kAddress, 1);
    feed(configurationAnswer(kAddress, {{8, 0x62}, {8, 0x62}, {3, 0x62}, {8, 0x50}}));
    EXPECT_EQ(forwardedProtocols(), (std::vector<uint8_t>{0x50, 0x50, 0x62, 0x50}));
    EXPECT_EQ(skipLines(kAddress), 2u) << "one line per changed interface";

    announce(kAddress, 3);  // in use: still present
    feed(configurationAnswer(kAddress, {{8, 0x62}}));
    EXPECT_EQ(forwardedProtocols(), std::vector<uint8_t>{0x50});
}

TEST_F(UasRewriteTest, OtherAnswersAndDevicesPassUnchanged)
{
    announce(kAddress, 1);
    announce(0x10, 1, 2);         // two configurations
    announce(0x11, 1, 1, 3);      // not mass storage
    announce(0x12, 1, 1, 8, 99);  // another connection's
    announce(0x13, 1);
    announce(0x13, 0);  // gone again
    struct Case {
        const char* name;
        HubMessage answer;
    };
    const std::vector<Case> cases = {
        {"two configurations", configurationAnswer(0x10, {{8, 0x62}})},
        {"not mass storage", configurationAnswer(0x11, {{8, 0x62}})},
        {"another connection's", configurationAnswer(0x12, {{8, 0x62}})},
        {"gone", configurationAnswer(0x13, {{8, 0x62}})},
        {"never announced", configurationAnswer(0x14, {{8, 0x62}})},
        {"failed request", configurationAnswer(kAddress, {{8, 0x62}}, -1)},
        {"class request", configurationAnswer(kAddress, {{8, 0x62}}, 0, 0xA1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.answer);
        ASSERT_EQ(driver_.handed().size(), 1u);
        EXPECT_EQ(driver_.handed()[0].bytes, c.answer.bytes());
        EXPECT_EQ(skipLines(c.answer.address()), 0u);
    }
}

TEST_F(UasRewriteTest, AServerWithUasSupportGetsTheDescriptorUnchanged)
{
    testhub::HubOptions options;
    options.settings.uasp = true;
    Connection* uas = connect(kId + 1, options);
    ASSERT_NE(uas, nullptr);
    bindHere(kAddress, uas->protocolHandler(), kId + 1, 1);
    announce(kAddress, 1, 1, 8, kId + 1);
    const HubMessage answer = configurationAnswer(kAddress, {{8, 0x62}});
    outcomes_.clear();
    driver_.clear();
    uas->protocolHandler()->dispatch(qotest::toMessage(answer));
    ASSERT_EQ(driver_.handed().size(), 1u);
    EXPECT_EQ(driver_.handed()[0].bytes, answer.bytes());
}

TEST_F(UasRewriteTest, TheWalkStopsAtAZeroLengthAndAtTheEndOfTheData)
{
    announce(kAddress, 1);
    // A zero length byte ends the walk: the interface after it is not looked at.
    HubMessage zero = configurationAnswer(kAddress, {{8, 0x62}, {8, 0x62}});
    zero.setU8(49 + 9 + 9, 0);  // the first endpoint's length
    feed(zero);
    EXPECT_EQ(forwardedProtocols(), (std::vector<uint8_t>{0x50, 0x62}));

    // The actual length ends the data: an interface cut before its protocol byte is left.
    HubMessage cut = configurationAnswer(kAddress, {{8, 0x62}});
    cut.setU32(45, 9 + 7);
    feed(cut);
    EXPECT_EQ(forwardedProtocols(), std::vector<uint8_t>{0x62});

    // An actual length beyond the payload is bounded by the payload.
    HubMessage beyond = configurationAnswer(kAddress, {{8, 0x62}});
    beyond.setU32(45, 0xFFFFFFFF);
    feed(beyond);
    EXPECT_EQ(forwardedProtocols(), std::vector<uint8_t>{0x50});

    // A descriptor length of one steps a byte at a time and finds no interface.
    HubMessage ones = configurationAnswer(kAddress, {});
    for (size_t i = 49; i < ones.size(); ++i) ones.setU8(i, 1);
    feed(ones);
    ASSERT_EQ(driver_.handed().size(), 1u);
    EXPECT_EQ(driver_.handed()[0].bytes, ones.bytes());
}

// Whole configurations as servers send them, good and broken: which protocol bytes change,
// and which lines say so.
TEST_F(UasRewriteTest, ATableOfConfigurationsIsRewrittenOrLeftAlone)
{
    announce(kAddress, 1);
    auto storage = [](uint8_t speed) {
        testhub::DeviceSpec described;
        described.kind = testhub::DeviceKind::Storage;
        described.speed = speed;
        return testhub::SimDevice(described).configurationDescriptor();
    };
    const std::vector<uint8_t> head = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    auto with = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> d = head;
        d.insert(d.end(), tail.begin(), tail.end());
        return d;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::vector<size_t> rewritten;  // offsets in the data whose 0x62 becomes 0x50
        size_t malformedAt;             // the byte the warning names, SIZE_MAX for none
    };
    const size_t none = SIZE_MAX;
    const std::vector<uint8_t> superSpeed = storage(3), highSpeed = storage(2);
    auto uasInterfaceAt = [](const std::vector<uint8_t>& d) {
        for (size_t i = 0; i + 7 < d.size(); i += d[i])
            if (d[i + 1] == 4 && d[i + 7] == 0x62) return i + 7;
        return size_t{0};
    };
    const Case cases[] = {
        {"a UAS-only interface", with({9, 4, 0, 0, 4, 8, 6, 0x62, 0, 7, 5, 0x81, 2, 0, 2, 0}), {9 + 7}, none},
        {"bulk-only and UAS alternates with companions and pipe usage", superSpeed, {uasInterfaceAt(superSpeed)}, none},
        {"the same at high speed", highSpeed, {uasInterfaceAt(highSpeed)}, none},
        {"a vendor interface with protocol 0x62", with({9, 4, 0, 0, 0, 0xFF, 6, 0x62, 0}), {}, none},
        {"a storage interface of another subclass", with({9, 4, 0, 0, 0, 8, 2, 0x62, 0}), {9 + 7}, none},
        // Five bytes of interface: the bytes where class and protocol would be are the next
        // descriptor's, which must come through as they are.
        {"an interface shorter than nine bytes", with({5, 4, 0, 0, 0, 8, 0x41, 0x62, 0, 0, 0, 0, 0}), {}, 9},
        {"a zero length after a UAS interface", with({9, 4, 0, 0, 0, 8, 6, 0x62, 0, 0, 5, 0x81, 2, 0, 2, 0}), {9 + 7},
         18},
        {"the configuration's head alone", head, {}, none},
        {"an interface cut before its protocol byte", with({9, 4, 0, 0, 0, 8, 6}), {}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubMessage m(MSG_CONTROL_TRANSFER_ACK, static_cast<uint32_t>(16 + c.data.size()));
        m.setAddress(kAddress);
        m.setU8(33, 0x80);
        m.setU8(34, 6);
        m.setU16(35, 0x0200);
        m.setU16(39, static_cast<uint16_t>(c.data.size()));
        m.setU32(45, static_cast<uint32_t>(c.data.size()));
        m.setBytes(49, c.data);
        feed(m);
        std::vector<uint8_t> expected = m.bytes();
        for (size_t at : c.rewritten) {
            ASSERT_EQ(expected[49 + at], 0x62) << at;
            expected[49 + at] = 0x50;
        }
        ASSERT_EQ(driver_.handed().size(), 1u);
        EXPECT_EQ(driver_.handed()[0].bytes, expected);
        EXPECT_EQ(skipLines(kAddress), c.rewritten.size());
        size_t warnings = 0;
        for (const std::string& line : newLogLines()) {
            const std::string start = "(TProtocolHandler) configuration descriptor of device " + std::to_string(kAddress) +
                                      " is malformed at byte " + std::to_string(c.malformedAt) + ": ";
            if (line.rfind("(TProtocolHandler) configuration descriptor", 0) != 0) continue;
            ++warnings;
            if (c.malformedAt != none) {
                EXPECT_EQ(line.rfind(start, 0), 0u) << line;
            }
        }
        EXPECT_EQ(warnings, c.malformedAt == none ? 0u : 1u);
    }
}

// The packed isochronous answer, unpacked for the driver.
class IsoExpansionTest : public ProtocolHandlerDispatchTest {
protected:
    void SetUp() override
    {
        ProtocolHandlerDispatchTest::SetUp();
        bindHere();  // the answers go to the driver only for a device used here
    }
    struct Packet {
        uint32_t length;
        std::string bytes;  // what was received
    };
    // The lengths of the packets, as the request's rooms.
    static std::vector<uint32_t> rooms(const std::vector<Packet>& packets)
    {
        std::vector<uint32_t> out;
        for (const auto& p : packets) out.push_back(p.length);
        return out;
    }
    // How many of the handler's lines refused a packed answer since the last feed.
    size_t refusals() const
    {
        size_t n = 0;
        for (const std::string& line : newLogLines())
            if (line.find("packed isochronous answer") != std::string::npos) ++n;
        return n;
    }
    static HubMessage packed(int32_t result, const std::vector<Packet>& packets, uint32_t extra = 0)
    {
        std::string data;
        for (const auto& p : packets) data += p.bytes;
        const uint32_t n = static_cast<uint32_t>(packets.size());
        HubMessage m(MSG_ISO_TRANSFER_PACKED_ACK, static_cast<uint32_t>(12 + 12 * n + data.size() + extra));
        m.setAddress(kAddress);
        m.setI32(33, result);
        m.setU32(37, 0x11111111);
        m.setU32(41, 0x2222);
        for (uint32_t k = 0; k < n; ++k) {
            m.setU32(45 + 12 * k, packets[k].length);
            m.setU32(49 + 12 * k, static_cast<uint32_t>(packets[k].bytes.size()));
            m.setU32(53 + 12 * k, 0xC0DE0000 + k);
        }
        m.setBytes(45 + 12 * n, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        return m;
    }
    static int32_t received(const std::vector<Packet>& packets)
    {
        int32_t n = 0;
        for (const auto& p : packets) n += static_cast<int32_t>(p.bytes.size());
        return n;
    }
};

TEST_F(IsoExpansionTest, PacketsMoveToTheStartOfTheirSlots)
{
    const std::vector<Packet> packets = {{8, "abc"}, {4, ""}, {6, "WXYZ"}};
    const HubMessage m = packed(received(packets), packets);
    askIso(rooms(packets));
    feed(m);
    ASSERT_EQ(driver_.handed().size(), 1u);
    HubMessage out = HubMessage::fromBytes(driver_.handed()[0].bytes);
    EXPECT_EQ(out.type(), MSG_ISO_TRANSFER_ACK);
    EXPECT_EQ(out.payloadLength(), 12u + 36u + 18u);
    EXPECT_EQ(out.size(), 33u + 12u + 36u + 18u);
    EXPECT_EQ(std::vector<uint8_t>(out.bytes().begin() + 1, out.bytes().begin() + 29),
              std::vector<uint8_t>(m.bytes().begin() + 1, m.bytes().begin() + 29))
        << "the header's echoed fields";
    EXPECT_EQ(out.slice(33, 48), m.slice(33, 48)) << "result, frame and entries unchanged";
    const size_t data = 33 + 48;
    EXPECT_EQ(out.text(data, 3), "abc");
    EXPECT_EQ(out.text(data + 12, 4), "WXYZ");
}

TEST_F(IsoExpansionTest, OneOrNoPacketIsOnlyRenumbered)
{
    for (const auto& packets : {std::vector<Packet>{}, std::vector<Packet>{{16, "0123456789"}}}) {
        const HubMessage m = packed(received(packets), packets);
        askIso({16});
        feed(m);
        ASSERT_EQ(driver_.handed().size(), 1u);
        HubMessage out = HubMessage::fromBytes(driver_.handed()[0].bytes);
        EXPECT_EQ(out.type(), MSG_ISO_TRANSFER_ACK);
        const uint32_t slots = packets.empty() ? 0 : 16;
        EXPECT_EQ(out.payloadLength(), 12u + 12u * packets.size() + slots);
        EXPECT_EQ(out.slice(33, m.size() - 33), m.slice(33, m.size() - 33));
        for (size_t i = m.size(); i < out.size(); ++i) EXPECT_EQ(out.u8(i), 0) << "new room is zero";
    }
}

TEST_F(IsoExpansionTest, AFailedTransferCarriesNoDataAndARemainderIsIgnored)
{
    // Negative result: no packed bytes; 5 bytes that make no whole entry follow the entries.
    const HubMessage m = packed(-71, {{8, ""}, {8, ""}}, 5);
    askIso({8, 8});
    feed(m);
    ASSERT_EQ(driver_.handed().size(), 1u);
    HubMessage out = HubMessage::fromBytes(driver_.handed()[0].bytes);
    EXPECT_EQ(out.payloadLength(), 12u + 24u + 16u);
    EXPECT_EQ(out.i32(33), -71);
}

TEST_F(IsoExpansionTest, MalformedAnswersAreReleased)
{
    auto withEntry = [](HubMessage m, uint32_t k, uint32_t length, uint32_t actual) {
        m.setU32(45 + 12 * k, length);
        m.setU32(49 + 12 * k, actual);
        return m;
    };
    const std::vector<Packet> two = {{8, "ab"}, {8, "cd"}};
    struct Case {
        const char* name;
        HubMessage message;
    };
    const std::vector<Case> cases = {
        {"more data bytes than the payload holds", packed(100, two)},
        {"received more than the packet's room", withEntry(packed(received(two), two), 1, 1, 2)},
        {"received more than the data bytes", withEntry(packed(received(two), two), 1, 8, 3)},
        {"unpacked beyond the frame limit", withEntry(packed(received(two), two), 1, 52428800, 2)},
        // Two slots of 2^31 bytes: 2^32 in all, which a 32-bit sum would see as 0.
        {"slot lengths that overflow 32 bits",
         withEntry(withEntry(packed(received(two), two), 0, 0x80000000u, 2), 1, 0x80000000u, 2)},
        {"slot lengths that overflow to a small size",
         withEntry(withEntry(packed(received(two), two), 0, 0xFFFFFFF8u, 2), 1, 0x10u, 2)},
    };
    size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Their request had room for all they name: each is refused for its own fault.
        askIso({0xFFFFFFFFu, 0xFFFFFFFFu});
        feed(c.message);
        EXPECT_TRUE(driver_.handed().empty());
        EXPECT_TRUE(outcomes_.ids().empty());
        logged += refusals();
    }
    EXPECT_EQ(logged, 1u) << "one line per connection";
}

// An answer fills only what its request asked for: 57 bytes from a server once had the client
// make a 50 MiB answer for the driver.
TEST_F(IsoExpansionTest, AnAnswerBeyondItsRequestIsRefused)
{
    const std::vector<uint32_t> asked = {8, 8};
    struct Case {
        const char* name;
        HubMessage answer;
    };
    auto forRequest = [](HubMessage m, uint32_t requestId) {
        m.setRequestId(requestId);
        return m;
    };
    const std::vector<Case> cases = {
        {"one slot up to the frame limit", packed(0, {{52428800 - 57, ""}})},
        {"more packets than asked for", packed(0, {{4, ""}, {4, ""}, {4, ""}})},
        {"more room than asked for", packed(2, {{8, "ab"}, {9, ""}})},
        {"another request's id", forRequest(packed(2, {{8, "ab"}, {8, ""}}), 2)},
    };
    size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        askIso(asked, 1);
        feed(c.answer);
        EXPECT_TRUE(driver_.handed().empty());
        logged += refusals();
    }
    EXPECT_EQ(logged, 1u) << "one line per connection";
    EXPECT_EQ(connection_->isoRequests().openCount(), 1u) << "only the request nothing answered is open";

    SCOPED_TRACE("no request at all");
    feed(packed(0, {{8, ""}}));
    EXPECT_TRUE(driver_.handed().empty());
}

TEST_F(IsoExpansionTest, EachRequestIsAnsweredOnce)
{
    // Shorter slots and fewer packets than asked for are what a server may answer.
    const std::vector<Packet> answered = {{8, "abcdefgh"}, {3, "xy"}};
    const HubMessage m = packed(received(answered), answered);
    askIso({8, 8, 8});
    feed(m);
    ASSERT_EQ(driver_.handed().size(), 1u);
    HubMessage out = HubMessage::fromBytes(driver_.handed()[0].bytes);
    EXPECT_EQ(out.payloadLength(), 12u + 24u + 11u);
    EXPECT_EQ(out.text(33 + 36, 8), "abcdefgh");
    EXPECT_EQ(out.text(33 + 36 + 8, 2), "xy");
    EXPECT_EQ(connection_->isoRequests().openCount(), 0u);
    feed(m);
    EXPECT_TRUE(driver_.handed().empty()) << "the same answer again";

    // The unpacked answer of a server before the packed form ends its request too.
    askIso({8});
    const HubMessage unpacked = message(MSG_ISO_TRANSFER_ACK, 12 + 12 + 8, fillBytes);
    feed(unpacked);
    ASSERT_EQ(driver_.handed().size(), 1u);
    EXPECT_EQ(driver_.handed()[0].bytes, unpacked.bytes()) << "forwarded unchanged";
    EXPECT_EQ(connection_->isoRequests().openCount(), 0u);
    feed(packed(0, {{8, ""}}));
    EXPECT_TRUE(driver_.handed().empty());
}

TEST_F(IsoExpansionTest, TheEndOfAUseEndsItsRequests)
{
    askIso({8}, 1);
    askIso({8}, 1, kAddress + 1);
    feed(message(MSG_DEVICE_UNBIND, 4, [](HubMessage& m) { m.setI32(33, 0); }));
    EXPECT_EQ(connection_->isoRequests().openCount(), 1u) << "the other device's request stays";
    bindHere();
    HubMessage late = packed(0, {{8, ""}});
    late.setRequestId(1);
    feed(late);
    EXPECT_TRUE(driver_.handed().empty());
}

// Through the real receive path: the server's messages arrive in order on the dispatch thread.
TEST_F(ProtocolHandlerDispatchTest, ServerMessagesArriveInOrderThroughTheDispatchThread)
{
    HubMessage unknown(100, 0);
    HubMessage secondLogin(MSG_LOGIN_ACK, 4);
    HubMessage accepted(MSG_DEVICE_PASSWORD_ACK, 0);
    accepted.setAddress(0x42);
    ask(MSG_DEVICE_PASSWORD, 0x42);
    ASSERT_TRUE(session()->send(unknown));
    ASSERT_TRUE(session()->send(secondLogin));
    ASSERT_TRUE(session()->send(accepted));
    ASSERT_TRUE(qotest::pumpUntil([&] { return outcomes_.first(EVT_USE_DEVICE_REQUEST) != nullptr; }));
    EXPECT_EQ(outcomes_.first(EVT_USE_DEVICE_REQUEST)->payload<QualifiedAddressPayload>().address, 0x42u);
    EXPECT_TRUE(log_.contains("(TProtocolHandler) no handler function for msg 100"));
    EXPECT_TRUE(log_.contains("(TProtocolHandler) no handler function for msg 1"));
}

}  // namespace
