#include "connection/LiteLookupService.h"

#include "core/Application.h"
#include "core/ConfigKeys.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "platform/win32/NetworkAdapters.h"
#include "platform/win32/Socket.h"

#include <wx/log.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// Both services share it: once a pass of this process has waited its time out, the status
// line is no longer touched, so that later passes do not flicker.
std::atomic<bool> g_searchedOnce{false};


}  // namespace

LiteLookupService::LiteLookupService(Application* app, const wxString& name, const wxString& description,
                                     const wxString& serviceType)
    : LookupService(app, name, description),
      serviceType_(serviceType),
      lookupTimeout_(static_cast<uint8_t>(configValue(*app, ConfigKeys::BonjourLookupTimeout)))
{
    if (configAutoFind(*app_)) start();
}

LiteLookupService::~LiteLookupService()
{
    std::lock_guard<std::mutex> lock(lock_);
    joinWorkerLocked();
}

void LiteLookupService::startWorkerLocked()
{
    stopFlag_ = false;
    worker_ = std::thread(&LiteLookupService::queryThreadRoutine, this);
}

void LiteLookupService::joinWorkerLocked()
{
    stopFlag_ = true;
    if (worker_.joinable()) worker_.join();
}

void LiteLookupService::start()
{
    std::lock_guard<std::mutex> lock(lock_);
    if (runningState_ != 1) return;
    startWorkerLocked();
    runningState_ = 0;
    wxLogMessage("Auto-find (%s) on", name_);
}

void LiteLookupService::stop()
{
    std::lock_guard<std::mutex> lock(lock_);
    if (runningState_ != 0) return;
    joinWorkerLocked();
    wxLogMessage("Auto-find (%s) stopped", name_);
    runningState_ = 1;
}

void LiteLookupService::refresh()
{
    if (!configAutoFind(*app_)) return;
    std::lock_guard<std::mutex> lock(lock_);
    if (runningState_ != 0) return;
    joinWorkerLocked();
    startWorkerLocked();
}

void LiteLookupService::queryThreadRoutine()
{
    if (!g_searchedOnce) ThreadEventBus::postString(EVT_STATUS_TEXT, translate("PLEASE_WAIT_SEARCHING_HUBS"));
    const bool waited = queryOnAdapters();
    if (!g_searchedOnce) {
        ThreadEventBus::postString(EVT_STATUS_TEXT, wxString());
        if (waited) g_searchedOnce = true;
    }
}

bool LiteLookupService::queryOnAdapters()
{
    std::vector<platform::NetworkAdapter> adapters;
    if (!platform::listNetworkAdapters(&adapters)) {
        wxLogMessage("Failed to get network adapter addresses for quering mDNS");
        return false;
    }

    const uint32_t group = platform::ipv4Address(224, 0, 0, 251);
    const uint32_t loopback = platform::ipv4Address(127, 0, 0, 1);
    std::vector<platform::SocketHandle> sockets;
    std::vector<uint32_t> scopes;  // each socket's interface
    for (const auto& adapter : adapters) {
        if (!adapter.operational || adapter.teredoTunnel) continue;
        for (uint32_t address : adapter.ipv4) {
            if (sockets.size() >= kMaxSockets) break;
            if (address == loopback) continue;
            const platform::SocketHandle s = platform::openDatagramSocketIPv4();
            if (s == platform::kInvalidSocket) continue;
            platform::setReuseAddress(s, true);
            platform::setMulticastTTL(s, 1);
            platform::setMulticastLoop(s, true);
            if (!platform::joinMulticastGroup(s, group, address) || !platform::setMulticastInterface(s, address) ||
                platform::bindSocket(s, platform::ipv4DatagramAddress(address, 0)) != 0 ||
                !platform::setBlocking(s, false)) {
                platform::closeSocket(s);
                continue;
            }
            sockets.push_back(s);
            scopes.push_back(adapter.index);
        }
    }
    if (sockets.empty()) return false;

    // The name lives in a small fixed field; the service types in use are far shorter.
    char queryName[32];
    std::snprintf(queryName, sizeof queryName, "%s.local.", static_cast<const char*>(serviceType_.utf8_str()));
    queryName_ = queryName;

    std::vector<uint8_t> buffer(mdns::kPacketBufferSize);
    const platform::SocketAddress destination = platform::ipv4DatagramAddress(group, kPort);
    for (platform::SocketHandle s : sockets) {
        // A query that fails to go out leaves the socket in the wait all the same.
        const size_t length =
            mdns::buildQuery(queryName, platform::localPort(s) != kPort, buffer.data(), buffer.size());
        if (length != 0) platform::sendTo(s, buffer.data(), static_cast<int>(length), destination);
    }

    unsigned emptyWaits = 0;
    std::vector<bool> ready;
    while (true) {
        const int n = platform::waitReadableAny(sockets, 1000, &ready);
        if (n <= 0) {
            ++emptyWaits;
        } else {
            for (size_t i = 0; i < sockets.size(); ++i) {
                if (!ready[i]) continue;
                const int received = platform::receiveFrom(sockets[i], buffer.data(), static_cast<int>(buffer.size()), nullptr);
                if (received > 0) handleAnswer(buffer.data(), static_cast<size_t>(received), scopes[i]);
            }
        }
        // The count is never reset: a pass ends after that many quiet seconds in all. A
        // time-out of 0 ends it after the first.
        if (emptyWaits >= lookupTimeout_ || stopFlag_) break;
    }
    for (platform::SocketHandle s : sockets) platform::closeSocket(s);
    return true;
}

void LiteLookupService::handleAnswer(const uint8_t* packet, size_t length, uint32_t scope)
{
    std::vector<mdns::Answer> answers;
    // Malformed packets are dropped without a word: anyone on the network can send them,
    // and a log line each would let them fill the log.
    if (!mdns::readAnswers(packet, length, queryName_, &answers)) return;
    for (const mdns::Answer& answer : answers) reportAnswer(answer, scope);
}

void LiteLookupService::reportAnswer(const mdns::Answer& answer, uint32_t scope)
{
    if (answer.port == 0 || (answer.ipv4.empty() && answer.ipv6.empty())) return;
    const bool useIPv6 = !answer.ipv6.empty() && (app_->preferIPv6 || answer.ipv4.empty());
    wxString host = wxString::FromUTF8(useIPv6 ? answer.ipv6 : answer.ipv4);
    // A link-local address (what hosts on a network without IPv6 routers publish) is reached
    // only through its interface: the one the answer came on.
    if (useIPv6 && answer.ipv6LinkLocal && scope != 0) host << "%" << scope;
    const bool tls = name_.Contains("SSL");
    // The TXT text is outside input in any encoding: a text that is not UTF-8 is taken byte
    // for byte.
    wxString name = wxString::FromUTF8(answer.txt);
    if (name.empty() && !answer.txt.empty()) name = wxString(answer.txt.data(), wxConvISO8859_1, answer.txt.size());
    postServerFound(newTransport(platform::kInvalidSocket, host, answer.port, tls), name);
}
