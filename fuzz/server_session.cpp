// Feeds a server's session to a started core: a login answer, then arbitrary server messages
// handed to a protocol handler as its dispatch thread would hand them over, with the events
// the handler posts delivered to the core (server and device records, binds, unbinds, busy
// devices, device passwords) and to the pipe server's handlers after every message. Then the
// pipe's reports that show what the server sent are asked for: LIST, SERVER INFO, DEVICE INFO
// of every device the core holds, and GET CLIENT STATE, whose document must read back with the
// core's servers and devices. The input is the login answer's payload length (16 bits) and
// payload, then records of type, device address, 16-bit payload length and payload. At the
// end the connection is closed and reported closed, so every input starts from a core without
// servers.

#include <tinyxml2.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ClientDriver.h"
#include "connection/Connection.h"
#include "connection/ConnectionMessages.h"
#include "connection/Message.h"
#include "connection/MessageType.h"
#include "connection/ProtocolHandler.h"
#include "connection/ServerText.h"
#include "connection/TCPTransport.h"
#include "control/IPCServer.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/ConnectionEvent.h"
#include "core/CoreComponents.h"
#include "core/LocalApplication.h"
#include "core/ProcessEntry.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEventBus.h"

#include "../tests/support/InterpreterProbe.h"

namespace {

constexpr uint16_t kConnectionId = 1;

// Takes what the handler hands on and lets it go.
class DroppingDriver : public ClientDriver {
public:
    bool start(LocalApplication&) override { return true; }
    void stop() override {}
    size_t boundDeviceCount() const override { return 0; }
    void queueDriverMsg(MessageHeader* message, uint16_t) override { releaseMessage(message); }
};

using qotest::InterpreterOnly;

std::string& settingsFolder()
{
    static std::string folder;
    return folder;
}

struct World {
    World()
    {
        core::resetProcessState(0, nullptr);
        char pattern[] = "/tmp/fuzz_server_session.XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) std::abort();
        // The settings folder goes when the run ends.
        settingsFolder() = dir;
        std::atexit([] { std::filesystem::remove_all(settingsFolder()); });
        coreComponents().createClientDriver = [](LocalApplication&, bool) -> ClientDriver* {
            return new DroppingDriver;
        };
        loop.reset(wxApp::GetInstance()->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(loop.get());
        core = std::make_unique<LocalApplication>(nullptr);
        core->configPath = std::string(dir) + "/qocl.ini";
        if (!core->start()) std::abort();
        // The core's log: records are formatted and dropped.
        wxLog::SetLogLevel(wxLOG_Max);
        interpreter = std::make_unique<InterpreterOnly>(core.get(), false);
    }
    // A connection of its own for each session: what the core asks of the server (binds,
    // passwords) waits in its send queue, which goes with it.
    std::unique_ptr<Connection> newConnection()
    {
        TransportSettings settings;
        return std::make_unique<Connection>(
            kConnectionId, new TCPTransport(settings, platform::kInvalidSocket, "127.0.0.1", 7575, false), "fuzz", slot,
            core.get());
    }
    void deliver()
    {
        for (int i = 0; i < 8 && wxApp::GetInstance()->HasPendingEvents(); ++i)
            wxApp::GetInstance()->ProcessPendingEvents();
        wxApp::GetInstance()->DeletePendingEvents();
    }
    void post(const ConnectionEvent& record)
    {
        ThreadEventBus::postPayload(EVT_CONNECTION_STATE, record);
        deliver();
    }

    wxInitializer initializer;
    std::unique_ptr<wxEventLoopBase> loop;
    DroppingDriver driver;
    ClientDriverSlot slot{&driver};
    std::unique_ptr<LocalApplication> core;
    std::unique_ptr<InterpreterOnly> interpreter;
};

World& world()
{
    static World* w = new World;
    return *w;
}

// The server record as the connection keeps it from the login answer.
ConnectionEvent recordOf(const LoginAck& ack)
{
    ConnectionEvent r;
    r.connectionId = kConnectionId;
    r.state = 3;
    r.host = "127.0.0.1";
    r.port = 7575;
    r.serverName = fromServerUtf8(ack.serverName);
    r.serverSerial = fromServerUtf8(ack.serial);
    r.hostname = fromServerUtf8(ack.hostname);
    r.interfaceName = fromServerUtf8(ack.interfaceName);
    r.uuid = ack.uuid;
    r.serverMajor = ack.major;
    r.serverMinor = ack.minor;
    r.serverRevision = ack.revision;
    r.remoteAdmin = ack.remoteAdmin;
    r.lumacastAvailable = ack.relayAvailable;
    r.lumacastEnabled = ack.relayEnabled;
    r.lumacastId = ack.relayId;
    r.lumacastPin = ack.relayPin;
    r.lumacastAuthorized = ack.relayAuthorized != 0;
    return r;
}

MessagePtr messageOf(uint8_t type, uint32_t address, const uint8_t* payload, uint32_t length)
{
    MessagePtr msg(newMessage(length));
    if (!msg) return msg;
    msg->type = type;
    msg->address = address;
    if (length) std::memcpy(messageBytes(msg.get()) + kMessageHeaderSize, payload, length);
    return msg;
}

// The client-state document must be one the pipe's readers can read, with the core's records.
void checkClientState(World& w)
{
    size_t servers = 0, devices = 0;
    {
        std::lock_guard<std::mutex> lock(w.core->connectionStatesMutex);
        servers = w.core->connectionStates.size();
        for (const auto& [id, state] : w.core->connectionStates) devices += state->devices.size();
    }
    const std::string text = w.interpreter->askAs("GET CLIENT STATE", 0).utf8_string();
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) std::abort();
    const tinyxml2::XMLElement* root = document.FirstChildElement("state");
    if (root == nullptr) std::abort();
    size_t seenServers = 0, seenDevices = 0;
    for (const tinyxml2::XMLElement* s = root->FirstChildElement("server"); s; s = s->NextSiblingElement("server")) {
        ++seenServers;
        for (const tinyxml2::XMLElement* d = s->FirstChildElement("device"); d; d = d->NextSiblingElement("device"))
            ++seenDevices;
    }
    if (seenServers != servers || seenDevices != devices) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = world();
    if (size < 2) return 0;
    size_t at = 2;
    const uint32_t loginLength = static_cast<uint32_t>(std::min<size_t>(data[0] | (data[1] << 8), size - at));
    MessagePtr login = messageOf(MSG_LOGIN_ACK, 0, data + at, loginLength);
    if (!login) return 0;
    at += loginLength;
    const ConnectionEvent server = recordOf(parseLoginAck(*login));
    w.post(server);

    std::unique_ptr<Connection> connection = w.newConnection();
    {
        ProtocolHandler handler(connection.get(), w.slot);
        while (at + 4 <= size) {
            const uint8_t type = data[at];
            const uint32_t address = data[at + 1];
            const uint32_t length =
                static_cast<uint32_t>(std::min<size_t>(data[at + 2] | (uint32_t{data[at + 3]} << 8), size - at - 4));
            at += 4;
            MessagePtr msg = messageOf(type, address, data + at, length);
            if (!msg) break;
            at += length;
            // A server's bind answer and password acceptance count only as answers to the
            // client's own requests: the request goes first, as it would on the wire.
            if (type == MSG_DEVICE_BIND) {
                QualifiedAddressPayload device;
                device.address = address;
                device.connectionId = connection->id();
                ThreadEventBus::postPayload(EVT_USE_DEVICE, device);
                w.deliver();
            } else if (type == MSG_DEVICE_PASSWORD_ACK) {
                ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD,
                                            AddressConnIdStringPayload(address, connection->id(), "password"));
                w.deliver();
            }
            handler.dispatch(std::move(msg));
            w.deliver();
        }
        std::vector<uint32_t> addresses;
        {
            std::lock_guard<std::mutex> lock(w.core->connectionStatesMutex);
            for (const auto& [id, state] : w.core->connectionStates)
                for (const DeviceEvent& device : state->devices) addresses.push_back(device.address);
        }
        w.interpreter->askAs("LIST", 0);
        w.interpreter->askAs("SERVER INFO," + server.serverName, 0);
        for (size_t i = 0; i < addresses.size() && i < 8; ++i)
            w.interpreter->askAs(wxString::Format("DEVICE INFO,%u", unsigned(addresses[i])), 65534);
        checkClientState(w);
        w.deliver();
    }

    connection.reset();
    ConnectionEvent closed = server;
    closed.state = Connection::kClosed;
    w.post(closed);
    return 0;
}
