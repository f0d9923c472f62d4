/*
 * Runs SCSI commands against a block array in memory and keeps the sense of the last outcome. A
 * transport passes the command block to begin(), which either ends the command, hands back bytes
 * to send or, for a write, tells how many bytes to collect; finish() then stores those. The
 * pending write is not remembered between the two calls, so finish() needs the same command block
 * again. Failures go through fail(), which pairs the CHECK CONDITION status with the sense that
 * REQUEST SENSE reports later.
 */
#include "ScsiDisk.h"

#include <algorithm>
#include <cstring>

namespace testhub {

namespace {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;

constexpr uint8_t kNoSense = 0x00;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kAbortedCommand = 0x0B;
constexpr uint8_t kInvalidOperationCode = 0x20;
constexpr uint8_t kLbaOutOfRange = 0x21;
constexpr uint8_t kInvalidFieldInCdb = 0x24;
constexpr uint8_t kDataPhaseError = 0x4B;

uint32_t be32(const uint8_t* p)
{
    // Widened before shifting: a first byte of 0x80 or more, promoted to int, would be shifted
    // into the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The command block length of an operation code's group; 0 for the groups this disk has no
// command in.
size_t cdbLength(uint8_t opcode)
{
    // The top three bits are the group: 0x12 is in group 0 with 6 bytes, 0x28 in group 1 with 10.
    switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    default: return 0;
    }
}

}  // namespace

// Multiplied as size_t because 8388608 blocks already make 4 GiB, which would be 0 in 32 bits.
ScsiDisk::ScsiDisk(uint32_t blocks) : blocks_(size_t{blocks} * kBlockSize, 0) {}

// Clears the sense only; the disk keeps its contents.
void ScsiDisk::reset()
{
    setSense(kNoSense, 0, 0);
}

void ScsiDisk::setSense(uint8_t key, uint8_t asc, uint8_t ascq)
{
    senseKey_ = key;
    asc_ = asc;
    ascq_ = ascq;
}

uint8_t ScsiDisk::fail(uint8_t key, uint8_t asc, uint8_t ascq)
{
    setSense(key, asc, ascq);
    return kStatusCheckCondition;
}

std::vector<uint8_t> ScsiDisk::senseData() const
{
    std::vector<uint8_t> sense(18, 0);
    sense[0] = 0x70;  // current error, fixed format
    sense[2] = senseKey_;
    sense[7] = 10;  // additional sense length
    sense[12] = asc_;
    sense[13] = ascq_;
    return sense;
}

bool ScsiDisk::blockRange(const uint8_t* cdb, uint32_t* lba, uint32_t* count) const
{
    *lba = be32(cdb + 2);
    *count = be16(cdb + 7);
    // Summed in 64 bits, as LBA 0xFFFFFFFF with a count of 1 would otherwise wrap to 0 and pass. A
    // count of 0 passes even with the LBA just behind the last block.
    return uint64_t{*lba} + *count <= blocks();
}

ScsiDisk::Command ScsiDisk::begin(const uint8_t* cdb, size_t length)
{
    Command c;
    if (length == 0) {
        c.status = fail(kIllegalRequest, kInvalidOperationCode, 0);
        return c;
    }
    const uint8_t opcode = cdb[0];
    const size_t needed = cdbLength(opcode);
    if (needed == 0) {
        c.status = fail(kIllegalRequest, kInvalidOperationCode, 0);
        return c;
    }
    // Once past this check, the command bytes read below, up to cdb[8] in the 10-byte group, are
    // known to be there.
    if (length < needed) {
        c.status = fail(kIllegalRequest, kInvalidFieldInCdb, 0);
        return c;
    }
    if (opcode == kRequestSense) {
        // The sense of the command before, given once: the next one starts clean.
        c.direction = Command::Direction::In;
        c.in = senseData();
        c.in.resize(std::min<size_t>(c.in.size(), cdb[4]));
        setSense(kNoSense, 0, 0);
        return c;
    }
    // REQUEST SENSE has to be handled before this line, which wipes the sense it reports.
    setSense(kNoSense, 0, 0);
    switch (opcode) {
    case kTestUnitReady:
        return c;
    case kInquiry: {
        if (cdb[1] & 1) {  // vital product data pages: none
            c.status = fail(kIllegalRequest, kInvalidFieldInCdb, 0);
            return c;
        }
        std::vector<uint8_t> data(36, 0);
        data[0] = 0x00;  // direct-access block device
        data[2] = 0x06;  // SPC-4
        data[3] = 0x02;  // response data format
        data[4] = 31;    // additional length
        std::memcpy(&data[8], "Testhub ", 8);
        std::memcpy(&data[16], "RAM Disk        ", 16);
        std::memcpy(&data[32], "0001", 4);
        data.resize(std::min<size_t>(data.size(), be16(cdb + 3)));
        c.direction = Command::Direction::In;
        c.in = std::move(data);
        return c;
    }
    case kReadCapacity10: {
        std::vector<uint8_t> data(8, 0);
        // The number of the last block, not the count: a disk of 2048 blocks reports 2047.
        putBe32(&data[0], blocks() - 1);
        putBe32(&data[4], kBlockSize);
        c.direction = Command::Direction::In;
        c.in = std::move(data);
        return c;
    }
    case kRead10: {
        uint32_t lba, count;
        if (!blockRange(cdb, &lba, &count)) {
            c.status = fail(kIllegalRequest, kLbaOutOfRange, 0);
            return c;
        }
        if (count == 0) return c;
        const auto from = blocks_.begin() + static_cast<std::ptrdiff_t>(size_t{lba} * kBlockSize);
        c.direction = Command::Direction::In;
        c.in.assign(from, from + static_cast<std::ptrdiff_t>(size_t{count} * kBlockSize));
        return c;
    }
    case kWrite10: {
        uint32_t lba, count;
        if (!blockRange(cdb, &lba, &count)) {
            c.status = fail(kIllegalRequest, kLbaOutOfRange, 0);
            return c;
        }
        // Zero blocks is a valid request that ends here with good status and no data phase, so
        // finish() is not due.
        if (count == 0) return c;
        c.direction = Command::Direction::Out;
        c.outLength = count * kBlockSize;
        return c;
    }
    default:
        c.status = fail(kIllegalRequest, kInvalidOperationCode, 0);
        return c;
    }
}

uint8_t ScsiDisk::finish(const uint8_t* cdb, size_t length, const std::vector<uint8_t>& data)
{
    uint32_t lba, count;
    // The length is tested first because the opcode and blockRange() read the command block up to
    // cdb[8].
    if (length < 10 || cdb[0] != kWrite10 || !blockRange(cdb, &lba, &count))
        return fail(kAbortedCommand, kInvalidFieldInCdb, 0);
    const size_t expected = size_t{count} * kBlockSize;
    // Whole blocks that came are written; a short data phase still fails the command.
    const size_t whole = std::min(data.size(), expected) / kBlockSize * kBlockSize;
    // With two blocks expected and 1000 bytes received, 512 are written and the other 488 dropped.
    // Bytes beyond the expected length are ignored.
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(whole),
              blocks_.begin() + static_cast<std::ptrdiff_t>(size_t{lba} * kBlockSize));
    if (data.size() < expected) return fail(kAbortedCommand, kDataPhaseError, 0);
    return kStatusGood;
}

}  // namespace testhub
