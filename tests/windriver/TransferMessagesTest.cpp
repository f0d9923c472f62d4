// What a transfer's reply does to its URB, as both roads (twhub and twusb3hc) apply it: the
// reply's own result decides the outcome, whatever an earlier use of the same URB left in it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/UsbdStatus.h"
#include "windriver/common/TransferMessages.h"

using namespace kernel;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes resultPayload(int32_t result, const Bytes& rest = {})
{
    Bytes payload(4);
    std::memcpy(payload.data(), &result, 4);
    payload.insert(payload.end(), rest.begin(), rest.end());
    return payload;
}

// A function driver that sends a URB again keeps its memory as the last completion left it: a
// cancelled one reads USBD_STATUS_CANCELED, a failed one its error. The next transfer on it
// must complete as its own answer says, or a successful read is thrown away as cancelled.
TEST(TransferRepliesTest, AStatusLeftInTheUrbByAnEarlierUseDoesNotDecideTheOutcome)
{
    struct Case {
        const char* name;
        bool iso;
        uint8_t endpoint;
        UsbdStatus left;
    };
    for (const Case& c : {Case{"bulk IN after a cancellation", false, 0x81, kUsbdStatusCanceled},
                          Case{"bulk OUT after a cancellation", false, 0x02, kUsbdStatusCanceled},
                          Case{"bulk IN after a stall", false, 0x81, kUsbdStatusStallPid},
                          Case{"iso IN after a cancellation", true, 0x85, kUsbdStatusCanceled},
                          Case{"iso OUT after a cancellation", true, 0x04, kUsbdStatusCanceled}}) {
        SCOPED_TRACE(c.name);
        const bool in = (c.endpoint & 0x80) != 0;
        uint8_t buffer[8] = {};
        NtStatus status;
        if (!c.iso) {
            UrbTransfer urb{};
            urb.header.function = kUrbBulkOrInterruptTransfer;
            urb.header.status = c.left;
            urb.transferFlags = in ? kUsbdTransferDirectionIn : 0;
            urb.transferBufferLength = sizeof buffer;
            urb.transferBuffer = buffer;
            const Bytes payload = resultPayload(3, in ? Bytes{7, 8, 9} : Bytes{});
            status = transfermsg::applyBulkInterruptReply(&urb, c.endpoint, 7, payload.data(),
                                                          static_cast<uint32_t>(payload.size()));
            EXPECT_EQ(urb.header.status, kUsbdStatusSuccess);
            EXPECT_EQ(urb.transferBufferLength, 3u);
        } else {
            UsbdIsoPacket packets[2] = {{0, 0, c.left}, {4, 0, c.left}};
            UrbIsochTransfer urb{};
            urb.header.function = kUrbIsochTransfer;
            urb.header.status = c.left;
            urb.transferBufferLength = sizeof buffer;
            urb.transferBuffer = buffer;
            urb.numberOfPackets = 2;
            urb.packets = packets;
            // Result, an unread word, the start frame, two entries (room, actual length,
            // status) that ended well, then the IN data.
            Bytes payload = resultPayload(8, Bytes(8 + 24, 0));
            for (size_t entry : {12u, 24u}) {
                payload[entry] = 4;
                payload[entry + 4] = 4;
            }
            if (in) payload.insert(payload.end(), {1, 2, 3, 4, 5, 6, 7, 8});
            status = transfermsg::applyIsoReply(&urb, c.endpoint, 4, 7, payload.data(), static_cast<uint32_t>(payload.size()));
            EXPECT_EQ(urb.header.status, kUsbdStatusSuccess);
            EXPECT_EQ(urb.transferBufferLength, 8u);
            EXPECT_EQ(packets[0].status, kUsbdStatusSuccess);
            EXPECT_EQ(packets[1].status, kUsbdStatusSuccess);
        }
        EXPECT_EQ(status, kStatusSuccess);
        if (in) {
            EXPECT_EQ(buffer[0], c.iso ? 1 : 7);
        }
    }
}

// An answer that describes fewer packets than the transfer has (a server's malformed answer)
// must not leave the others as the driver handed them in: a packet the answer says nothing of
// moved nothing and was not handled, whatever its length and status read before.
TEST(TransferRepliesTest, PacketsAnAnswerHasNoEntryForReportNothingMoved)
{
    for (const uint8_t endpoint : {uint8_t{0x85}, uint8_t{0x04}}) {
        SCOPED_TRACE(endpoint);
        uint8_t buffer[12] = {};
        UsbdIsoPacket packets[3] = {{0, 99, 0}, {4, 99, 0}, {8, 99, 0}};
        UrbIsochTransfer urb{};
        urb.header.function = kUrbIsochTransfer;
        urb.transferBufferLength = sizeof buffer;
        urb.transferBuffer = buffer;
        urb.numberOfPackets = 3;
        urb.packets = packets;
        // One entry of the three, which ended well, and no data.
        Bytes payload = resultPayload(0, Bytes(8 + 12, 0));
        payload[12] = 4;
        EXPECT_EQ(transfermsg::applyIsoReply(&urb, endpoint, 4, 7, payload.data(), static_cast<uint32_t>(payload.size())),
                  kStatusSuccess);
        EXPECT_EQ(packets[0].status, kUsbdStatusSuccess);
        for (size_t i = 1; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(packets[i].status, kUsbdStatusIsoNotAccessedByHw);
            if (endpoint & 0x80) {
                EXPECT_EQ(packets[i].length, 0u);
            }
        }
        if (endpoint & 0x80) {
            EXPECT_EQ(packets[0].length, 0u);
        }
        EXPECT_EQ(urb.transferBufferLength, endpoint & 0x80 ? 0u : 4u) << "the one packet that ended well";
    }
}

}  // namespace

// The server's answer to an IN transfer comes in one frame, and the client takes no frame past
// 50 MiB: a transfer whose answer could be larger is refused before it is sent, instead of
// ending the server's connection (and every device on it) when the answer comes.
TEST(TransferLayoutTest, AnInTransferWhoseAnswerCouldNotComeInOneFrameIsRefused)
{
    constexpr uint32_t kLargestBulkIn = 52428800 - 33 - 4;  // header, result, data
    struct Case {
        const char* name;
        bool iso;
        uint8_t endpoint;
        uint32_t length;
        bool sent;
    };
    for (const Case& c : {Case{"bulk IN, the largest answer a frame carries", false, 0x81, kLargestBulkIn, true},
                          Case{"bulk IN, one byte more", false, 0x81, kLargestBulkIn + 1, false},
                          Case{"bulk IN of 60 MiB", false, 0x81, 60u << 20, false},
                          Case{"iso IN, the largest answer of 8 packets", true, 0x85, 52428800 - 33 - 12 - 8 * 12, true},
                          Case{"iso IN, one byte more", true, 0x85, 52428800 - 33 - 12 - 8 * 12 + 1, false}}) {
        SCOPED_TRACE(c.name);
        const transfermsg::Pipe pipe{c.endpoint, c.iso ? kPipeIsochronous : kPipeBulk, 1024};
        uint32_t payloadLength = 0;
        const uint8_t* data = nullptr;
        bool sent = false;
        if (!c.iso) {
            UrbTransfer urb{};
            urb.header.function = kUrbBulkOrInterruptTransfer;
            urb.transferFlags = kUsbdTransferDirectionIn;
            urb.transferBufferLength = c.length;
            sent = transfermsg::bulkInterruptLayout(urb, pipe, &payloadLength, &data);
        } else {
            UsbdIsoPacket packets[8] = {};
            for (uint32_t i = 0; i < 8; ++i) packets[i].offset = i * 1024;
            UrbIsochTransfer urb{};
            urb.header.function = kUrbIsochTransfer;
            urb.transferBufferLength = c.length;
            urb.numberOfPackets = 8;
            urb.packets = packets;
            sent = transfermsg::isoLayout(urb, pipe, &payloadLength, &data);
        }
        EXPECT_EQ(sent, c.sent);
    }
}
