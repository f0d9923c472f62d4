#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "HubMessage.h"
#include "ScsiDisk.h"

namespace testhub {

// The transports of a USB storage device in front of a ScsiDisk, as a drive that offers both
// presents them: interface 0 alternate setting 0 is bulk-only transport (protocol 0x50:
// command block wrapper, data, status wrapper on one bulk pair), alternate setting 1 is UAS
// (protocol 0x62: four pipes, named by pipe usage descriptors; at SuperSpeed the status and
// data pipes carry streams, and a command's tag is the stream its data and status travel on).
//
// The device model around it (SimDevice) decodes the wire and hands every bulk or stream
// transfer here; what comes back are completions, each for one request it was given, now or
// later: an IN that has nothing to read yet, or an OUT on a stream whose command has not
// come, waits until the command gets that far. Not thread-safe: its owner holds a lock.
class StorageDevice {
public:
    // Bulk-only: bulk IN and bulk OUT. UAS: data-in and data-out are the same endpoints, with
    // the command (OUT) and status (IN) pipes beside them.
    static constexpr uint8_t kDataIn = 0x81;
    static constexpr uint8_t kDataOut = 0x02;
    static constexpr uint8_t kStatusIn = 0x83;
    static constexpr uint8_t kCommandOut = 0x04;
    // Streams per stream pipe at SuperSpeed, as the endpoint companions announce them (2^4);
    // stream ids 1 to 16, the tags of UAS commands.
    static constexpr uint8_t kMaxStreamsExponent = 4;
    static constexpr uint16_t kStreams = 1u << kMaxStreamsExponent;
    static constexpr uint32_t kDefaultBlocks = 256;  // 128 KiB

    explicit StorageDevice(uint32_t blocks = kDefaultBlocks);

    // The interface descriptors of the two alternate settings with their endpoints, pipe
    // usage and (speed 3, SuperSpeed) endpoint companion descriptors: everything of the
    // configuration after its own nine bytes.
    static std::vector<uint8_t> interfaceDescriptors(uint8_t speed);

    // A class request on endpoint 0 for interface 0: the bulk-only reset (0x21, 0xFF) and GET
    // MAX LUN (0xA1, 0xFE). The USB result, or nothing when it is no request of this class.
    std::optional<int32_t> classRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                        std::vector<uint8_t>& in);

    struct Completion {
        HubMessage request;  // the request it ends
        int32_t result = 0;  // bytes moved, or a negative USB result
        std::vector<uint8_t> in;
    };

    // The interface changes to `alternate` (0 or 1): the transport starts over, and transfers
    // that were waiting end as cancelled (returned).
    std::vector<Completion> selectAlternate(uint8_t alternate);
    uint8_t alternate() const { return alternate_; }

    // One bulk transfer on `endpoint` and `stream` (0: no stream): the OUT bytes, or the IN
    // length. Returns the completions it makes: its own when it ends now, and those of
    // waiting transfers it let go on.
    std::vector<Completion> transfer(const HubMessage& request, uint8_t endpoint, uint16_t stream, uint32_t inLength,
                                     std::vector<uint8_t> out);
    // The transfers waiting on `endpoint` end as cancelled (a pipe abort).
    std::vector<Completion> cancel(uint8_t endpoint);
    // Forgets every command, waiting transfer and the sense (bind, unbind, device reset).
    void reset();

    // The disk's blocks, for tests that look behind the transports.
    const ScsiDisk& disk() const { return disk_; }

private:
    struct Pending {
        HubMessage request;
        uint8_t endpoint;
        uint16_t stream;
        uint32_t inLength;
        std::vector<uint8_t> out;
    };
    // Ends `p` now when the transport state lets it; false when it has to wait.
    bool attempt(Pending& p, std::vector<Completion>& done);
    bool attemptBulkOnly(Pending& p, std::vector<Completion>& done);
    bool attemptUas(Pending& p, std::vector<Completion>& done);
    // Lets waiting transfers go on, the oldest of each pipe and stream first, until none can.
    void serveWaiting(std::vector<Completion>& done);
    void startBulkOnlyCommand(const std::vector<uint8_t>& cbw);
    void bulkOnlyStatus(uint8_t status, uint32_t residue);
    // A command IU on the command pipe: the task it starts, or a response IU for its tag.
    void startUasCommand(const std::vector<uint8_t>& iu);
    void queueStatus(uint16_t tag, std::vector<uint8_t> iu);

    ScsiDisk disk_;
    uint8_t alternate_ = 0;
    std::deque<Pending> waiting_;

    // Bulk-only transport.
    enum class Phase { Command, DataIn, DataOut, StallIn, Status, NeedsReset };
    Phase phase_ = Phase::Command;
    uint32_t tag_ = 0;
    std::vector<uint8_t> cdb_;
    std::vector<uint8_t> dataIn_;  // DataIn: the bytes still to send
    std::vector<uint8_t> dataOut_;  // DataOut: the bytes that came
    uint32_t expected_ = 0;         // DataOut: the bytes the host announced
    uint32_t commandLength_ = 0;    // DataOut: the bytes the command takes of them
    uint32_t residue_ = 0;
    uint8_t cswStatus_ = 0;  // DataOut of data no command takes: the status it ends with
    std::vector<uint8_t> csw_;

    // UAS: one task per tag (= stream id).
    struct Task {
        std::vector<uint8_t> cdb;
        ScsiDisk::Command command;
        std::vector<uint8_t> sense;
        std::vector<uint8_t> dataOut;
        bool dataDone = false;
    };
    std::map<uint16_t, Task> tasks_;
    std::map<uint16_t, std::vector<uint8_t>> status_;  // IUs ready on the status pipe, by stream
};

}  // namespace testhub
