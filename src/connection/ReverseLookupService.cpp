#include "connection/ReverseLookupService.h"

#include "connection/Transport.h"

#include "core/Application.h"

#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace {

const ReverseLookupService::Variant kPlainListener = {
    "Reverse",
    "Reverse Lookup",
    &ConfigKeys::ReverseLookupPort,
    false,
    "Error '%s' trying to getaddrinfo for reverse socket server",
    "Failed to initialize the ReverseLookupService due to an error",
    "ReverseLookupService listening on port %s %s",
    "Error '%s' getting bound port info",
    "Error %d setting TCP_NODELAY for client, %s",
    "Error %d for reverse socket accept",
    "Error selecting server socket, error",
    "ReverseLookupService stopped",
};

constexpr int kBacklog = 10;
constexpr int kSelectTimeoutMs = 1000;
// The pause before the next accept when this process or the system is out of descriptors or
// buffers: long enough for others to give some back, short enough that a waiting server is
// taken soon after.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

// Accept errors after which the listener goes on: an interrupted call, a peer that reset
// before it was taken, and running out of descriptors or buffers (retried after the back-off).
enum class AcceptRetry { No, AtOnce, AfterBackOff };

AcceptRetry acceptRetry(int socketError)
{
    switch (socketError) {
    case platform::kWSAEINTR:
    case platform::kWSAECONNABORTED: return AcceptRetry::AtOnce;
    case platform::kWSAEMFILE:
    case platform::kWSAENOBUFS: return AcceptRetry::AfterBackOff;
    default: return AcceptRetry::No;
    }
}

// The peer's address as shown: an IPv4 peer of a dual-stack socket without its mapped prefix.
// The resolver writes the prefix in lower case, so it is matched in any case.
wxString shownPeerAddress(const std::string& numericHost)
{
    wxString text = wxString::FromUTF8(numericHost);
    const wxString prefix = "::ffff:";
    if (!text.Lower().StartsWith(prefix)) return text;
    wxString out;
    size_t i = 0;
    while (i < text.size()) {
        if (text.Mid(i, prefix.size()).Lower() == prefix) {
            i += prefix.size();
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

}  // namespace

ReverseLookupService::ReverseLookupService(Application* app) : ReverseLookupService(app, kPlainListener) {}

ReverseLookupService::ReverseLookupService(Application* app, const Variant& variant)
    : LookupService(app, variant.name, variant.description), variant_(variant)
{
}

ReverseLookupService::~ReverseLookupService()
{
    std::lock_guard<std::mutex> lock(lock_);
    stopFlag_ = true;
    if (worker_.joinable()) worker_.join();
}

void ReverseLookupService::start()
{
    std::lock_guard<std::mutex> lock(lock_);
    if (runningState_ != 1) return;
    runningState_ = 0;
    stopFlag_ = false;
    worker_ = std::thread(&ReverseLookupService::lookupThreadRoutine, this);
}

void ReverseLookupService::stop()
{
    std::lock_guard<std::mutex> lock(lock_);
    if (runningState_ != 0) return;
    stopFlag_ = true;
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread();
    runningState_ = 1;
}

void ReverseLookupService::lookupThreadRoutine()
{
    const platform::SocketHandle listener = setupTCPServer();
    if (listener == platform::kInvalidSocket) return;
    serveSockets(listener);
    platform::shutdownSocket(listener);
    platform::closeSocket(listener);
    endSetUps();
    wxLogMessage("%s", variant_.stopped);
}

platform::SocketHandle ReverseLookupService::setupTCPServer()
{
    const long port = configValue(*app_, *variant_.portKey);
    // A port the system cannot listen on gives no port text, and so an address lookup that fails.
    const std::string portText = port > 0 && port <= 65535 ? std::to_string(port) : std::string();
    const platform::ResolveResult resolved = platform::resolveAddresses(
        "", portText, platform::kResolvePassive | platform::kResolveNumericService | platform::kResolveAddressConfigured);
    if (resolved.error != 0 || resolved.addresses.empty()) {
        wxLogMessage("%s", wxString::Format(variant_.addressFailure, wxString::FromUTF8(resolved.errorText)));
        wxLogError("%s", variant_.setupFailure);
        return platform::kInvalidSocket;
    }

    size_t first = 0;
    if (app_->preferIPv6) {
        for (size_t i = 0; i < resolved.addresses.size(); ++i) {
            if (resolved.addresses[i].family == platform::kFamilyIPv6) {
                first = i;
                break;
            }
        }
    }
    for (size_t i = first; i < resolved.addresses.size(); ++i) {
        const platform::SocketAddress& entry = resolved.addresses[i];
        const platform::SocketHandle s = platform::openSocket(entry);
        if (s == platform::kInvalidSocket) continue;
        const bool ipv6 = entry.family != platform::kFamilyIPv4;
        platform::SocketAddress bound;
        std::string boundPort;
        const bool ok = (!ipv6 || platform::setIPv6Only(s, false)) && platform::setReuseAddress(s, true) &&
                        platform::bindSocket(s, entry) == 0 && platform::listenSocket(s, kBacklog) == 0 &&
                        platform::socketLocalName(s, &bound) == 0 &&
                        platform::numericHostAndService(bound, nullptr, &boundPort, nullptr);
        if (!ok) {
            platform::closeSocket(s);
            continue;
        }
        wxLogMessage("%s", wxString::Format(variant_.listening, wxString(boundPort), ipv6 ? "(IPv6 dual-stack)" : ""));
        return s;
    }
    wxLogError("%s", variant_.setupFailure);
    return platform::kInvalidSocket;
}

void ReverseLookupService::serveSockets(platform::SocketHandle listener)
{
    int lastTransientError = 0;
    while (!stopFlag_) {
        const int ready = platform::waitReadable(listener, kSelectTimeoutMs);
        if (ready == 0) continue;
        if (ready < 0) {
            wxLogError("%s", variant_.selectFailure);
            return;
        }
        platform::SocketAddress peer;
        const platform::SocketHandle s = platform::acceptSocket(listener, &peer);
        if (s == platform::kInvalidSocket) {
            const int error = platform::lastSocketError();
            const AcceptRetry retry = acceptRetry(error);
            if (retry == AcceptRetry::No) {
                wxLogError("%s", wxString::Format(variant_.acceptFailure, error));
                return;
            }
            // One line for a run of the same error, so that a lasting shortage does not flood the log.
            if (error != lastTransientError) wxLogMessage("%s", wxString::Format(variant_.acceptFailure, error));
            lastTransientError = error;
            if (retry == AcceptRetry::AfterBackOff) std::this_thread::sleep_for(kAcceptBackOff);
            continue;
        }
        lastTransientError = 0;
        acceptConnection(s, peer);
    }
}

void ReverseLookupService::acceptConnection(platform::SocketHandle socket, const platform::SocketAddress& peer)
{
    std::string host, service, error;
    if (!platform::numericHostAndService(peer, &host, &service, &error)) {
        wxLogMessage("%s", wxString::Format(variant_.peerAddressFailure, wxString::FromUTF8(error)));
        platform::closeSocket(socket);
        return;
    }
    if (!platform::setNoDelay(socket, true)) {
        const int err = errno;
        wxLogMessage("%s", wxString::Format(variant_.noDelayFailure, err, wxString::FromUTF8(std::strerror(err))));
        platform::closeSocket(socket);
        return;
    }
    const wxString address = shownPeerAddress(host);
    const int32_t port = static_cast<int32_t>(std::strtol(service.c_str(), nullptr, 10));
    if (variant_.useTLS) {
        startSetUp(socket, address, port);
        return;
    }
    postServerFound(newTransport(socket, address, port, false), address);
}

void ReverseLookupService::startSetUp(platform::SocketHandle socket, const wxString& address, int32_t port)
{
    std::lock_guard<std::mutex> lock(setUpsLock_);
    // Set-ups that have ended are joined here, so that they do not pile up.
    for (auto it = setUps_.begin(); it != setUps_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        it = setUps_.erase(it);
    }
    setUps_.emplace_back();
    SetUp& setUp = setUps_.back();
    setUp.socket = socket;
    // Without a thread this one server goes unserved, but the listener and the program go on:
    // peers that hold many set-ups open at once must not end the client.
    try {
        setUp.thread = std::thread([this, &setUp, socket, address, port] {
            // The transport runs its TLS set-up in its constructor; it is reported whatever the
            // outcome, unless the listener stopped meanwhile.
            Transport* transport = newTransport(socket, address, port, true);
            bool ending;
            {
                std::lock_guard<std::mutex> guard(setUpsLock_);
                setUp.done = true;
                ending = endingSetUps_;
            }
            if (ending)
                delete transport;
            else
                postServerFound(transport, address);
        });
    } catch (const std::system_error& e) {
        setUps_.pop_back();
        platform::closeSocket(socket);
        wxLogMessage("Reverse SSL set-up for %s:%d cannot start a thread, error %d (%s); its connection is closed",
                     address, port, e.code().value(), wxString::FromUTF8(e.what()));
    }
}

void ReverseLookupService::endSetUps()
{
    std::list<SetUp> ending;
    {
        std::lock_guard<std::mutex> lock(setUpsLock_);
        endingSetUps_ = true;
        for (SetUp& setUp : setUps_)
            if (!setUp.done) platform::shutdownSocket(setUp.socket);
        ending.splice(ending.end(), setUps_);
    }
    for (SetUp& setUp : ending) setUp.thread.join();
    std::lock_guard<std::mutex> lock(setUpsLock_);
    endingSetUps_ = false;
}
