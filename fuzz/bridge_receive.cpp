// The bridge's driver-to-client direction: what a completed receive of the hub's channel holds
// goes through the bridge's receive path (header checks, the copy, the local address mapped
// back) and its message handlers (the login answer, forwarding to the device's connection,
// the renumbering by server version, the local answers to pipe requests). The connections are
// a stand-in that reads every message it is handed to its last byte and checks that it is no
// longer than the receive that carried it; LeakSanitizer sees a message nobody released.
//
// Input: [flags][major][minor][revision], then records [length lo][length hi][bytes], each the
// contents of one completed receive. Flags: bit 0 OptimizeIso on (pipe requests answered
// here), bit 1 the connections refuse every message, bit 2 the server's version is unknown,
// bit 3 message tracing on. The seeds (corpus/fuzz_bridge_receive) are the hub's messages of
// every kind the bridge handles.
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "bridge/WindowsClientDriver.h"
#include "connection/Message.h"
#include "core/ServerConnections.h"

namespace {

class CheckingConnections : public ServerConnections {
public:
    bool refuse = false;
    bool versionKnown = true;
    uint8_t major = 0, minor = 0, revision = 0;
    size_t carried = 0;  // the bytes of the receive being delivered

    void addLookupService(LookupService*) override {}
    void startAutoRefresh() override {}
    wxString getConnectionPeerAddress(uint16_t) override { return {}; }
    wxString getConnectionCertificateDetails(uint16_t) override { return {}; }
    bool getServerVersion(uint16_t, uint8_t& ma, uint8_t& mi, uint8_t& re) override
    {
        if (!versionKnown) return false;
        ma = major;
        mi = minor;
        re = revision;
        return true;
    }
    size_t connectionCount() const override { return 1; }
    bool sendMsgToConnection(uint16_t, MessageHeader* message) override
    {
        const uint64_t length = messageLength(*message);
        if (length > carried) std::abort();
        const uint8_t* bytes = messageBytes(message);
        unsigned sum = 0;
        for (uint64_t i = 0; i < length; ++i) sum += bytes[i];
        sink += sum;
        if (refuse) return false;
        releaseMessage(message);
        return true;
    }
    unsigned sink = 0;
};

struct World {
    World()
    {
        delete wxLog::SetActiveTarget(new fuzzsupport::QuietLog);
        loop.reset(wxApp::GetInstance()->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(loop.get());
        optimizing.trueKey = "/General/OptimizeIso";
    }
    wxInitializer initializer;
    std::unique_ptr<wxEventLoopBase> loop;
    fuzzsupport::DefaultsApplication plain;
    fuzzsupport::DefaultsApplication optimizing;
    CheckingConnections connections;
};

World& world()
{
    static World* w = new World;
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    World& w = world();
    const uint8_t flags = data[0];
    w.connections.refuse = (flags & 2) != 0;
    w.connections.versionKnown = (flags & 4) == 0;
    w.connections.major = data[1];
    w.connections.minor = data[2];
    w.connections.revision = data[3];
    const bool trace = (flags & 8) != 0;
    WindowsClientDriver::Host host;
    host.config = (flags & 1) ? &w.optimizing : &w.plain;
    host.connections = [&w] { return &w.connections; };
    host.messageTrace = [trace] { return trace; };
    {
        // A bridge per input, so that nothing one input leaves behind (local answers queued
        // for the driver) reaches the next; it releases what it holds when it goes.
        WindowsClientDriver bridge(host);
        size_t at = 4;
        while (at + 2 <= size) {
            size_t length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
            at += 2;
            length = std::min(length, size - at);
            // The receive buffer holds exactly what arrived.
            std::unique_ptr<uint8_t[]> received(new uint8_t[length ? length : 1]);
            std::memcpy(received.get(), data + at, length);
            at += length;
            w.connections.carried = length;
            bridge.deliverReceived(received.get(), length);
        }
    }
    wxApp::GetInstance()->ProcessPendingEvents();
    return 0;
}
