#pragma once

#include <gtest/gtest.h>

#include <wx/event.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ConnectionTestSupport.h"
#include "HubMessage.h"
#include "bridge/ClientDriver.h"
#include "connection/Connection.h"
#include "connection/ProtocolHandler.h"
#include "core/LogCapture.h"

namespace qotest {

// Stands in for the client driver: keeps a copy of every message handed to it, with the
// connection it came from, and releases the message.
class DriverDouble : public ClientDriver {
public:
    struct Handed {
        uint16_t connectionId;
        std::vector<uint8_t> bytes;
        uint8_t type() const { return bytes.at(0); }
    };

    bool start(LocalApplication&) override { return true; }
    void stop() override {}
    size_t boundDeviceCount() const override { return 0; }
    void queueDriverMsg(MessageHeader* message, uint16_t connectionId) override
    {
        const uint8_t* bytes = messageBytes(message);
        std::lock_guard<std::mutex> lock(mutex_);
        handed_.push_back({connectionId, std::vector<uint8_t>(bytes, bytes + messageLength(*message))});
        releaseMessage(message);
    }

    std::vector<Handed> handed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return handed_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handed_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Handed> handed_;
};

// Records every event of the given ids that reaches the bus, passing each on.
class EventRecorder {
public:
    explicit EventRecorder(std::vector<int> ids)
    {
        for (int id : ids) bindings_.bind(id, &EventRecorder::onEvent, this);
    }

    struct Recorded {
        int id;
        std::unique_ptr<wxThreadEvent> event;
        template <class T>
        T payload() const
        {
            T out;
            EXPECT_TRUE(ThreadEventBus::takePayload(*event, out)) << "event " << id;
            return out;
        }
    };

    const std::vector<Recorded>& events() const { return events_; }
    std::vector<int> ids() const
    {
        std::vector<int> out;
        for (const auto& r : events_) out.push_back(r.id);
        return out;
    }
    const Recorded* first(int id) const
    {
        for (const auto& r : events_)
            if (r.id == id) return &r;
        return nullptr;
    }
    void clear() { events_.clear(); }

private:
    void onEvent(wxThreadEvent& event)
    {
        event.Skip();
        events_.push_back({event.GetId(), std::unique_ptr<wxThreadEvent>(static_cast<wxThreadEvent*>(event.Clone()))});
    }
    std::vector<Recorded> events_;
    ThreadEventBindings bindings_;
};

// A message to feed the handler, made from a test server message's bytes.
inline MessagePtr toMessage(const testhub::HubMessage& m)
{
    MessagePtr msg(newMessage(m.payloadLength()));
    std::memcpy(messageBytes(msg.get()), m.bytes().data(), m.bytes().size());
    return msg;
}

// Connections to test servers, each logged in with its protocol handler in place, and the
// client driver double in the connections' slot.
class LoggedInFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto& c : connections_) {
            if (c->state() != Connection::kClosed) ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, c->id());
            EXPECT_TRUE(pumpUntil([&] { return recorder_.reached(c->id(), Connection::kClosed); }, 10000));
        }
        connections_.clear();
        hubs_.clear();
        drainEventLoop();
    }

    // A new test server and a logged-in connection to it; null (with a failure) when the
    // login does not complete.
    Connection* connect(uint16_t id, testhub::HubOptions options = {}, const wxString& host = "127.0.0.1")
    {
        hubs_.push_back(startHub(std::move(options)));
        return connectTo(*hubs_.back(), id, host);
    }
    // A further connection to an existing server.
    Connection* connectTo(testhub::HubServer& hub, uint16_t id, const wxString& host = "127.0.0.1")
    {
        const size_t sessionIndex = hub.sessions().size();
        connections_.push_back(
            std::make_unique<Connection>(id, transportTo(hub.port(), app_, host), "lookup-name", slot_, &app_));
        Connection* c = connections_.back().get();
        c->start();
        const bool ready = pumpUntil([&] {
            auto sessions = hub.sessions();
            return c->protocolHandler() != nullptr && sessions.size() > sessionIndex && sessions[sessionIndex]->ready();
        });
        EXPECT_TRUE(ready) << "connection " << id << " did not log in";
        drainEventLoop();
        return ready ? c : nullptr;
    }
    testhub::HubServer& hub(size_t index = 0) { return *hubs_.at(index); }
    std::shared_ptr<testhub::HubSession> session(size_t hubIndex = 0, size_t index = 0)
    {
        return hubs_.at(hubIndex)->sessions().at(index);
    }

    SettingsApplication app_;
    DriverDouble driver_;
    ClientDriverSlot slot_{&driver_};
    ConnectionRecorder recorder_;
    LogCapture log_;
    std::vector<std::unique_ptr<testhub::HubServer>> hubs_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace qotest
