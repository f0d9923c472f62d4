#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SimDevice.h"

namespace testhub {

using SessionUuid = std::array<uint8_t, 16>;

// What the server tells a client about itself in its login answer.
struct ServerSettings {
    std::string name = "Hub A";
    std::string serial = "SERIAL-1";
    uint8_t protocolVersion = 8;
    uint8_t major = 5;
    uint8_t minor = 1;
    uint8_t revision = 0;
    bool remoteAdmin = false;
    std::string hostname = "hubhost";
    std::string interfaceName = "lo";
    bool relayAvailable = false;
    bool relayEnabled = false;
    std::array<uint8_t, 16> relayId{};
    uint32_t relayPin = 0;
    uint8_t relayAuthorized = 0;
    bool uasp = false;
    // payloadLength of the login answer; a shorter one leaves out the fields beyond it.
    uint32_t loginAckLength = 724;
    // Begins every instance id the client's driver makes for a device of this server.
    std::string instancePrefix = "TESTHUB";
};

// Who uses a device, as device announcements show it.
struct BinderInfo {
    int sessionId = 0;
    SessionUuid uuid{};
    std::array<uint8_t, 4> ipv4{};
    std::string clientId;      // the user name the client logged in with
    std::string hostname;      // the computer name the client logged in with
};

// One device of the server as announcements describe it at one moment.
struct DeviceView {
    std::shared_ptr<SimDevice> device;
    uint8_t state = 1;  // bit 0 present, bit 1 in use
    std::optional<BinderInfo> binder;
    std::string nickname;
    uint64_t boundSince = 0;  // seconds since 1970 when it was bound, else 0
};

// The server's shared state: its settings and devices, who binds which device, and the
// lists that requests edit. Every session of one server works on the same model, so
// what one client does shows in the announcements the others get. Thread-safe.
class ServerModel {
public:
    explicit ServerModel(ServerSettings settings = {});

    ServerSettings settings() const;
    void setName(const std::string& name);
    void setRelayEnabled(bool on);

    // Adds a device (replaces one with the same address).
    void addDevice(const DeviceSpec& deviceSpec);
    // Removes a device; false when there was none.
    bool removeDevice(uint32_t address);
    std::vector<uint32_t> addresses() const;
    std::optional<DeviceView> view(uint32_t address) const;
    std::shared_ptr<SimDevice> device(uint32_t address) const;

    // Result of a use request as the server answers it: 1 bound (also when the session has it
    // already), -1 no such device, -6 used by another session, -7 the device password is needed,
    // -8 a user name and password are needed.
    int32_t bind(uint32_t address, const BinderInfo& binder, bool passwordAccepted);
    // Result of a stop-using request: 0 unbound, -1 when the session does not use the device.
    int32_t unbind(uint32_t address, int sessionId);
    // True when the session uses the device: only then does its USB traffic reach it.
    bool isBoundTo(uint32_t address, int sessionId) const;
    // The device is pulled out at the server: whoever used it lets go without an unbind, and
    // what it held (waiting transfers included, unanswered) is dropped. False when there is none.
    bool unplug(uint32_t address);
    // Frees every device the session used; returns their addresses.
    std::vector<uint32_t> releaseSession(int sessionId);
    void setNickname(uint32_t address, const std::string& nickname);

    // Whether the password (and user name, where the device wants one) opens the device.
    // md5Hex is the lower-case hex digest the client sent.
    bool checkPassword(uint32_t address, const std::string& md5Hex, const std::string& user) const;

    // Lists kept for the list requests, in the order entries were added.
    void addIgnored(const std::string& entry);
    void removeIgnored(const std::string& entry);
    std::string ignoredListText() const;
    void addReverseClient(const std::string& entry);
    void removeReverseClient(const std::string& entry);
    std::string reverseClientsText() const;

private:
    struct Entry {
        std::shared_ptr<SimDevice> device;
        std::optional<BinderInfo> binder;
        std::string nickname;
        uint64_t boundSince = 0;
    };

    mutable std::mutex lock_;
    ServerSettings settings_;
    std::map<uint32_t, Entry> devices_;
    std::vector<std::string> ignored_;
    std::vector<std::string> reverseClients_;
};

// Lower-case hex MD5 of the text, as clients send device passwords.
std::string md5Hex(const std::string& text);

}  // namespace testhub
