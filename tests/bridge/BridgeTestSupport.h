#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connection/Message.h"
#include "core/ServerConnections.h"

namespace bridgetest {

// Stands in for the connection manager: known connections with their server versions; every
// message sent to a known one is kept as bytes (or handed to the route when one is set).
class FakeConnections : public ServerConnections {
public:
    struct Sent {
        uint16_t connectionId;
        std::vector<uint8_t> bytes;
        uint8_t type() const { return bytes.at(0); }
        uint32_t address() const
        {
            uint32_t value = 0;
            std::memcpy(&value, bytes.data() + 25, 4);
            return value;
        }
    };
    struct Version {
        uint8_t major, minor, revision;
    };

    void add(uint16_t id, Version version = {2, 0, 0})
    {
        std::lock_guard<std::mutex> lock(mutex_);
        versions_[id] = version;
    }
    void remove(uint16_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        versions_.erase(id);
    }
    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // Set from the test's thread while the bridge's threads send: a route is handed over
    // and called under the lock, so once it is reset no call of the old one is still running
    // (and what it captured may go).
    void setRoute(std::function<void(uint16_t, MessageHeader*)> route)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        route_ = std::move(route);
    }

    void addLookupService(LookupService*) override {}
    void startAutoRefresh() override {}
    wxString getConnectionPeerAddress(uint16_t) override { return {}; }
    wxString getConnectionCertificateDetails(uint16_t) override { return {}; }
    bool getServerVersion(uint16_t id, uint8_t& major, uint8_t& minor, uint8_t& revision) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = versions_.find(id);
        if (it == versions_.end()) return false;
        major = it->second.major;
        minor = it->second.minor;
        revision = it->second.revision;
        return true;
    }
    size_t connectionCount() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return versions_.size();
    }
    bool sendMsgToConnection(uint16_t id, MessageHeader* message) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!versions_.count(id)) return false;
        if (route_) {
            route_(id, message);
            return true;
        }
        const uint8_t* bytes = messageBytes(message);
        sent_.push_back({id, std::vector<uint8_t>(bytes, bytes + messageLength(*message))});
        releaseMessage(message);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::map<uint16_t, Version> versions_;
    std::vector<Sent> sent_;
    std::function<void(uint16_t, MessageHeader*)> route_;  // guarded by mutex_
};

// A message of the given type and address with `payload` behind the header.
inline std::vector<uint8_t> messageBytesOf(uint8_t type, uint32_t address, const std::string& payload = {},
                                           uint64_t replyToken = 0)
{
    MessageHeader header{};
    header.type = type;
    header.address = address;
    header.requestId = 0x01020304;
    header.replyToken = replyToken;
    header.payloadLength = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> bytes(kMessageHeaderSize + payload.size());
    std::memcpy(bytes.data(), &header, kMessageHeaderSize);
    std::memcpy(bytes.data() + kMessageHeaderSize, payload.data(), payload.size());
    return bytes;
}

inline MessageHeader* newMessageOf(const std::vector<uint8_t>& bytes)
{
    MessageHeader* message = newMessage(static_cast<uint32_t>(bytes.size() - kMessageHeaderSize));
    std::memcpy(messageBytes(message), bytes.data(), bytes.size());
    return message;
}

}  // namespace bridgetest
