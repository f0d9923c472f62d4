#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testhub {

// A small direct-access SCSI target with its blocks in memory: the command set a USB storage
// device needs to be read and written (INQUIRY, TEST UNIT READY, READ CAPACITY(10), READ(10),
// WRITE(10), REQUEST SENSE). Every other command ends with CHECK CONDITION and the sense
// ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE. Transport-independent: the bulk-only and
// the UAS side of StorageDevice run the same commands through it. Not thread-safe (its owner
// holds the lock).
class ScsiDisk {
public:
    static constexpr uint32_t kBlockSize = 512;
    static constexpr uint8_t kStatusGood = 0x00;
    static constexpr uint8_t kStatusCheckCondition = 0x02;

    explicit ScsiDisk(uint32_t blocks);

    // What one command asks of the transport, from its command block alone.
    struct Command {
        enum class Direction { None, In, Out };
        Direction direction = Direction::None;
        std::vector<uint8_t> in;  // Direction::In: the bytes to send (already cut to the allocation length)
        uint32_t outLength = 0;   // Direction::Out: the bytes the command expects
        uint8_t status = kStatusGood;  // the status when the command ends without a data phase
    };
    // Starts a command. A command with Direction::Out ends with finish(); every other one has
    // ended already (its status and sense are set).
    Command begin(const uint8_t* cdb, size_t length);
    // Ends the write begun with `cdb` with the bytes that came (fewer than asked for end with
    // CHECK CONDITION); returns the status.
    uint8_t finish(const uint8_t* cdb, size_t length, const std::vector<uint8_t>& data);

    // The fixed-format sense data of the last command (18 bytes; NO SENSE after a good one).
    std::vector<uint8_t> senseData() const;
    void reset();

    uint32_t blocks() const { return static_cast<uint32_t>(blocks_.size() / kBlockSize); }

private:
    void setSense(uint8_t key, uint8_t asc, uint8_t ascq);
    uint8_t fail(uint8_t key, uint8_t asc, uint8_t ascq);
    // The LBA and block count of a READ(10)/WRITE(10), false when they leave the disk.
    bool blockRange(const uint8_t* cdb, uint32_t* lba, uint32_t* count) const;

    std::vector<uint8_t> blocks_;
    uint8_t senseKey_ = 0, asc_ = 0, ascq_ = 0;
};

}  // namespace testhub
