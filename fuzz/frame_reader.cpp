// Feeds arbitrary bytes to the frame reader as a server's byte stream, in pieces of a size
// the input chooses. Every message read must be exactly 33 + payloadLength bytes and must
// come back unchanged through the frame writer and reader.
#include <wx/init.h>
#include <wx/log.h>

#include <cstring>
#include <vector>

#include "../tests/support/MemoryTransport.h"

namespace {

class QuietLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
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
    qotest::MemoryTransport reader(settings);
    reader.setSource(data + 2, size - 2, piece);
    while (MessagePtr msg = reader.readMsg()) {
        const uint64_t length = messageLength(*msg);
        volatile uint8_t last = messageBytes(msg.get())[length - 1];
        (void)last;

        qotest::MemoryTransport loop(settings);
        if (!loop.sendMsg(msg.get())) __builtin_trap();
        loop.setSource(loop.sent.data(), loop.sent.size());
        MessagePtr again = loop.readMsg();
        if (!again || messageLength(*again) != length ||
            std::memcmp(messageBytes(again.get()), messageBytes(msg.get()), length) != 0)
            __builtin_trap();
    }
    return 0;
}
