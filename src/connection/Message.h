#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connection/MessageHeader.h"

// A message is one heap block of exactly 33 + payloadLength bytes: the header, then the
// payload. It has one owner at a time; queuing it hands it over. Every message is allocated
// by newMessage and released by releaseMessage, so any component may release any message.
// A null message pointer is never a message: on a queue it asks the consumer to stop.

// A zero-filled message of the given payload length with payloadLength set; null when the
// memory cannot be had.
MessageHeader* newMessage(uint32_t payloadLength);

// A block for a message that is still to arrive whole in it (the header among its bytes):
// `length` bytes, nothing cleared, at least one. It is a message once its bytes hold a header
// whose payload ends at the block's end (resizeMessage trims a longer block to that). Null
// when the memory cannot be had.
MessageHeader* newMessageBlock(uint32_t length);

// Releases a message; null is ignored.
void releaseMessage(MessageHeader* msg);

struct MessageRelease {
    void operator()(MessageHeader* msg) const { releaseMessage(msg); }
};

// Owning handle of one message.
using MessagePtr = std::unique_ptr<MessageHeader, MessageRelease>;

// Gives a message room for payloadLength bytes of payload and sets its payloadLength. The
// bytes that both sizes hold are kept, new ones are zero. False, the message untouched, when
// the memory cannot be had.
bool resizeMessage(MessagePtr& msg, uint32_t payloadLength);

// 33 + payloadLength, computed without wrap-around.
inline uint64_t messageLength(const MessageHeader& msg) { return kMessageHeaderSize + uint64_t{msg.payloadLength}; }

inline uint8_t* messageBytes(MessageHeader* msg) { return reinterpret_cast<uint8_t*>(msg); }
inline const uint8_t* messageBytes(const MessageHeader* msg) { return reinterpret_cast<const uint8_t*>(msg); }

// Readers of payload fields at an offset from the start of the message (the payload begins at
// 33), little-endian. A field that does not lie wholly within the message reads as 0.
uint8_t messageU8(const MessageHeader& msg, uint32_t offset);
uint16_t messageU16(const MessageHeader& msg, uint32_t offset);
uint32_t messageU32(const MessageHeader& msg, uint32_t offset);
int32_t messageI32(const MessageHeader& msg, uint32_t offset);

// The raw bytes of a text field at offset: they end at the first NUL, at the end of the field
// (width bytes; 0 means the field runs to the end of the payload) or at the end of the
// payload, whichever comes first. Decoding (UTF-8 or the 8-bit code page) is the caller's.
std::string messageText(const MessageHeader& msg, uint32_t offset, uint32_t width);
