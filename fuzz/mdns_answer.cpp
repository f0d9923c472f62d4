// Reads one received multicast DNS packet as the server lookup does, from an exact-size copy
// so that any read past its end is caught by the sanitizer, and checks what the reader
// promises: a name never ends past the packet, and the kept TXT text never exceeds its field,
// also in the answers read one per server.
#include <cstring>
#include <vector>

#include "connection/MDNSPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > mdns::kPacketBufferSize) return 0;
    std::vector<uint8_t> packet(data, data + size);
    mdns::Answer answer;
    if (mdns::readAnswer(packet.data(), packet.size(), &answer)) {
        if (answer.txt.size() > mdns::kMaxTXTLength) __builtin_trap();
        if (answer.ipv4.size() > 15 || answer.ipv6.size() > 45) __builtin_trap();
    }
    std::vector<mdns::Answer> answers;
    if (mdns::readAnswers(packet.data(), packet.size(), "_qousb._tcp.local.", &answers)) {
        if (answers.empty()) __builtin_trap();
        for (const mdns::Answer& each : answers)
            if (each.txt.size() > mdns::kMaxTXTLength || each.ipv4.size() > 15 || each.ipv6.size() > 45)
                __builtin_trap();
    }
    for (size_t offset = 0; offset < packet.size() && offset < 64; ++offset) {
        const size_t end = mdns::skipName(packet.data(), packet.size(), offset);
        if (end > packet.size() || (end != 0 && end <= offset)) __builtin_trap();
    }
    return 0;
}
