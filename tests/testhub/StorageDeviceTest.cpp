/*
 * Tests a simulated USB disk twice: directly through StorageDevice, then as whole messages through
 * SimDevice. In the first half StorageHost plays the host: it numbers its transfers and, since one
 * transfer can also end earlier ones that waited, files the returned completions by request id for
 * the test to look up. In the second half the StorageOnTheWire fixture lays out the messages field
 * by field and checks the replies in the order they come. Both follow a command through data to
 * status: bulk-only does so on two pipes, UAS on streams numbered by the command's tag. UAS needs
 * alternate setting 1 first and, on the wire, its streams enabled.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "MessageType.h"
#include "SimDevice.h"
#include "StorageDevice.h"

namespace testhub {
namespace {

constexpr uint8_t kIn = StorageDevice::kDataIn, kOut = StorageDevice::kDataOut;
constexpr uint8_t kStatus = StorageDevice::kStatusIn, kCommand = StorageDevice::kCommandOut;

// Builds a ten-byte SCSI command with the block address in bytes 2 to 5 and the block count in
// bytes 7 and 8, both big-endian. Address 250 with 3 blocks gives 0, 0, 0, 0xFA and 0, 3.
std::vector<uint8_t> cdb10(uint8_t opcode, uint32_t lba, uint16_t blocks)
{
    return {opcode, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    // The i * 7 part repeats every 256 bytes, so on its own it would make all 512-byte blocks
    // alike and hide a block read from the wrong place. Adding i >> 9 shifts each block by one:
    // with seed 9, bytes 0, 512 and 1024 are 9, 10 and 11.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return bytes;
}

// Drives the device as a host would and keeps the completions by the request id it gave.
class StorageHost {
public:
    StorageDevice device;

    // Starts one transfer; returns its id. Completions that come are kept.
    uint32_t start(uint8_t endpoint, uint16_t stream, uint32_t inLength, std::vector<uint8_t> out = {})
    {
        // Ids count up from 1 and are not reused within one host, so a completion that comes out
        // of a later call still finds its own request.
        HubMessage request;
        request.setRequestId(++lastId_);
        take(device.transfer(request, endpoint, stream, inLength, std::move(out)));
        return lastId_;
    }
    // Files completions from any device call. Besides transfer(), cancel() and selectAlternate()
    // also return them, and a test has to pass those here itself or completed() will not see them.
    void take(std::vector<StorageDevice::Completion> done)
    {
        for (auto& c : done) {
            // An IN's result counts the bytes it carries.
            if (!c.in.empty()) {
                EXPECT_EQ(c.result, static_cast<int32_t>(c.in.size()));
            }
            // The first completion of an id wins, because emplace leaves an existing entry alone.
            // The id is read before the move takes effect, since the entry is only built inside
            // emplace.
            done_.emplace(c.request.requestId(), std::move(c));
        }
    }
    bool completed(uint32_t id) const { return done_.count(id) != 0; }
    // Throws when the id has not completed, so tests assert completed() first. The reference stays
    // good while later completions are added, as map entries do not move.
    const StorageDevice::Completion& completion(uint32_t id) const { return done_.at(id); }
    // A transfer that must end at once.
    StorageDevice::Completion now(uint8_t endpoint, uint16_t stream, uint32_t inLength, std::vector<uint8_t> out = {})
    {
        const uint32_t id = start(endpoint, stream, inLength, std::move(out));
        EXPECT_TRUE(completed(id)) << "endpoint " << int{endpoint} << " stream " << stream;
        // A transfer that is still waiting yields an empty completion instead of an exception, so
        // the test records the failure and goes on to its next checks.
        return completed(id) ? completion(id) : StorageDevice::Completion{};
    }

    // Bulk-only: the command block wrapper of one command.
    static std::vector<uint8_t> cbw(uint32_t tag, uint32_t length, bool in, const std::vector<uint8_t>& cdb)
    {
        // The wrapper is always 31 bytes: a 15-byte header and room for a 16-byte command, so cdb
        // must not be longer than 16. Bytes left at zero include the unit number at 13 and the
        // padding after a short command.
        std::vector<uint8_t> w(31, 0);
        putU32(&w[0], 0x43425355);
        putU32(&w[4], tag);
        putU32(&w[8], length);
        // The top bit of the flags byte gives the direction of the data stage: set for device to
        // host, clear for host to device or no data.
        w[12] = in ? 0x80 : 0;
        w[14] = static_cast<uint8_t>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), w.begin() + 15);
        return w;
    }
    struct BotResult {
        std::vector<uint8_t> data;
        uint32_t residue = 0;
        int status = -1;  // the status wrapper's, -1 when none came
    };
    // One whole bulk-only command: wrapper, data, status.
    BotResult bulkOnly(const std::vector<uint8_t>& cdb, uint32_t length, bool in, std::vector<uint8_t> out = {})
    {
        // Static, so the tag runs on across all hosts and tests; the first command gets 101. A
        // status wrapper left over from an earlier command therefore carries another tag and fails
        // the check below.
        static uint32_t tag = 100;
        BotResult r;
        EXPECT_EQ(now(kOut, 0, 0, cbw(++tag, length, in, cdb)).result, 31);
        // A read with a length has an IN stage and a write with bytes in `out` an OUT stage.
        // Anything else goes straight to the status, as TEST UNIT READY does with length 0.
        if (in && length) {
            auto c = now(kIn, 0, length);
            // The command failed in its data stage. The result keeps status -1, and the status
            // wrapper has not been read, so the caller would have to fetch it before the next
            // command.
            if (c.result < 0) return r;
            r.data = c.in;
        } else if (!out.empty()) {
            EXPECT_EQ(now(kOut, 0, 0, out).result, static_cast<int32_t>(out.size()));
        }
        auto csw = now(kIn, 0, 13);
        // The size is tested first because the later terms read inside the buffer. The 13 bytes
        // are signature, tag, residue and, in the last one, the status.
        if (csw.in.size() != 13 || getU32(csw.in.data()) != 0x53425355 || getU32(&csw.in[4]) != tag) {
            ADD_FAILURE() << "no status wrapper: " << toHex(csw.in);
            return r;
        }
        r.residue = getU32(&csw.in[8]);
        r.status = csw.in[12];
        return r;
    }

    // UAS: a command IU for `tag`.
    static std::vector<uint8_t> commandIu(uint16_t tag, const std::vector<uint8_t>& cdb)
    {
        // A command IU has a 16-byte header and a 16-byte command. The tag is big-endian in bytes
        // 2 and 3, unlike the bulk-only wrapper's fields, and the logical unit starts at byte 8. A
        // shorter cdb, even the opcode alone, is padded with the zeros already here.
        std::vector<uint8_t> iu(32, 0);
        iu[0] = 0x01;
        iu[2] = static_cast<uint8_t>(tag >> 8);
        iu[3] = static_cast<uint8_t>(tag);
        std::copy(cdb.begin(), cdb.end(), iu.begin() + 16);
        return iu;
    }

private:
    uint32_t lastId_ = 0;
    std::map<uint32_t, StorageDevice::Completion> done_;
};

// Parses the descriptor bytes back into a flat list of endpoints and compares it with the expected
// one, in order, for SuperSpeed (3) and high speed (2). The companion descriptors, and with them
// streams, may appear only at speed 3.
TEST(StorageDeviceTest, TheInterfacesAreBulkOnlyThenUasWithPipeUsageAndStreamsAtSuperSpeed)
{
    struct Endpoint {
        uint8_t alternate, address;
        int pipe;           // the pipe usage descriptor's id, 0 when none follows
        int maxStreams;     // the companion's exponent, -1 when there is no companion
        uint16_t maxPacket;
    };
    // Steps from descriptor to descriptor by the length in their first byte. An interface
    // descriptor sets the alternate for the endpoints after it; companion and pipe usage
    // descriptors fill in the endpoint just before them, so they rely on one having been added
    // already.
    auto walk = [](const std::vector<uint8_t>& d, std::vector<std::pair<uint8_t, uint8_t>>* interfaces) {
        std::vector<Endpoint> out;
        uint8_t alternate = 0;
        for (size_t i = 0; i + 1 < d.size(); i += d[i]) {
            EXPECT_GE(d[i], 2) << i;
            // A length of 0 would keep the loop on the same descriptor for ever, and a length of 1
            // would take a type byte for a length.
            if (d[i] < 2) break;
            if (d[i + 1] == 4) {
                alternate = d[i + 3];
                // Keeps the class and protocol bytes. The expected pairs below are mass storage
                // (8) with bulk-only (0x50) and mass storage with UAS (0x62).
                interfaces->emplace_back(d[i + 5], d[i + 7]);
            } else if (d[i + 1] == 5) {
                out.push_back({alternate, d[i + 2], 0, -1, static_cast<uint16_t>(d[i + 4] | d[i + 5] << 8)});
            } else if (d[i + 1] == 0x30) {
                // The low five bits hold the stream count as a power of two: 4 means 16 streams, 0
                // means none.
                out.back().maxStreams = d[i + 3] & 0x1F;
            } else if (d[i + 1] == 0x24) {
                out.back().pipe = d[i + 2];
            }
        }
        return out;
    };
    struct Case {
        uint8_t speed;
        std::vector<Endpoint> endpoints;
    } cases[] = {
        {3,
         {{0, kIn, 0, 0, 1024},
          {0, kOut, 0, 0, 1024},
          {1, kCommand, 1, 0, 1024},
          {1, kStatus, 2, 4, 1024},
          {1, kIn, 3, 4, 1024},
          {1, kOut, 4, 4, 1024}}},
        {2,
         {{0, kIn, 0, -1, 512},
          {0, kOut, 0, -1, 512},
          {1, kCommand, 1, -1, 512},
          {1, kStatus, 2, -1, 512},
          {1, kIn, 3, -1, 512},
          {1, kOut, 4, -1, 512}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.speed});
        std::vector<std::pair<uint8_t, uint8_t>> interfaces;
        const std::vector<Endpoint> got = walk(StorageDevice::interfaceDescriptors(c.speed), &interfaces);
        EXPECT_EQ(interfaces, (std::vector<std::pair<uint8_t, uint8_t>>{{8, 0x50}, {8, 0x62}}));
        // An assertion, not an expectation: the loop below indexes both lists, so with unequal
        // sizes it could run past the end of the expected one.
        ASSERT_EQ(got.size(), c.endpoints.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].alternate, c.endpoints[i].alternate) << i;
            EXPECT_EQ(got[i].address, c.endpoints[i].address) << i;
            EXPECT_EQ(got[i].pipe, c.endpoints[i].pipe) << i;
            EXPECT_EQ(got[i].maxStreams, c.endpoints[i].maxStreams) << i;
            EXPECT_EQ(got[i].maxPacket, c.endpoints[i].maxPacket) << i;
        }
    }
}

TEST(StorageDeviceTest, BulkOnlyAnswersTheCommandSetAndKeepsWhatWasWritten)
{
    StorageHost host;
    std::vector<uint8_t> in;
    // The answer to this request is the highest unit number, not a count, so a single 0 byte
    // stands for one unit.
    ASSERT_EQ(host.device.classRequest(0xA1, 0xFE, 0, 0, in), usbresult::kOK);
    EXPECT_EQ(in, std::vector<uint8_t>{0}) << "one logical unit";

    auto inquiry = host.bulkOnly({0x12, 0, 0, 0, 36, 0}, 36, true);
    EXPECT_EQ(inquiry.status, 0);
    ASSERT_EQ(inquiry.data.size(), 36u);
    EXPECT_EQ(inquiry.data[0], 0) << "a direct-access device";
    // Eight bytes of vendor and sixteen of product, both padded with spaces, hence the long run of
    // spaces at the end.
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 32), "Testhub RAM Disk        ");
    EXPECT_EQ(host.bulkOnly({0x00, 0, 0, 0, 0, 0}, 0, false).status, 0);
    auto capacity = host.bulkOnly({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
    // The first four bytes are the address of the last block, 0xFF or 255, which makes 256 blocks;
    // the last four are the block size, 0x0200 or 512.
    EXPECT_EQ(capacity.data, (std::vector<uint8_t>{0, 0, 0, 0xFF, 0, 0, 2, 0})) << "256 blocks of 512 bytes";

    const std::vector<uint8_t> written = pattern(3 * 512, 9);
    // Writes blocks 250 to 252, near the end of the disk but still inside it.
    auto write = host.bulkOnly(cdb10(0x2A, 250, 3), 3 * 512, false, written);
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(write.residue, 0u);
    auto read = host.bulkOnly(cdb10(0x28, 250, 3), 3 * 512, true);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.data, written);
    // A host that asks for more than the command gives gets the rest as residue.
    auto longer = host.bulkOnly(cdb10(0x28, 251, 1), 4096, true);
    // Block 251 is the second of the three written, so its data is bytes 512 to 1023 of the
    // pattern. The IN ends short at 512 bytes although 4096 were asked for.
    EXPECT_EQ(longer.data, std::vector<uint8_t>(written.begin() + 512, written.begin() + 1024));
    EXPECT_EQ(longer.residue, 4096u - 512u);
}

// Sends each bad command by hand instead of through bulkOnly(), which returns at the stalled data
// stage and would leave the status unread. After that, REQUEST SENSE tells why the command failed.
TEST(StorageDeviceTest, BulkOnlyFailuresCarryTheirSense)
{
    StorageHost host;
    // The expected sense key is 0x05, illegal request, throughout; the additional code tells the
    // cases apart. The limits are tried from both sides: a read at 255 for 2 blocks starts on the
    // last block and runs over it, a write at 256 starts just past it.
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t length;
        bool in;
        uint8_t key, asc;
    } cases[] = {
        {"unsupported operation", {0x1A, 0, 0x3F, 0, 192, 0}, 192, true, 0x05, 0x20},
        {"read beyond the end", cdb10(0x28, 255, 2), 1024, true, 0x05, 0x21},
        {"write beyond the end", cdb10(0x2A, 256, 1), 0, false, 0x05, 0x21},
        {"vital product data", {0x12, 1, 0x80, 0, 36, 0}, 36, true, 0x05, 0x24},
        {"unknown group", {0xC0, 0, 0, 0, 0, 0}, 0, false, 0x05, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed command with data the host wanted: the IN pipe stalls once, then the status.
        EXPECT_EQ(host.now(kOut, 0, 0, StorageHost::cbw(1, c.length, c.in, c.cdb)).result, 31);
        // With no data stage there is nothing to stall, and the next IN is already the status.
        // Expecting a stall there would swallow the status wrapper.
        if (c.in && c.length) {
            EXPECT_EQ(host.now(kIn, 0, c.length).result, usbresult::kStall);
        }
        auto csw = host.now(kIn, 0, 13);
        ASSERT_EQ(csw.in.size(), 13u);
        EXPECT_EQ(csw.in[12], 1) << "command failed";
        // No byte of data moved, so the residue is the whole length the wrapper announced: 192 for
        // the first case, 0 for those without data.
        EXPECT_EQ(getU32(&csw.in[8]), c.length);
        auto sense = host.bulkOnly({0x03, 0, 0, 0, 18, 0}, 18, true);
        ASSERT_EQ(sense.data.size(), 18u);
        EXPECT_EQ(sense.data[2], c.key);
        EXPECT_EQ(sense.data[12], c.asc);
        // Given once: the next REQUEST SENSE finds nothing.
        EXPECT_EQ(host.bulkOnly({0x03, 0, 0, 0, 18, 0}, 18, true).data[2], 0);
    }
}

// Covers the order of bulk-only transfers: an IN may come before its command, but an OUT that
// should be a wrapper and is not locks both pipes until the class reset.
TEST(StorageDeviceTest, BulkOnlyWaitsForTheHostAndStallsAWrapperThatIsNone)
{
    StorageHost host;
    // A status read posted before its command waits for it, as the host queues it.
    const uint32_t early = host.start(kIn, 0, 13);
    EXPECT_FALSE(host.completed(early));
    // This one call produces two completions, the wrapper's own and that of the status read posted
    // before it, because a command without data goes straight to its status.
    EXPECT_EQ(host.now(kOut, 0, 0, StorageHost::cbw(5, 0, false, {0, 0, 0, 0, 0, 0})).result, 31);
    ASSERT_TRUE(host.completed(early));
    EXPECT_EQ(host.completion(early).in[12], 0);

    // A wrapper of the wrong size, signature or unit: both pipes stall until the reset.
    std::vector<uint8_t> badSignature = StorageHost::cbw(6, 0, false, {0, 0, 0, 0, 0, 0});
    badSignature[0] = 'X';
    std::vector<uint8_t> badUnit = StorageHost::cbw(6, 0, false, {0, 0, 0, 0, 0, 0});
    badUnit[13] = 1;
    for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>(30, 0), badSignature, badUnit}) {
        // Each round shows that the lock holds: after the bad wrapper the IN pipe stalls, and so
        // does a sound wrapper. Only the reset request (0xFF) lets the next command through, which
        // also readies the device for the next bad wrapper.
        EXPECT_EQ(host.now(kOut, 0, 0, bad).result, usbresult::kStall);
        EXPECT_EQ(host.now(kIn, 0, 13).result, usbresult::kStall);
        EXPECT_EQ(host.now(kOut, 0, 0, StorageHost::cbw(7, 0, false, {0, 0, 0, 0, 0, 0})).result, usbresult::kStall);
        std::vector<uint8_t> none;
        EXPECT_EQ(host.device.classRequest(0x21, 0xFF, 0, 0, none), usbresult::kOK);
        EXPECT_EQ(host.bulkOnly({0, 0, 0, 0, 0, 0}, 0, false).status, 0);
    }
    // The UAS pipes are not there in the bulk-only setting, nor streams.
    EXPECT_EQ(host.now(kCommand, 0, 0, StorageHost::commandIu(1, {0})).result, usbresult::kShutdown);
    // The two refusals differ: an endpoint the setting does not have answers kShutdown, while a
    // stream number on an endpoint that exists without streams answers kStall.
    EXPECT_EQ(host.now(kIn, 1, 512).result, usbresult::kStall);
}

// Checks that neither order of arrival matters: the write has its status and data transfers posted
// before the command, the reads have their commands sent first. Both commands of the second half
// are open together, so data on the wrong stream would show.
TEST(StorageDeviceTest, UasMovesEachCommandsDataAndStatusOnTheStreamOfItsTag)
{
    StorageHost host;
    EXPECT_TRUE(host.device.selectAlternate(1).empty());
    const std::vector<uint8_t> written = pattern(4 * 512, 33);

    // Transfers posted on the streams before their commands come wait for them, as a host
    // posts them; two commands run at once, each on its own tag.
    const uint32_t writeStatus = host.start(kStatus, 1, 64);
    const uint32_t writeData = host.start(kOut, 1, 0, written);
    EXPECT_FALSE(host.completed(writeData));
    EXPECT_EQ(host.now(kCommand, 0, 0, StorageHost::commandIu(1, cdb10(0x2A, 10, 4))).result, 32);
    // The command IU set off the whole write: it took the waiting data on stream 1 and then filled
    // the waiting status, all within the one call above.
    ASSERT_TRUE(host.completed(writeData));
    EXPECT_EQ(host.completion(writeData).result, 4 * 512);
    ASSERT_TRUE(host.completed(writeStatus));
    EXPECT_EQ(host.completion(writeStatus).in,
              (std::vector<uint8_t>{0x03, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(host.now(kCommand, 0, 0, StorageHost::commandIu(2, cdb10(0x28, 10, 4))).result, 32);
    // The one-byte command is READ CAPACITY; its tag 3 comes after tag 2 but is finished first.
    EXPECT_EQ(host.now(kCommand, 0, 0, StorageHost::commandIu(3, {0x25})).result, 32);
    // Status before data on stream 2 waits; stream 3 goes first.
    const uint32_t readStatus = host.start(kStatus, 2, 64);
    EXPECT_FALSE(host.completed(readStatus)) << "the status follows the data";
    EXPECT_EQ(host.now(kIn, 3, 8).in, (std::vector<uint8_t>{0, 0, 0, 0xFF, 0, 0, 2, 0}));
    EXPECT_EQ(host.now(kStatus, 3, 64).in[6], 0);
    std::vector<uint8_t> read;
    // The 2048 bytes of the read are taken in four transfers, each going on where the last one
    // stopped. The last of them uses up the data, which lets the waiting status on stream 2 end.
    for (int i = 0; i < 4; ++i) {
        auto part = host.now(kIn, 2, 512);
        read.insert(read.end(), part.in.begin(), part.in.end());
    }
    EXPECT_EQ(read, written);
    ASSERT_TRUE(host.completed(readStatus));
    EXPECT_EQ(host.completion(readStatus).in[3], 2);
    EXPECT_EQ(host.completion(readStatus).in[6], 0);
}

// Two kinds of bad news share the status pipe. A command that was understood but failed gets a
// sense IU (0x03) with its sense data; an IU that could not be run as a command gets a response IU
// (0x04) with a code.
TEST(StorageDeviceTest, UasFailuresComeAsSenseOrResponseIus)
{
    StorageHost host;
    host.device.selectAlternate(1);
    // An unsupported command: CHECK CONDITION with its sense data in the sense IU.
    host.now(kCommand, 0, 0, StorageHost::commandIu(4, {0x1A, 0, 0x3F, 0, 192, 0}));
    auto sense = host.now(kStatus, 4, 64);
    // A 16-byte header and 18 bytes of sense data, so no REQUEST SENSE is needed as in bulk-only.
    // Byte 6 is the SCSI status and byte 15 the length of the sense data, whose key and code stand
    // at the same offsets, 2 and 12, as in the bulk-only test.
    ASSERT_EQ(sense.in.size(), 16u + 18u);
    EXPECT_EQ(sense.in[0], 0x03);
    EXPECT_EQ(sense.in[6], 0x02);
    EXPECT_EQ(sense.in[15], 18);
    EXPECT_EQ(sense.in[16 + 2], 0x05);
    EXPECT_EQ(sense.in[16 + 12], 0x20);

    struct Case {
        const char* name;
        std::vector<uint8_t> iu;
        uint8_t code;
    };
    std::vector<uint8_t> shortIu = StorageHost::commandIu(5, {0});
    // The cut falls inside the command, after the tag in bytes 2 and 3, so the device can still
    // tell on which stream to answer.
    shortIu.resize(20);
    std::vector<uint8_t> otherUnit = StorageHost::commandIu(6, {0});
    otherUnit[9] = 1;
    std::vector<uint8_t> taskManagement = StorageHost::commandIu(7, {0});
    taskManagement[0] = 0x05;
    std::vector<uint8_t> unknownIu = StorageHost::commandIu(8, {0});
    unknownIu[0] = 0x07;
    const Case cases[] = {{"cut short", shortIu, 0x02},
                          {"another logical unit", otherUnit, 0x09},
                          {"task management", taskManagement, 0x04},
                          {"unknown IU", unknownIu, 0x02}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The transfer on the command pipe succeeds with its full byte count, 20 for the short IU
        // and 32 for the others; the refusal shows only on the status stream.
        EXPECT_EQ(host.now(kCommand, 0, 0, c.iu).result, static_cast<int32_t>(c.iu.size()));
        const uint16_t tag = c.iu[3];
        EXPECT_EQ(host.now(kStatus, tag, 64).in, (std::vector<uint8_t>{0x04, 0, 0, static_cast<uint8_t>(tag), 0, 0, 0, c.code}));
    }
    // A tag still in use: the overlap is answered on its stream.
    host.now(kCommand, 0, 0, StorageHost::commandIu(9, cdb10(0x28, 0, 1)));
    // The first read with tag 9 still has its data and status to deliver, so the second one meets
    // a tag that is taken.
    host.now(kCommand, 0, 0, StorageHost::commandIu(9, cdb10(0x28, 0, 1)));
    EXPECT_EQ(host.now(kStatus, 9, 64).in, (std::vector<uint8_t>{0x04, 0, 0, 9, 0, 0, 0, 0x0A}));
    // The status and data pipes move data on streams 1 to 16 alone.
    for (auto [endpoint, stream] : {std::pair<uint8_t, uint16_t>{kStatus, 0}, {kIn, 17}, {kOut, 0}})
        EXPECT_EQ(host.now(endpoint, stream, 64, {}).result, usbresult::kStall) << int{endpoint} << " " << stream;
    // The command pipe is the other way round: it works without streams, so a stream number there
    // is refused.
    EXPECT_EQ(host.now(kCommand, 1, 0, StorageHost::commandIu(1, {0})).result, usbresult::kStall);
}

// Transfers that wait must not be lost when their pipe is aborted or their setting goes away: each
// comes back as cancelled from the call that ended it.
TEST(StorageDeviceTest, AnotherAlternateOrAnAbortEndsWaitingTransfersAsCancelled)
{
    StorageHost host;
    host.device.selectAlternate(1);
    const uint32_t a = host.start(kStatus, 1, 64);
    const uint32_t b = host.start(kIn, 2, 64);
    host.take(host.device.cancel(kIn));
    ASSERT_TRUE(host.completed(b));
    EXPECT_EQ(host.completion(b).result, usbresult::kCancelled);
    // The abort named the data pipe alone, so the transfer on the status pipe goes on waiting
    // until the setting changes.
    EXPECT_FALSE(host.completed(a));
    host.take(host.device.selectAlternate(0));
    ASSERT_TRUE(host.completed(a));
    EXPECT_EQ(host.completion(a).result, usbresult::kCancelled);
    EXPECT_EQ(host.bulkOnly({0, 0, 0, 0, 0, 0}, 0, false).status, 0) << "bulk-only again";
}

}  // namespace
}  // namespace testhub

namespace testhub {
namespace {

// The storage device as a session reaches it: SuperSpeed, the UAS setting chosen with
// SET_INTERFACE, streams opened with MSG_STREAMS_ENABLE, the command IU as a bulk transfer and
// the data and status on MSG_BULK_STREAM_TRANSFER.
class StorageOnTheWire : public ::testing::Test {
protected:
    StorageOnTheWire() : device_(spec()) {}
    // Static because it runs while the fixture is still being built, before device_ exists. The
    // speed has to be set here: the tests depend on streams, which the descriptors offer only at
    // speed 3.
    static DeviceSpec spec()
    {
        DeviceSpec s;
        s.kind = DeviceKind::Storage;
        s.speed = 3;
        return s;
    }
    // Takes the message by value, so numbering it does not touch the caller's. The replies may
    // include those of earlier requests that this one ended.
    std::vector<HubMessage> send(HubMessage m)
    {
        m.setRequestId(++id_);
        return device_.handle(m);
    }
    // The payload begins at offset 33, so its 16 bytes end at 48 and the 8 setup bytes fill the
    // last half.
    std::vector<HubMessage> control(std::vector<uint8_t> setup)
    {
        HubMessage m(MSG_CONTROL_TRANSFER, 16);
        m.setBytes(41, setup);
        return send(m);
    }
    // Names the streams 1 to `count`, four bytes each from offset 41. For 2 streams the payload is
    // 16 bytes.
    std::vector<HubMessage> enable(uint8_t endpoint, uint32_t count)
    {
        HubMessage m(MSG_STREAMS_ENABLE, 8 + 4 * count);
        m.setU32(33, endpoint);
        m.setU32(37, count);
        for (uint32_t i = 0; i < count; ++i) m.setU32(41 + 4 * i, i + 1);
        return send(m);
    }
    std::vector<HubMessage> bulk(uint8_t endpoint, const std::vector<uint8_t>& out)
    {
        HubMessage m(MSG_BULK_INTERRUPT_TRANSFER, static_cast<uint32_t>(13 + out.size()));
        m.setU32(33, endpoint);
        m.setU32(42, static_cast<uint32_t>(out.size()));
        m.setBytes(46, out);
        return send(m);
    }
    // For an OUT the length field is taken from the data and `length` is ignored; for an IN it is
    // the number of bytes wanted and no data follows. The fixed part is 17 bytes, so data starts
    // at 33 + 17 = 50.
    std::vector<HubMessage> stream(uint8_t endpoint, uint32_t id, uint32_t length, const std::vector<uint8_t>& out = {})
    {
        HubMessage m(MSG_BULK_STREAM_TRANSFER, static_cast<uint32_t>(17 + out.size()));
        m.setU32(33, endpoint);
        m.setU32(38, 3);
        m.setU32(42, out.empty() ? length : static_cast<uint32_t>(out.size()));
        m.setU32(46, id);
        m.setBytes(50, out);
        return send(m);
    }
    // The one answer of a request, its result and IN data.
    static std::pair<int32_t, std::vector<uint8_t>> only(const std::vector<HubMessage>& replies)
    {
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1) return {0, {}};
        EXPECT_EQ(replies[0].type(), MSG_BULK_INTERRUPT_TRANSFER_ACK);
        const int32_t result = replies[0].i32(33);
        // The first four payload bytes are the result; the rest is IN data, which is empty for an
        // OUT or a failure.
        return {result, replies[0].slice(37, replies[0].payloadLength() - 4)};
    }

    SimDevice device_;
    uint32_t id_ = 0;
};

// The full sequence a session needs: SET_CONFIGURATION, SET_INTERFACE to alternate 1, streams
// enabled per endpoint, then a write and a read of the same two blocks. The control answers carry
// their result at offset 41, the others at 33.
TEST_F(StorageOnTheWire, AUasWriteAndReadTravelOnTheirStreams)
{
    ASSERT_EQ(control({0x00, 9, 1, 0, 0, 0, 0, 0})[0].i32(41), 0);
    ASSERT_EQ(control({0x01, 11, 1, 0, 0, 0, 0, 0})[0].i32(41), 0);
    // Before the streams are open a stream transfer reaches no stream.
    EXPECT_EQ(only(stream(StorageDevice::kStatusIn, 1, 64)).first, usbresult::kShutdown);
    for (uint8_t endpoint : {StorageDevice::kStatusIn, StorageDevice::kDataIn, StorageDevice::kDataOut}) {
        const auto answer = enable(endpoint, 2);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].type(), MSG_STREAMS_ENABLE_ACK);
        EXPECT_EQ(answer[0].i32(33), 0) << int{endpoint};
    }
    EXPECT_EQ(enable(StorageDevice::kCommandOut, 2)[0].i32(33), usbresult::kStall) << "the command pipe has none";

    const std::vector<uint8_t> blocks = pattern(2 * 512, 71);
    // Nothing waits on stream 1 yet, so the command is answered alone; the data and the status
    // follow as requests of their own.
    EXPECT_EQ(only(bulk(StorageDevice::kCommandOut, StorageHost::commandIu(1, cdb10(0x2A, 40, 2)))).first, 32);
    EXPECT_EQ(only(stream(StorageDevice::kDataOut, 1, 0, blocks)).first, 1024);
    auto [status, iu] = only(stream(StorageDevice::kStatusIn, 1, 64));
    EXPECT_EQ(status, 16);
    EXPECT_EQ(iu, (std::vector<uint8_t>{0x03, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A read's data waits on its stream for the command; the command's own answer comes first.
    EXPECT_TRUE(stream(StorageDevice::kDataIn, 2, 1024).empty());
    const auto command = bulk(StorageDevice::kCommandOut, StorageHost::commandIu(2, cdb10(0x28, 40, 2)));
    // The command's reply and that of the waiting read come together: 32 bytes accepted, then 2 *
    // 512 = 1024 bytes delivered.
    ASSERT_EQ(command.size(), 2u);
    EXPECT_EQ(command[0].i32(33), 32);
    EXPECT_EQ(command[1].i32(33), 1024);
    EXPECT_EQ(command[1].slice(37, 1024), blocks);
    EXPECT_EQ(only(stream(StorageDevice::kStatusIn, 2, 64)).second[6], 0);
    // Stream 3 was not opened.
    EXPECT_EQ(only(stream(StorageDevice::kStatusIn, 3, 64)).first, usbresult::kShutdown);
}

TEST_F(StorageOnTheWire, AnotherSettingClosesTheStreams)
{
    control({0x01, 11, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(enable(StorageDevice::kStatusIn, 2)[0].i32(33), 0);
    // Enabling is not repeatable: streams have to be closed, here by a setting change, before the
    // endpoint takes a new set.
    EXPECT_EQ(enable(StorageDevice::kStatusIn, 2)[0].i32(33), usbresult::kBusy) << "open already";
    EXPECT_TRUE(stream(StorageDevice::kStatusIn, 1, 64).empty());
    // The waiting transfer ends with the setting change, after the control answer.
    const auto changed = control({0x01, 11, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1].i32(33), usbresult::kCancelled);
    control({0x01, 11, 1, 0, 0, 0, 0, 0});
    // Going back to alternate 1 does not bring the old streams back; the host has to enable them
    // again.
    EXPECT_EQ(only(stream(StorageDevice::kStatusIn, 1, 64)).first, usbresult::kShutdown);
    EXPECT_EQ(enable(StorageDevice::kStatusIn, 2)[0].i32(33), 0) << "the streams open again";
}

TEST_F(StorageOnTheWire, DisablingStreamsEndsWhatWaitsOnThem)
{
    control({0x01, 11, 1, 0, 0, 0, 0, 0});
    enable(StorageDevice::kStatusIn, 4);
    EXPECT_TRUE(stream(StorageDevice::kStatusIn, 4, 64).empty());
    HubMessage off(MSG_STREAMS_DISABLE, 4);
    off.setU32(33, StorageDevice::kStatusIn);
    const auto answers = send(off);
    // The cancelled transfer is reported before the answer to the disable request, the opposite of
    // a setting change, where the control answer leads.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].type(), MSG_BULK_INTERRUPT_TRANSFER_ACK);
    EXPECT_EQ(answers[0].i32(33), usbresult::kCancelled);
    EXPECT_EQ(answers[1].type(), MSG_STREAMS_DISABLE_ACK);
    EXPECT_EQ(answers[1].i32(33), 0);
}

}  // namespace
}  // namespace testhub
