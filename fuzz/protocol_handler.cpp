// Feeds arbitrary server messages to a protocol handler, as its dispatch thread would hand
// them over, but on this thread: the input is a run of records (type, device address, 16-bit
// payload length, then that many payload bytes or what is left of the input). Between records
// the events the handler posted are delivered, so that device announcements fill the
// mass-storage set the descriptor rewrite consults. Every message that reaches the driver is
// read to its last byte and checked against its header. Every port is claimed first, so that
// a server's bind answers are taken as the client's own requests. The stream answers (71, 73)
// and the bulk answers (19) reach the driver as they came, whatever their length, when their
// device is used here (bound and not let go since) or they name none, and never otherwise: the
// driver's side judges them.

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "FuzzSupport.h"
#include "bridge/ClientDriver.h"
#include "connection/Connection.h"
#include "connection/FrameHeader.h"
#include "connection/Message.h"
#include "connection/MessageType.h"
#include "connection/ProtocolHandler.h"
#include "connection/TCPTransport.h"
#include "core/Application.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEventBus.h"

namespace {

using fuzzsupport::DefaultsApplication;
using fuzzsupport::QuietLog;

// Reads every message it is given to its last byte and keeps a copy of the last one.
class CheckingDriver : public ClientDriver {
public:
    bool start(LocalApplication&) override { return true; }
    void stop() override {}
    size_t boundDeviceCount() const override { return 0; }
    void queueDriverMsg(MessageHeader* message, uint16_t) override
    {
        const uint64_t length = messageLength(*message);
        if (length > kFrameSizeLimit) std::abort();
        const uint8_t* bytes = messageBytes(message);
        last.assign(bytes, bytes + length);
        handed = true;
        releaseMessage(message);
    }
    std::vector<uint8_t> last;
    bool handed = false;
};

uint32_t u32At(const std::vector<uint8_t>& bytes, uint64_t offset)
{
    uint32_t v = 0;
    if (offset + 4 > bytes.size()) std::abort();
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// A packed isochronous answer that went to the driver must have become the unpacked answer:
// the same entries, one slot of each packet's full length, the received bytes at its start.
void checkUnpacked(const std::vector<uint8_t>& packed, const std::vector<uint8_t>& out)
{
    const uint32_t packedLength = u32At(packed, 29);
    const int32_t result = static_cast<int32_t>(u32At(packed, 33));
    const uint64_t dataBytes = result > 0 ? static_cast<uint64_t>(result) : 0;
    const uint64_t n = (packedLength - 12 - dataBytes) / 12;
    if (out.at(0) != MSG_ISO_TRANSFER_ACK) std::abort();
    if (std::memcmp(packed.data() + 1, out.data() + 1, 28) != 0) std::abort();
    if (std::memcmp(packed.data() + 33, out.data() + 33, 12 + 12 * n) != 0) std::abort();
    uint64_t slot = 0, received = 0;
    const uint64_t packedData = 45 + 12 * n, outData = 45 + 12 * n;
    for (uint64_t k = 0; k < n; ++k) {
        const uint32_t length = u32At(out, 45 + 12 * k);
        const uint32_t actual = u32At(out, 49 + 12 * k);
        if (actual > length) std::abort();
        if (std::memcmp(packed.data() + packedData + received, out.data() + outData + slot, actual) != 0) std::abort();
        slot += length;
        received += actual;
    }
    if (received > dataBytes || u32At(out, 29) != 12 + 12 * n + slot || out.size() != 33 + u32At(out, 29)) std::abort();
}

struct World {
    World()
    {
        delete wxLog::SetActiveTarget(new QuietLog);
        loop.reset(wxApp::GetInstance()->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(loop.get());
        TransportSettings settings;
        connection = new Connection(1, new TCPTransport(settings, platform::kInvalidSocket, "127.0.0.1", 7575, false),
                                    "fuzz", slot, &app);
        handler = new ProtocolHandler(connection, slot);
        // The records name devices 0 to 255.
        for (uint32_t address = 0; address < 256; ++address) {
            QualifiedAddressPayload port;
            port.address = address;
            port.connectionId = 1;
            ThreadEventBus::postPayload(EVT_CLAIM_PORT, port);
        }
        wxApp::GetInstance()->ProcessPendingEvents();
    }
    wxInitializer initializer;
    std::unique_ptr<wxEventLoopBase> loop;
    DefaultsApplication app;
    CheckingDriver driver;
    ClientDriverSlot slot{&driver};
    Connection* connection = nullptr;
    ProtocolHandler* handler = nullptr;
    std::set<uint32_t> usedHere;  // what the handler should hold: bound, and not let go since
};

// What the message does to the devices used here, as the handler sees it.
void follow(World& w, const MessageHeader& msg, bool handed)
{
    const auto info = messageTypeInfo(msg.type);
    if (!info || msg.payloadLength < info->minPayload) return;
    const uint32_t address = msg.address;
    if (msg.type == MSG_DEVICE_BIND && handed) w.usedHere.insert(address);
    if (msg.type == MSG_DEVICE_UNBIND && messageI32(msg, 33) >= 0) w.usedHere.erase(address);
    // An announcement that a device used here is gone lets go of it.
    if (msg.type == MSG_DEVICE_EVENT && (messageU8(msg, 169) & 0x03) == 0) w.usedHere.erase(messageU32(msg, 165));
}

// Made once and kept for the process: the handler's bindings live on the application object.
World& world()
{
    static World* w = new World;
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = world();
    size_t at = 0;
    while (at + 4 <= size) {
        const uint8_t type = data[at];
        const uint32_t address = data[at + 1];
        uint32_t payloadLength = data[at + 2] | (uint32_t{data[at + 3]} << 8);
        at += 4;
        payloadLength = static_cast<uint32_t>(std::min<size_t>(payloadLength, size - at));
        MessagePtr msg(newMessage(payloadLength));
        if (!msg) return 0;
        msg->type = type;
        msg->address = address;
        std::memcpy(messageBytes(msg.get()) + kMessageHeaderSize, data + at, payloadLength);
        at += payloadLength;
        std::vector<uint8_t> packed, unchanged;
        if (type == MSG_ISO_TRANSFER_PACKED_ACK)
            packed.assign(messageBytes(msg.get()), messageBytes(msg.get()) + messageLength(*msg));
        if (type == MSG_STREAMS_ENABLE_ACK || type == MSG_STREAMS_DISABLE_ACK || type == MSG_BULK_INTERRUPT_TRANSFER_ACK)
            unchanged.assign(messageBytes(msg.get()), messageBytes(msg.get()) + messageLength(*msg));
        const bool forHere = address == 0 || w.usedHere.count(address) != 0;
        const MessagePtr copy(newMessage(payloadLength));
        if (!copy) return 0;
        std::memcpy(messageBytes(copy.get()), messageBytes(msg.get()), messageLength(*msg));
        w.driver.handed = false;
        w.handler->dispatch(std::move(msg));
        follow(w, *copy, w.driver.handed);
        if (w.driver.handed && !packed.empty()) checkUnpacked(packed, w.driver.last);
        if (!unchanged.empty() && (w.driver.handed != forHere || (forHere && w.driver.last != unchanged))) std::abort();
        wxApp::GetInstance()->ProcessPendingEvents();
    }
    return 0;
}
