/*
 * Turns messages into frames on a byte stream and back: a FrameHeader with two sizes, then the
 * body, where a compressedSize of 0 marks a body sent as it is. sendMsg() chooses the plain or the
 * LZ4 form and sendAll() pushes it out until every byte is taken. readMsg() goes the other way:
 * receiveExactly() for header and body, decompression if needed, then holdsOneMessage() before the
 * message is handed out. The directions use separate buffers, so one thread can send while another
 * reads. Both end a failed stream in logStreamFailure(), which says nothing when the other
 * direction has already finished.
 */
#include "connection/Transport.h"

#include <lz4.h>
#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "connection/FrameHeader.h"
#include "platform/win32/Socket.h"

Transport::Transport(const TransportSettings& settings, const wxString& host, int32_t port, bool useTLS)
    : compressionLimit_(settings.compressionLimit), host_(host), port_(port), useTLS_(useTLS)
{
}

Transport::~Transport() = default;

void Transport::setConnection(Connection* owner, ConnectionFlags* flags)
{
    // A null flags pointer falls back to the transport's own flags, so flags_ can be used
    // everywhere without a null test.
    owner_ = owner;
    flags_ = flags != nullptr ? flags : &ownFlags_;
}

// The old contents are not kept: the old block is freed before the larger one is requested. A
// failed allocation leaves a null block with capacity 0, so a later call simply tries again.
bool Transport::Buffer::reserve(uint32_t length)
{
    if (data != nullptr && capacity >= length) return true;
    delete[] data;
    capacity = 0;
    // Never a null block, so that an empty body still has somewhere to point.
    data = new (std::nothrow) uint8_t[std::max<uint32_t>(length, 1)];
    if (data == nullptr) return false;
    capacity = length;
    return true;
}

bool Transport::sendMsg(const MessageHeader* msg)
{
    // Measured in 64 bits and checked before the narrowing below, so an oversized message cannot
    // wrap into a small length.
    const uint64_t total = messageLength(*msg);
    if (total > kFrameSizeLimit) {
        flags_->error = true;
        wxLogError("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(total));
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(total);
    const uint8_t* body = messageBytes(msg);
    uint32_t bodyLength = length;
    FrameHeader header{0, length};
    // With a limit of 384, a message of 384 bytes goes out plain and one of 385 is offered to LZ4.
    // A limit of -1 becomes 4294967295 here, which no length exceeds.
    if (length > static_cast<uint32_t>(compressionLimit_)) {
        if (!compressionBuffer_.reserve(length)) return false;
        // The output may be no larger than the input, so LZ4 returns 0 for data that does not fit
        // and the plain form set up above stands. For example, 1000 bytes that shrink to 400 leave
        // as header {400, 1000} with 400 body bytes; if they do not fit, the header stays {0,
        // 1000}.
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(body),
                                           reinterpret_cast<char*>(compressionBuffer_.data), static_cast<int>(length),
                                           static_cast<int>(length));
        if (n > 0) {
            header.compressedSize = static_cast<uint32_t>(n);
            body = compressionBuffer_.data;
            bodyLength = static_cast<uint32_t>(n);
        }
    }
    return sendAll(reinterpret_cast<const uint8_t*>(&header), kFrameHeaderSize, body, bodyLength);
}

int32_t Transport::sendGathered(const void* head, int32_t headLength, const void* body, int32_t bodyLength)
{
    const uint32_t length = static_cast<uint32_t>(headLength) + static_cast<uint32_t>(bodyLength);
    if (!frameBuffer_.reserve(length)) {
        // sendAll() reads the socket error after a negative result, so a failed allocation has to
        // leave one as a failed write would.
        platform::setLastSocketError(platform::kWSAENOBUFS);
        return -1;
    }
    std::memcpy(frameBuffer_.data, head, static_cast<size_t>(headLength));
    // An empty body may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (bodyLength) std::memcpy(frameBuffer_.data + headLength, body, static_cast<size_t>(bodyLength));
    return streamSend(frameBuffer_.data, static_cast<int32_t>(length));
}

// The count sent runs over head and body as one range. With a head of 8 and a body of 100, a first
// write that takes 5 is followed by one with the last 3 head bytes and the whole body; once 20 are
// sent, the next starts at body + 12 with 88 bytes left.
bool Transport::sendAll(const uint8_t* head, uint32_t headLength, const uint8_t* body, uint32_t bodyLength)
{
    // The head and body leave together; what a partial write left of them goes on from there.
    const uint32_t length = headLength + bodyLength;
    uint32_t sent = 0;
    while (sent < length) {
        const int32_t n = sent < headLength
                              ? sendGathered(head + sent, static_cast<int32_t>(headLength - sent), body,
                                             static_cast<int32_t>(bodyLength))
                              : streamSend(body + (sent - headLength), static_cast<int32_t>(length - sent));
        // Zero ends the loop as well: no progress was made, and trying again could spin forever.
        if (n <= 0) {
            logStreamFailure(false, n, platform::lastSocketError(), Phase::kBody);
            return false;
        }
        sent += static_cast<uint32_t>(n);
    }
    return true;
}

MessagePtr Transport::readMsg()
{
    FrameHeader header;
    if (!receiveExactly(reinterpret_cast<uint8_t*>(&header), kFrameHeaderSize, Phase::kFrameHeader)) return {};
    const uint32_t compressedSize = header.compressedSize;
    const uint32_t uncompressedSize = header.uncompressedSize;
    // Both sizes come from the peer, so they are checked before any memory is reserved by them.
    // The limit also bounds them for the casts to int further down.
    if (compressedSize > kFrameSizeLimit || uncompressedSize > kFrameSizeLimit) {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", compressedSize, uncompressedSize);
        return {};
    }
    // The body arrives straight in the block of the message it holds, or LZ4 writes it there.
    MessagePtr msg(newMessageBlock(uncompressedSize));
    if (!msg) return {};
    uint8_t* block = messageBytes(msg.get());
    uint8_t* arriving = block;
    if (compressedSize != 0) {
        if (!receiveBuffer_.reserve(compressedSize)) return {};
        arriving = receiveBuffer_.data;
    }
    // Set only while body bytes are awaited, and cleared before the result is looked at, so a
    // failed read does not leave it set.
    flags_->bodyArriving = true;
    const bool whole = receiveExactly(arriving, compressedSize != 0 ? compressedSize : uncompressedSize, Phase::kBody);
    flags_->bodyArriving = false;
    if (!whole) return {};
    uint32_t count = uncompressedSize;
    if (compressedSize != 0) {
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(receiveBuffer_.data), reinterpret_cast<char*>(block),
                                          static_cast<int>(compressedSize), static_cast<int>(uncompressedSize));
        // A negative result means malformed input or output that would overrun the block. Fewer
        // bytes than announced are no error here; count then holds the real number, and the next
        // check works from that.
        if (n < 0) {
            wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(uncompressedSize),
                       static_cast<int>(compressedSize), n);
            return {};
        }
        count = static_cast<uint32_t>(n);
    }
    // Must come before messageLength() below, which relies on a payloadLength that is known to lie
    // within the block.
    if (!holdsOneMessage(block, count, compressedSize, uncompressedSize)) return {};
    // Bytes beyond the message are ignored: one message per frame.
    if (messageLength(*msg) < uncompressedSize && !resizeMessage(msg, msg->payloadLength)) return {};
    return msg;
}

bool Transport::holdsOneMessage(const uint8_t* bytes, uint32_t count, uint32_t compressedSize, uint32_t uncompressedSize)
{
    // The whole header, and the payload it announces, must lie within the delivered bytes.
    // Counted in 64 bits: a payloadLength near 2^32 must not wrap round to a small sum.
    uint32_t payloadLength = 0;
    if (count >= kMessageHeaderSize)
        std::memcpy(&payloadLength, bytes + offsetof(MessageHeader, payloadLength), sizeof payloadLength);
    // Fewer bytes than a header are rejected by the first test; payloadLength is then still 0, as
    // nothing was read past count.
    if (count < kMessageHeaderSize || kMessageHeaderSize + uint64_t{payloadLength} > count) {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", compressedSize, uncompressedSize);
        return false;
    }
    return true;
}

bool Transport::receiveExactly(uint8_t* buffer, uint32_t length, Phase phase)
{
    uint32_t received = 0;
    while (received < length) {
        // Tested before a frame and between partial reads: a stopping connection abandons
        // what it has read, silently.
        if (flags_->rxStop) return false;
        const int32_t n = streamRecv(buffer + received, static_cast<int32_t>(length - received));
        if (n > 0) {
            received += static_cast<uint32_t>(n);
            continue;
        }
        // Fetched right after the receive, before another call can replace it.
        const int socketError = platform::lastSocketError();
        // A timeout only means that nothing came yet. The loop goes on at the same offset, so a
        // frame may arrive over several timeouts without losing its place.
        if (n < 0 && socketError == platform::kWSAETIMEDOUT && !flags_->rxStop) continue;
        logStreamFailure(true, n, socketError, phase);
        return false;
    }
    return true;
}

void Transport::logStreamFailure(bool receiving, int32_t result, int socketError, Phase phase)
{
    // Whichever direction notices a disconnect first reports it.
    if (receiving ? flags_->txFinished.load() : flags_->rxFinished.load()) return;
    const int id = flags_->id;
    // The result is tested before the error code, because a stream that ended with 0 may leave an
    // older error standing.
    if (result == 0) {
        if (receiving)
            wxLogMessage("Connection %d remotely disconnected gracefully (rx)", id);
        else
            wxLogMessage("Connection %d remotely disconnected gracefully (tx)", id);
    } else if (socketError == 0) {
        if (receiving)
            wxLogMessage("Connection %d closed (rx)", id);
        else
            wxLogMessage("Connection %d closed (tx)", id);
    } else if (socketError == platform::kWSAEINTR) {
        if (receiving)
            wxLogMessage("Connection %d socket closed (rx)", id);
        else
            wxLogMessage("Connection %d socket closed (tx)", id);
    } else if (socketError == platform::kWSAECONNRESET) {
        if (receiving)
            wxLogMessage("Connection %d remotely disconnected abruptly (rx)", id);
        else
            wxLogMessage("Connection %d remotely disconnected abruptly (tx)", id);
    } else {
        // Under TLS the reason is the library's own result code, which the socket error does not
        // show.
        const int shown = useTLS_ ? getLastError() : socketError;
        if (!receiving)
            wxLogMessage("Connection %d sending msg didnt complete due to error %d, %s", id, shown, "");
        else if (phase == Phase::kFrameHeader)
            wxLogMessage("Connection %d receiving msg size didnt complete due to error %d, %s", id, shown, "");
        else
            wxLogMessage("Connection %d receiving msg data didnt complete due to error %d, %s", id, shown, "");
    }
}

wxString Transport::getPeerAddressString()
{
    alignas(8) unsigned char storage[128] = {};
    // In: the room in storage; out: the length of the address, which the conversion to text needs.
    int32_t length = sizeof storage;
    if (getPeerName(storage, &length) != 0) return {};
    return wxString::FromUTF8(platform::numericAddressText(storage, length));
}
