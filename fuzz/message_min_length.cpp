// Builds a message of exactly the input's length (first byte the type, the rest the payload)
// and, when the message passes the minimum-length check of its type, reads every field that
// the type's layout says is present straight from the buffer: a field that lies beyond the
// buffer is a fault of the minimum or of the layout, and the sanitizer reports it. The stream
// answers (71, 73), which the client forwards whatever their length, are read the way the
// client checks them before they reach the driver: a result exactly when the payload holds one.
#include <cstring>

#include "connection/Message.h"
#include "connection/MessageLayout.h"
#include "connection/MessageType.h"
#include "windriver/common/StreamMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    const uint32_t payloadLength = static_cast<uint32_t>(size - 1);
    MessagePtr msg(newMessage(payloadLength));
    if (!msg) return 0;
    msg->type = data[0];
    std::memcpy(messageBytes(msg.get()) + kMessageHeaderSize, data + 1, payloadLength);

    if (streammsg::isStreamsAck(msg->type)) {
        const auto result = streammsg::streamsAckResult(messageBytes(msg.get()), messageLength(*msg));
        if (result.has_value() != (payloadLength >= streammsg::kAckMinPayload)) __builtin_trap();
        if (result && std::memcmp(&*result, data + 1, 4) != 0) __builtin_trap();
    }

    if (!hasMinimumPayload(*msg)) return 0;
    const auto info = messageTypeInfo(msg->type);
    if (!info) __builtin_trap();
    unsigned sum = 0;
    for (const auto& field : layout::fieldsOf(msg->type)) {
        if (field.presentFrom <= info->minPayload && field.presentFrom > payloadLength) __builtin_trap();
        if (payloadLength < field.presentFrom) continue;
        const uint8_t* p = messageBytes(msg.get()) + field.offset;
        for (uint32_t i = 0; i < field.width; ++i) sum += p[i];
        // Texts read through the bounded reader end within the message.
        if (messageText(*msg, field.offset, field.width).size() > field.width) __builtin_trap();
    }
    volatile unsigned keep = sum;
    (void)keep;
    for (uint32_t offset : {layout::ServerNotice::kText, layout::ServerMessage::kText})
        if (messageText(*msg, offset, 0).size() > payloadLength) __builtin_trap();
    return 0;
}
