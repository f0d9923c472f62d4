#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FaultPreset.h"
#include "FrameCodec.h"
#include "HubMessage.h"
#include "HubStream.h"
#include "ServerMessages.h"
#include "ServerModel.h"

namespace testhub {

class HubServer;

// One client session of the test server: its stream, a receive thread that reads frames and
// gives the default answers, and a script thread that plays the run's script. The public
// operations are for in-process tests and may be called from any thread.
class HubSession {
public:
    HubSession(HubServer& server, int id, std::unique_ptr<HubStream> stream, std::string peer);
    ~HubSession();
    HubSession(const HubSession&) = delete;
    HubSession& operator=(const HubSession&) = delete;

    // Starts the receive and script threads.
    void start();
    // Ends the session (orderly close) and joins its threads. Safe to call more than once.
    void stop();

    int id() const { return id_; }
    const SessionUuid& uuid() const { return uuid_; }
    const std::string& peer() const { return peer_; }
    // What the client said in its login; nothing before the login arrived.
    std::optional<LoginRequest> login() const;
    // True once the client sent its ready message (it then gets device announcements).
    bool ready() const { return ready_; }

    // Sends one message framed as mode says (Auto: the server's own compression rule).
    // False when the stream failed.
    bool send(const HubMessage& message, std::optional<FrameMode> mode = std::nullopt);
    // Writes bytes as they are (raw frames, fault presets).
    bool sendBytes(const std::vector<uint8_t>& bytes);
    // Applies a fault preset: writes its bytes or changes how the stream is used.
    bool applyFault(const FaultPreset& fault);

    // Waits up to timeoutMs for the next message of the type (and device address, when given)
    // that no earlier waitFor returned; messages before it are passed over for this type.
    std::optional<HubMessage> waitFor(uint8_t type, int timeoutMs, std::optional<uint32_t> address = std::nullopt);
    // Every message received so far (at most the last 10000), oldest first.
    std::vector<HubMessage> received() const;

    // Waits up to timeoutMs for the session to end; true when it has.
    bool waitEnded(int timeoutMs);
    bool ended() const { return ended_; }
    // Why the session ended ("closed by the peer", a frame error, ...).
    std::string endReason() const;

    void setAutoAnswer(bool on) { autoAnswer_ = on; }
    // Silent: nothing is sent at all (no answers, no server pings) until switched off.
    void setSilent(bool on) { silent_ = on; }
    bool silent() const { return silent_; }
    void close();

    // True when a script step failed; failure() names it.
    bool scriptFailed() const { return scriptFailed_; }
    bool scriptDone() const { return scriptDone_; }
    std::string failure() const;

private:
    struct Received {
        uint64_t sequence;
        HubMessage message;
    };

    void receiveThreadRoutine();
    void scriptThreadRoutine(size_t firstStep);
    // Applies the settings steps at the head of the script; returns the index of the first other step.
    size_t applyLeadingSettings();
    void handleReceived(const DecodedFrame& frame);
    void answer(const HubMessage& message);
    void answerStartServerAdmin();
    void answerRemoteExec(const HubMessage& message);
    void answerSetAdminPassword(const HubMessage& message);
    void answerDeviceRequest(const HubMessage& message);
    void answerUse(const HubMessage& message);
    void answerStopUsing(const HubMessage& message);
    void answerPassword(const HubMessage& message);
    void finish(const std::string& reason);
    void logEvent(const std::string& event, const std::string& detail = {});
    bool writeFrame(const std::vector<uint8_t>& bytes);
    void failScript(int line, const std::string& step, const std::string& why);
    BinderInfo binderInfo() const;

    HubServer& server_;
    const int id_;
    std::unique_ptr<HubStream> stream_;
    const std::string peer_;
    SessionUuid uuid_{};

    std::thread receiveThread_;
    std::thread scriptThread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> autoAnswer_{true};
    std::atomic<bool> silent_{false};
    std::atomic<bool> stopReading_{false};
    std::atomic<uint32_t> readPieceBytes_{0};  // 0: reads take what there is
    std::atomic<uint32_t> readPieceDelayMs_{0};
    std::atomic<bool> readingParked_{false};  // the receive thread has stopped reading
    std::atomic<bool> scriptFailed_{false};
    std::atomic<bool> scriptDone_{false};

    // Due times of ping answers held back by the configured delay (receive thread only).
    std::deque<std::chrono::steady_clock::time_point> delayedPingAcks_;

    std::mutex writeLock_;
    uint32_t splitBytes_ = 0;  // guarded by writeLock_
    uint32_t splitDelayMs_ = 0;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Received> inbox_;
    size_t inboxBytes_ = 0;  // of the messages in inbox_
    uint64_t nextSequence_ = 0;
    std::map<uint8_t, uint64_t> taken_;  // per type: sequence numbers below this were returned or passed over
    std::optional<LoginRequest> login_;
    std::set<uint32_t> passwordAccepted_;
    std::string endReason_;
    std::string failure_;
};

}  // namespace testhub
