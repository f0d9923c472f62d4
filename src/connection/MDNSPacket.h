#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The multicast DNS messages of the server lookup: the one PTR question it asks, and what it
// takes from an answer. Answers come from anyone on the local network, so reading them never
// trusts a count, a length or a compression pointer: every byte read lies inside the packet.
namespace mdns {

inline constexpr size_t kPacketBufferSize = 8192;
inline constexpr size_t kMaxTXTLength = 37;  // the part of the TXT string kept as the name
// The most servers taken from one packet: far more than a host announces, and a bound on what
// one packet from anyone on the network can make the client connect to.
inline constexpr size_t kMaxServersPerPacket = 64;

// What one answer packet says about one server.
struct Answer {
    std::string ipv4;  // numeric texts of the last A and AAAA records; empty when none
    std::string ipv6;
    bool ipv6LinkLocal = false;  // the IPv6 address is in fe80::/10: it needs its interface
    uint16_t port = 0;           // of the last SRV record
    std::string txt;    // the first string of the last TXT record, at most kMaxTXTLength bytes
};

// Writes the PTR query for name ("_qousb._tcp.local.": a trailing dot is dropped, each part
// becomes a label) into buffer. unicastReply sets the top bit of the class, asking for the
// answer to come back to the sending port. The query's length, or 0 when it does not fit or a
// part of the name is empty or longer than a label can be.
size_t buildQuery(const std::string& name, bool unicastReply, uint8_t* buffer, size_t capacity);

// Reads one received packet. False when the packet is to be ignored as a whole (shorter than
// its header, more than one question, an unreadable question); otherwise true with *answer
// holding what the records that lie within the packet gave, read in order until the first
// record that does not fit. A record whose address has the wrong length is not used.
bool readAnswer(const uint8_t* packet, size_t length, Answer* answer);

// Reads one received packet as readAnswer does, and gives one answer for each server it names.
// A packet with at most one SRV record gives readAnswer's one answer. A host that answers for
// several servers (or a proxy answering for several hosts) sends them all in one packet: then
// each SRV record of an instance of serviceName ("<instance>._qousb._tcp.local") gives one
// answer, in their order, with its port, the TXT text of the TXT record of the same owner name
// (empty when there is none) and the addresses of the A and AAAA records named by its target,
// or the packet's last ones when the target has none; at most kMaxServersPerPacket. A packet
// without such instances gives readAnswer's answer. Names are compared as DNS compares them,
// without regard to case.
bool readAnswers(const uint8_t* packet, size_t length, const std::string& serviceName, std::vector<Answer>* answers);

// Skips a name that starts at offset: the offset just after it (after the first compression
// pointer, if it has one), or 0 when the name cannot be read: it runs past the packet, a
// pointer leads out of it, or it takes more than 16 pointers or 65 labels to read.
size_t skipName(const uint8_t* packet, size_t length, size_t offset);

}  // namespace mdns
