/*
 * Plays a mass storage device in front of a SCSI disk model, speaking the bulk-only transport on
 * alternate 0 and UAS on the other. A transfer is tried on arrival unless older ones wait on its
 * pipe and stream; one that cannot be answered yet is kept and tried again after later transfers,
 * which may unblock it. Bulk-only runs one command at a time through a phase machine, while UAS
 * keeps a task and a status per tag, the tag doubling as the stream number. Answers are collected
 * as completions for the caller, and no lock is taken here.
 */
#include "StorageDevice.h"

#include <algorithm>
#include <set>

#include "SimDevice.h"

namespace testhub {

namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr size_t kCbwSize = 31;
constexpr size_t kCswSize = 13;
constexpr uint8_t kCswPassed = 0, kCswFailed = 1, kCswPhaseError = 2;

constexpr uint8_t kCommandIu = 0x01;
constexpr uint8_t kSenseIu = 0x03;
constexpr uint8_t kResponseIu = 0x04;
constexpr uint8_t kTaskManagementIu = 0x05;
constexpr size_t kCommandIuSize = 32;
// Offset of the CDB in a command IU; it fills the 16 bytes from here to the end of the 32-byte IU.
constexpr size_t kCommandIuCdb = 16;
constexpr uint8_t kInvalidInformationUnit = 0x02;
constexpr uint8_t kTaskManagementNotSupported = 0x04;
constexpr uint8_t kIncorrectLogicalUnit = 0x09;
constexpr uint8_t kOverlappedTag = 0x0A;

constexpr uint8_t kPipeCommand = 1, kPipeStatus = 2, kPipeDataIn = 3, kPipeDataOut = 4;
// Transfers that may wait at once: more end as busy, so that a client cannot make the model
// keep requests without bound.
constexpr size_t kWaitingLimit = 1024;

void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes)
{
    out.insert(out.end(), bytes);
}

// The packet size goes out low byte first, so 512 becomes 0x00, 0x02. At SuperSpeed the companion
// descriptor must directly follow its endpoint, which is why both are written here.
void appendEndpoint(std::vector<uint8_t>& out, uint8_t address, uint16_t maxPacket, bool superSpeed, uint8_t burst,
                    uint8_t streamsExponent)
{
    append(out, {7, 5, address, 2, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), 0});
    if (superSpeed) append(out, {6, 0x30, burst, streamsExponent, 0, 0});
}

// The tag is big-endian in an IU, unlike the little-endian fields of the USB descriptors: tag 5
// gives the bytes 0, 5.
std::vector<uint8_t> responseIu(uint16_t tag, uint8_t code)
{
    return {kResponseIu, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 0, 0, code};
}

// A good status is the bare 16-byte header. Any other status appends the sense data and puts its
// length in bytes 14 and 15, so 18 sense bytes make an IU of 34.
std::vector<uint8_t> senseIu(uint16_t tag, uint8_t status, const std::vector<uint8_t>& sense)
{
    std::vector<uint8_t> iu(16, 0);
    iu[0] = kSenseIu;
    iu[2] = static_cast<uint8_t>(tag >> 8);
    iu[3] = static_cast<uint8_t>(tag);
    iu[6] = status;
    if (status != ScsiDisk::kStatusGood) {
        iu[14] = static_cast<uint8_t>(sense.size() >> 8);
        iu[15] = static_cast<uint8_t>(sense.size());
        iu.insert(iu.end(), sense.begin(), sense.end());
    }
    return iu;
}

StorageDevice::Completion completion(const HubMessage& request, int32_t result)
{
    return {request, result, {}};
}

// A completion that moved these IN bytes.
StorageDevice::Completion completionWith(const HubMessage& request, std::vector<uint8_t> in)
{
    const auto count = static_cast<int32_t>(in.size());
    return {request, count, std::move(in)};
}

}  // namespace

StorageDevice::StorageDevice(uint32_t blocks) : disk_(blocks) {}

// Both alternates describe the same data endpoints, but only the second gives them streams, and
// only at SuperSpeed. There a 4-byte pipe usage descriptor follows each endpoint to tell the host
// which role it plays; the command pipe has no streams at any speed.
std::vector<uint8_t> StorageDevice::interfaceDescriptors(uint8_t speed)
{
    const bool superSpeed = speed >= 3;
    const uint16_t maxPacket = superSpeed ? 1024 : speed == 2 ? 512 : 64;
    const uint8_t streams = superSpeed ? kMaxStreamsExponent : 0;
    std::vector<uint8_t> out;
    append(out, {9, 4, 0, 0, 2, 8, 6, 0x50, 0});
    appendEndpoint(out, kDataIn, maxPacket, superSpeed, 15, 0);
    appendEndpoint(out, kDataOut, maxPacket, superSpeed, 15, 0);
    append(out, {9, 4, 0, 1, 4, 8, 6, 0x62, 0});
    appendEndpoint(out, kCommandOut, maxPacket, superSpeed, 0, 0);
    append(out, {4, 0x24, kPipeCommand, 0});
    appendEndpoint(out, kStatusIn, maxPacket, superSpeed, 0, streams);
    append(out, {4, 0x24, kPipeStatus, 0});
    appendEndpoint(out, kDataIn, maxPacket, superSpeed, 15, streams);
    append(out, {4, 0x24, kPipeDataIn, 0});
    appendEndpoint(out, kDataOut, maxPacket, superSpeed, 15, streams);
    append(out, {4, 0x24, kPipeDataOut, 0});
    return out;
}

// An empty result means the request is not one of these two, which differs from a stall: that is a
// known request with a wrong value or index. The reset ends the current command but leaves waiting
// transfers queued.
std::optional<int32_t> StorageDevice::classRequest(uint8_t requestType, uint8_t request, uint16_t value,
                                                   uint16_t index, std::vector<uint8_t>& in)
{
    if (requestType == 0x21 && request == 0xFF) {  // bulk-only mass storage reset
        if (value != 0 || index != 0) return usbresult::kStall;
        phase_ = Phase::Command;
        dataIn_.clear();
        dataOut_.clear();
        return usbresult::kOK;
    }
    if (requestType == 0xA1 && request == 0xFE) {  // GET MAX LUN: one unit
        if (value != 0 || index != 0) return usbresult::kStall;
        in = {0};
        return usbresult::kOK;
    }
    return std::nullopt;
}

// The waiting transfers are answered as cancelled before reset() drops them, because reset()
// itself answers nobody. The alternate is stored last since reset() puts it back to 0.
std::vector<StorageDevice::Completion> StorageDevice::selectAlternate(uint8_t alternate)
{
    std::vector<Completion> done;
    for (const Pending& p : waiting_) done.push_back(completion(p.request, usbresult::kCancelled));
    const uint8_t keep = alternate;
    reset();
    alternate_ = keep;
    return done;
}

void StorageDevice::reset()
{
    waiting_.clear();
    alternate_ = 0;
    phase_ = Phase::Command;
    dataIn_.clear();
    dataOut_.clear();
    csw_.clear();
    tasks_.clear();
    status_.clear();
    disk_.reset();
}

// Ends the waiting transfers of one endpoint on whatever stream they are. Commands in progress,
// their data and their queued statuses stay, so a later transfer can go on from there.
std::vector<StorageDevice::Completion> StorageDevice::cancel(uint8_t endpoint)
{
    std::vector<Completion> done;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->endpoint == endpoint) {
            done.push_back(completion(it->request, usbresult::kCancelled));
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    return done;
}

std::vector<StorageDevice::Completion> StorageDevice::transfer(const HubMessage& request, uint8_t endpoint,
                                                               uint16_t stream, uint32_t inLength,
                                                               std::vector<uint8_t> out)
{
    std::vector<Completion> done;
    Pending p{request, endpoint, stream, inLength, std::move(out)};
    // A transfer goes behind those already waiting on its pipe and stream.
    const bool queuedBehind = std::any_of(waiting_.begin(), waiting_.end(), [&](const Pending& w) {
        return w.endpoint == endpoint && w.stream == stream;
    });
    // The order of the test matters: with older transfers waiting on the same pipe and stream,
    // attempt() is not called at all, or this one would take their data.
    if (queuedBehind || !attempt(p, done)) {
        if (waiting_.size() >= kWaitingLimit)
            done.push_back(completion(p.request, usbresult::kBusy));
        else
            waiting_.push_back(std::move(p));
    }
    // Runs even when the new transfer was answered at once, because it may have unblocked others:
    // a command can release a status read that was queued before it.
    serveWaiting(done);
    return done;
}

void StorageDevice::serveWaiting(std::vector<Completion>& done)
{
    // Each success restarts the scan from the front, since it may have made an earlier entry
    // ready; the loop ends when a whole pass answers nothing. Leaving the inner loop after the
    // erase is required too, as the iterator is no longer valid.
    for (bool progress = true; progress;) {
        progress = false;
        std::set<std::pair<uint8_t, uint16_t>> blocked;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            // Only the oldest transfer of each pipe and stream is tried in a pass. If it cannot
            // proceed, the younger ones behind it are skipped, which keeps the order within a
            // stream while other streams move on.
            if (!blocked.insert({it->endpoint, it->stream}).second) continue;
            if (attempt(*it, done)) {
                waiting_.erase(it);
                progress = true;
                break;
            }
        }
    }
}

// True means the transfer has its completion in done and must not be kept. False means nothing was
// changed, so the same transfer can be tried again later.
bool StorageDevice::attempt(Pending& p, std::vector<Completion>& done)
{
    return alternate_ == 0 ? attemptBulkOnly(p, done) : attemptUas(p, done);
}

// ---- bulk-only transport -------------------------------------------------------------------

bool StorageDevice::attemptBulkOnly(Pending& p, std::vector<Completion>& done)
{
    if ((p.endpoint != kDataIn && p.endpoint != kDataOut) || p.stream != 0) {
        done.push_back(completion(p.request, p.stream != 0 ? usbresult::kStall : usbresult::kShutdown));
        return true;
    }
    if (phase_ == Phase::NeedsReset) {
        done.push_back(completion(p.request, usbresult::kStall));
        return true;
    }
    if (p.endpoint == kDataOut) {
        if (phase_ == Phase::Command) {
            const std::vector<uint8_t>& cbw = p.out;
            // The size is tested first because the later tests read fixed offsets. Byte 13 must
            // name unit 0, and byte 14 is the CDB length, which has to be 1 to 16.
            const bool meaningful = cbw.size() == kCbwSize && getU32(cbw.data()) == kCbwSignature &&
                                    (cbw[13] & 0x0F) == 0 && cbw[14] >= 1 && cbw[14] <= 16;
            if (!meaningful) {
                // A wrapper that is not one: both pipes stall until the reset recovery.
                phase_ = Phase::NeedsReset;
                done.push_back(completion(p.request, usbresult::kStall));
                return true;
            }
            startBulkOnlyCommand(cbw);
            done.push_back(completion(p.request, static_cast<int32_t>(kCbwSize)));
            return true;
        }
        if (phase_ == Phase::DataOut) {
            // The cap keeps dataOut_ from growing past expected_, so the subtraction cannot wrap.
            // Bytes beyond the announced length are dropped, and the completion counts just those
            // taken.
            const size_t take = std::min<size_t>(p.out.size(), expected_ - dataOut_.size());
            dataOut_.insert(dataOut_.end(), p.out.begin(), p.out.begin() + static_cast<std::ptrdiff_t>(take));
            done.push_back(completion(p.request, static_cast<int32_t>(take)));
            if (dataOut_.size() >= expected_) {
                uint8_t status = cswStatus_;
                // With 1024 bytes announced and 512 wanted by the command, all 1024 are collected,
                // the disk gets the first 512 and the residue is 512. A length of 0 marks data
                // that was only drained, so the status from the start of the command stands.
                if (commandLength_ > 0) {
                    dataOut_.resize(commandLength_);
                    status = disk_.finish(cdb_.data(), cdb_.size(), dataOut_) == ScsiDisk::kStatusGood ? kCswPassed
                                                                                                       : kCswFailed;
                }
                bulkOnlyStatus(status, residue_);
            }
            return true;
        }
        return false;  // the next wrapper waits until the host has read this command's status
    }
    switch (phase_) {
    case Phase::DataIn: {
        // A read shorter than the data leaves the rest for the next one: 1024 bytes read 512 at a
        // time take two transfers, and the second moves the phase on to the status.
        const size_t n = std::min<size_t>(p.inLength, dataIn_.size());
        done.push_back(
            completionWith(p.request, std::vector<uint8_t>(dataIn_.begin(), dataIn_.begin() + static_cast<std::ptrdiff_t>(n))));
        dataIn_.erase(dataIn_.begin(), dataIn_.begin() + static_cast<std::ptrdiff_t>(n));
        if (dataIn_.empty()) phase_ = Phase::Status;
        return true;
    }
    case Phase::StallIn:
        // No data for a host that asked for some: the IN pipe stalls once, the status follows.
        done.push_back(completion(p.request, usbresult::kStall));
        phase_ = Phase::Status;
        return true;
    case Phase::Status: {
        std::vector<uint8_t> csw = csw_;
        // A read with less room than the 13 bytes gets a cut status, and the rest is not offered
        // again because the next phase expects a new command.
        csw.resize(std::min<size_t>(csw.size(), p.inLength));
        done.push_back(completionWith(p.request, std::move(csw)));
        phase_ = Phase::Command;
        return true;
    }
    default:
        return false;  // nothing to read before a command gets that far
    }
}

void StorageDevice::startBulkOnlyCommand(const std::vector<uint8_t>& cbw)
{
    // Wrapper layout: tag at 4, announced data length at 8, direction flag at 12, CDB length at 14
    // and the CDB from 15. The tag is kept to be echoed in the status.
    tag_ = getU32(&cbw[4]);
    const uint32_t length = getU32(&cbw[8]);
    const bool hostIn = (cbw[12] & 0x80) != 0;
    cdb_.assign(cbw.begin() + 15, cbw.begin() + 15 + cbw[14]);
    // The disk acts on the command now, so IN data is ready at once; a command that takes data is
    // completed by finish() when the data is in.
    ScsiDisk::Command command = disk_.begin(cdb_.data(), cdb_.size());
    const uint8_t status = command.status == ScsiDisk::kStatusGood ? kCswPassed : kCswFailed;
    using Direction = ScsiDisk::Command::Direction;
    dataIn_.clear();
    dataOut_.clear();
    commandLength_ = 0;
    cswStatus_ = status;
    if (command.direction == Direction::None) {
        if (length == 0) return bulkOnlyStatus(status, 0);
        // The status is prepared before the phase is chosen, because bulkOnlyStatus() sets the
        // phase to Status and would overwrite the choice.
        bulkOnlyStatus(status, length);
        if (hostIn) {
            phase_ = Phase::StallIn;
        } else {
            // The host sends data the command does not take: it is read and dropped.
            expected_ = length;
            residue_ = length;
            phase_ = Phase::DataOut;
        }
        return;
    }
    const bool deviceIn = command.direction == Direction::In;
    // Host and command disagree on the direction, or the host announced no data where the command
    // moves some. No data phase follows, and the whole announced length is reported as residue.
    if (length == 0 || hostIn != deviceIn) return bulkOnlyStatus(kCswPhaseError, length);
    if (deviceIn) {
        dataIn_ = std::move(command.in);
        // The host gets no more than it announced, and the residue tells how much less it got: 36
        // bytes for an announced 255 leave 219.
        if (dataIn_.size() > length) dataIn_.resize(length);
        bulkOnlyStatus(status, length - static_cast<uint32_t>(dataIn_.size()));
        if (!dataIn_.empty()) phase_ = Phase::DataIn;
        return;
    }
    expected_ = length;
    commandLength_ = std::min(command.outLength, length);
    residue_ = length - commandLength_;
    phase_ = Phase::DataOut;
}

// Builds the status and makes it the next thing an IN transfer reads. A caller with a data or
// stall phase still to come must set phase_ after this call.
void StorageDevice::bulkOnlyStatus(uint8_t status, uint32_t residue)
{
    csw_.assign(kCswSize, 0);
    putU32(&csw_[0], kCswSignature);
    putU32(&csw_[4], tag_);
    putU32(&csw_[8], residue);
    csw_[12] = status;
    phase_ = Phase::Status;
}

// ---- UAS -----------------------------------------------------------------------------------

bool StorageDevice::attemptUas(Pending& p, std::vector<Completion>& done)
{
    if (p.endpoint == kCommandOut) {
        if (p.stream != 0) {
            done.push_back(completion(p.request, usbresult::kStall));
            return true;
        }
        // The transfer counts as fully taken even when the IU is refused or dropped; a refusal
        // reaches the host on the status pipe.
        startUasCommand(p.out);
        done.push_back(completion(p.request, static_cast<int32_t>(p.out.size())));
        return true;
    }
    if (p.endpoint != kStatusIn && p.endpoint != kDataIn && p.endpoint != kDataOut) {
        done.push_back(completion(p.request, usbresult::kShutdown));
        return true;
    }
    // The status and data pipes move data on streams alone, one per command tag.
    if (p.stream == 0 || p.stream > kStreams) {
        done.push_back(completion(p.request, usbresult::kStall));
        return true;
    }
    if (p.endpoint == kStatusIn) {
        auto ready = status_.find(p.stream);
        // The host may queue the status read before sending the command, so a missing status means
        // wait and not an error.
        if (ready == status_.end()) return false;
        std::vector<uint8_t> iu = std::move(ready->second);
        status_.erase(ready);
        tasks_.erase(p.stream);  // the tag is free again
        iu.resize(std::min<size_t>(iu.size(), p.inLength));
        done.push_back(completionWith(p.request, std::move(iu)));
        return true;
    }
    auto found = tasks_.find(p.stream);
    // Data transfers can also arrive ahead of their command. One that finds no task, or a task
    // whose data is finished, waits and may serve a later command with the same tag.
    if (found == tasks_.end() || found->second.dataDone) return false;
    Task& task = found->second;
    using Direction = ScsiDisk::Command::Direction;
    if (p.endpoint == kDataIn) {
        if (task.command.direction != Direction::In) return false;
        std::vector<uint8_t>& data = task.command.in;
        const size_t n = std::min<size_t>(p.inLength, data.size());
        done.push_back(
            completionWith(p.request, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n))));
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        // The status is queued only once the last byte is handed over, with the sense saved when
        // the command began.
        if (data.empty()) {
            task.dataDone = true;
            queueStatus(p.stream, senseIu(p.stream, task.command.status, task.sense));
        }
        return true;
    }
    if (task.command.direction != Direction::Out) return false;
    const size_t take = std::min<size_t>(p.out.size(), task.command.outLength - task.dataOut.size());
    task.dataOut.insert(task.dataOut.end(), p.out.begin(), p.out.begin() + static_cast<std::ptrdiff_t>(take));
    done.push_back(completion(p.request, static_cast<int32_t>(take)));
    if (task.dataOut.size() >= task.command.outLength) {
        task.dataDone = true;
        // The outcome of a command with OUT data comes from finish(), not from the start. The
        // sense is read right after it, before another command can replace it.
        const uint8_t status = disk_.finish(task.cdb.data(), task.cdb.size(), task.dataOut);
        queueStatus(p.stream, senseIu(p.stream, status, disk_.senseData()));
    }
    return true;
}

void StorageDevice::startUasCommand(const std::vector<uint8_t>& iu)
{
    // Without a tag there is no stream to answer on: the IU is dropped.
    if (iu.size() < 4) return;
    const uint16_t tag = static_cast<uint16_t>(iu[2] << 8 | iu[3]);
    if (tag == 0 || tag > kStreams) return;
    if (tasks_.count(tag)) {
        // A tag still in use: the task it names ends, and the host hears of the overlap.
        tasks_.erase(tag);
        status_.erase(tag);
        // A fresh task that accepts no data holds the tag until the host has read the response,
        // which is when the status read frees it.
        tasks_[tag].dataDone = true;
        return queueStatus(tag, responseIu(tag, kOverlappedTag));
    }
    Task& task = tasks_[tag];
    if (iu[0] == kTaskManagementIu) {
        task.dataDone = true;
        return queueStatus(tag, responseIu(tag, kTaskManagementNotSupported));
    }
    if (iu[0] != kCommandIu || iu.size() < kCommandIuSize) {
        task.dataDone = true;
        return queueStatus(tag, responseIu(tag, kInvalidInformationUnit));
    }
    // Bytes 8 to 15 are the logical unit number; just unit 0 exists, so a non-zero byte is refused
    // before the disk sees the command.
    if (std::any_of(iu.begin() + 8, iu.begin() + 16, [](uint8_t b) { return b != 0; })) {
        task.dataDone = true;
        return queueStatus(tag, responseIu(tag, kIncorrectLogicalUnit));
    }
    task.cdb.assign(iu.begin() + kCommandIuCdb, iu.begin() + kCommandIuSize);
    task.command = disk_.begin(task.cdb.data(), task.cdb.size());
    task.sense = disk_.senseData();  // other tasks may run before this one's status goes
    using Direction = ScsiDisk::Command::Direction;
    // With no data to move, no data transfer would ever queue the status, so it is queued here.
    // This includes an IN command that produced no bytes.
    if (task.command.direction == Direction::None ||
        (task.command.direction == Direction::In && task.command.in.empty())) {
        task.dataDone = true;
        queueStatus(tag, senseIu(tag, task.command.status, task.sense));
    }
}

// Holds one IU per tag and replaces an older one. It answers nobody by itself: a waiting status
// read gets it from the serveWaiting() call that ends transfer().
void StorageDevice::queueStatus(uint16_t tag, std::vector<uint8_t> iu)
{
    status_[tag] = std::move(iu);
}

}  // namespace testhub
