#include "connection/MDNSPacket.h"

#include "platform/win32/Socket.h"

#include <cctype>
#include <vector>

namespace mdns {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeSRV = 33;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kUnicastResponseBit = 0x8000;
constexpr size_t kHeaderSize = 12;
constexpr size_t kRecordHeaderSize = 10;  // type, class, TTL, data length
constexpr int kMaxPointers = 16;
constexpr int kMaxLabels = 65;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void write16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Uses one record whose data lies at packet[data, data + dataLength).
void useRecord(uint16_t type, const uint8_t* data, uint16_t dataLength, Answer* answer)
{
    switch (type) {
    case kTypeA:
        // An address of the wrong length would read as 0.0.0.0, which reaches this machine.
        if (dataLength == 4) answer->ipv4 = platform::ipv4Text(data);
        break;
    case kTypeAAAA:
        if (dataLength == 16) {
            answer->ipv6 = platform::ipv6Text(data);
            answer->ipv6LinkLocal = data[0] == 0xFE && (data[1] & 0xC0) == 0x80;
        }
        break;
    case kTypeSRV:
        // priority, weight, port, target
        if (dataLength >= 8) answer->port = read16(data + 4);
        break;
    case kTypeTXT: {
        answer->txt.clear();
        if (dataLength == 0) break;
        size_t n = data[0];
        if (n > static_cast<size_t>(dataLength) - 1) n = static_cast<size_t>(dataLength) - 1;
        if (n > kMaxTXTLength) n = kMaxTXTLength;
        answer->txt.assign(reinterpret_cast<const char*>(data + 1), n);
        break;
    }
    default: break;
    }
}

// Where one record lies: its owner name (0 when that cannot be read), its type and its data.
struct RecordSpan {
    size_t owner;
    uint16_t type;
    size_t data;
    uint16_t dataLength;
};

// Reads the name at offset as lower-case text, labels joined by dots, under the limits of
// skipName. False when it cannot be read.
bool readName(const uint8_t* packet, size_t length, size_t offset, std::string* text)
{
    text->clear();
    if (offset == 0) return false;
    size_t pos = offset;
    int pointers = 0;
    int labels = 0;
    while (true) {
        if (pos >= length) return false;
        const uint8_t b = packet[pos];
        if (b == 0) return true;
        if (b >= 0xC0) {
            if (pos + 1 >= length) return false;
            const size_t target = read16(packet + pos) & 0x3FFF;
            if (target >= length || ++pointers > kMaxPointers) return false;
            pos = target;
            continue;
        }
        if (++labels > kMaxLabels || pos + 1 + b > length) return false;
        if (!text->empty()) text->push_back('.');
        for (size_t i = pos + 1; i < pos + 1 + b; ++i)
            text->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(packet[i]))));
        pos += 1 + b;
    }
}

// Reads the records as readAnswer describes, into *answer, and notes where each one lies.
bool readRecords(const uint8_t* packet, size_t length, Answer* answer, std::vector<RecordSpan>* spans)
{
    *answer = Answer{};
    if (length < kHeaderSize) return false;
    const uint16_t questions = read16(packet + 4);
    const uint16_t counts[3] = {read16(packet + 6), read16(packet + 8), read16(packet + 10)};
    size_t pos = kHeaderSize;
    if (questions > 1) return false;
    if (questions == 1) {
        pos = skipName(packet, length, pos);
        if (pos == 0 || length - pos < 4) return false;
        pos += 4;  // type and class
    }
    for (uint16_t count : counts) {
        for (uint16_t i = 0; i < count; ++i) {
            // An owner name that cannot be read is not skipped: the header is read from where
            // it stands, and every length is still checked against the packet.
            const size_t owner = pos;
            const size_t afterName = skipName(packet, length, pos);
            if (afterName != 0) pos = afterName;
            if (length - pos < kRecordHeaderSize) return true;
            const uint16_t type = read16(packet + pos);
            const uint16_t dataLength = read16(packet + pos + 8);
            pos += kRecordHeaderSize;
            if (length - pos < dataLength) return true;
            useRecord(type, packet + pos, dataLength, answer);
            if (spans != nullptr) spans->push_back({afterName != 0 ? owner : 0, type, pos, dataLength});
            pos += dataLength;
        }
    }
    return true;
}

}  // namespace

size_t buildQuery(const std::string& name, bool unicastReply, uint8_t* buffer, size_t capacity)
{
    std::string text = name;
    if (!text.empty() && text.back() == '.') text.pop_back();
    std::vector<uint8_t> packet(kHeaderSize, 0);
    write16(&packet[4], 1);  // one question
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string::npos ? text.size() : dot;
        const size_t labelLength = end - start;
        if (labelLength == 0 || labelLength > 63) return 0;
        packet.push_back(static_cast<uint8_t>(labelLength));
        packet.insert(packet.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    packet.push_back(0);
    packet.resize(packet.size() + 4);
    write16(&packet[packet.size() - 4], kTypePTR);
    write16(&packet[packet.size() - 2], unicastReply ? (kClassIN | kUnicastResponseBit) : kClassIN);
    if (packet.size() > capacity) return 0;
    std::copy(packet.begin(), packet.end(), buffer);
    return packet.size();
}

size_t skipName(const uint8_t* packet, size_t length, size_t offset)
{
    size_t pos = offset;
    size_t end = 0;  // set at the first pointer: the name ends 2 bytes after it
    int pointers = 0;
    int labels = 0;
    while (true) {
        if (pos >= length) return 0;
        const uint8_t b = packet[pos];
        if (b == 0) return end != 0 ? end : pos + 1;
        if (b >= 0xC0) {
            if (pos + 1 >= length) return 0;
            const size_t target = read16(packet + pos) & 0x3FFF;
            if (target >= length) return 0;
            // Counting every pointer, not only those in a row, also ends a loop that runs
            // through labels.
            if (++pointers > kMaxPointers) return 0;
            if (end == 0) end = pos + 2;
            pos = target;
            continue;
        }
        if (++labels > kMaxLabels) return 0;
        if (pos + 1 + b > length) return 0;
        pos += 1 + b;
    }
}

bool readAnswer(const uint8_t* packet, size_t length, Answer* answer)
{
    return readRecords(packet, length, answer, nullptr);
}

bool readAnswers(const uint8_t* packet, size_t length, const std::string& serviceName, std::vector<Answer>* answers)
{
    answers->clear();
    Answer whole;
    std::vector<RecordSpan> spans;
    if (!readRecords(packet, length, &whole, &spans)) return false;
    size_t srvRecords = 0;
    for (const RecordSpan& span : spans) srvRecords += span.type == kTypeSRV && span.dataLength >= 8;
    if (srvRecords <= 1) {
        answers->push_back(whole);
        return true;
    }
    // Each owner name is read once; an empty text names nothing.
    std::vector<std::string> owners(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        const uint16_t type = spans[i].type;
        if (type == kTypeSRV || type == kTypeTXT || type == kTypeA || type == kTypeAAAA)
            readName(packet, length, spans[i].owner, &owners[i]);
    }
    // The servers are the instances of the service asked for ("<instance>.<service>").
    std::string suffix = "." + serviceName;
    if (suffix.back() == '.') suffix.pop_back();
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<const RecordSpan*> services;
    for (size_t i = 0; i < spans.size() && services.size() < kMaxServersPerPacket; ++i) {
        const std::string& owner = owners[i];
        if (spans[i].type == kTypeSRV && spans[i].dataLength >= 8 && owner.size() > suffix.size() &&
            owner.compare(owner.size() - suffix.size(), suffix.size(), suffix) == 0)
            services.push_back(&spans[i]);
    }
    if (services.empty()) {
        answers->push_back(whole);
        return true;
    }
    std::string target;
    for (const RecordSpan* service : services) {
        Answer answer;
        useRecord(kTypeSRV, packet + service->data, service->dataLength, &answer);
        const std::string& owner = owners[static_cast<size_t>(service - spans.data())];
        readName(packet, length, service->data + 6, &target);
        for (size_t i = 0; i < spans.size(); ++i) {
            const RecordSpan& span = spans[i];
            if (owners[i].empty()) continue;
            const bool forThisServer = span.type == kTypeTXT ? owners[i] == owner
                                       : span.type == kTypeA || span.type == kTypeAAAA ? owners[i] == target
                                                                                       : false;
            if (forThisServer) useRecord(span.type, packet + span.data, span.dataLength, &answer);
        }
        if (answer.ipv4.empty() && answer.ipv6.empty()) {
            answer.ipv4 = whole.ipv4;
            answer.ipv6 = whole.ipv6;
            answer.ipv6LinkLocal = whole.ipv6LinkLocal;
        }
        answers->push_back(answer);
    }
    return true;
}

}  // namespace mdns
