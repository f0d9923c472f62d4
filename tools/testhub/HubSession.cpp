/*
 * Plays the server's side of one connection: reads and decodes the client's frames, records them,
 * answers them from the shared model, and plays the script beside that. The receive thread takes
 * each message through handleReceived() and answer(); the script thread picks what it expects from
 * the inbox through waitFor(). lock_ guards the inbox and the end state, with changed_ signalling
 * both, and writeLock_ keeps frames whole, since both threads and other sessions' announcements
 * write. A close leads the receive thread to finish(), which releases the devices and reports to
 * the server; stop() also joins both threads.
 */
#include "HubSession.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

#include "BindRecord.h"
#include "HubServer.h"
#include "JsonLine.h"
#include "LoopbackSocket.h"
#include "MessageType.h"
#include "ScriptedMessage.h"
#include "SimDevice.h"
#include "StreamRequests.h"

namespace testhub {

namespace {

// What a session keeps of the messages it received, for the tests to look at: the last ones,
// up to this many and (beyond the newest) this many bytes, so that a long run of large
// transfers does not pile up gigabytes.
constexpr size_t kKeptMessages = 10000;
constexpr size_t kKeptBytes = 64u << 20;
// The log shows at most this many bytes of a message, as hex; its size field still gives the full
// length.
constexpr size_t kLoggedHeadBytes = 64;
// Longest wait in one read, so that the receive loop gets back to stopping_ and its ping timers
// even when the client sends nothing.
constexpr int kReadStepMs = 100;

using Clock = std::chrono::steady_clock;

JsonLine messageLine(int session, const char* direction, const HubMessage& m, uint32_t compressedSize,
                     uint32_t uncompressedSize)
{
    JsonLine line;
    line.add("session", session)
        .add("dir", direction)
        .add("type", static_cast<int>(m.type()))
        .add("name", messageTypeName(m.type()))
        .add("address", m.address())
        .add("payloadLength", m.payloadLength())
        .add("requestId", m.requestId())
        .add("size", static_cast<uint64_t>(m.size()))
        .add("compressedSize", compressedSize)
        .add("uncompressedSize", uncompressedSize)
        .add("head", toHex(m.bytes().data(), std::min(m.size(), kLoggedHeadBytes)));
    return line;
}

}  // namespace

HubSession::HubSession(HubServer& server, int id, std::unique_ptr<HubStream> stream, std::string peer)
    : server_(server), id_(id), stream_(std::move(stream)), peer_(std::move(peer))
{
    std::random_device random;
    for (uint8_t& byte : uuid_)
        byte = static_cast<uint8_t>(random());
    autoAnswer_ = server_.options().autoAnswer;
}

HubSession::~HubSession()
{
    stop();
}

void HubSession::start()
{
    JsonLine line;
    line.add("session", id_).add("event", "session").add("peer", peer_).add("uuid", toHex(uuid_.data(), uuid_.size()));
    server_.log().write(line);
    // Settings at the head of the script hold from the first byte read, not from whenever
    // the script thread gets to them.
    const size_t firstStep = applyLeadingSettings();
    receiveThread_ = std::thread(&HubSession::receiveThreadRoutine, this);
    // Starts behind the steps applied above, so that none of them runs twice.
    scriptThread_ = std::thread(&HubSession::scriptThreadRoutine, this, firstStep);
}

// Marks the session as stopping, closes the stream so that a read under way ends, and joins both
// threads. The flag is set under lock_ so that a waiter cannot miss it between its check and its
// wait.
void HubSession::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    close();
    changed_.notify_all();
    // A thread cannot join itself, so a stop() made from one of the session's own threads leaves
    // that one unjoined.
    if (receiveThread_.joinable() && receiveThread_.get_id() != std::this_thread::get_id())
        receiveThread_.join();
    if (scriptThread_.joinable() && scriptThread_.get_id() != std::this_thread::get_id())
        scriptThread_.join();
}

// Joins nothing, so the session's own threads and the server's deadline thread can call it. The
// session counts as ended later, once the receive thread notices and runs finish().
void HubSession::close()
{
    stream_->close();
    changed_.notify_all();
}

std::optional<LoginRequest> HubSession::login() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return login_;
}

std::string HubSession::endReason() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return endReason_;
}

std::string HubSession::failure() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
}

void HubSession::logEvent(const std::string& event, const std::string& detail)
{
    JsonLine line;
    line.add("session", id_).add("event", event);
    if (!detail.empty())
        line.add("detail", detail);
    server_.log().write(line);
}

// Holds writeLock_ for the whole frame, pauses included, so that no other thread's bytes land
// between its pieces. With splitBytes_ 4, a frame of 10 bytes leaves as 4, 4 and 2, with the delay
// after each piece, the last one too.
bool HubSession::writeFrame(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> guard(writeLock_);
    if (splitBytes_ == 0)
        return stream_->writeAll(bytes.data(), bytes.size());
    for (size_t at = 0; at < bytes.size(); at += splitBytes_) {
        if (!stream_->writeAll(bytes.data() + at, std::min<size_t>(splitBytes_, bytes.size() - at)))
            return false;
        if (splitDelayMs_ > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(splitDelayMs_));
    }
    return true;
}

// Frames the message in the given mode, or in the run's own where none is given, and writes it.
// Failure is logged and returned but does not end the session. silent_ is not looked at here:
// callers that must keep quiet check it first, while script steps send regardless.
bool HubSession::send(const HubMessage& message, std::optional<FrameMode> mode)
{
    const HubOptions& options = server_.options();
    const std::vector<uint8_t> frame = encodeFrame(message, mode.value_or(options.frameMode), options.compressionLimit);
    if (!writeFrame(frame)) {
        logEvent("send-failed", messageTypeName(message.type()) + ": " + stream_->error());
        return false;
    }
    // A frame starts with its compressed and uncompressed sizes, four bytes each, so the log takes
    // them from there. The line is written after the bytes have left, so a quick client's answer
    // can be logged ahead of it.
    server_.log().write(messageLine(id_, "tx", message, getU32(frame.data()), getU32(frame.data() + 4)));
    return true;
}

// Writes bytes as they are, with no framing, for raw steps and byte-level faults; split writes
// still apply.
bool HubSession::sendBytes(const std::vector<uint8_t>& bytes)
{
    if (!writeFrame(bytes)) {
        logEvent("send-failed", "raw bytes: " + stream_->error());
        return false;
    }
    JsonLine line;
    line.add("session", id_).add("dir", "tx").add("raw", toHex(bytes.data(), std::min(bytes.size(), kLoggedHeadBytes)))
        .add("size", static_cast<uint64_t>(bytes.size()));
    server_.log().write(line);
    return true;
}

bool HubSession::applyFault(const FaultPreset& fault)
{
    logEvent("fault", fault.name());
    switch (fault.kind) {
    case FaultPreset::Kind::SplitWrites: {
        // Waits for a frame under way to end, so that size and delay change together and between
        // frames.
        std::lock_guard<std::mutex> guard(writeLock_);
        splitBytes_ = fault.value;
        splitDelayMs_ = fault.delayMs;
        return true;
    }
    case FaultPreset::Kind::SlowReads:
        // The size goes in last, because a non-zero size is what makes the receive loop use the
        // delay.
        readPieceDelayMs_ = fault.delayMs;
        readPieceBytes_ = fault.value;
        return true;
    case FaultPreset::Kind::Reset:
        stream_->abortWithReset();
        changed_.notify_all();
        return true;
    case FaultPreset::Kind::Fin:
        // Ends the sending direction alone; what the client still sends goes on being read and
        // recorded.
        stream_->shutdownWrite();
        return true;
    case FaultPreset::Kind::StopReading: {
        stopReading_ = true;
        // Returns once no read is under way, so that nothing sent after this is read.
        std::unique_lock<std::mutex> guard(lock_);
        // The receive loop notices the flag after its current read, normally within kReadStepMs.
        // False means that it had not parked after two seconds.
        return changed_.wait_for(guard, std::chrono::milliseconds(2000),
                                 [this] { return readingParked_ || ended_ || stopping_; });
    }
    default:
        return sendBytes(fault.bytes());
    }
}

// Hands out the messages of one type in order, each at most once. taken_ holds, for each type, the
// sequence number after the last one returned: if 7 and 9 match, the first call returns 7 and sets
// the cursor to 8, the next returns 9. With an address, older messages of that type for other
// addresses are passed over for good: taking 9 leaves 7 behind the cursor. A message that came
// before the call counts too.
std::optional<HubMessage> HubSession::waitFor(uint8_t type, int timeoutMs, std::optional<uint32_t> address)
{
    std::unique_lock<std::mutex> guard(lock_);
    std::optional<HubMessage> found;
    auto look = [&]() {
        uint64_t& cursor = taken_[type];
        for (const Received& r : inbox_) {
            if (r.sequence < cursor || r.message.type() != type)
                continue;
            if (address && r.message.address() != *address)
                continue;
            cursor = r.sequence + 1;
            found = r.message;
            return true;
        }
        // The end of the session stops the wait with found still empty; the inbox was searched
        // first, so a message that came before the end is still returned.
        return ended_ || stopping_;
    };
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), look);
    return found;
}

// Copies what the inbox still holds, including messages that waitFor() has handed out; the oldest
// may have been dropped.
std::vector<HubMessage> HubSession::received() const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<HubMessage> out;
    for (const Received& r : inbox_)
        out.push_back(r.message);
    return out;
}

bool HubSession::waitEnded(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return ended_.load(); });
}

// Ends the session once: the first reason stands and later calls return at once. The reason is
// stored before ended_ is set, so whoever sees the end can read why.
void HubSession::finish(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (ended_)
            return;
        endReason_ = reason;
        ended_ = true;
    }
    logEvent("ended", reason);
    // A client that goes away lets go of its devices; the others hear of it.
    for (uint32_t address : server_.model().releaseSession(id_))
        server_.announce(address);
    changed_.notify_all();
    // Comes last, because it can wake run(): by then the end is logged and the devices are free.
    server_.sessionEnded();
}

// Reads, decodes and answers until the stream ends, the framing breaks or the session stops. Ping
// timers run here as well, which is why delayedPingAcks_ needs no lock: answer() fills it on this
// same thread.
void HubSession::receiveThreadRoutine()
{
    FrameDecoder decoder;
    std::vector<uint8_t> buffer(64 * 1024);
    const uint32_t serverPingMs = server_.options().serverPingMs;
    Clock::time_point nextServerPing = Clock::now() + std::chrono::milliseconds(serverPingMs);
    while (!stopping_) {
        if (stopReading_) {
            // The socket is left unread so that the client's writes back up; only a close here ends it.
            if (stream_->closed())
                break;
            std::unique_lock<std::mutex> guard(lock_);
            if (!readingParked_) {
                readingParked_ = true;
                changed_.notify_all();
            }
            // Used as a pause that a stop or close cuts short; the loop then checks its conditions
            // again. The continue also skips the timers below, so no ping or delayed answer leaves
            // while reading is parked.
            changed_.wait_for(guard, std::chrono::milliseconds(kReadStepMs));
            continue;
        }
        int waitMs = kReadStepMs;
        // Shortens the read so that the next ping answer leaves on time: due in 30 ms waits 30,
        // due in 400 waits 100, and an overdue one gives a negative count, clamped to 0.
        if (!delayedPingAcks_.empty())
            waitMs = static_cast<int>(std::clamp<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(delayedPingAcks_.front() - Clock::now()).count(),
                0, kReadStepMs));
        // Read once, so that the read and the pause after it go by the same setting even if the
        // script changes it meanwhile.
        const uint32_t piece = readPieceBytes_;
        const long n = stream_->readSome(buffer.data(), piece != 0 ? std::min<size_t>(piece, buffer.size()) : buffer.size(),
                                         waitMs);
        // Negative ends the loop; zero means that nothing came in this step, and the timers below
        // still get their turn.
        if (n < 0)
            break;
        if (n > 0 && piece != 0 && readPieceDelayMs_ != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(readPieceDelayMs_));
        if (n > 0) {
            decoder.feed(buffer.data(), static_cast<size_t>(n));
            DecodedFrame frame;
            FrameDecoder::Status status;
            // One read can complete several frames or none, so every whole frame is handled before
            // reading on; a partial one waits in the decoder for more bytes.
            while ((status = decoder.next(frame)) == FrameDecoder::Status::Frame)
                handleReceived(frame);
            if (status == FrameDecoder::Status::Error) {
                // The framing is lost: nothing after this frame can be read, so the session ends.
                logEvent("frame-error", decoder.error());
                finish("frame error: " + decoder.error());
                stream_->close();
                return;
            }
        }
        // Delayed ping answers leave in order once due; reading goes on meanwhile.
        while (!delayedPingAcks_.empty() && Clock::now() >= delayedPingAcks_.front()) {
            // Removed even while silent: answers that fall due during a silence are dropped, not
            // sent late. The delay is the same for each ping, so the front is the earliest due.
            delayedPingAcks_.pop_front();
            if (!silent_)
                send(HubMessage(MSG_PING_ACK, 0));
        }
        if (serverPingMs != 0 && Clock::now() >= nextServerPing) {
            // Counted from now and not from the missed moment, so that a stall is followed by one
            // ping and not by a burst.
            nextServerPing = Clock::now() + std::chrono::milliseconds(serverPingMs);
            if (!silent_)
                send(HubMessage(MSG_SERVER_PING, 0));
        }
    }
    // An empty stream error means that this side ended the session.
    const std::string error = stream_->error();
    finish(!error.empty() ? error : "closed here");
}

// Logs a message, stores it for waitFor(), updates the session state and then answers it. A layout
// complaint is only noted in the log; the message is kept and answered like the others.
void HubSession::handleReceived(const DecodedFrame& frame)
{
    const HubMessage& m = frame.message;
    JsonLine line = messageLine(id_, "rx", m, frame.compressedSize, frame.uncompressedSize);
    const std::string layout = checkClientLayout(m);
    if (!layout.empty())
        line.add("layout", layout);
    const std::string streams = streamIdsText(m);
    if (!streams.empty())
        line.add("streams", streams);
    server_.log().write(line);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Sequence numbers keep counting when old messages are dropped, so the cursors in taken_
        // stay valid.
        inbox_.push_back({nextSequence_++, m});
        inboxBytes_ += m.bytes().size();
        // The newest message stays whatever its size. One of 80 MiB is kept while it is alone, and
        // goes as soon as the next one arrives, because the total is then over 64 MiB with two in
        // the inbox.
        while (inbox_.size() > kKeptMessages || (inboxBytes_ > kKeptBytes && inbox_.size() > 1)) {
            inboxBytes_ -= inbox_.front().message.bytes().size();
            inbox_.pop_front();
        }
        // Stored under the same lock as the message, so whoever gets the login from waitFor() also
        // finds login() filled.
        if (m.type() == MSG_LOGIN)
            login_ = parseLogin(m);
    }
    changed_.notify_all();
    // Set before the device list goes out in answer(), so that a change announced from another
    // thread meanwhile is not missed. It does not depend on autoAnswer_: with answers off, the
    // session still gets announcements.
    if (m.type() == MSG_CLIENT_READY)
        ready_ = true;
    if (autoAnswer_ && !silent_)
        answer(m);
}

// Collects who is binding, for the model. It takes lock_ through login(), so the caller must not
// hold it. Before a login, clientId and hostname keep their defaults.
BinderInfo HubSession::binderInfo() const
{
    BinderInfo binder;
    binder.sessionId = id_;
    binder.uuid = uuid_;
    peerIPv4(stream_->fd(), binder.ipv4.data());
    std::optional<LoginRequest> request = login();
    if (request) {
        binder.clientId = request->userName;
        binder.hostname = request->computerName;
    }
    return binder;
}

// Sends the administration bundle, for a client's request or for a script step, so it can run on
// either thread. The mutex is held because another session may be changing the password.
void HubSession::answerStartServerAdmin()
{
    std::lock_guard<std::mutex> lock(server_.administrationMutex());
    const ServerAdministration& administration = server_.administration();
    // Without a bundle of its own the server sends an empty one.
    const std::vector<uint8_t> bundle = administration.enabled() ? administration.encryptedBundle() : std::vector<uint8_t>();
    HubMessage script(MSG_SERVER_ADMIN_SCRIPT, static_cast<uint32_t>(bundle.size()));
    script.setBytes(33, bundle);
    send(script);
}

// Answers in one of three ways: administration off echoes the payload, a request that cannot be
// decrypted gets a log line and no reply, and a decrypted one gets the reply that administration
// has for it, if any. The payload starts at byte 33 of the message.
void HubSession::answerRemoteExec(const HubMessage& m)
{
    std::lock_guard<std::mutex> lock(server_.administrationMutex());
    const ServerAdministration& administration = server_.administration();
    const std::vector<uint8_t> encrypted = m.slice(33, m.payloadLength());
    if (!administration.enabled()) {
        // A server without a bundle echoes the request.
        HubMessage reply(MSG_REMOTE_EXEC_RESPONSE, m.payloadLength());
        reply.setBytes(33, encrypted);
        send(reply);
        return;
    }
    const std::optional<ServerAdministration::Request> request = administration.request(encrypted);
    JsonLine line;
    line.add("session", id_).add("event", "admin-request").add("decrypted", request.has_value());
    if (request) line.add("text1", request->text1).add("text2", request->text2).add("text3", request->text3);
    server_.log().write(line);
    if (!request) return;
    if (const std::optional<std::vector<uint8_t>> reply = administration.reply(*request)) {
        HubMessage message(MSG_REMOTE_EXEC_RESPONSE, static_cast<uint32_t>(reply->size()));
        message.setBytes(33, *reply);
        send(message);
    }
}

void HubSession::answerSetAdminPassword(const HubMessage& m)
{
    std::lock_guard<std::mutex> lock(server_.administrationMutex());
    // The change holds for all sessions; the client gets no answer, and the outcome shows only in
    // the log.
    const bool changed = server_.administration().changePassword(m.slice(33, m.payloadLength()));
    JsonLine line;
    // The new password itself stays out of the log.
    line.add("session", id_).add("event", "admin-password").add("changed", changed);
    server_.log().write(line);
}

// Gives the default answer to one message. It runs on the receive thread, so nothing more is read
// until it returns. Changes to shared state go into the model first and are then announced, since
// the announcement is built from the model.
void HubSession::answer(const HubMessage& m)
{
    ServerModel& model = server_.model();
    const HubOptions& options = server_.options();
    switch (m.type()) {
    case MSG_LOGIN:
        send(buildLoginAck(model.settings(), uuid_));
        break;
    case MSG_CLIENT_READY:
        for (uint32_t address : model.addresses())
            if (std::optional<DeviceView> view = model.view(address))
                send(buildDeviceEvent(*view));
        break;
    case MSG_PING:
        if (!options.answerPings)
            break;
        if (options.pingAckDelayMs > 0)
            delayedPingAcks_.push_back(Clock::now() + std::chrono::milliseconds(options.pingAckDelayMs));
        else
            send(HubMessage(MSG_PING_ACK, 0));
        break;
    case MSG_SERVER_PING_ACK: {
        // Subtracted as unsigned and then read as signed, so a client clock behind ours comes out
        // negative: 5 seconds behind gives 0xFFFFFFFB, which is -5.
        const int32_t skew = static_cast<int32_t>(m.u32(33) - static_cast<uint32_t>(std::time(nullptr)));
        JsonLine line;
        line.add("session", id_).add("event", "client-clock").add("skewSeconds", static_cast<int>(skew));
        server_.log().write(line);
        break;
    }
    case MSG_USE_DEVICE:
        answerUse(m);
        break;
    case MSG_STOP_USING_DEVICE:
        answerStopUsing(m);
        break;
    case MSG_DEVICE_PASSWORD:
        answerPassword(m);
        break;
    case MSG_RENAME_SERVER:
        model.setName(m.text(33, m.payloadLength()));
        // Goes to every ready session, the one that asked included; there is no separate answer.
        server_.announceSettings();
        break;
    case MSG_SET_DEVICE_NICKNAME:
        model.setNickname(m.u32(37), m.text(41, 64));
        server_.announce(m.u32(37));
        break;
    case MSG_PORT_POWER:
        // Reports result 0 for any address; the model is neither asked nor changed.
        send(buildResult(MSG_PORT_POWER_ACK, m.address(), 0));
        break;
    case MSG_START_SERVER_ADMIN:
        answerStartServerAdmin();
        break;
    case MSG_REMOTE_EXEC:
        answerRemoteExec(m);
        break;
    case MSG_SET_ADMIN_PASSWORD:
        answerSetAdminPassword(m);
        break;
    case MSG_IGNORE_DEVICE: {
        char entry[16];
        // Gives 1234/00ab for 0x1234 and 0x00ab. The serial follows as /X1 only if the flag byte
        // is set and the serial is not empty, so no entry ends in a bare slash.
        std::snprintf(entry, sizeof entry, "%04x/%04x", m.u16(33), m.u16(35));
        const std::string serial = m.text(38, 128);
        model.addIgnored(std::string(entry) + (m.u8(37) && !serial.empty() ? "/" + serial : ""));
        break;
    }
    case MSG_UNIGNORE_DEVICE:
        model.removeIgnored(m.text(33, m.payloadLength()));
        break;
    case MSG_LIST_IGNORED_DEVICES:
        send(buildText(MSG_LIST_IGNORED_DEVICES_ACK, model.ignoredListText()));
        break;
    case MSG_ADD_REVERSE_CLIENT:
        model.addReverseClient(m.text(33, m.payloadLength()));
        break;
    case MSG_REMOVE_REVERSE_CLIENT:
        model.removeReverseClient(m.text(33, m.payloadLength()));
        break;
    case MSG_LIST_REVERSE_CLIENTS:
        send(buildText(MSG_LIST_REVERSE_CLIENTS_ACK, model.reverseClientsText()));
        break;
    case MSG_TOGGLE_LUMACAST:
        model.setRelayEnabled(m.u8(33) != 0);
        server_.announceSettings();
        break;
    case MSG_GET_TIME_IN_USE: {
        std::optional<DeviceView> view = model.view(m.address());
        // The seconds in use, not the moment of the bind.
        const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
        const uint64_t since = view ? view->boundSince : 0;
        // Bound at 1000 and asked at 1060 gives 60. An unbound or unknown device gives 0, and so
        // does a start later than now, as after the clock was set back, where the unsigned
        // difference would wrap.
        send(buildTimeInUse(m.address(), since != 0 && since <= now ? now - since : 0));
        break;
    }
    default:
        if (SimDevice::isDeviceRequest(m.type()))
            answerDeviceRequest(m);
        // Everything else (debug level, custom events, admin password, port claims) needs no answer.
        break;
    }
}

void HubSession::answerDeviceRequest(const HubMessage& m)
{
    // The shared pointer keeps the device alive through handle(), even if the script unplugs it
    // meanwhile.
    std::shared_ptr<SimDevice> device = server_.model().device(m.address());
    if (!device || !server_.model().isBoundTo(m.address(), id_)) {
        // Traffic for a device this client does not hold never reaches it.
        if (std::optional<HubMessage> reply = SimDevice::refusal(m, usbresult::kShutdown))
            send(*reply);
        return;
    }
    // One request can bring several replies or none; they leave in the order the device gives
    // them.
    for (const HubMessage& reply : device->handle(m))
        send(reply);
}

void HubSession::answerUse(const HubMessage& m)
{
    const uint32_t address = m.address();
    bool accepted;
    {
        // A block of its own, because binderInfo() below takes lock_ again.
        std::lock_guard<std::mutex> guard(lock_);
        accepted = passwordAccepted_.count(address) > 0;
    }
    const int32_t result = server_.model().bind(address, binderInfo(), accepted);
    std::shared_ptr<SimDevice> device = server_.model().device(address);
    // bind() reports success as 1, unlike unbind(), where 0 is success. The client gets its own
    // answer before the announcement of the device's new state.
    if (result == 1 && device) {
        send(buildBindAnswer(*device, server_.model().settings().instancePrefix));
        server_.announce(address);
    } else {
        send(buildBindRefusal(address, result));
    }
}

void HubSession::answerStopUsing(const HubMessage& m)
{
    const int32_t result = server_.model().unbind(m.address(), id_);
    // A refused release is answered as well, with its result; the others hear only of one that
    // worked.
    send(buildResult(MSG_DEVICE_UNBIND, m.address(), result));
    if (result == 0)
        server_.announce(m.address());
}

void HubSession::answerPassword(const HubMessage& m)
{
    const std::string digest = m.text(33, 32);
    // The user name follows the 32 characters of the digest, at 33 + 32 = 65. A payload of 40
    // leaves 8 characters for it, one of 32 or less none.
    const std::string user = m.payloadLength() > 32 ? m.text(65, m.payloadLength() - 32) : std::string();
    if (!server_.model().checkPassword(m.address(), digest, user)) {
        logEvent("password-refused", std::to_string(m.address()));
    } else {
        std::lock_guard<std::mutex> guard(lock_);
        // Remembered for this session alone; another client has to send the password itself.
        passwordAccepted_.insert(m.address());
    }
    // Right or wrong, the password is answered: the client asks to use the device again once
    // it has this answer (its payload is not read), and a wrong one hears from that use that
    // the device still wants its password.
    HubMessage ack(MSG_DEVICE_PASSWORD_ACK, 0);
    ack.setAddress(m.address());
    send(ack);
}

void HubSession::failScript(int line, const std::string& step, const std::string& why)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        failure_ = "line " + std::to_string(line) + " (" + step + "): " + why;
    }
    scriptFailed_ = true;
    std::string recent;
    std::vector<HubMessage> messages = received();
    // The last 20 at most: with 25 messages it starts at index 5.
    for (size_t i = messages.size() > 20 ? messages.size() - 20 : 0; i < messages.size(); ++i)
        recent += (recent.empty() ? "" : ",") + std::to_string(messages[i].type());
    JsonLine entry;
    entry.add("session", id_).add("event", "script-failed").add("line", line).add("step", step).add("why", why)
        .add("lastTypes", recent);
    server_.log().write(entry);
    close();
}

// Applies the settings that open the script and returns the index of the first step left for the
// script thread. For "auto off", "silent", "expect ..." that is 2. A silence with a length stays
// with the script thread, as it has to be timed, and so do faults other than split writes.
size_t HubSession::applyLeadingSettings()
{
    const std::vector<ScriptStep>& steps = server_.options().script.steps();
    size_t i = 0;
    for (; i < steps.size(); ++i) {
        const ScriptStep& step = steps[i];
        if (step.kind == ScriptStep::Kind::Auto)
            setAutoAnswer(step.on);
        else if (step.kind == ScriptStep::Kind::Silent && step.ms == 0)
            setSilent(true);
        else if (step.kind == ScriptStep::Kind::Fault && step.fault.kind == FaultPreset::Kind::SplitWrites)
            applyFault(step.fault);
        else
            break;
    }
    return i;
}

// Plays the remaining steps in order. A failed step ends the script through failScript() and a
// return, so the lines at the bottom run only when every step got through.
void HubSession::scriptThreadRoutine(size_t firstStep)
{
    auto pause = [this](uint32_t ms) {
        std::unique_lock<std::mutex> guard(lock_);
        // A stop cuts the pause short; a client that leaves does not, and the script goes on after
        // the full time.
        changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
    };
    const std::vector<ScriptStep>& steps = server_.options().script.steps();
    for (size_t i = firstStep; i < steps.size(); ++i) {
        const ScriptStep& step = steps[i];
        if (stopping_)
            return;
        switch (step.kind) {
        case ScriptStep::Kind::Send: {
            // The server's own administration bundle, as if it had been asked for it.
            if (step.type == MSG_SERVER_ADMIN_SCRIPT && step.fields.find("hex") == step.fields.end()) {
                answerStartServerAdmin();
                break;
            }
            std::string error;
            std::optional<HubMessage> m = buildScriptedMessage(step.type, step.fields, server_.model(), uuid_, error);
            if (!m) {
                failScript(step.line, step.text, error);
                return;
            }
            // Left empty without a frame field, and send() then uses the run's frame mode.
            std::optional<FrameMode> mode;
            if (auto it = step.fields.find("frame"); it != step.fields.end())
                mode = parseFrameMode(it->second);
            if (!send(*m, mode)) {
                failScript(step.line, step.text, "send failed");
                return;
            }
            break;
        }
        case ScriptStep::Kind::Raw:
            if (!sendBytes(step.bytes)) {
                failScript(step.line, step.text, "send failed");
                return;
            }
            break;
        case ScriptStep::Kind::Expect: {
            std::optional<uint32_t> address;
            if (auto it = step.fields.find("addr"); it != step.fields.end())
                address = static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 0));
            // A message that came before this step counts, and each one satisfies a single expect
            // of its type.
            if (!waitFor(step.type, static_cast<int>(step.ms), address)) {
                failScript(step.line, step.text, ended_ ? "session ended first" : "nothing came in time");
                return;
            }
            break;
        }
        case ScriptStep::Kind::ExpectClose:
            // Passes at once if the session has already ended, whichever side closed it.
            if (!waitEnded(static_cast<int>(step.ms))) {
                failScript(step.line, step.text, "the client did not end the session in time");
                return;
            }
            break;
        case ScriptStep::Kind::Silent:
            // With a time, the script itself waits it out and then ends the silence; with 0 the
            // silence stays and the next step runs at once.
            setSilent(true);
            if (step.ms != 0) {
                pause(step.ms);
                setSilent(false);
            }
            break;
        case ScriptStep::Kind::Auto:
            setAutoAnswer(step.on);
            break;
        case ScriptStep::Kind::Sleep:
            pause(step.ms);
            break;
        case ScriptStep::Kind::Close:
            close();
            break;
        case ScriptStep::Kind::Fault:
            applyFault(step.fault);
            break;
        case ScriptStep::Kind::Unplug:
            // The model is changed first, so that a client asking after the announcement meets the
            // new state.
            if (!server_.model().unplug(step.address)) {
                failScript(step.line, step.text, "no such device");
                return;
            }
            server_.announceGone(step.address);
            break;
        }
    }
    // Set for an empty script too; only the log line needs a script with steps.
    scriptDone_ = true;
    if (!server_.options().script.empty())
        logEvent("script-done");
}

}  // namespace testhub
