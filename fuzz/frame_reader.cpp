// Feeds arbitrary bytes to the frame reader as a server's byte stream, in pieces of a size
// the input chooses. Every message read must be exactly 33 + payloadLength bytes and must
// come back unchanged through the frame writer and reader.
#include <wx/init.h>
#include <wx/log.h>

#include <cstring>
#include <vector>

#include "connection/Transport.h"
#include "platform/win32/Socket.h"

namespace {

class QuietLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

// Reads from a fixed byte string in pieces of at most `piece` bytes; writes to a byte string.
class MemoryTransport : public Transport {
public:
    MemoryTransport(TransportSettings settings, const uint8_t* data, size_t size, size_t piece)
        : Transport(settings, "fuzz", 1, false), data_(data), size_(size), piece_(piece)
    {
    }
    bool needsConnect() override { return false; }
    wxString connect() override { return {}; }
    int32_t close() override { return -1; }
    wxString getPeerCertificateDetails() override { return {}; }
    void freeSSL() override {}
    int32_t getLastError() override { return 0; }
    int32_t recv(void* buffer, int32_t size) override
    {
        platform::setLastSocketError(0);
        size_t n = std::min({static_cast<size_t>(size), size_ - offset_, piece_});
        std::memcpy(buffer, data_ + offset_, n);
        offset_ += n;
        return static_cast<int32_t>(n);
    }
    int32_t sslRecv(void* buffer, int32_t size) override { return recv(buffer, size); }
    int32_t send(const void* data, int32_t length) override
    {
        const auto* p = static_cast<const uint8_t*>(data);
        sent.insert(sent.end(), p, p + length);
        return length;
    }
    int32_t sslSend(const void* data, int32_t length) override { return send(data, length); }
    int32_t getPeerName(void*, int32_t*) override { return -1; }

    std::vector<uint8_t> sent;

private:
    const uint8_t* data_;
    size_t size_;
    size_t piece_;
    size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    wxLog::SetActiveTarget(new QuietLog);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const size_t piece = data[0] % 16 == 0 ? SIZE_MAX : data[0] % 16;
    TransportSettings settings;
    settings.compressionLimit = static_cast<int8_t>(data[1]) * 4;
    MemoryTransport reader(settings, data + 2, size - 2, piece);
    while (MessagePtr msg = reader.readMsg()) {
        const uint64_t length = messageLength(*msg);
        volatile uint8_t last = messageBytes(msg.get())[length - 1];
        (void)last;

        MemoryTransport writer(settings, nullptr, 0, 1);
        if (!writer.sendMsg(msg.get())) __builtin_trap();
        MemoryTransport back(settings, writer.sent.data(), writer.sent.size(), SIZE_MAX);
        MessagePtr again = back.readMsg();
        if (!again || messageLength(*again) != length ||
            std::memcmp(messageBytes(again.get()), messageBytes(msg.get()), length) != 0)
            __builtin_trap();
    }
    return 0;
}
