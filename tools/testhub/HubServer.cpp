/*
 * Runs the hub: takes or opens connections, turns each into a session, and keeps them going until
 * a stop, the deadline or the wanted number of ended sessions. Sockets from listen() and
 * connectTo() both go through beginSession(), which adds TLS where configured and enters the
 * session in sessions_. lock_ covers that list and the session counters, and changed_ wakes
 * whoever waits for a session, an end or the stop. Sessions call back through the announce methods
 * and sessionEnded(), so loops over them work on a copy of the list with lock_ released.
 */
#include "HubServer.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "JsonLine.h"
#include "LoopbackSocket.h"
#include "ServerMessages.h"
#include "SocketStream.h"

namespace testhub {

namespace {
// Longest the accept loop polls before it looks at stopped_ again, and so about how long stop()
// waits for an idle one.
constexpr int kAcceptStepMs = 100;
constexpr int kConnectTimeoutMs = 5000;
constexpr int kHandshakeTimeoutMs = 10000;
}  // namespace

HubServer::HubServer(HubOptions options)
    : options_(std::move(options)), model_(options_.settings), administration_(options_.administration), log_(options_.logFile)
{
    for (const DeviceSpec& deviceSpec : options_.devices)
        model_.addDevice(deviceSpec);
    // A failed load is kept, not thrown: listen() and connectTo() report tlsError_ when they are
    // called.
    if (options_.tls)
        tlsReady_ = tls_.load(*options_.tls, tlsError_);
    // Started last, since the thread uses lock_ and changed_, which are declared after
    // deadlineThread_ and must exist by then.
    deadlineThread_ = std::thread(&HubServer::deadlineThreadRoutine, this);
}

HubServer::~HubServer()
{
    stop();
}

void HubServer::deadlineThreadRoutine()
{
    std::unique_lock<std::mutex> guard(lock_);
    // True means the stop came first; false means the deadline passed.
    if (changed_.wait_for(guard, std::chrono::milliseconds(options_.deadlineMs), [this] { return stopped_.load(); }))
        return;
    // sessions() takes lock_ itself, and the mutex is not recursive.
    guard.unlock();
    JsonLine line;
    line.add("event", "deadline").add("deadlineMs", options_.deadlineMs);
    log_.write(line);
    // Only closing here: the owner joins the threads in stop().
    {
        std::lock_guard<std::mutex> relock(lock_);
        stopped_ = true;
    }
    for (const auto& session : sessions())
        session->close();
    changed_.notify_all();
}

bool HubServer::listen(const std::string& host, uint16_t port, std::string& error)
{
    if (options_.tls && !tlsReady_) {
        error = tlsError_;
        return false;
    }
    if (listenFd_ >= 0) {
        error = "already listening";
        return false;
    }
    listenFd_ = listenLoopback(host, port, port_, error);
    if (listenFd_ < 0)
        return false;
    if (options_.printPortLine) {
        std::printf("PORT %u\n", static_cast<unsigned>(port_));
        // Into a pipe stdout is block-buffered, so without the flush a parent waiting for the port
        // would not see the line yet.
        std::fflush(stdout);
    }
    JsonLine line;
    line.add("event", "listening").add("host", host).add("port", static_cast<int>(port_)).add("tls", options_.tls.has_value());
    log_.write(line);
    acceptThread_ = std::thread(&HubServer::acceptThreadRoutine, this);
    return true;
}

bool HubServer::connectTo(const std::string& host, uint16_t port, std::string& error)
{
    if (options_.tls && !tlsReady_) {
        error = tlsError_;
        return false;
    }
    int fd = connectLoopback(host, port, kConnectTimeoutMs, error);
    if (fd < 0)
        return false;
    JsonLine line;
    line.add("event", "connected").add("host", host).add("port", static_cast<int>(port));
    log_.write(line);
    beginSession(fd, host + ":" + std::to_string(port));
    return true;
}

void HubServer::acceptThreadRoutine()
{
    while (!stopped_) {
        std::string peer;
        std::string error;
        int fd = acceptConnection(listenFd_, kAcceptStepMs, peer, error);
        if (fd >= 0) {
            beginSession(fd, peer);
        } else if (!error.empty()) {
            JsonLine line;
            line.add("event", "accept-failed").add("detail", error);
            log_.write(line);
            // Keeps a lasting failure from spinning the loop and flooding the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptStepMs));
        }
    }
}

void HubServer::beginSession(int fd, const std::string& peer)
{
    std::unique_ptr<HubStream> stream;
    if (options_.tls) {
        std::string error;
        // The handshake runs on the caller's thread, so the accept loop takes no other client
        // until it succeeds or fails.
        stream = tls_.accept(fd, kHandshakeTimeoutMs, error);
        if (!stream) {
            JsonLine line;
            line.add("event", "tls-failed").add("peer", peer).add("detail", error);
            log_.write(line);
            return;
        }
    } else {
        stream = std::make_unique<SocketStream>(fd);
    }
    std::shared_ptr<HubSession> session;
    {
        // The check and the push share one lock: a session is either in the list for stop() to
        // end, or not created at all. Ids start at 1, so index 0 holds session 1.
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_)
            return;  // the stream closes its socket
        session = std::make_shared<HubSession>(*this, nextId_++, std::move(stream), peer);
        sessions_.push_back(session);
    }
    session->start();
    changed_.notify_all();
}

std::shared_ptr<HubSession> HubServer::waitForSession(size_t index, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                      [&] { return sessions_.size() > index || stopped_; });
    return index < sessions_.size() ? sessions_[index] : nullptr;
}

std::vector<std::shared_ptr<HubSession>> HubServer::sessions() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return sessions_;
}

void HubServer::sessionEnded()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++endedSessions_;
    }
    changed_.notify_all();
}

void HubServer::announce(uint32_t address)
{
    if (std::optional<DeviceView> view = model_.view(address))
        sendToReadySessions(buildDeviceEvent(*view));
}

void HubServer::announceGone(uint32_t address)
{
    std::optional<DeviceView> view = model_.view(address);
    if (!view)
        return;
    // Changes the local copy; the model keeps its own state.
    view->state = 0;
    sendToReadySessions(buildDeviceEvent(*view));
}

void HubServer::announceSettings()
{
    sendToReadySessions(buildConfigChanged(model_.settings()));
}

void HubServer::sendToReadySessions(const HubMessage& message)
{
    for (const auto& session : sessions())
        if (session->ready() && !session->ended() && !session->silent())
            session->send(message);
}

int HubServer::run()
{
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] {
            return stopped_ || (options_.maxSessions > 0 && endedSessions_ >= options_.maxSessions);
        });
    }
    // Taken before stop(), which ends the remaining sessions and so raises the count. With
    // maxSessions 2 and one ended at the deadline, this is false and run() returns 1.
    const bool enoughSessions = options_.maxSessions == 0 || endedSessions_ >= options_.maxSessions;
    stop();
    bool failed = false;
    for (const auto& session : sessions())
        if (session->scriptFailed())
            failed = true;
    JsonLine line;
    line.add("event", "exit").add("scriptFailed", failed).add("sessions", static_cast<int>(sessions().size()));
    log_.write(line);
    return failed || !enoughSessions ? 1 : 0;
}

void HubServer::stop()
{
    {
        // Under the lock, so that no waiter can miss the change between its check and its wait.
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
    }
    changed_.notify_all();
    // The accept thread goes first, so that it adds no session behind the loop below and no longer
    // polls the socket when that is closed.
    if (acceptThread_.joinable())
        acceptThread_.join();
    for (const auto& session : sessions())
        session->stop();
    if (deadlineThread_.joinable())
        deadlineThread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

}  // namespace testhub
