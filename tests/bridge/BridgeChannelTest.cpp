// The bridge on the hub driver loaded into kernelhost: the login at start and the logout at
// stop, binds carried to the hub so that the child appears, the address mapping both ways,
// and the channel threads' handling of the faults the device I/O can show.
#include <gtest/gtest.h>

#include <algorithm>

#include "BindRecord.h"
#include "BridgeTestSupport.h"
#include "ConnectionTestSupport.h"
#include "DriverHostFixture.h"
#include "LogCapture.h"
#include "ProtocolHandlerTestSupport.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/ComPortAddedPayload.h"
#include "core/LocalApplication.h"
#include "core/SetDebugLevelPayload.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventIds.h"
#include "support/EventLoopRunner.h"
#include "SimDevice.h"
#include "bridge/WindowsClientDriver.h"
#include "connection/Connection.h"
#include "core/ConnectionEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/win32/DeviceIoFaults.h"
#include "platform/win32/WinError.h"
#include "support/ProcessRunner.h"

using namespace bridgetest;
using namespace std::chrono_literals;
using platform::DeviceIoFaultPoint;

namespace {

// The hub's two channel controls, at which the injected faults are aimed: the send thread
// transmits while the receive thread has a receive pending, and either may call next.
constexpr uint32_t kTransmit = kernel::kIoctlHubTransmit;
constexpr uint32_t kReceive = kernel::kIoctlHubReceive;

constexpr uint8_t kUnbind = 7, kControlTransfer = 13, kBind = 39, kStopUsingDevice = 35;

testhub::DeviceSpec deviceSpec(uint32_t address, const std::string& serial)
{
    testhub::DeviceSpec deviceSpec;
    deviceSpec.address = address;
    deviceSpec.serial = serial;
    return deviceSpec;
}

// The bind answer a server sends for a device, as the connection hands it to the bridge.
MessageHeader* bindAnswer(uint32_t address, const std::string& serial)
{
    testhub::SimDevice device(deviceSpec(address, serial));
    const testhub::HubMessage answer = testhub::buildBindAnswer(device, "SRV1");
    MessageHeader* message = newMessage(answer.payloadLength());
    std::memcpy(messageBytes(message), answer.bytes().data(), answer.bytes().size());
    message->address = address;
    return message;
}

std::string childPath(const std::string& serial) { return "USB\\VID_1234&PID_5678\\" + serial; }

class BridgeChannelTest : public DriverHostFixture {
protected:
    void SetUp() override
    {
        DriverHostFixture::SetUp();
        platform::clearDeviceIoFaults();
        connections.add(3);
        connections.add(4);
    }
    void TearDown() override
    {
        if (bridge && started) bridge->stop();
        bridge.reset();
        platform::clearDeviceIoFaults();
        DriverHostFixture::TearDown();
    }
    WindowsClientDriver::Host host()
    {
        WindowsClientDriver::Host h;
        h.config = &app;
        h.connections = [this] { return &connections; };
        h.messageTrace = [this] { return trace.load(); };
        h.loginTimeout = 3s;
        h.usb3Mode = usb3Controller;
        return h;
    }
    bool startBridge()
    {
        bridge = std::make_unique<WindowsClientDriver>(host());
        started = bridge->start();
        return started;
    }
    static bool appears(const std::string& path)
    {
        return qotest::waitUntil([&] { return devctl({"show", path}).exitCode == 0; }, 10s);
    }
    static bool disappears(const std::string& path)
    {
        return qotest::waitUntil([&] { return devctl({"show", path}).exitCode != 0; }, 10s);
    }
    bool logged(const wxString& text, int ms = 10000)
    {
        return qotest::pumpUntil([&] { return log.contains(text); }, ms);
    }
    bool loggedStart(const wxString& text, int ms = 10000)
    {
        return qotest::pumpUntil(
            [&] {
                auto lines = log.messages();
                return std::any_of(lines.begin(), lines.end(), [&](const wxString& l) { return l.StartsWith(text); });
            },
            ms);
    }
    // What a message from the driver with local address `local` reaches: {connection, address}.
    std::pair<uint16_t, uint32_t> receivedAs(uint8_t local)
    {
        const size_t before = connections.sent().size();
        const auto bytes = messageBytesOf(kControlTransfer, local, std::string(8, '\x80'), 0x77);
        bridge->deliverReceived(bytes.data(), bytes.size());
        // Only this message: the function driver on a bound child sends requests of its own.
        const auto sent = connections.sent();
        for (size_t i = before; i < sent.size(); ++i) {
            uint32_t requestId = 0;
            std::memcpy(&requestId, sent[i].bytes.data() + 5, 4);
            if (requestId == 0x01020304) return {sent[i].connectionId, sent[i].address()};
        }
        return {0, 0};
    }
    void closeConnection(uint16_t id)
    {
        ConnectionEvent closed;
        closed.connectionId = id;
        closed.state = 8;
        wxThreadEvent event(wxEVT_THREAD, EVT_CONNECTION_STATE);
        event.SetPayload(closed);
        bridge->onConnectionEvent(event);
    }

    // A connection closes while the binds of two of its devices still wait in the send queue
    // behind other work: both devices leave the local stack before the connection's local
    // addresses are freed, so none stays bound that no server answers for, and the device that
    // takes a freed local address next is bound as itself.
    void bindsStillQueuedAtACloseAreDetached()
    {
        ASSERT_TRUE(startBridge());
        for (int i = 0; i < 60; ++i) {
            MessageHeader* busy = newMessage(0);
            busy->type = kUnbind;
            busy->address = 0;  // names no device: the driver only looks it up
            bridge->queueDriverMsg(busy, 4);
        }
        bridge->queueDriverMsg(bindAnswer(7, "Q7"), 3);
        bridge->queueDriverMsg(bindAnswer(8, "Q8"), 3);
        closeConnection(3);
        bridge->queueDriverMsg(bindAnswer(9, "R9"), 4);
        uint16_t port = 0;
        ASSERT_TRUE(qotest::waitUntil([&] { return bridge->boundRootPort(9, 4, &port); }, 20s));
        EXPECT_EQ(bridge->boundDeviceCount(), 1u);
        EXPECT_FALSE(bridge->boundRootPort(7, 3, &port));
        EXPECT_FALSE(bridge->boundRootPort(8, 3, &port));
        if (usb3Controller) {
            // Nothing answers the root hub's reads here, so no node shows: the controller's
            // ports tell. The device of the freed address took a root port of its own.
            ASSERT_TRUE(bridge->boundRootPort(9, 4, &port));
            EXPECT_NE(port, 0);
        } else {
            ASSERT_TRUE(appears(childPath("R9"))) << devctl({"tree"}).out;
            EXPECT_TRUE(disappears(childPath("Q7"))) << devctl({"tree"}).out;
            EXPECT_TRUE(disappears(childPath("Q8"))) << devctl({"tree"}).out;
        }
        EXPECT_EQ(receivedAs(4), std::make_pair(uint16_t{4}, uint32_t{9})) << "the freed address is used first";
    }

    LogCapture log;
    qotest::SettingsApplication app;
    FakeConnections connections;
    std::unique_ptr<WindowsClientDriver> bridge;
    bool started = false;
    std::atomic<bool> trace{false};
};

}  // namespace

// Hands every log line to the bus as a status text of its own, so that the texts show on the
// bus in the order in which they were posted and logged.
class LogLinesOnTheBus : public wxLog {
public:
    LogLinesOnTheBus() : previous_(wxLog::SetActiveTarget(this)) {}
    ~LogLinesOnTheBus() override { wxLog::SetActiveTarget(previous_); }

protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override
    {
        ThreadEventBus::postString(EVT_STATUS_TEXT, "log: " + message);
    }

private:
    wxLog* previous_;
};

TEST_F(BridgeChannelTest, TheWaitNoticeShowsBeforeTheDriversAreCheckedAndGoesAfterTheStart)
{
    qotest::EventRecorder recorder({EVT_STATUS_TEXT});
    LocalApplication core(wxApp::GetInstance());
    bridge = std::make_unique<WindowsClientDriver>(host());
    {
        LogLinesOnTheBus lines;
        started = bridge->start(core);
    }
    drainEventLoop();
    std::vector<std::string> texts;
    for (const auto& event : recorder.events()) texts.push_back(event.event->GetString().utf8_string());
    const std::string all = testing::PrintToString(texts);
    ASSERT_TRUE(started) << all;
    ASSERT_GE(texts.size(), 3u) << all;
    EXPECT_EQ(texts.front(), "(Please wait, loading driver...)") << all;
    // The check says what it found ("Drivers are up-to-date", "... old ...", "No drivers ...").
    const auto checked = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("log: Drivers are ", 0) == 0 || t.rfind("log: No drivers found", 0) == 0;
    });
    EXPECT_NE(checked, texts.end()) << all;
    EXPECT_EQ(texts.back(), "") << all;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "(Please wait, loading driver...)"), 1) << all;
}

TEST_F(BridgeChannelTest, LogsInCarriesBindsAndUnbindsAndLogsOut)
{
    ASSERT_TRUE(startBridge());
    EXPECT_EQ(bridge->interfaceVersion(), 2);
    EXPECT_TRUE(logged("Connected to the Velantra Driver (Version 2)"));

    // Two devices of one server address on two connections: two children.
    bridge->queueDriverMsg(bindAnswer(7, "A7"), 3);
    bridge->queueDriverMsg(bindAnswer(7, "B7"), 4);
    ASSERT_TRUE(appears(childPath("A7")));
    ASSERT_TRUE(appears(childPath("B7")));
    ASSERT_TRUE(qotest::waitUntil([&] { return bridge->boundDeviceCount() == 2; }, 5s));
    uint16_t port = 99;
    ASSERT_TRUE(bridge->boundRootPort(7, 3, &port));
    EXPECT_EQ(port, 0) << "the USB 2 hub reports no root port";

    // A COM port names the bound device on its root port; another port names none.
    {
        qotest::EventRecorder recorder({EVT_DEVICE_COM_PORT});
        for (uint16_t rootPort : {3, 0}) {
            wxThreadEvent event(wxEVT_THREAD, EVT_COM_PORT_ADDED);
            event.SetPayload(ComPortAddedPayload("COM7", rootPort));
            bridge->onComPortAdded(event);
        }
        drainEventLoop();
        ASSERT_EQ(recorder.events().size(), 1u);
        const auto named = recorder.events()[0].payload<AddressConnIdStringPayload>();
        EXPECT_EQ(named.address, 7u);
        EXPECT_TRUE(named.connectionId == 3 || named.connectionId == 4);
        EXPECT_EQ(named.string, "COM7");
    }

    // The hub's requests come back to the connection of the device, with its server address.
    EXPECT_EQ(receivedAs(4), std::make_pair(uint16_t{3}, uint32_t{7}));
    EXPECT_EQ(receivedAs(5), std::make_pair(uint16_t{4}, uint32_t{7}));
    EXPECT_EQ(receivedAs(6), std::make_pair(uint16_t{0}, uint32_t{0})) << "a free local address names no device";

    // A server's unbind answer removes its device only.
    MessageHeader* unbind = newMessage(4);
    unbind->type = kUnbind;
    unbind->address = 7;
    bridge->queueDriverMsg(unbind, 4);
    EXPECT_TRUE(disappears(childPath("B7")));
    EXPECT_TRUE(appears(childPath("A7")));
    ASSERT_TRUE(qotest::waitUntil([&] { return bridge->boundDeviceCount() == 1; }, 5s));

    // The connection of the other one closes: its device is unbound, its addresses freed.
    closeConnection(3);
    EXPECT_TRUE(disappears(childPath("A7")));
    ASSERT_TRUE(qotest::waitUntil([&] { return bridge->boundDeviceCount() == 0; }, 5s));
    ASSERT_TRUE(qotest::waitUntil([&] { return receivedAs(4).first == 0; }, 5s));
    EXPECT_EQ(receivedAs(5), std::make_pair(uint16_t{4}, uint32_t{7})) << "another connection keeps its address";

    bridge->queueDriverMsg(bindAnswer(9, "C9"), 3);
    ASSERT_TRUE(appears(childPath("C9")));
    ASSERT_TRUE(qotest::waitUntil([&] { return bridge->boundDeviceCount() == 1; }, 5s));
    EXPECT_EQ(receivedAs(4), std::make_pair(uint16_t{3}, uint32_t{9})) << "the freed address is used first";

    // Stop unbinds what is bound and logs out: the receive thread ends with the logout answer.
    bridge->stop();
    started = false;
    EXPECT_TRUE(disappears(childPath("C9")));
    EXPECT_EQ(bridge->boundDeviceCount(), 0u);
}

TEST_F(BridgeChannelTest, BindsStillQueuedWhenTheirConnectionClosesAreDetachedBeforeItsAddressesAreFreed)
{
    bindsStillQueuedAtACloseAreDetached();
}

// Binds of a connection's server as the connection hands them over: the whole path from
// testhub's answer to the child on the hub.
TEST_F(BridgeChannelTest, AUseOfATesthubDeviceMakesItsChildAppear)
{
    testhub::HubOptions options;
    options.devices.push_back(deviceSpec(21, "TH21"));
    auto hub = qotest::startHub(std::move(options));
    ASSERT_TRUE(hub);
    ASSERT_TRUE(startBridge());
    ClientDriverSlot slot{bridge.get()};
    qotest::ConnectionRecorder recorder;
    Connection connection(5, qotest::transportTo(hub->port(), app), "lookup-name", slot, &app);
    connections.add(5);
    connections.setRoute([&](uint16_t, MessageHeader* message) { connection.queueMsg(message); });
    connection.start();
    ASSERT_TRUE(qotest::pumpUntil([&] {
        auto sessions = hub->sessions();
        return connection.protocolHandler() != nullptr && !sessions.empty() && sessions[0]->ready();
    }));

    QualifiedAddressPayload use;
    use.address = 21;
    use.connectionId = 5;
    ThreadEventBus::postPayload(EVT_USE_DEVICE, use);
    ASSERT_TRUE(qotest::pumpUntil([&] { return bridge->boundDeviceCount() == 1; }, 10000));
    EXPECT_TRUE(appears(childPath("TH21")));

    // A request of the hub goes to the server as the device's own address.
    const auto bytes = messageBytesOf(kControlTransfer, 4, std::string(8, '\0'), 0x55);
    bridge->deliverReceived(bytes.data(), bytes.size());
    EXPECT_TRUE(qotest::pumpUntil([&] {
        // (The hub's own requests for the new device may come before it.)
        for (const testhub::HubMessage& m : hub->sessions()[0]->received())
            if (m.bytes().at(0) == kControlTransfer && m.bytes().at(25) == 21 && m.bytes().at(17) == 0x55) return true;
        return false;
    }));

    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 5);
    EXPECT_TRUE(qotest::pumpUntil([&] { return recorder.reached(5, Connection::kClosed); }, 10000));
    closeConnection(5);
    EXPECT_TRUE(disappears(childPath("TH21")));
    connections.setRoute(nullptr);
    connections.remove(5);
}

// On the USB 3 controller each bound device takes a root port of its own, which the bind's
// completion reports and the bridge records: two devices used one after the other of a server
// take ports 1 and 2, and appear below the controller at those ports.
class BridgeOnUsb3ControllerTest : public BridgeChannelTest {
protected:
    void SetUp() override
    {
        usb3Controller = true;
        BridgeChannelTest::SetUp();
    }
    void TearDown() override
    {
        if (connection) {
            ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, connection->id());
            closeConnection(connection->id());
            connections.setRoute(nullptr);
            connections.remove(connection->id());
            drainEventLoop();  // the close is not left for a later test's connection of that id
            connection.reset();
        }
        BridgeChannelTest::TearDown();
    }
    // Starts the bridge and a connection `id` to the hub whose messages for the server the
    // bridge hands to it; true once the server has its client.
    bool connectThroughTheBridge(const testhub::HubServer& hub, uint16_t id)
    {
        if (!startBridge()) return false;
        slot = bridge.get();
        connection = std::make_unique<Connection>(id, qotest::transportTo(hub.port(), app), "lookup-name", slot, &app);
        connections.add(id);
        connections.setRoute([this](uint16_t, MessageHeader* message) { connection->queueMsg(message); });
        connection->start();
        return qotest::pumpUntil([&] {
            auto sessions = hub.sessions();
            return connection->protocolHandler() != nullptr && !sessions.empty() && sessions[0]->ready();
        });
    }
    void use(uint32_t address)
    {
        QualifiedAddressPayload device;
        device.address = address;
        device.connectionId = connection->id();
        ThreadEventBus::postPayload(EVT_USE_DEVICE, device);
    }
    ClientDriverSlot slot{nullptr};
    std::unique_ptr<Connection> connection;
};

TEST_F(BridgeOnUsb3ControllerTest, EachBoundDeviceRecordsTheRootPortItTook)
{
    testhub::HubOptions options;
    options.devices.push_back(deviceSpec(21, "TH21"));
    options.devices.push_back(deviceSpec(22, "TH22"));
    auto hub = qotest::startHub(std::move(options));
    ASSERT_TRUE(hub);
    ASSERT_TRUE(connectThroughTheBridge(*hub, 5));

    for (uint32_t address : {21u, 22u}) {
        use(address);
        const size_t bound = address - 20;
        ASSERT_TRUE(qotest::pumpUntil([&] { return bridge->boundDeviceCount() == bound; }, 10000)) << address;
        uint16_t port = 0;
        ASSERT_TRUE(bridge->boundRootPort(address, 5, &port));
        EXPECT_EQ(port, bound) << address;
        const std::string child = childPath("TH" + std::to_string(address));
        ASSERT_TRUE(appears(child)) << devctl({"tree"}).out;
        const std::string shown = devctl({"show", child}).out;
        EXPECT_NE(shown.find("Parent: " + controllerNode + "\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Location: Port_#000" + std::to_string(bound) + ".Hub_#0001\n"), std::string::npos) << shown;
    }

    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 5);
    closeConnection(5);
    EXPECT_TRUE(disappears(childPath("TH21")));
    EXPECT_TRUE(disappears(childPath("TH22")));
}

TEST_F(BridgeOnUsb3ControllerTest, BindsStillQueuedWhenTheirConnectionClosesAreDetachedBeforeItsAddressesAreFreed)
{
    bindsStillQueuedAtACloseAreDetached();
}

// A device the controller cannot attach (every root port of its speed taken) is not on this
// machine: it is not recorded as bound, the failure is logged, and its server is asked to take
// it back rather than keep it for us.
TEST_F(BridgeOnUsb3ControllerTest, ADeviceWithoutAFreeRootPortIsGivenBackToItsServer)
{
    constexpr uint32_t kPortsOfItsSpeed = 32;  // twusb3hc's root ports for high speed
    constexpr uint32_t first = 21, last = first + kPortsOfItsSpeed;
    testhub::HubOptions options;
    for (uint32_t address = first; address <= last; ++address)
        options.devices.push_back(deviceSpec(address, "TH" + std::to_string(address)));
    auto hub = qotest::startHub(std::move(options));
    ASSERT_TRUE(hub);
    // Connection 6: a close of 5 that the test before posted may still be on its way.
    ASSERT_TRUE(connectThroughTheBridge(*hub, 6));

    auto stopUsingSent = [&](uint32_t address) {
        for (const testhub::HubMessage& m : hub->sessions()[0]->received())
            if (m.type() == kStopUsingDevice && m.address() == address) return true;
        return false;
    };
    for (uint32_t address = first; address <= last; ++address) {
        use(address);
        if (address < last) {
            ASSERT_TRUE(qotest::pumpUntil([&] { return bridge->boundDeviceCount() == address - first + 1; }, 10000))
                << address;
        }
    }
    const std::string given = "Device " + std::to_string(last) + " of connection 6 could not be attached to the USB "
                              "controller; it is given back to its server";
    EXPECT_TRUE(logged(wxString::FromUTF8(given))) << given;
    EXPECT_TRUE(qotest::pumpUntil([&] { return stopUsingSent(last); }, 10000));
    EXPECT_EQ(bridge->boundDeviceCount(), kPortsOfItsSpeed);
    uint16_t port = 0;
    EXPECT_FALSE(bridge->boundRootPort(last, 6, &port));
    for (uint32_t address = first; address < last; ++address) EXPECT_FALSE(stopUsingSent(address)) << address;
    // The core asks, when the server announces it free again, so that a switch does not take
    // it straight back; the answer is given once.
    EXPECT_FALSE(bridge->takeGivenBack(first, 6)) << "attached, not given back";
    EXPECT_TRUE(bridge->takeGivenBack(last, 6));
    EXPECT_FALSE(bridge->takeGivenBack(last, 6)) << "asked once, forgotten";

    // Used again (a switch retries it): given back again, said once more but not as an error,
    // which would bring System Messages to the front each time.
    const std::string still = "Device " + std::to_string(last) + " of connection 6 could still not be attached to "
                              "the USB controller; it is given back to its server";
    ASSERT_TRUE(qotest::pumpUntil(
        [&] {
            use(last);
            return logged(wxString::FromUTF8(still), 2000);
        },
        20000))
        << still;
    EXPECT_EQ(log.levelsOf(wxString::FromUTF8(given)), std::vector<wxLogLevel>{wxLOG_Error});
    EXPECT_EQ(log.levelsOf(wxString::FromUTF8(still)).front(), wxLogLevel(wxLOG_Message));
    EXPECT_TRUE(bridge->takeGivenBack(last, 6));
}

// The receive buffer follows what the driver asks for: it grows to the size a waiting message
// needs and shrinks under resource pressure, halving down to its start size.
TEST_F(BridgeChannelTest, TheReceiveBufferGrowsForALargerMessageAndShrinksUnderPressure)
{
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint64_t>> completions;  // faults of the first receives
        size_t bufferAfter;
        std::vector<wxString> lines;
    };
    const Case cases[] = {
        {"a 10,000-byte message waits", {{122, 10000}}, 10000, {}},
        {"exhausted on a 20,000-byte buffer three times",
         {{122, 20000}, {1450, 0}, {1450, 0}, {1450, 0}},
         4096,
         {"Warning driver rx (Overlapped) resources exhausted, shrinking buffer 20000 -> 10000",
          "Warning driver rx (Overlapped) resources exhausted, shrinking buffer 10000 -> 5000",
          "Warning driver rx (Overlapped) resources exhausted, shrinking buffer 5000 -> 4096"}},
        {"exhausted at the start size", {{1450, 0}, {1450, 0}}, 4096,
         {"Warning driver rx (Overlapped) resources exhausted, shrinking buffer 4096 -> 4096"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [error, information] : c.completions)
            platform::injectDeviceIoFault(DeviceIoFaultPoint::IoControlCompletion, error, 1, information, kReceive);
        ASSERT_TRUE(startBridge());
        EXPECT_EQ(bridge->receiveBufferSize(), c.bufferAfter);
        for (const wxString& line : c.lines) EXPECT_TRUE(logged(line, 2000)) << line;
        bridge->stop();
        started = false;
        bridge.reset();
    }
}

// Exhausted resources on the calls themselves: both threads wait and issue the same request
// again; nothing is lost.
TEST_F(BridgeChannelTest, ExhaustedResourcesOnACallAreRetried)
{
    platform::injectDeviceIoFault(DeviceIoFaultPoint::IoControlCall, 1450, 1, 0, kReceive);
    ASSERT_TRUE(startBridge());
    EXPECT_TRUE(logged("Warning driver rx (deviceIo) resources exhausted!"));

    platform::injectDeviceIoFault(DeviceIoFaultPoint::IoControlCall, 1450, 1, 0, kTransmit);
    bridge->queueDriverMsg(bindAnswer(7, "R1"), 3);
    EXPECT_TRUE(appears(childPath("R1")));
    EXPECT_TRUE(logged("Warning tx (deviceIo) resources exhausted!"));

    platform::injectDeviceIoFault(DeviceIoFaultPoint::IoControlCompletion, 1450, 1, 0, kTransmit);
    bridge->queueDriverMsg(bindAnswer(8, "R2"), 3);
    EXPECT_TRUE(appears(childPath("R2")));
    EXPECT_TRUE(logged("Warning tx (overlapped) resources exhausted"));
}

// A message the hub refuses as malformed is dropped alone; so is a bind too short to hold the
// fields the bridge writes. The devices after them still bind.
TEST_F(BridgeChannelTest, ARefusedOrShortMessageIsDroppedAndTheSendThreadGoesOn)
{
    ASSERT_TRUE(startBridge());

    platform::injectDeviceIoFault(DeviceIoFaultPoint::IoControlCompletion, 87, 1, 0, kTransmit);
    bridge->queueDriverMsg(bindAnswer(7, "X1"), 3);
    EXPECT_TRUE(loggedStart("The driver refused message 39 for address 4 as malformed"));

    // Long enough for the bridge's fields, too short for the hub: the hub refuses it.
    MessageHeader* shortRecord = newMessage(65700);
    shortRecord->type = kBind;
    shortRecord->address = 8;
    bridge->queueDriverMsg(shortRecord, 3);
    // Too short for the bridge's fields: never written, never sent.
    MessageHeader* stub = newMessage(4);
    stub->type = kBind;
    stub->address = 9;
    bridge->queueDriverMsg(stub, 3);

    bridge->queueDriverMsg(bindAnswer(10, "X2"), 3);
    EXPECT_TRUE(appears(childPath("X2")));
    EXPECT_TRUE(loggedStart("The driver refused message 39 for address 5 as malformed"));
    EXPECT_TRUE(loggedStart("Dropped a device bind of 37 bytes from connection 3"));
    EXPECT_EQ(devctl({"show", childPath("X1")}).exitCode == 0, false);
    EXPECT_TRUE(qotest::waitUntil([&] { return bridge->boundDeviceCount() == 1; }, 5s));
    uint16_t port = 0;
    EXPECT_FALSE(bridge->boundRootPort(7, 3, &port)) << "a refused bind is not bound";
}

// A stream answer too short for its result closes the server's connection: the driver could
// not end the stream request it answers. A sound one goes down as any answer does.
TEST_F(BridgeChannelTest, AMalformedStreamAnswerClosesItsConnectionWithALogLine)
{
    ASSERT_TRUE(startBridge());
    qotest::EventRecorder recorder({EVT_CLOSE_CONNECTION});
    auto closeLines = [&](const std::string& start) {
        const auto lines = log.messages();
        return std::count_if(lines.begin(), lines.end(), [&](const wxString& l) { return l.StartsWith(start); });
    };
    // Too short for the result: each closes its connection, and the send thread goes on.
    bridge->queueDriverMsg(newMessageOf(messageBytesOf(71, 7, "")), 3);
    bridge->queueDriverMsg(newMessageOf(messageBytesOf(73, 7, std::string(3, '\0'))), 3);
    // Sound answers (a longer one too) go down unread.
    bridge->queueDriverMsg(newMessageOf(messageBytesOf(71, 7, std::string(4, '\0'))), 3);
    bridge->queueDriverMsg(newMessageOf(messageBytesOf(73, 7, std::string("\xF0\xFF\xFF\xFF\x01", 5))), 3);
    // The last one marks the end: everything queued before it has been handled.
    bridge->queueDriverMsg(newMessageOf(messageBytesOf(71, 8, std::string(2, '\0'))), 4);
    ASSERT_TRUE(loggedStart("Closing connection 4: malformed stream answer 71 (payloadLength 2) for address 8"));
    // The line is logged before its close is posted: the close of 4 is waited for itself.
    ASSERT_TRUE(qotest::pumpUntil([&] {
        for (const auto& event : recorder.events())
            if (event.event->GetInt() == 4) return true;
        return false;
    }));
    drainEventLoop();
    EXPECT_EQ(closeLines("Closing connection 3: malformed stream answer 71 (payloadLength 0)"), 1);
    EXPECT_EQ(closeLines("Closing connection 3: malformed stream answer 73 (payloadLength 3)"), 1);
    EXPECT_EQ(closeLines("Closing connection 3:"), 2) << "the sound answers close nothing";
    std::vector<int> closed;
    for (const auto& event : recorder.events()) closed.push_back(event.event->GetInt());
    EXPECT_EQ(closed, (std::vector<int>{3, 3, 4}));
    EXPECT_TRUE(bridge->channelOpen());
}

// A receive that fails otherwise ends the receive thread: the login answer never comes, and
// start gives up after its bounded wait and closes the channel.
TEST_F(BridgeChannelTest, AFailedReceiveEndsTheReceiveThreadAndStartFails)
{
    platform::injectDeviceIoFault(DeviceIoFaultPoint::IoControlCompletion, 87, 1, 0, kReceive);
    EXPECT_FALSE(startBridge());
    EXPECT_TRUE(loggedStart("rx GetOverlappedResult failed"));
    EXPECT_TRUE(logged("The driver did not answer the login within 3000 ms"));
    // The hub is free for the next client at once, and what the driver still held for the
    // first (its login's and logout's answers) does not reach it: its channel stays open and
    // carries a bind through.
    platform::clearDeviceIoFaults();
    ASSERT_TRUE(startBridge());
    bridge->queueDriverMsg(bindAnswer(7, "R1"), 3);
    EXPECT_TRUE(appears(childPath("R1")));
    EXPECT_TRUE(bridge->channelOpen());
    EXPECT_FALSE(log.contains("The driver channel ended"));
}

// 251 devices over several connections through the send thread: every one has its own local
// address, the 252nd gets none, and a closed connection's addresses are used again.
TEST_F(BridgeChannelTest, TheSendThreadMaps251DevicesAndRefusesThe252nd)
{
    ASSERT_TRUE(startBridge());
    connections.add(5);
    for (unsigned i = 0; i < 251; ++i) {
        MessageHeader* unbind = newMessage(0);
        unbind->type = kUnbind;
        unbind->address = 100 + i / 3;
        bridge->queueDriverMsg(unbind, static_cast<uint16_t>(3 + i % 3));
    }
    ASSERT_TRUE(qotest::waitUntil([&] { return receivedAs(254).first != 0; }, 20s));
    for (unsigned i = 0; i < 251; i += 25)
        EXPECT_EQ(receivedAs(static_cast<uint8_t>(4 + i)), std::make_pair(uint16_t(3 + i % 3), uint32_t{100 + i / 3}));
    MessageHeader* oneMore = newMessage(0);
    oneMore->type = kUnbind;
    oneMore->address = 999;
    bridge->queueDriverMsg(oneMore, 3);
    EXPECT_TRUE(logged("Internal error, out of addresses!"));

    closeConnection(4);
    MessageHeader* again = newMessage(0);
    again->type = kUnbind;
    again->address = 999;
    bridge->queueDriverMsg(again, 3);
    ASSERT_TRUE(qotest::waitUntil([&] { return receivedAs(5) == std::make_pair(uint16_t{3}, uint32_t{999}); }, 10s));
    EXPECT_EQ(receivedAs(8).first, 0) << "connection 4's other addresses stay free";
    EXPECT_EQ(receivedAs(4), std::make_pair(uint16_t{3}, uint32_t{100}));
}

// With "/General/OptimizeIso" the bridge answers pipe resets and aborts itself at once; the
// trace shows each message both ways with the server's address of its device.
TEST_F(BridgeChannelTest, PipeRequestsAreAnsweredLocallyWhenOptimizeIsoIsOn)
{
    app.set("/General/OptimizeIso", 1L);
    trace = true;
    ASSERT_TRUE(startBridge());
    EXPECT_TRUE(logged("Optimizing Isochronous transmission set to ON"));
    bridge->queueDriverMsg(bindAnswer(7, "P7"), 3);
    ASSERT_TRUE(appears(childPath("P7")));

    const auto reset = messageBytesOf(28, 4, "", 0x77);
    bridge->deliverReceived(reset.data(), reset.size());
    EXPECT_TRUE(logged("d->u:28 07"));
    EXPECT_TRUE(logged("u->d:29 07")) << "the acknowledgement, for the same device";
    // The function driver on the child sends its own requests meanwhile: count by type.
    auto sentOfType = [this](uint8_t type) {
        const auto sent = connections.sent();
        return std::count_if(sent.begin(), sent.end(), [type](const FakeConnections::Sent& m) { return m.type() == type; });
    };
    EXPECT_EQ(sentOfType(28), 1) << "the server gets the request as well";

    // No device behind the address: the server gets nothing, the driver its answer.
    const auto abort = messageBytesOf(30, 6, "", 0x78);
    bridge->deliverReceived(abort.data(), abort.size());
    EXPECT_TRUE(logged("u->d:31 00"));
    EXPECT_EQ(sentOfType(30), 0);

    // The bridge's own messages travel without a device address.
    wxThreadEvent level(wxEVT_THREAD, EVT_DRIVER_DEBUG_LEVEL);
    SetDebugLevelPayload payload;
    payload.level = 3;
    payload.text = wxString('d', 40);
    level.SetPayload(payload);
    bridge->onSetDebugLevel(level);
    EXPECT_TRUE(logged("u->d:46 00"));
    EXPECT_TRUE(appears(childPath("P7"))) << "the channel still works";
}

// A send thread that failed never hands the logout over; stop still ends the receive thread
// (its pending request cancelled) and closes the channel, and the next bridge logs in again.
TEST_F(BridgeChannelTest, StopEndsTheChannelAfterTheSendThreadFailed)
{
    ASSERT_TRUE(startBridge());
    platform::injectDeviceIoFault(DeviceIoFaultPoint::IoControlCall, platform::kErrorInvalidHandle, 1, 0, kTransmit);
    bridge->queueDriverMsg(bindAnswer(7, "F1"), 3);
    EXPECT_TRUE(loggedStart("tx GetLastError() != ERROR_IO_PENDING, error"));
    bridge->stop();
    started = false;
    bridge.reset();
    EXPECT_TRUE(startBridge());
}

// A bind that never reaches the driver, because the channel ended before it (its own send
// failed, it still waited in the queue, or it came after the bridge was retired), is given
// back: the server holds the device for this client, and nothing here would ever release it.
TEST_F(BridgeChannelTest, ABindThatNeverReachesTheDriverIsGivenBackToItsServer)
{
    struct GivenBack {
        std::vector<BoundDeviceKey> devices;
        void onStopUsing(wxThreadEvent& event)
        {
            QualifiedAddressPayload device;
            if (ThreadEventBus::takePayload(event, device)) devices.push_back({device.address, device.connectionId});
        }
    } givenBack;
    qotest::pumpFor(200);  // what a test before posted is not this one's
    ThreadEventBindings bindings;
    bindings.bind(EVT_STOP_USING_DEVICE, &GivenBack::onStopUsing, &givenBack);

    ASSERT_TRUE(startBridge());
    platform::injectDeviceIoFault(DeviceIoFaultPoint::IoControlCall, platform::kErrorInvalidHandle, 1, 0, kTransmit);
    bridge->queueDriverMsg(bindAnswer(7, "F1"), 3);  // its send fails: the send thread ends
    EXPECT_TRUE(loggedStart("tx GetLastError() != ERROR_IO_PENDING, error"));
    bridge->queueDriverMsg(bindAnswer(8, "F2"), 4);  // waits in the queue of the ended thread
    bridge->retire();
    started = false;
    bridge->queueDriverMsg(bindAnswer(9, "F3"), 3);  // handed to the retired bridge
    ASSERT_TRUE(qotest::pumpUntil([&] { return givenBack.devices.size() >= 3; }, 10000));
    qotest::pumpFor(200);
    std::sort(givenBack.devices.begin(), givenBack.devices.end(),
              [](const BoundDeviceKey& a, const BoundDeviceKey& b) { return a.serverAddress < b.serverAddress; });
    EXPECT_EQ(givenBack.devices, (std::vector<BoundDeviceKey>{{7, 3}, {8, 4}, {9, 3}})) << "each once";
    EXPECT_TRUE(logged("Device 8 of connection 4 did not reach the USB controller before the driver channel ended; "
                       "it is given back to its server"));
    EXPECT_EQ(bridge->boundDeviceCount(), 0u);
    bindings.unbindAll();
}

// The controller's node removed under a running bridge: its channel ends by itself, which the
// bridge tells once; retired, it drops what it is still handed.
TEST_F(BridgeChannelTest, RemovingTheControllerEndsTheChannelAndARetiredBridgeDropsWhatItIsHanded)
{
    ASSERT_TRUE(startBridge());
    EXPECT_TRUE(bridge->channelOpen());
    bridge->queueDriverMsg(bindAnswer(7, "F1"), 3);
    ASSERT_TRUE(qotest::pumpUntil([&] { return bridge->boundDeviceCount() == 1; }, 10000));
    ASSERT_TRUE(appears(childPath("F1")));

    struct Reports {
        int count = 0;
        void onEnded(wxThreadEvent&) { ++count; }
    } reports;
    ThreadEventBindings bindings;
    bindings.bind(EVT_DRIVER_CHANNEL_ENDED, &Reports::onEnded, &reports);
    ASSERT_EQ(devctl({"remove", controllerNode}).exitCode, 0);
    EXPECT_TRUE(logged("The driver channel ended (receive thread): the devices used here are released"));
    EXPECT_TRUE(qotest::pumpUntil([&] { return reports.count == 1; }, 10000));
    EXPECT_FALSE(bridge->channelOpen());
    EXPECT_EQ(bridge->boundDevices(), (std::vector<BoundDeviceKey>{{7, 3}}));

    bridge->retire();
    started = false;
    EXPECT_EQ(bridge->boundDeviceCount(), 0u);
    bridge->queueDriverMsg(bindAnswer(8, "F2"), 3);  // dropped at once (LeakSanitizer sees it otherwise)
    qotest::pumpFor(200);
    EXPECT_EQ(reports.count, 1) << "the retirement is no second report";
    bindings.unbindAll();
}
