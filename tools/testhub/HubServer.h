#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HubOptions.h"
#include "HubSession.h"
#include "JsonLog.h"
#include "ServerModel.h"
#include "TlsServerConfig.h"

namespace testhub {

// A scripted stand-in for a USB server. It listens on a loopback port, or connects out to a
// client's reverse-lookup port, or both, and serves any number of sessions at once, each in
// plain TCP or TLS (server role). Every run ends by itself at its deadline.
//
// In-process use:
//     HubOptions options;                  // a normal server with no devices
//     options.devices.push_back(DeviceSpec{});
//     HubServer hub(options);
//     std::string error;
//     hub.listen("127.0.0.1", 0, error);   // hub.port() is the port it got
//     auto session = hub.waitForSession(0, 5000);
//     auto login = session->waitFor(MSG_LOGIN, 5000);
class HubServer {
public:
    explicit HubServer(HubOptions options);
    // Stops everything (see stop).
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    // Accepts sessions on host:port (port 0: any free port; port() tells which). Only
    // loopback addresses are accepted. False with error filled on failure.
    bool listen(const std::string& host, uint16_t port, std::string& error);
    uint16_t port() const { return port_; }
    // Opens one session to a client that waits for servers on host:port. False with error filled.
    bool connectTo(const std::string& host, uint16_t port, std::string& error);

    // The index-th session (in the order they began), waiting up to timeoutMs for it.
    std::shared_ptr<HubSession> waitForSession(size_t index, int timeoutMs);
    std::vector<std::shared_ptr<HubSession>> sessions() const;

    // Blocks until the deadline, until stop(), or until maxSessions sessions have ended.
    // Returns 0 when no script step failed (and, with maxSessions, that many sessions ran), else 1.
    int run();
    // Ends every session and the listener, and joins their threads. Safe to call more than once.
    void stop();
    bool stopped() const { return stopped_; }

    ServerModel& model() { return model_; }
    JsonLog& log() { return log_; }
    const HubOptions& options() const { return options_; }
    // The administration state that every session shares (a password change holds for all);
    // lock administrationMutex() around each use.
    ServerAdministration& administration() { return administration_; }
    std::mutex& administrationMutex() { return administrationMutex_; }

    // Sends the device's announcement to every session whose client is ready.
    void announce(uint32_t address);
    // Sends the server's settings change to every ready session.
    void announceSettings();
    // Announces the device gone (state 0) to every session whose client is ready.
    void announceGone(uint32_t address);
    // Called by a session when it has ended.
    void sessionEnded();

private:
    void sendToReadySessions(const HubMessage& message);
    void acceptThreadRoutine();
    void deadlineThreadRoutine();
    // Wraps a connected socket (TLS handshake where configured) and starts its session.
    void beginSession(int fd, const std::string& peer);

    HubOptions options_;
    ServerModel model_;
    ServerAdministration administration_;
    std::mutex administrationMutex_;
    JsonLog log_;
    TlsServerConfig tls_;
    bool tlsReady_ = false;
    std::string tlsError_;

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    std::thread deadlineThread_;
    std::atomic<bool> stopped_{false};

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<HubSession>> sessions_;
    int endedSessions_ = 0;
    int nextId_ = 1;
};

}  // namespace testhub
