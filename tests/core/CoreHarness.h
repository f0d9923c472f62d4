#pragma once

// A started core in this process, with a client-driver double, a recorder of the events the
// core posts for the connections, and helpers that post what the connections would post.

#include "bridge/ClientDriver.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/ConnectionEvent.h"
#include "core/CoreComponents.h"
#include "core/DeviceEvent.h"
#include "core/LocalApplication.h"
#include "core/PortPowerControlPayload.h"
#include "core/ProcessEntry.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"
#include "core/UnbindAckEvent.h"
#include "support/EventLoopRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/app.h>
#include <wx/log.h>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace coretest {

// The identity the server gave this client's connection, and another client's.
inline Identifier ourUUID()
{
    Identifier id{};
    id.fill(0x11);
    return id;
}
inline Identifier otherUUID()
{
    Identifier id{};
    id.fill(0x22);
    return id;
}

struct DriverLog {
    int created = 0;
    int started = 0;
    bool startSucceeds = true;
    bool channelOpen = true;
    std::vector<BoundDeviceKey> bound;
    std::vector<BoundDeviceKey> givenBack;  // the devices the controller could not attach
    int retired = 0;
};

class DriverDouble : public ClientDriver {
public:
    explicit DriverDouble(DriverLog& log) : log_(log) {}
    bool start(LocalApplication&) override
    {
        ++log_.started;
        return log_.startSucceeds;
    }
    void stop() override {}
    size_t boundDeviceCount() const override { return 0; }
    void queueDriverMsg(MessageHeader*, uint16_t) override {}
    bool channelOpen() const override { return log_.channelOpen; }
    std::vector<BoundDeviceKey> boundDevices() const override { return log_.bound; }
    bool takeGivenBack(uint32_t serverAddress, uint16_t connectionId) override
    {
        return std::erase(log_.givenBack, BoundDeviceKey{serverAddress, connectionId}) != 0;
    }
    void retire() override { ++log_.retired; }

private:
    DriverLog& log_;
};

// One event the core posted for a connection (or for itself).
struct Posted {
    int id;
    uint32_t address;
    uint16_t connectionId;
    wxString text;           // the text of AddressConnIdStringPayload; "on"/"off" for port power
    std::string hooksSoFar;  // what the hook marker file held when the event was handled

    bool operator==(const Posted& o) const
    {
        return id == o.id && address == o.address && connectionId == o.connectionId && text == o.text;
    }
};
inline std::ostream& operator<<(std::ostream& os, const Posted& p)
{
    return os << "{" << p.id << ", " << p.address << ", " << p.connectionId << ", \"" << p.text.utf8_string() << "\"}";
}

class CoreHarness : public ::testing::Test {
protected:
    void SetUp() override
    {
        core::resetProcessState(0, nullptr);
        dir_ = qotest::newScratchDir("core");
        savedFactory_ = coreComponents().createClientDriver;
        coreComponents().createClientDriver = [this](LocalApplication&, bool) -> ClientDriver* {
            ++driver_.created;
            return new DriverDouble(driver_);
        };
        app_ = std::make_unique<LocalApplication>(wxApp::GetInstance());
        app_->logTarget = dir_ + "/q.log";
        app_->configPath = dir_ + "/qocl.ini";
        // A hook script that notes its arguments and whether it runs elevated.
        qotest::writeFile(hookScript(),
                          "#!/bin/sh\nprintf '%s|%s\\n' \"${QOCL_ELEVATED:-0}\" \"$*\" >> \"" + hookFile() + "\"\n");
        ::chmod(hookScript().c_str(), 0755);
    }
    void TearDown() override
    {
        recorderBindings_.unbindAll();
        app_.reset();
        drainEventLoop();
        delete wxLog::SetActiveTarget(nullptr);
        coreComponents().createClientDriver = savedFactory_;
    }

    // Starts the core over the given configuration file text.
    void startCore(const std::string& ini = "")
    {
        if (!ini.empty()) qotest::writeFile(dir_ + "/qocl.ini", ini);
        ASSERT_TRUE(app_->start());
        // Bound after the core, so the recorder sees its ids first and passes them on.
        for (int id : {EVT_USE_DEVICE, EVT_STOP_USING_DEVICE, EVT_CUSTOM_EVENT, EVT_SET_CLIENT_HOOK,
                       EVT_POWER_CYCLE_PORT, EVT_CLAIM_PORT, EVT_RELEASE_PORT, EVT_PORT_POWER})
            recorderBindings_.bind(id, &CoreHarness::onPosted, this);
        drainEventLoop();
    }

    void onPosted(wxThreadEvent& event)
    {
        event.Skip();  // the core's own handler of id 3 runs after this one
        Posted p{event.GetId(), 0, 0, {}, hooks()};
        QualifiedAddressPayload device;
        AddressConnIdStringPayload text;
        PortPowerControlPayload power;
        if (ThreadEventBus::holds<QualifiedAddressPayload>(event) && ThreadEventBus::takePayload(event, device)) {
            p.address = device.address;
            p.connectionId = device.connectionId;
        } else if (ThreadEventBus::holds<AddressConnIdStringPayload>(event) &&
                   ThreadEventBus::takePayload(event, text)) {
            p.address = text.address;
            p.connectionId = text.connectionId;
            p.text = text.string;
        } else if (ThreadEventBus::takePayload(event, power)) {
            p.address = power.address;
            p.connectionId = power.connectionId;
            p.text = power.on ? "on" : "off";
        }
        posted_.push_back(p);
    }

    // What a connection posts.
    void connection(uint16_t id, const wxString& name, int32_t state = 3, const wxString& serial = "SER1",
                    const wxString& host = "127.0.0.1", int32_t port = 7575, const wxString& iface = "")
    {
        ConnectionEvent e;
        e.connectionId = id;
        e.state = state;
        e.serverName = name;
        e.serverSerial = serial;
        e.host = host;
        e.port = port;
        e.interfaceName = iface;
        e.uuid = ourUUID();
        ThreadEventBus::postPayload(EVT_CONNECTION_STATE, e);
        drainEventLoop();
    }
    // A device announcement: state 1 present and free, 3 in use (by us unless other), 0 gone.
    void device(uint16_t connectionId, uint32_t address, uint8_t state, bool other = false, uint16_t vid = 0x0403,
                uint16_t pid = 0x6001, const wxString& product = "FT232R", const wxString& serial = "SER1")
    {
        DeviceEvent d;
        d.connectionId = connectionId;
        d.address = address;
        d.state = state;
        d.idVendor = vid;
        d.idProduct = pid;
        d.product = product;
        d.serverSerial = serial;
        d.connectionUUID = ourUUID();
        if (state & 2) d.boundConnectionUUID = other ? otherUUID() : ourUUID();
        ThreadEventBus::postPayload(EVT_DEVICE_STATE, d);
        drainEventLoop();
    }
    void request(int id, uint32_t address, uint16_t connectionId)
    {
        QualifiedAddressPayload p;
        p.address = address;
        p.connectionId = connectionId;
        ThreadEventBus::postPayload(id, p);
        drainEventLoop();
    }
    // A server's answer as the protocol handler posts it (BindAckEvent or UnbindAckEvent).
    template <class Ack>
    void answer(int id, uint32_t address, uint16_t connectionId, int32_t code)
    {
        Ack e;
        e.address = address;
        e.connectionId = connectionId;
        e.code = code;
        ThreadEventBus::postPayload(id, e);
        drainEventLoop();
    }
    void bindAck(uint32_t address, uint16_t connectionId, int32_t code)
    {
        answer<BindAckEvent>(EVT_BIND_ACK, address, connectionId, code);
    }
    void unbindAck(uint32_t address, uint16_t connectionId, int32_t code)
    {
        answer<UnbindAckEvent>(EVT_UNBIND_ACK, address, connectionId, code);
    }
    void customEvent(uint32_t address, uint16_t connectionId, const wxString& text)
    {
        ThreadEventBus::postPayload(EVT_CUSTOM_EVENT_REQUEST, AddressConnIdStringPayload(address, connectionId, text));
        drainEventLoop();
    }

    std::vector<Posted> takePosted() { return std::exchange(posted_, {}); }
    std::string log()
    {
        wxLog::FlushActive();
        return qotest::readFile(dir_ + "/q.log");
    }
    bool logHas(const std::string& text) { return log().find(text) != std::string::npos; }
    std::string hookScript() const { return dir_ + "/hook.sh"; }
    std::string hookFile() const { return dir_ + "/hooks.txt"; }
    std::string hooks() const { return qotest::fileExists(hookFile()) ? qotest::readFile(hookFile()) : ""; }
    // The stored text of a key, or "<absent>".
    std::string setting(const wxString& key)
    {
        wxString value = "<absent>";
        app_->configReadString(key, value);
        return value.utf8_string();
    }

    // The factory the program itself has.
    const std::function<ClientDriver*(LocalApplication&, bool)>& programDriverFactory() const { return savedFactory_; }

    std::string dir_;
    std::unique_ptr<LocalApplication> app_;
    DriverLog driver_;
    std::vector<Posted> posted_;

private:
    ThreadEventBindings recorderBindings_;
    std::function<ClientDriver*(LocalApplication&, bool)> savedFactory_;
};

}  // namespace coretest
