#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qotest {

// Writes DNS messages byte by byte, as a responder on the network would, including the broken
// ones: the counts in the header are whatever the test says, not what follows.
class DNSPacketBuilder {
public:
    enum : uint16_t { kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33 };

    DNSPacketBuilder& header(uint16_t questions, uint16_t answers, uint16_t authority = 0, uint16_t additional = 0)
    {
        bytes = {0, 0, 0x84, 0};  // id 0, flags: response, authoritative
        ownerIsQuestion_ = questions > 0;
        u16(questions).u16(answers).u16(authority).u16(additional);
        return *this;
    }
    DNSPacketBuilder& u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    DNSPacketBuilder& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    DNSPacketBuilder& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    DNSPacketBuilder& raw(const std::vector<uint8_t>& data)
    {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // "a.b.c" as labels and the closing zero byte.
    DNSPacketBuilder& name(const std::string& dotted)
    {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            u8(static_cast<uint8_t>(dot - start));
            for (size_t i = start; i < dot; ++i) u8(static_cast<uint8_t>(dotted[i]));
            start = dot + 1;
        }
        return u8(0);
    }
    DNSPacketBuilder& pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
    DNSPacketBuilder& question(const std::string& dotted, uint16_t type = kPTR, uint16_t cls = 1)
    {
        return name(dotted).u16(type).u16(cls);
    }
    // A record whose owner is a pointer to the question name (offset 12), or the root name
    // when the packet has no question.
    DNSPacketBuilder& record(uint16_t type, const std::vector<uint8_t>& data)
    {
        if (ownerIsQuestion_)
            pointer(12);
        else
            u8(0);
        u16(type).u16(0x8001).u32(120).u16(static_cast<uint16_t>(data.size()));
        return raw(data);
    }
    DNSPacketBuilder& a(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) { return record(kA, {b0, b1, b2, b3}); }
    DNSPacketBuilder& srv(uint16_t port)
    {
        return record(kSRV, {0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0xC0, 12});
    }
    DNSPacketBuilder& txt(const std::string& text)
    {
        std::vector<uint8_t> data{static_cast<uint8_t>(text.size())};
        data.insert(data.end(), text.begin(), text.end());
        return record(kTXT, data);
    }
    // A record with an owner name of its own, written out in full.
    DNSPacketBuilder& named(const std::string& owner, uint16_t type, const std::vector<uint8_t>& data)
    {
        name(owner).u16(type).u16(0x8001).u32(120).u16(static_cast<uint16_t>(data.size()));
        return raw(data);
    }
    // The labels of a dotted name with its closing zero byte, as record data.
    static std::vector<uint8_t> labels(const std::string& dotted)
    {
        DNSPacketBuilder b;
        b.name(dotted);
        return b.bytes;
    }
    DNSPacketBuilder& srvNamed(const std::string& owner, uint16_t port, const std::string& target)
    {
        std::vector<uint8_t> data{0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
        const std::vector<uint8_t> t = labels(target);
        data.insert(data.end(), t.begin(), t.end());
        return named(owner, kSRV, data);
    }
    DNSPacketBuilder& txtNamed(const std::string& owner, const std::string& text)
    {
        std::vector<uint8_t> data{static_cast<uint8_t>(text.size())};
        data.insert(data.end(), text.begin(), text.end());
        return named(owner, kTXT, data);
    }
    DNSPacketBuilder& aNamed(const std::string& owner, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
    {
        return named(owner, kA, {b0, b1, b2, b3});
    }
    DNSPacketBuilder& ptr() { return record(kPTR, {4, 'h', 'u', 'b', '1', 0xC0, 12}); }

    std::vector<uint8_t> bytes;

private:
    bool ownerIsQuestion_ = false;
};

// The usual answer of a server: the question echoed, PTR, TXT, SRV and A in the answer section.
inline std::vector<uint8_t> serverAnswer(const std::string& type, uint16_t port, const std::string& txt,
                                         std::vector<uint8_t> ipv4 = {127, 0, 0, 1})
{
    DNSPacketBuilder b;
    b.header(1, 4).question(type + ".local").ptr().txt(txt).srv(port).a(ipv4[0], ipv4[1], ipv4[2], ipv4[3]);
    return b.bytes;
}

}  // namespace qotest
