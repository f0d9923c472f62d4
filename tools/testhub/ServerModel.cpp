/*
 * Keeps one hub's devices, their users and its editable lists in memory, with a single mutex
 * around each access. A session takes and gives back devices through bind, unbind and
 * releaseSession, and view copies an entry out so that an announcement can be built without the
 * lock. A change of user has two steps: the table is edited under the lock, then the device itself
 * is reset once the lock is released. The mutex is not recursive, so a method that calls another
 * public method must not hold it.
 */
#include "ServerModel.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <ctime>

namespace testhub {

namespace {

// The comma goes in only once out holds something, so entries a and b give "a,b" and an empty list
// gives an empty text.
std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

// Drops every entry equal to the given one, duplicates included, and keeps the order of the rest;
// without a match nothing changes.
void removeItem(std::vector<std::string>& items, const std::string& entry)
{
    items.erase(std::remove(items.begin(), items.end(), entry), items.end());
}

}  // namespace

// The 16 digest bytes become 32 hex characters.
std::string md5Hex(const std::string& text)
{
    unsigned char digest[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return toHex(digest, sizeof digest);
}

ServerModel::ServerModel(ServerSettings settings) : settings_(std::move(settings)) {}

ServerSettings ServerModel::settings() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return settings_;
}

void ServerModel::setName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(lock_);
    settings_.name = name;
}

void ServerModel::setRelayEnabled(bool on)
{
    std::lock_guard<std::mutex> guard(lock_);
    settings_.relayEnabled = on;
}

void ServerModel::addDevice(const DeviceSpec& deviceSpec)
{
    std::lock_guard<std::mutex> guard(lock_);
    Entry entry;
    entry.device = std::make_shared<SimDevice>(deviceSpec);
    entry.nickname = deviceSpec.nickname;
    // Assigning a whole new Entry also drops the binder and boundSince of a device that had this
    // address. Whoever still holds the old device keeps it alive through its shared_ptr.
    devices_[deviceSpec.address] = std::move(entry);
}

bool ServerModel::removeDevice(uint32_t address)
{
    std::lock_guard<std::mutex> guard(lock_);
    return devices_.erase(address) > 0;
}

std::vector<uint32_t> ServerModel::addresses() const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint32_t> out;
    // The map is ordered by key, so the addresses come out ascending.
    for (const auto& [address, entry] : devices_)
        out.push_back(address);
    return out;
}

std::optional<DeviceView> ServerModel::view(uint32_t address) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(address);
    if (it == devices_.end())
        return std::nullopt;
    DeviceView out;
    out.device = it->second.device;
    out.binder = it->second.binder;
    // A binder adds the in-use bit to the present bit: 1 + 2 = 3.
    out.state = it->second.binder ? 3 : 1;
    out.nickname = it->second.nickname;
    out.boundSince = it->second.boundSince;
    return out;
}

std::shared_ptr<SimDevice> ServerModel::device(uint32_t address) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(address);
    return it == devices_.end() ? nullptr : it->second.device;
}

int32_t ServerModel::bind(uint32_t address, const BinderInfo& binder, bool passwordAccepted)
{
    std::shared_ptr<SimDevice> device;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = devices_.find(address);
        if (it == devices_.end())
            return -1;
        Entry& entry = it->second;
        // Ownership is tested before the password: the session that has the device gets 1 again
        // without a password or a reset, and another session gets -6 whatever it sent.
        if (entry.binder)
            return entry.binder->sessionId == binder.sessionId ? 1 : -6;
        const DeviceSpec& deviceSpec = entry.device->deviceSpec();
        if (!deviceSpec.password.empty() && !passwordAccepted)
            return deviceSpec.passwordUser.empty() ? -7 : -8;
        entry.binder = binder;
        entry.boundSince = static_cast<uint64_t>(std::time(nullptr));
        device = entry.device;
    }
    // The new user starts with fresh device state. The reset takes the device's own lock, so it
    // waits until the model's lock is gone.
    device->reset();
    return 1;
}

int32_t ServerModel::unbind(uint32_t address, int sessionId)
{
    std::shared_ptr<SimDevice> device;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = devices_.find(address);
        // An unknown address, a free device and one used by another session share the answer -1,
        // so a session can only release its own devices.
        if (it == devices_.end() || !it->second.binder || it->second.binder->sessionId != sessionId)
            return -1;
        it->second.binder.reset();
        it->second.boundSince = 0;
        device = it->second.device;
    }
    device->reset();
    return 0;
}

bool ServerModel::unplug(uint32_t address)
{
    std::shared_ptr<SimDevice> device;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = devices_.find(address);
        if (it == devices_.end())
            return false;
        // Unlike removeDevice this keeps the entry, so the address can be bound again. The reset
        // below runs even when nobody used the device.
        it->second.binder.reset();
        it->second.boundSince = 0;
        device = it->second.device;
    }
    device->reset();
    return true;
}

bool ServerModel::isBoundTo(uint32_t address, int sessionId) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(address);
    return it != devices_.end() && it->second.binder && it->second.binder->sessionId == sessionId;
}

std::vector<uint32_t> ServerModel::releaseSession(int sessionId)
{
    std::vector<uint32_t> released;
    // addresses() returns a copy and lets go of the lock, which unbind then takes for each device.
    // One that was removed in between just gives -1 and is skipped.
    for (uint32_t address : addresses())
        if (unbind(address, sessionId) == 0)
            released.push_back(address);
    return released;
}

void ServerModel::setNickname(uint32_t address, const std::string& nickname)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(address);
    if (it != devices_.end())
        it->second.nickname = nickname;
}

bool ServerModel::checkPassword(uint32_t address, const std::string& digest, const std::string& user) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(address);
    if (it == devices_.end())
        return false;
    const DeviceSpec& deviceSpec = it->second.device->deviceSpec();
    if (deviceSpec.password.empty())
        return true;
    // The digest is compared as exact text, so upper-case hex digits do not match. The user name
    // counts only when the device has a passwordUser.
    return digest == md5Hex(deviceSpec.password) && (deviceSpec.passwordUser.empty() || user == deviceSpec.passwordUser);
}

void ServerModel::addIgnored(const std::string& entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    ignored_.push_back(entry);
}

void ServerModel::removeIgnored(const std::string& entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    removeItem(ignored_, entry);
}

std::string ServerModel::ignoredListText() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return joined(ignored_);
}

void ServerModel::addReverseClient(const std::string& entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    reverseClients_.push_back(entry);
}

void ServerModel::removeReverseClient(const std::string& entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    removeItem(reverseClients_, entry);
}

std::string ServerModel::reverseClientsText() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return joined(reverseClients_);
}

}  // namespace testhub
