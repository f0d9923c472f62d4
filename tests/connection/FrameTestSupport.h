#pragma once

#include <wx/log.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "connection/Transport.h"
#include "platform/win32/Socket.h"

namespace qotest {

using Bytes = std::vector<uint8_t>;

// Bytes written out as hexadecimal pairs; blanks and '|' separate them for the reader.
inline Bytes hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame: FrameHeader (compressedSize, uncompressedSize) and a body.
inline Bytes frame(uint32_t compressedSize, uint32_t uncompressedSize, const Bytes& body)
{
    return concat({le32(compressedSize), le32(uncompressedSize), body});
}

// A message header with the given type, address and payloadLength, the driver's fields 0.
inline Bytes header(uint8_t type, uint32_t address, uint32_t payloadLength)
{
    Bytes h(33, 0);
    h[0] = type;
    for (int i = 0; i < 4; ++i) h[25 + i] = uint8_t(address >> (8 * i));
    for (int i = 0; i < 4; ++i) h[29 + i] = uint8_t(payloadLength >> (8 * i));
    return h;
}

inline Bytes bytesOf(const MessageHeader* msg)
{
    const uint8_t* p = messageBytes(msg);
    return Bytes(p, p + messageLength(*msg));
}

inline MessagePtr messageFrom(const Bytes& bytes)
{
    uint32_t payloadLength = 0;
    std::memcpy(&payloadLength, bytes.data() + 29, 4);
    MessagePtr msg(newMessage(payloadLength));
    std::memcpy(messageBytes(msg.get()), bytes.data(), bytes.size());
    return msg;
}

// Collects the log records of the process while it lives; records from other threads are
// collected when records() flushes them.
class LogCapture : public wxLog {
public:
    struct Record {
        wxLogLevel level;
        std::string text;
    };

    LogCapture() { previous_ = wxLog::SetActiveTarget(this); }
    ~LogCapture() override { wxLog::SetActiveTarget(previous_); }

    std::vector<Record> records()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

    // The texts, one per line, each prefixed with its level ("1 Data stream ...").
    std::string transcript()
    {
        std::ostringstream out;
        for (const auto& r : records()) out << r.level << ' ' << r.text << '\n';
        return out.str();
    }

    void clear()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({level, msg.ToStdString(wxMBConvStrictUTF8())});
    }

private:
    wxLog* previous_ = nullptr;
    std::mutex mutex_;
    std::vector<Record> records_;
};

// A transport whose byte stream is a script: each receive takes from the next step (a piece
// of bytes, or a result with a socket error); each send takes at most sendChunk bytes into
// sent, unless a scripted send failure comes first. An exhausted receive script is the end of
// the stream (0).
class ScriptedTransport : public Transport {
public:
    struct Step {
        Bytes bytes;             // delivered when not empty
        int32_t result = 0;      // otherwise returned, with socketError
        int socketError = 0;
        std::function<void()> before;  // run when the step is taken
    };

    explicit ScriptedTransport(TransportSettings settings = {}, bool tls = false)
        : Transport(settings, "scripted", 7575, tls)
    {
    }

    // Appends bytes to the receive script in pieces of at most chunk bytes.
    void feed(const Bytes& bytes, size_t chunk = SIZE_MAX)
    {
        for (size_t i = 0; i < bytes.size(); i += chunk) {
            const size_t n = std::min(chunk, bytes.size() - i);
            rxScript.push_back({Bytes(bytes.begin() + i, bytes.begin() + i + n), 0, 0, {}});
        }
    }
    void feedResult(int32_t result, int socketError, std::function<void()> before = {})
    {
        rxScript.push_back({{}, result, socketError, std::move(before)});
    }

    bool needsConnect() override { return false; }
    wxString connect() override { return {}; }
    int32_t close() override { return -1; }
    wxString getPeerCertificateDetails() override { return {}; }
    void freeSSL() override {}
    int32_t getLastError() override { return lastTLSError; }
    int32_t recv(void* buffer, int32_t size) override { return take(buffer, size); }
    int32_t sslRecv(void* buffer, int32_t size) override { return take(buffer, size); }
    int32_t send(const void* data, int32_t length) override { return put(data, length); }
    int32_t sslSend(const void* data, int32_t length) override { return put(data, length); }
    int32_t getPeerName(void*, int32_t*) override { return -1; }

    std::deque<Step> rxScript;
    std::deque<Step> txFailures;  // taken by the next sends before any byte is accepted
    size_t sendChunk = SIZE_MAX;
    Bytes sent;
    int receiveCalls = 0;
    int32_t lastTLSError = 0;

private:
    int32_t take(void* buffer, int32_t size)
    {
        ++receiveCalls;
        if (rxScript.empty()) {
            platform::setLastSocketError(0);
            return 0;
        }
        Step& step = rxScript.front();
        if (step.before) {
            auto before = std::move(step.before);
            step.before = nullptr;
            before();
        }
        if (step.bytes.empty()) {
            const Step s = step;
            rxScript.pop_front();
            platform::setLastSocketError(s.socketError);
            return s.result;
        }
        const size_t n = std::min<size_t>(static_cast<size_t>(size), step.bytes.size());
        std::memcpy(buffer, step.bytes.data(), n);
        step.bytes.erase(step.bytes.begin(), step.bytes.begin() + n);
        if (step.bytes.empty()) rxScript.pop_front();
        return static_cast<int32_t>(n);
    }

    int32_t put(const void* data, int32_t length)
    {
        if (!txFailures.empty()) {
            const Step s = txFailures.front();
            txFailures.pop_front();
            platform::setLastSocketError(s.socketError);
            return s.result;
        }
        const size_t n = std::min<size_t>(static_cast<size_t>(length), sendChunk);
        const auto* p = static_cast<const uint8_t*>(data);
        sent.insert(sent.end(), p, p + n);
        return static_cast<int32_t>(n);
    }
};

}  // namespace qotest
