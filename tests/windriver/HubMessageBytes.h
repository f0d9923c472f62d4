#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/kernel/Urb.h"

// Channel messages as bytes for the tests that drive the hub in-process: little-endian field
// access, request headers, bind records, the replies a server gives; and a select-configuration
// block.
namespace hubtest {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kBindBlob = 38, kBindSerial = 65719;
inline constexpr uint32_t kBindPayload = 65878;

inline void put16(Bytes& b, size_t at, uint16_t v)
{
    std::memcpy(b.data() + at, &v, 2);
}
inline void put32(Bytes& b, size_t at, uint32_t v)
{
    std::memcpy(b.data() + at, &v, 4);
}
inline uint16_t get16(const Bytes& b, size_t at)
{
    uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
inline uint32_t get32(const Bytes& b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A message of `type` with payloadLength zero bytes of payload.
inline Bytes header(uint8_t type, uint32_t payloadLength, uint32_t address = 0)
{
    Bytes m(33 + payloadLength, 0);
    m[0] = type;
    put32(m, 25, address);
    put32(m, 29, payloadLength);
    return m;
}

// Device vendor/product (release 0x0100) with configuration 1: interface 0 (bulk 0x81 and
// 0x02, 512 bytes), interface 1 in alternate settings 0 (no endpoints) and 1 (interrupt 0x83,
// high-bandwidth packet size 2 x 1024, interval 4).
inline Bytes descriptors(uint16_t vendor = 0x1234, uint16_t product = 0x5678)
{
    Bytes d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 3, 1};
    put16(d, 8, vendor);
    put16(d, 10, product);
    Bytes set = {
        9, 2, 0, 0, 2, 1, 0, 0x80, 50,  // wTotalLength filled below
        9, 4, 0, 0, 2, 8, 6, 0x50, 0,   // interface 0
        7, 5, 0x81, 2, 0x00, 0x02, 0,   // bulk IN 512
        7, 5, 0x02, 2, 0x00, 0x02, 0,   // bulk OUT 512
        9, 4, 1, 0, 0, 3, 0, 0, 0,      // interface 1 alt 0
        9, 4, 1, 1, 1, 3, 0, 0, 0,      // interface 1 alt 1
        7, 5, 0x83, 3, 0x00, 0x0C, 4,   // interrupt IN 1024 x 2
    };
    put16(set, 2, static_cast<uint16_t>(set.size()));
    d.insert(d.end(), set.begin(), set.end());
    return d;
}

// A bind of `blob` at `address`; the serial "S" and the address's digit.
inline Bytes bindRecord(const Bytes& blob, uint32_t address, uint8_t speed = 2)
{
    Bytes m = header(39, kBindPayload, address);
    m[37] = speed;
    std::memcpy(m.data() + kBindBlob, blob.data(), blob.size());
    m[kBindSerial] = 'S';
    m[kBindSerial + 1] = static_cast<uint8_t>('0' + address);
    return m;
}

// A reply: the request's header echoed, with this payload.
inline Bytes replyTo(const Bytes& request, const Bytes& payload)
{
    Bytes m(request.begin(), request.begin() + 33);
    put32(m, 29, static_cast<uint32_t>(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

inline Bytes controlReply(const Bytes& request, int32_t result, uint32_t actual, const Bytes& data = {})
{
    Bytes payload(16, 0);
    std::memcpy(payload.data(), request.data() + 41, 8);
    std::memcpy(payload.data() + 8, &result, 4);
    std::memcpy(payload.data() + 12, &actual, 4);
    payload.insert(payload.end(), data.begin(), data.end());
    return replyTo(request, payload);
}

inline Bytes resultReply(const Bytes& request, int32_t result, const Bytes& data = {})
{
    Bytes payload(4, 0);
    std::memcpy(payload.data(), &result, 4);
    payload.insert(payload.end(), data.begin(), data.end());
    return replyTo(request, payload);
}

// A select-configuration block with room for two interfaces of up to two pipes each.
struct SelectBlock {
    kernel::UrbSelectConfiguration urb;
    uint8_t room[kernel::kUrbSelectConfigurationInterfaces - sizeof(kernel::UrbSelectConfiguration) + 2 * (16 + 2 * 20)];
    kernel::UsbdInterfaceInformation* interfaceAt(size_t at)
    {
        return reinterpret_cast<kernel::UsbdInterfaceInformation*>(reinterpret_cast<uint8_t*>(this) + at);
    }
    kernel::UsbdPipeInformation* pipeAt(size_t at) { return reinterpret_cast<kernel::UsbdPipeInformation*>(reinterpret_cast<uint8_t*>(this) + at); }
};

}  // namespace hubtest
