#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <wx/event.h>
#include <wx/log.h>

#include "HubServer.h"
#include "connection/TCPTransport.h"
#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/ConnectionLatencyStatisticPayload.h"
#include "core/LookupStateChangePayload.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"
#include "support/EventLoopRunner.h"

namespace qotest {

// An Application whose settings are a map in memory: what a test sets is what the
// connections read.
class SettingsApplication : public Application {
public:
    std::map<wxString, wxString> values;

    void set(const wxString& key, long value) { values[key.Lower()] = wxString::Format("%ld", value); }
    void set(const wxString& key, const wxString& value) { values[key.Lower()] = value; }

    bool configWriteString(const wxString& key, const wxString& value) override
    {
        set(key, value);
        return true;
    }
    bool configWriteBool(const wxString& key, bool value) override
    {
        set(key, value ? 1L : 0L);
        return true;
    }
    bool configWriteInt(const wxString& key, long value, bool) override
    {
        set(key, value);
        return true;
    }
    bool configReadString(const wxString& key, wxString& value) const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values.find(key.Lower());
        if (it == values.end()) return false;
        value = it->second;
        return true;
    }
    bool configReadString(const wxString& key, wxString& value, const wxString& fallback) const override
    {
        if (configReadString(key, value)) return true;
        value = fallback;
        return false;
    }
    wxString configReadString(const wxString& key, const wxString& fallback) const override
    {
        wxString value = fallback;
        configReadString(key, value);
        return value;
    }
    bool configReadLong(const wxString& key, long& value, long fallback) const override
    {
        wxString text;
        if (configReadString(key, text) && text.ToLong(&value)) return true;
        value = fallback;
        return false;
    }
    long configReadLong(const wxString& key, long fallback) const override
    {
        long value = fallback;
        configReadLong(key, value, fallback);
        return value;
    }
    int configReadInt(const wxString& key, int fallback) const override
    {
        return static_cast<int>(configReadLong(key, fallback));
    }
    bool configReadBool(const wxString& key, bool fallback) const override
    {
        return configReadLong(key, fallback ? 1 : 0) != 0;
    }
    wxString getConnectionIPAsString(uint16_t) const override { return {}; }
    wxString getSSLPeerInfoString(uint16_t) const override { return {}; }

private:
    mutable std::mutex mutex_;
};

// Records the connection events and latency samples that reach the bus, passing each on.
class ConnectionRecorder {
public:
    ConnectionRecorder()
    {
        bindings_.bind(EVT_CONNECTION_STATE, &ConnectionRecorder::onState, this);
        bindings_.bind(EVT_LATENCY_SAMPLE, &ConnectionRecorder::onLatency, this);
    }

    // The states reported for a connection, in order.
    std::vector<int> states(uint16_t id) const
    {
        std::vector<int> out;
        for (const ConnectionEvent& e : events)
            if (e.connectionId == id) out.push_back(e.state);
        return out;
    }
    const ConnectionEvent* last(uint16_t id) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->connectionId == id) return &*it;
        return nullptr;
    }
    bool reached(uint16_t id, int state) const
    {
        for (int s : states(id))
            if (s == state) return true;
        return false;
    }
    size_t countInState(int state) const
    {
        std::map<uint16_t, int> latest;
        for (const ConnectionEvent& e : events) latest[e.connectionId] = e.state;
        size_t n = 0;
        for (const auto& [id, s] : latest) n += s == state;
        return n;
    }

    std::vector<ConnectionEvent> events;
    std::vector<ConnectionLatencyStatisticPayload> latencies;

private:
    void onState(wxThreadEvent& e)
    {
        e.Skip();
        ConnectionEvent c;
        if (ThreadEventBus::takePayload(e, c)) events.push_back(c);
    }
    void onLatency(wxThreadEvent& e)
    {
        e.Skip();
        ConnectionLatencyStatisticPayload p;
        if (ThreadEventBus::takePayload(e, p)) latencies.push_back(p);
    }
    ThreadEventBindings bindings_;
};

// A new, unconnected transport to a loopback server, as a lookup makes it.
inline Transport* transportTo(uint16_t port, const Application& app, const wxString& host = "127.0.0.1")
{
    TransportSettings settings;
    settings.compressionLimit = app.configReadInt("/Transport/CompressionLimit", settings.compressionLimit);
    settings.connectTimeoutMs = 2000;
    return new TCPTransport(settings, platform::kInvalidSocket, host, port, false);
}

// Reports a server as a lookup does: EVT_SERVER_FOUND with its new transport.
inline void postServerFound(Transport* transport, const wxString& name)
{
    LookupStateChangePayload found;
    found.transport = transport;
    found.name = name;
    ThreadEventBus::postPayload(EVT_SERVER_FOUND, found);
}

// Runs the event loop until done() holds or the bound (stretched by the test patience factor)
// passes, flushing log lines of other threads as it goes.
inline bool pumpUntil(const std::function<bool()>& done, int ms = 5000)
{
    return runEventLoopUntil(
        [&] {
            wxLog::FlushActive();
            return done();
        },
        std::chrono::milliseconds(ms));
}

// Runs the event loop for the given span as it is (not stretched), or until seen() holds,
// flushing log lines as it goes: for checks that something does not happen in the span.
// True when seen() held.
inline bool pumpFor(int ms, const std::function<bool()>& seen = {})
{
    return runEventLoopFor(std::chrono::milliseconds(ms), [&] {
        wxLog::FlushActive();
        return seen && seen();
    });
}

// A test server on a loopback port.
inline std::unique_ptr<testhub::HubServer> startHub(testhub::HubOptions options = {})
{
    auto hub = std::make_unique<testhub::HubServer>(std::move(options));
    std::string error;
    if (!hub->listen("127.0.0.1", 0, error)) return nullptr;
    return hub;
}

}  // namespace qotest
