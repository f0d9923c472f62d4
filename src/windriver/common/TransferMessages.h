#pragma once

#include <cstdint>
#include <cstring>

#include "platform/kernel/NtStatus.h"
#include "platform/kernel/Urb.h"
#include "windriver/common/MessageChannel.h"

// The transfers of a device's endpoints (control, bulk, interrupt, isochronous, pipe requests)
// as twhub and twusb3hc both carry them on the channel: the payload of the request message, and
// what the reply does to the URB (for control transfers, the statuses; the rest of a control
// reply is each driver's own). A message is built in two steps: its layout (the payload length and the OUT data,
// which a URB may lack) before the driver makes the message with its own header, then its
// payload. A reply never writes past the URB's buffer nor reads past its own payload.
namespace transfermsg {

// A reply as it came on the channel: its header, and its payload of `length` bytes, read with
// i32 / u32 at offsets the caller has checked against `length`.
struct Reply {
    MessageHeader header;
    const uint8_t* payload;
    uint32_t length;
    int32_t i32(size_t at) const
    {
        int32_t v;
        std::memcpy(&v, payload + at, 4);
        return v;
    }
    uint32_t u32(size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, payload + at, 4);
        return v;
    }
};

inline Reply replyOf(const uint8_t* message)
{
    Reply reply;
    std::memcpy(&reply.header, message, hubchannel::kHeaderSize);
    reply.payload = message + hubchannel::kHeaderSize;
    reply.length = reply.header.payloadLength;
    return reply;
}

// The endpoint a transfer goes to.
struct Pipe {
    uint8_t endpointAddress;
    uint32_t pipeType;  // kernel::UsbdPipeType
    uint16_t maximumPacketSize;
};

// The data of a transfer: its buffer, or its memory object when the buffer is null and holds
// `length` bytes; null otherwise.
const uint8_t* dataOf(void* buffer, kernel::Memory* mdl, size_t length);
// Copies at most `length` bytes of IN data into the transfer's buffer (or its memory object),
// never more than `bufferLength`; returns how many it copied.
uint32_t copyIn(void* buffer, kernel::Memory* mdl, uint32_t bufferLength, const uint8_t* data, size_t length);

// A control transfer's timeout when its URB gives none.
constexpr uint32_t kControlTimeoutMs = 3000;

// MSG_CONTROL_TRANSFER: timeout in ms (u32) at 1, the setup packet (8 bytes, as on the bus) at
// 41, OUT data from 49: wLength bytes, never more than the URB's buffer holds (`urb` may be
// null: a request without data). False for a buffer past 64 KiB (logged) or missing OUT data.
bool controlLayout(const uint8_t* setup, const kernel::UrbTransfer* urb, uint32_t* payloadLength, const uint8_t** data);
void writeControl(HubMessageBuffer& message, uint32_t timeoutMs, const uint8_t* setup, const uint8_t* data,
                  uint32_t payloadLength);

// Whether a reply of `payloadLength` bytes after its header fits in one frame from the server.
// A larger one could never come: the client would take the frame for a broken stream and end
// the server's connection, with every device on it. False is logged.
bool replyFits(uint64_t payloadLength);

// MSG_BULK_INTERRUPT_TRANSFER: endpoint (u32) at 33, flags at 37, kind (u32, 3 bulk, 1
// interrupt) at 38, length (u32) at 42, OUT data from 46. False when OUT data is missing, the
// payload would pass 32 bits or an IN transfer's reply would not fit in a frame (replyFits).
bool bulkInterruptLayout(const kernel::UrbTransfer& urb, const Pipe& pipe, uint32_t* payloadLength, const uint8_t** data);
void writeBulkInterrupt(HubMessageBuffer& message, const kernel::UrbTransfer& urb, const Pipe& pipe, const uint8_t* data);

// MSG_ISO_TRANSFER: endpoint at 33, flags at 37, length at 38, start frame at 42, packet
// count at 46, one 12-byte entry per packet from 50 (its length first: its room, up to the next
// packet's offset and never more than the pipe's packet), then OUT data: each packet's room
// from its own offset, back to back (the length counts them; without gaps between the packets
// it is the buffer as it is). `data` is the OUT buffer. False for no packets, missing OUT data,
// a payload past 32 bits or an IN transfer whose reply would not fit in a frame.
bool isoLayout(const kernel::UrbIsochTransfer& urb, const Pipe& pipe, uint32_t* payloadLength, const uint8_t** data);
void writeIso(HubMessageBuffer& message, const kernel::UrbIsochTransfer& urb, const Pipe& pipe, const uint8_t* data);

// MSG_RESET_PIPE, MSG_ABORT_PIPE and the other pipe requests: endpoint (u32) at 33.
void writePipeRequest(HubMessageBuffer& message, uint32_t endpoint);

// The statuses of a control transfer's remote result (MSG_CONTROL_TRANSFER_ACK's at 8): a stall
// fails it, a device shut down is gone, any other error is the host controller's.
struct ControlStatus {
    kernel::UsbdStatus usbd;
    kernel::NtStatus status;
};
ControlStatus controlStatusOf(int32_t result);

// The replies, applied to the parked request's URB; each returns the status to complete the
// request with. `payload` holds `length` bytes, at least the kind's fixed fields (4).
// MSG_BULK_INTERRUPT_TRANSFER_ACK: result (i32) at 0, IN data from 4.
kernel::NtStatus applyBulkInterruptReply(kernel::UrbTransfer* urb, uint8_t endpoint, uint32_t address,
                                         const uint8_t* payload, uint32_t length);
// MSG_ISO_TRANSFER_ACK: result at 0, start frame at 8, one 12-byte entry per packet from 12
// (IN length at 4 of it, status at 8), then IN data: one slot per packet, back to back, of
// the room the request gave it (`maximumPacketSize` is the pipe's as the request had it).
kernel::NtStatus applyIsoReply(kernel::UrbIsochTransfer* urb, uint8_t endpoint, uint16_t maximumPacketSize,
                               uint32_t address, const uint8_t* payload, uint32_t length);
// The acknowledgement of a pipe request: result at 0.
kernel::NtStatus applyPipeRequestReply(kernel::UrbHeader* urb, const uint8_t* payload);

// Whether the request of id `earlier` was made before that of id `later` (the ids count up
// and may wrap round).
inline bool madeBefore(uint32_t earlier, uint32_t later)
{
    return static_cast<int32_t>(earlier - later) < 0;
}
// Ends a transfer that an answered abort of its pipe left waiting: the server has let go of it
// and will not answer it, while the function driver waits for its pipe's transfers to end.
void endAbortedTransfer(kernel::Request* request, uint8_t endpoint);

}  // namespace transfermsg
