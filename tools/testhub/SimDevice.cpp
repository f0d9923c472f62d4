/*
 * Plays a USB device in memory: the constructor builds its descriptors for the chosen kind, and
 * handle turns each driver-channel request into the replies to send, in order. A request can yield
 * no reply yet, when an IN transfer has to wait, or several, when it also ends or completes
 * earlier ones. Control requests run through controlReply to the standard or serial handler, bulk
 * ones through bulkReply, and storage work goes to storage_, whose completions are turned into
 * replies here. lock_ guards the changeable state, while the descriptors stay fixed after
 * construction and are read without it. reset returns the device to its unconfigured state between
 * users.
 */
#include "SimDevice.h"

#include <algorithm>

#include "MessageType.h"

namespace testhub {

namespace {

// Offsets of the driver-channel requests and replies that the device serves.
constexpr size_t kSetupOffset = 41;  // MSG_CONTROL_TRANSFER: setup packet (bytes 33-40 are 0)
// Requests and replies both carry the control data here: the reply has the 8 setup bytes at 33,
// the result at 41 and the data length at 45.
constexpr size_t kControlDataOffset = 49;
// The endpoint is read as a 32-bit word, of which the low byte is the USB endpoint address; bit 7
// set means IN.
constexpr size_t kEndpointOffset = 33;
constexpr size_t kBulkLengthOffset = 42;
constexpr size_t kBulkDataOffset = 46;
constexpr size_t kIsoStartFrameOffset = 42;
constexpr size_t kIsoCountOffset = 46;
// The payload starts at byte 33, so 17 payload bytes precede the packet entries, which take 12
// bytes each.
constexpr size_t kIsoEntriesOffset = 50;
constexpr size_t kLoopbackLimit = 64u << 20;  // queued OUT bytes before OUT transfers report busy
constexpr size_t kZeroLengthLimit = 4096;    // queued zero-length OUT packets, likewise
// Port status bits 0 (connected), 1 (enabled) and 8 (powered): 0x001 + 0x002 + 0x100 = 0x103.
constexpr uint16_t kPortStatusConnectedEnabledPowered = 0x0103;
// The IN endpoint that gives back what came OUT (loopback and serial kinds).
constexpr uint8_t kEchoIn = 0x81;
// The line coding the serial kind starts with: 9600 baud, 1 stop bit, no parity, 8 data bits.
const std::vector<uint8_t> kDefaultLineCoding{0x80, 0x25, 0x00, 0x00, 0, 0, 8};

void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes)
{
    out.insert(out.end(), bytes);
}

// Writes the 7 bytes of an endpoint descriptor. The packet size goes low byte first: 512 is 0x0200
// and becomes 0x00, 0x02.
void appendEndpoint(std::vector<uint8_t>& out, uint8_t address, uint8_t attributes, uint16_t maxPacket,
                    uint8_t interval)
{
    append(out, {7, 5, address, attributes, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8),
                 interval});
}

// A SuperSpeed endpoint: its descriptor, then its companion (bursts of 4 packets; for bulk
// endpoints the streams exponent, for the periodic ones the bytes per interval).
void appendSuperSpeedEndpoint(std::vector<uint8_t>& out, uint8_t address, uint8_t attributes, uint16_t maxPacket,
                              uint8_t interval, uint8_t maxStreamsExponent)
{
    appendEndpoint(out, address, attributes, maxPacket, interval);
    // The low two attribute bits are the transfer type: 1 isochronous, 2 bulk, 3 interrupt.
    const bool bulk = (attributes & 3) == 2;
    const uint16_t perInterval = bulk ? 0 : maxPacket;
    // The companion must directly follow its endpoint descriptor, because that position is what
    // ties the two together. The burst field counts packets beyond the first, so 3 means 4
    // packets.
    append(out, {6, 48, static_cast<uint8_t>(bulk ? 3 : 0), static_cast<uint8_t>(bulk ? maxStreamsExponent : 0),
                 static_cast<uint8_t>(perInterval), static_cast<uint8_t>(perInterval >> 8)});
}

// Writes the 9 bytes of an interface descriptor. The endpoints count must match the endpoint
// descriptors appended after it; the last byte, 0, means the interface has no name string.
void appendInterface(std::vector<uint8_t>& out, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t sub,
                     uint8_t protocol, uint8_t number = 0)
{
    append(out, {9, 4, number, alternate, endpoints, cls, sub, protocol, 0});
}

// Each input byte becomes one 16-bit unit with a zero high byte, so "Hub" takes 2 + 3 * 2 = 8
// bytes.
std::vector<uint8_t> utf16Descriptor(const std::string& text)
{
    std::vector<uint8_t> out{0, 3};
    // The length field is one byte: 126 characters give 2 + 252 = 254, the most that fits with
    // whole units.
    for (char c : text.substr(0, 126)) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

// Builds the plain answer with a 4-byte payload that is just the result. replyTo gets the request
// so that the answer belongs to it, which matters when a waiting request is answered later.
HubMessage resultReply(const HubMessage& request, uint8_t type, int32_t result)
{
    HubMessage reply = HubMessage::replyTo(request, type, 4);
    reply.setI32(33, result);
    return reply;
}

// The answer to a bulk or stream transfer the storage model ended (both are answered with
// MSG_BULK_INTERRUPT_TRANSFER_ACK: the result, then the IN data).
void appendCompletions(std::vector<StorageDevice::Completion> done, std::vector<HubMessage>& out)
{
    // Each completion brings its own request, which may be an earlier one than the message being
    // handled, so the reply is built from c.request.
    for (const StorageDevice::Completion& c : done) {
        HubMessage reply = HubMessage::replyTo(c.request, MSG_BULK_INTERRUPT_TRANSFER_ACK,
                                               static_cast<uint32_t>(4 + c.in.size()));
        reply.setI32(33, c.result);
        reply.setBytes(37, c.in);
        out.push_back(std::move(reply));
    }
}

}  // namespace

// Only the exact lower-case words match; they are the ones deviceKindName returns, so a name
// converts back to the same kind.
std::optional<DeviceKind> parseDeviceKind(const std::string& text)
{
    if (text == "loopback")
        return DeviceKind::Loopback;
    if (text == "interrupt")
        return DeviceKind::Interrupt;
    if (text == "storage")
        return DeviceKind::Storage;
    if (text == "iso")
        return DeviceKind::Isochronous;
    if (text == "streams")
        return DeviceKind::Streams;
    if (text == "serial")
        return DeviceKind::Serial;
    return std::nullopt;
}

const char* deviceKindName(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::Loopback: return "loopback";
    case DeviceKind::Interrupt: return "interrupt";
    case DeviceKind::Storage: return "storage";
    case DeviceKind::Isochronous: return "iso";
    case DeviceKind::Streams: return "streams";
    case DeviceKind::Serial: return "serial";
    }
    return "";
}

// Builds the descriptors once from the DeviceSpec. The interface and endpoint bytes are appended
// in the order a host reads them, and the total length is filled in last.
SimDevice::SimDevice(DeviceSpec deviceSpec) : spec_(std::move(deviceSpec))
{
    constexpr uint8_t kStreamsExponent = 4;  // 2^4 streams on each stream endpoint
    // Streams exist only at SuperSpeed, so this kind overrides the requested speed. It has to
    // happen before super and bulkPacket are derived from it.
    if (spec_.kind == DeviceKind::Streams)
        spec_.speed = 3;
    const bool super = spec_.speed >= 3;
    // The bulk packet sizes USB sets for each speed: 1024 at SuperSpeed, 512 at high speed and 64
    // at full speed.
    const uint16_t bulkPacket = super ? 1024 : spec_.speed >= 2 ? 512 : 64;
    // A SuperSpeed device says USB 3.0 and gives its control packet size as an exponent.
    deviceDescriptor_ = {18, 1, 0x00, static_cast<uint8_t>(super ? 0x03 : 0x02), 0, 0, 0,
                         static_cast<uint8_t>(super ? 9 : 64)};
    // The bytes 1, 2 and 3 are string indexes for vendor, product and serial, and must agree with
    // stringDescriptor. Without a serial the index is 0, which tells the host there is none. The
    // final 1 is the number of configurations.
    append(deviceDescriptor_, {static_cast<uint8_t>(spec_.vendorId), static_cast<uint8_t>(spec_.vendorId >> 8),
                               static_cast<uint8_t>(spec_.productId), static_cast<uint8_t>(spec_.productId >> 8),
                               static_cast<uint8_t>(spec_.bcdDevice), static_cast<uint8_t>(spec_.bcdDevice >> 8),
                               1, 2, static_cast<uint8_t>(spec_.serial.empty() ? 0 : 3), 1});
    // Below SuperSpeed bos_ stays empty, and a request for it then stalls. Its total length is 5 +
    // 7 + 10 = 22 bytes.
    if (super) {
        // BOS: the USB 2.0 extension (LPM) and the SuperSpeed capability (full, high and
        // super speed; functional from full speed; U1 10 us, U2 2047 us).
        bos_ = {5, 15, 22, 0, 2, 7, 16, 2, 0x02, 0, 0, 0, 10, 16, 3, 0, 0x0E, 0x00, 1, 10, 0xFF, 0x07};
    }
    std::map<uint8_t, uint32_t> streamCapacity;
    // Adds an endpoint in the form the speed calls for: 7 bytes alone, or 13 with the companion.
    // Stream endpoints are also noted in streamCapacity, with 1 << 4 = 16 streams each.
    auto endpoint = [&](uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval, bool streams = false) {
        if (!super) {
            appendEndpoint(configuration_, address, attributes, maxPacket, interval);
            return;
        }
        appendSuperSpeedEndpoint(configuration_, address, attributes, maxPacket, interval, streams ? kStreamsExponent : 0);
        if (streams)
            streamCapacity[address] = 1u << kStreamsExponent;
    };

    // The two zeros after the type are the total length, patched once all descriptors are in. Then
    // come one interface, configuration value 1, no name string, and the bus-powered attribute.
    configuration_ = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    switch (spec_.kind) {
    case DeviceKind::Loopback:
        appendInterface(configuration_, 0, 2, 0xFF, 0, 0);
        endpoint(0x01, 2, bulkPacket, 0);
        endpoint(0x81, 2, bulkPacket, 0);
        break;
    case DeviceKind::Interrupt:
        appendInterface(configuration_, 0, 2, 0xFF, 0, 0);
        endpoint(0x81, 3, 8, 1);
        endpoint(0x02, 3, 8, 1);
        break;
    case DeviceKind::Storage: {
        // Bulk-only transport first, the UAS alternate second, as such drives describe it.
        const std::vector<uint8_t> interfaces = StorageDevice::interfaceDescriptors(spec_.speed);
        // StorageDevice supplies the interface and endpoint bytes, so the endpoints that
        // hasEndpoint finds are the ones its transfer method serves.
        configuration_.insert(configuration_.end(), interfaces.begin(), interfaces.end());
        // storage_ is set for this kind alone; the other methods test the pointer to pick the
        // storage path.
        storage_ = std::make_unique<StorageDevice>();
        // At SuperSpeed the UAS status and data pipes carry streams, as their companions say.
        if (super)
            storageStreams_ = std::make_unique<StreamEndpoints>(std::map<uint8_t, uint32_t>{
                {StorageDevice::kStatusIn, StorageDevice::kStreams},
                {StorageDevice::kDataIn, StorageDevice::kStreams},
                {StorageDevice::kDataOut, StorageDevice::kStreams}});
        break;
    }
    case DeviceKind::Isochronous:
        appendInterface(configuration_, 0, 2, 0xFF, 0, 0);
        endpoint(0x02, 1, 192, 1);
        endpoint(0x81, 1, 192, 1);
        break;
    case DeviceKind::Streams:
        appendInterface(configuration_, 0, 2, 0xFF, 0, 0);
        endpoint(0x01, 2, bulkPacket, 0, true);
        endpoint(0x81, 2, bulkPacket, 0, true);
        break;
    case DeviceKind::Serial:
        // The communication class at device level, its functions in the interfaces.
        deviceDescriptor_[4] = 0x02;
        // Two interfaces, control 0 and data 1, replace the count of one written above.
        configuration_[4] = 2;
        appendInterface(configuration_, 0, 1, 0x02, 0x02, 0x01);
        append(configuration_, {5, 0x24, 0x00, 0x10, 0x01});  // header, CDC 1.10
        append(configuration_, {5, 0x24, 0x01, 0x00, 0x01});  // call management: data interface 1
        append(configuration_, {4, 0x24, 0x02, 0x02});        // ACM: line coding and serial state
        append(configuration_, {5, 0x24, 0x06, 0x00, 0x01});  // union: control 0, data 1
        // The notification endpoint of the control interface. It must come before the next
        // interface descriptor, since endpoints belong to the interface they follow.
        endpoint(0x83, 3, 16, 16);
        appendInterface(configuration_, 0, 2, 0x0A, 0, 0, 1);
        endpoint(0x02, 2, bulkPacket, 0);
        endpoint(kEchoIn, 2, bulkPacket, 0);
        lineCoding_ = kDefaultLineCoding;
        break;
    }
    // The total length covers all that was appended, low byte first. A high-speed loopback device
    // has 9 + 9 + 7 + 7 = 32 bytes, stored as 0x20, 0x00.
    configuration_[2] = static_cast<uint8_t>(configuration_.size());
    configuration_[3] = static_cast<uint8_t>(configuration_.size() >> 8);
    // Only the Streams kind fills streamCapacity, so streams_ stays null for the others and handle
    // takes its other paths.
    if (!streamCapacity.empty())
        streams_ = std::make_unique<StreamLoopback>(std::move(streamCapacity));
}

// Index 0 lists the supported languages, here just 0x0409, US English. An empty result means there
// is no such string, which standardControl answers with a stall.
std::vector<uint8_t> SimDevice::stringDescriptor(uint8_t index) const
{
    switch (index) {
    case 0: return {4, 3, 0x09, 0x04};
    case 1: return utf16Descriptor(spec_.vendor);
    case 2: return utf16Descriptor(spec_.product);
    case 3: return spec_.serial.empty() ? std::vector<uint8_t>{} : utf16Descriptor(spec_.serial);
    default: return {};
    }
}

// The first interface descriptor starts right after the 9-byte configuration header, and its bytes
// 5, 6 and 7 are class, subclass and protocol. For the serial kind this gives 2, 2 and 1, those of
// the control interface.
uint8_t SimDevice::interfaceClass() const { return configuration_[9 + 5]; }
uint8_t SimDevice::interfaceSubClass() const { return configuration_[9 + 6]; }
uint8_t SimDevice::interfaceProtocol() const { return configuration_[9 + 7]; }
uint8_t SimDevice::interfaceCount() const { return configuration_[4]; }

bool SimDevice::hasEndpoint(uint8_t endpoint) const
{
    // Each descriptor starts with its length, which is the step to the next one; type 5 marks an
    // endpoint with its address in the third byte. The zero check keeps a zero length from looping
    // forever. This needs no lock, as the configuration no longer changes after construction.
    for (size_t i = 0; i + 2 < configuration_.size() && configuration_[i] != 0; i += configuration_[i])
        if (configuration_[i + 1] == 5 && configuration_[i + 2] == endpoint)
            return true;
    return false;
}

HubMessage SimDevice::isoReply(const HubMessage& request)
{
    // Each packet ends with status 0; OUT packets are kept whole, IN packets take the kept
    // bytes in order, as far as they go. The packed answer carries the IN bytes alone as its
    // result (an OUT's is 0); the other one the bytes moved.
    const uint32_t room = request.payloadLength() >= 17 ? (request.payloadLength() - 17) / 12 : 0;
    // The packet count is capped by the entries the payload has room for. With 41 payload bytes
    // and a count of 5, room is (41 - 17) / 12 = 2, so two packets are handled.
    const uint32_t packets = std::min(request.u32(kIsoCountOffset), room);
    const bool in = (request.u32(kEndpointOffset) & 0x80) != 0;
    // OUT data starts after the entries that are really used.
    const size_t dataAt = kIsoEntriesOffset + 12 * static_cast<size_t>(packets);
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint32_t> lengths;
    uint32_t total = 0;
    for (uint32_t i = 0; i < packets; ++i) {
        uint32_t length = request.u32(kIsoEntriesOffset + 12 * i);
        // An IN packet gets what is left of the kept bytes after the packets before it. With 250
        // bytes kept and packets of 192, the first gets 192, the second 58 and a third 0. The
        // inner min keeps the subtraction from going below zero.
        if (in) length = std::min<uint32_t>(length, static_cast<uint32_t>(lastIsoOut_.size() - std::min<size_t>(total, lastIsoOut_.size())));
        lengths.push_back(length);
        total += length;
    }
    // A new OUT replaces the kept bytes, whereas an IN leaves them in place, so the next IN reads
    // them again from the start.
    if (!in) lastIsoOut_ = request.slice(dataAt, request.size() > dataAt ? request.size() - dataAt : 0);
    const bool packed = request.type() == MSG_ISO_TRANSFER_PACKED;
    // The fixed part takes 12 bytes and each packet entry another 12. Only an IN answer has data
    // behind the entries.
    HubMessage reply = HubMessage::replyTo(request, packed ? MSG_ISO_TRANSFER_PACKED_ACK : MSG_ISO_TRANSFER_ACK,
                                           12 + 12 * packets + (in ? total : 0));
    const uint32_t moved = in ? total : packed ? 0 : static_cast<uint32_t>(lastIsoOut_.size());
    reply.setI32(33, static_cast<int32_t>(moved));
    reply.setU32(41, request.u32(kIsoStartFrameOffset));
    for (uint32_t i = 0; i < packets; ++i) {
        // Each entry repeats the requested length, then gives the length returned (0 for OUT) and
        // the status.
        reply.setU32(45 + 12 * i, request.u32(kIsoEntriesOffset + 12 * i));
        reply.setU32(49 + 12 * i, in ? lengths[i] : 0);
        reply.setU32(53 + 12 * i, 0);
    }
    // The IN bytes follow the entries without gaps, even where a packet was shorter than asked, so
    // the reader must place them by the entry lengths.
    if (in && total) reply.setBytes(45 + 12 * packets, lastIsoOut_.data(), total);
    return reply;
}

// Called by ServerModel when a device is bound, released or unplugged, so no user sees data of the
// one before. Waiting requests are dropped without a reply. reportCounter_ is not cleared, so
// interrupt reports go on counting.
void SimDevice::reset()
{
    std::lock_guard<std::mutex> guard(lock_);
    configurationValue_ = 0;
    alternate_.fill(0);
    halted_.clear();
    loopback_.clear();
    zeroLengthAt_.clear();
    waitingIn_.clear();
    lastReport_.clear();
    lastIsoOut_.clear();
    endedByControl_.clear();
    if (storage_) storage_->reset();
    if (storageStreams_) storageStreams_->reset();
    if (streams_)
        streams_->reset();
    if (spec_.kind == DeviceKind::Serial)
        lineCoding_ = kDefaultLineCoding;
    controlLines_ = 0;
}

// Returns the replies in the order they are to be sent. The result is empty for a type it does not
// serve and for a transfer that has to wait.
std::vector<HubMessage> SimDevice::handle(const HubMessage& request)
{
    std::vector<HubMessage> out;
    switch (request.type()) {
    case MSG_CONTROL_TRANSFER: {
        // controlReply takes lock_ itself, so it has to finish before the guard below is created.
        out.push_back(controlReply(request));
        // Transfers that an interface change ended are answered after it.
        std::lock_guard<std::mutex> guard(lock_);
        for (HubMessage& ended : endedByControl_) out.push_back(std::move(ended));
        endedByControl_.clear();
        break;
    }
    case MSG_BULK_INTERRUPT_TRANSFER:
        out = bulkReply(request);
        break;
    case MSG_BULK_STREAM_TRANSFER:
        // The Streams kind leaves here before lock_ is taken; its stream transfers are handled by
        // StreamLoopback alone.
        if (streams_)
            return streams_->handle(request);
        if (storage_)
            return storageStreamTransfer(request);
        // No stream endpoints on this device.
        out.push_back(resultReply(request, MSG_BULK_INTERRUPT_TRANSFER_ACK, usbresult::kShutdown));
        break;
    case MSG_CLEAR_STALL:
    case MSG_RESET_PIPE:
    case MSG_RESET_PIPE_AND_CLEAR_STALL:
    case MSG_ABORT_PIPE: {
        const uint8_t endpoint = static_cast<uint8_t>(request.u32(kEndpointOffset));
        // Both reset-pipe requests share one answer type; clear-stall and abort have their own.
        const uint8_t replyType = request.type() == MSG_CLEAR_STALL   ? MSG_CLEAR_STALL_ACK
                                  : request.type() == MSG_ABORT_PIPE ? MSG_ABORT_PIPE_ACK
                                                                     : MSG_RESET_PIPE_ACK;
        // The endpoint must be in the configuration descriptor, else the answer is kShutdown and
        // no state is touched.
        if (!hasEndpoint(endpoint)) {
            out.push_back(resultReply(request, replyType, usbresult::kShutdown));
            break;
        }
        // Ends transfers waiting on streams. The loop over waitingIn_ further down still runs for
        // this kind, because its plain bulk IN requests wait there.
        if (request.type() == MSG_ABORT_PIPE && streams_)
            streams_->abort(endpoint, out);
        std::lock_guard<std::mutex> guard(lock_);
        if (request.type() == MSG_ABORT_PIPE && storage_) {
            appendCompletions(storage_->cancel(endpoint), out);
        } else if (request.type() == MSG_ABORT_PIPE) {
            // Transfers that were waiting on the endpoint end as cancelled before the abort's own answer.
            for (auto it = waitingIn_.begin(); it != waitingIn_.end();) {
                if (static_cast<uint8_t>(it->u32(kEndpointOffset)) == endpoint) {
                    out.push_back(resultReply(*it, MSG_BULK_INTERRUPT_TRANSFER_ACK, usbresult::kCancelled));
                    it = waitingIn_.erase(it);
                } else {
                    ++it;
                }
            }
        } else {
            // Clearing a stall and resetting a pipe both lift the halt, so transfers are accepted
            // again. An abort leaves the halt as it is.
            halted_[endpoint] = false;
        }
        // The request's own answer goes last, behind the cancelled transfers that are already in
        // out.
        out.push_back(resultReply(request, replyType, usbresult::kOK));
        break;
    }
    case MSG_GET_PORT_STATUS: {
        HubMessage reply = HubMessage::replyTo(request, MSG_GET_PORT_STATUS_ACK, 6);
        reply.setI32(33, usbresult::kOK);
        reply.setU16(37, kPortStatusConnectedEnabledPowered);
        out.push_back(std::move(reply));
        break;
    }
    case MSG_RESET_DEVICE:
    case MSG_RESET_PORT:
        {
            std::lock_guard<std::mutex> guard(lock_);
            halted_.clear();
            // A port reset only lifts the halts. A device reset also drops the configuration,
            // returns storage to alternate 0 and resets its streams; storage transfers ended by
            // that are answered before the reset itself.
            if (request.type() == MSG_RESET_DEVICE) {
                configurationValue_ = 0;
                if (storage_) appendCompletions(storage_->selectAlternate(0), out);
                if (storageStreams_) storageStreams_->reset();
            }
        }
        // Both kinds of reset are answered with the same type.
        out.push_back(resultReply(request, MSG_RESET_DEVICE_ACK, usbresult::kOK));
        break;
    case MSG_ISO_TRANSFER:
    case MSG_ISO_TRANSFER_PACKED: {
        // An isochronous request needs the right kind of device as well as a known endpoint;
        // otherwise the failing answer below is built.
        if (spec_.kind == DeviceKind::Isochronous && hasEndpoint(static_cast<uint8_t>(request.u32(kEndpointOffset)))) {
            out.push_back(isoReply(request));
            break;
        }
        // No isochronous endpoints: every packet comes back empty and the transfer fails.
        const uint32_t room = request.payloadLength() >= 17 ? (request.payloadLength() - 17) / 12 : 0;
        // The same cap as in isoReply, so the number of entries echoed never exceeds what the
        // request carries.
        const uint32_t packets = std::min(request.u32(kIsoCountOffset), room);
        HubMessage reply = HubMessage::replyTo(
            request, request.type() == MSG_ISO_TRANSFER ? MSG_ISO_TRANSFER_ACK : MSG_ISO_TRANSFER_PACKED_ACK,
            12 + 12 * packets);
        reply.setI32(33, usbresult::kShutdown);
        reply.setU32(41, request.u32(kIsoStartFrameOffset));
        for (uint32_t i = 0; i < packets; ++i)
            reply.setU32(45 + 12 * i, request.u32(kIsoEntriesOffset + 12 * i));
        out.push_back(std::move(reply));
        break;
    }
    case MSG_STREAMS_ENABLE:
    case MSG_STREAMS_DISABLE:
        if (streams_)
            return streams_->handle(request);
        // SuperSpeed storage keeps its stream state beside storage_, so both are changed under the
        // one lock.
        if (storageStreams_) {
            std::lock_guard<std::mutex> guard(lock_);
            // What waited on the endpoint's streams ends before the disable's own answer.
            if (request.type() == MSG_STREAMS_DISABLE)
                appendCompletions(storage_->cancel(static_cast<uint8_t>(request.u32(kEndpointOffset))), out);
            out.push_back(storageStreams_->answer(request));
            break;
        }
        // A device without stream endpoints refuses to open or close streams with a stall.
        out.push_back(resultReply(request, request.type() == MSG_STREAMS_ENABLE ? MSG_STREAMS_ENABLE_ACK
                                                                                : MSG_STREAMS_DISABLE_ACK,
                                  usbresult::kStall));
        break;
    case MSG_RELAY_33:
    case MSG_RELAY_59: {
        // The answer carries the request's payload back unchanged, at the same length.
        HubMessage reply = HubMessage::replyTo(request, request.type() == MSG_RELAY_33 ? MSG_RELAY_34 : MSG_RELAY_60,
                                               request.payloadLength());
        reply.setBytes(33, request.slice(33, request.payloadLength()));
        out.push_back(std::move(reply));
        break;
    }
    default:
        break;
    }
    return out;
}

// The types handle has a case for, which are also those refusal can answer. A new request type has
// to be added in all three places.
bool SimDevice::isDeviceRequest(uint8_t type)
{
    switch (type) {
    case MSG_CONTROL_TRANSFER:
    case MSG_BULK_INTERRUPT_TRANSFER:
    case MSG_GET_PORT_STATUS:
    case MSG_RESET_DEVICE:
    case MSG_CLEAR_STALL:
    case MSG_RESET_PIPE:
    case MSG_ABORT_PIPE:
    case MSG_RELAY_33:
    case MSG_ISO_TRANSFER:
    case MSG_RESET_PIPE_AND_CLEAR_STALL:
    case MSG_RESET_PORT:
    case MSG_RELAY_59:
    case MSG_STREAMS_ENABLE:
    case MSG_STREAMS_DISABLE:
    case MSG_BULK_STREAM_TRANSFER:
    case MSG_ISO_TRANSFER_PACKED:
        return true;
    default:
        return false;
    }
}

// Builds a failing answer in the shape the request type calls for, without touching a device.
// Types that are not device requests give nullopt.
std::optional<HubMessage> SimDevice::refusal(const HubMessage& request, int32_t result)
{
    uint8_t replyType;
    switch (request.type()) {
    case MSG_CONTROL_TRANSFER: {
        // A control answer starts with the 8 setup bytes, so its result sits at 41 and not at 33
        // as in the other answers.
        HubMessage reply = HubMessage::replyTo(request, MSG_CONTROL_TRANSFER_ACK, 16);
        reply.setBytes(33, request.slice(kSetupOffset, 8));
        reply.setI32(41, result);
        return reply;
    }
    case MSG_BULK_INTERRUPT_TRANSFER:
    case MSG_BULK_STREAM_TRANSFER: replyType = MSG_BULK_INTERRUPT_TRANSFER_ACK; break;
    case MSG_GET_PORT_STATUS: replyType = MSG_GET_PORT_STATUS_ACK; break;
    case MSG_RESET_DEVICE:
    case MSG_RESET_PORT: replyType = MSG_RESET_DEVICE_ACK; break;
    case MSG_CLEAR_STALL: replyType = MSG_CLEAR_STALL_ACK; break;
    case MSG_RESET_PIPE:
    case MSG_RESET_PIPE_AND_CLEAR_STALL: replyType = MSG_RESET_PIPE_ACK; break;
    case MSG_ABORT_PIPE: replyType = MSG_ABORT_PIPE_ACK; break;
    case MSG_ISO_TRANSFER: replyType = MSG_ISO_TRANSFER_ACK; break;
    case MSG_ISO_TRANSFER_PACKED: replyType = MSG_ISO_TRANSFER_PACKED_ACK; break;
    case MSG_STREAMS_ENABLE: replyType = MSG_STREAMS_ENABLE_ACK; break;
    case MSG_STREAMS_DISABLE: replyType = MSG_STREAMS_DISABLE_ACK; break;
    case MSG_RELAY_33: replyType = MSG_RELAY_34; break;
    case MSG_RELAY_59: replyType = MSG_RELAY_60; break;
    default: return std::nullopt;
    }
    const bool iso = replyType == MSG_ISO_TRANSFER_ACK || replyType == MSG_ISO_TRANSFER_PACKED_ACK;
    // An isochronous refusal keeps the 12-byte fixed part, which stands for an answer with no
    // packet entries.
    HubMessage reply = HubMessage::replyTo(request, replyType, iso ? 12 : 4);
    reply.setI32(33, result);
    return reply;
}

// Splits the 8-byte setup packet into its fields, lets one of the control handlers run, and wraps
// result and data into the reply.
HubMessage SimDevice::controlReply(const HubMessage& request)
{
    const uint8_t requestType = request.u8(kSetupOffset);
    const uint8_t bRequest = request.u8(kSetupOffset + 1);
    const uint16_t value = request.u16(kSetupOffset + 2);
    const uint16_t index = request.u16(kSetupOffset + 4);
    const uint16_t length = request.u16(kSetupOffset + 6);
    std::vector<uint8_t> in;
    int32_t result;
    {
        // Both handlers expect lock_ to be held and must not take it themselves.
        std::lock_guard<std::mutex> guard(lock_);
        // Bits 5 and 6 of the request type hold its category, and 0x20 is a class request. Only
        // the serial kind takes those here; storage class requests are sorted out in
        // standardControl.
        if ((requestType & 0x60) == 0x20 && spec_.kind == DeviceKind::Serial) {
            const std::vector<uint8_t> out = (requestType & 0x80) ? std::vector<uint8_t>{}
                                                                   : request.slice(kControlDataOffset, length);
            result = serialControl(requestType, bRequest, value, index, out, in);
        } else {
            result = standardControl(requestType, bRequest, value, index, length, in);
        }
    }
    // A failed or host-to-device request returns no data, whatever the handler left in the vector.
    if (result < 0 || (requestType & 0x80) == 0)
        in.clear();
    // A host may ask for less than there is: 9 bytes of a 32-byte configuration return just the
    // header, whose total length tells it to ask again for 32.
    if (in.size() > length)
        in.resize(length);
    HubMessage reply = HubMessage::replyTo(request, MSG_CONTROL_TRANSFER_ACK, static_cast<uint32_t>(16 + in.size()));
    reply.setBytes(33, request.slice(kSetupOffset, 8));
    reply.setI32(41, result);
    reply.setU32(45, static_cast<uint32_t>(in.size()));
    reply.setBytes(kControlDataOffset, in);
    return reply;
}

int32_t SimDevice::standardControl(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                   uint16_t length, std::vector<uint8_t>& in)
{
    (void)length;
    // For descriptor requests the value packs type and index: 0x0302 is string descriptor 2.
    const uint8_t descriptorType = static_cast<uint8_t>(value >> 8);
    const uint8_t descriptorIndex = static_cast<uint8_t>(value);
    // Storage has two settings of interface 0, so values 0 and 1 are valid there; the other kinds
    // have only 0.
    const uint8_t alternates = spec_.kind == DeviceKind::Storage ? 2 : 1;
    // Class requests of the storage kind end here: those that classRequest gives no result for
    // stall, and none fall through to the standard ones.
    if (storage_ && (requestType & 0x60) == 0x20) {
        if (auto result = storage_->classRequest(requestType, request, value, index, in)) return *result;
        return usbresult::kStall;
    }
    // The key joins both bytes, so direction and recipient count as well: 0x80 and 0x06 give
    // 0x8006.
    switch (requestType << 8 | request) {
    case 0x8006:  // GET_DESCRIPTOR
        if (descriptorType == 1)
            in = deviceDescriptor_;
        else if (descriptorType == 2 && descriptorIndex == 0)
            in = configuration_;
        else if (descriptorType == 3)
            in = stringDescriptor(descriptorIndex);
        else if (descriptorType == 15)
            in = bos_;
        // An empty result covers an unknown type, a configuration index other than 0, a missing
        // serial string, and the BOS below SuperSpeed.
        return in.empty() ? usbresult::kStall : usbresult::kOK;
    case 0x0009:  // SET_CONFIGURATION
        // Value 1 is the only configuration, and 0 means going back to unconfigured.
        if (value > 1)
            return usbresult::kStall;
        configurationValue_ = static_cast<uint8_t>(value);
        alternate_.fill(0);
        // Transfers ended here cannot be returned from this method, so they are parked in
        // endedByControl_, and handle sends them after the control answer.
        if (storage_) appendCompletions(storage_->selectAlternate(0), endedByControl_);
        if (storageStreams_) storageStreams_->reset();
        return usbresult::kOK;
    case 0x8008:  // GET_CONFIGURATION
        in = {configurationValue_};
        return usbresult::kOK;
    case 0x010B:  // SET_INTERFACE
        if (index != 0 || value >= alternates)
            return usbresult::kStall;
        alternate_[0] = static_cast<uint8_t>(value);
        // A new setting starts its endpoints afresh, without streams.
        if (storage_) appendCompletions(storage_->selectAlternate(alternate_[0]), endedByControl_);
        if (storageStreams_) storageStreams_->reset();
        return usbresult::kOK;
    case 0x810A:  // GET_INTERFACE
        if (index != 0)
            return usbresult::kStall;
        in = {alternate_[0]};
        return usbresult::kOK;
    case 0x8000:  // GET_STATUS device: self powered off, remote wake-up off
    case 0x8100:
        in = {0, 0};
        return usbresult::kOK;
    case 0x8200:
        if (!hasEndpoint(static_cast<uint8_t>(index)))
            return usbresult::kStall;
        in = {static_cast<uint8_t>(halted_[static_cast<uint8_t>(index)] ? 1 : 0), 0};
        return usbresult::kOK;
    case 0x0201:  // CLEAR_FEATURE(ENDPOINT_HALT)
    case 0x0203:  // SET_FEATURE(ENDPOINT_HALT)
        // Value 0 is the halt feature, the only one an endpoint has here.
        if (value != 0 || !hasEndpoint(static_cast<uint8_t>(index)))
            return usbresult::kStall;
        // Request 3 sets the halt and 1 clears it. While it is set, bulkReply and
        // storageStreamTransfer answer this endpoint with a stall.
        halted_[static_cast<uint8_t>(index)] = request == 3;
        return usbresult::kOK;
    // Accepted without any effect, so that a host's usual setup steps do not fail.
    case 0x0001:  // device features (remote wake-up, test mode)
    case 0x0003:
    case 0x0005:  // SET_ADDRESS
        return usbresult::kOK;
    default:
        return usbresult::kStall;
    }
}

// Serves the class requests of the serial kind. out holds what the host sent and in receives what
// goes back; the caller holds lock_.
int32_t SimDevice::serialControl(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 const std::vector<uint8_t>& out, std::vector<uint8_t>& in)
{
    if (index != 0)  // only the communication interface takes class requests
        return usbresult::kStall;
    switch (requestType << 8 | request) {
    case 0x2120:  // SET_LINE_CODING
        // A line coding is exactly 7 bytes: a 4-byte rate, then stop bits, parity and data bits.
        // Any other size stalls and keeps the old coding.
        if (out.size() != kDefaultLineCoding.size())
            return usbresult::kStall;
        lineCoding_ = out;
        // The result is the number of bytes taken, 7, not kOK; controlReply treats only negative
        // results as failures.
        return static_cast<int32_t>(out.size());
    case 0xA121:  // GET_LINE_CODING
        in = lineCoding_;
        return usbresult::kOK;
    case 0x2122:  // SET_CONTROL_LINE_STATE
        controlLines_ = value;
        return usbresult::kOK;
    case 0x2123:  // SEND_BREAK
        return usbresult::kOK;
    default:
        return usbresult::kStall;
    }
}

// Serves a plain bulk or interrupt transfer. The checks run in a fixed order: unknown endpoint,
// halted endpoint, storage, then OUT and IN of the simpler kinds.
std::vector<HubMessage> SimDevice::bulkReply(const HubMessage& request)
{
    std::vector<HubMessage> out;
    const uint8_t endpoint = static_cast<uint8_t>(request.u32(kEndpointOffset));
    const uint32_t length = request.u32(kBulkLengthOffset);
    if (!hasEndpoint(endpoint)) {
        out.push_back(resultReply(request, MSG_BULK_INTERRUPT_TRANSFER_ACK, usbresult::kShutdown));
        return out;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (halted_[endpoint]) {
        out.push_back(resultReply(request, MSG_BULK_INTERRUPT_TRANSFER_ACK, usbresult::kStall));
        return out;
    }
    if (storage_) {
        const bool in = (endpoint & 0x80) != 0;
        // Stream 0 stands for a transfer without a stream. The completions may answer earlier
        // requests, or there may be none yet.
        appendCompletions(storage_->transfer(request, endpoint, 0, in ? length : 0,
                                             in ? std::vector<uint8_t>{} : request.slice(kBulkDataOffset, length)),
                          out);
        return out;
    }
    const bool isIn = (endpoint & 0x80) != 0;
    if (!isIn) {
        // OUT data: as many bytes as the request says and carries.
        std::vector<uint8_t> data = request.slice(kBulkDataOffset, length);
        if (spec_.kind == DeviceKind::Loopback || spec_.kind == DeviceKind::Streams ||
            spec_.kind == DeviceKind::Serial) {
            // The OUT is refused as a whole and nothing is stored, so the sender can repeat it
            // once an IN has drained the queue. The second limit is needed because zero-length
            // packets add no bytes to loopback_.
            if (loopback_.size() + data.size() > kLoopbackLimit || zeroLengthAt_.size() >= kZeroLengthLimit) {
                out.push_back(resultReply(request, MSG_BULK_INTERRUPT_TRANSFER_ACK, usbresult::kBusy));
                return out;
            }
            // A zero-length OUT is a packet of its own, which the IN side gives back as such.
            if (data.empty()) zeroLengthAt_.push_back(loopback_.size());
            loopback_.insert(loopback_.end(), data.begin(), data.end());
        } else {
            lastReport_ = data;
        }
        // The OUT is answered with its byte count first, then any waiting INs that its data can
        // now fill.
        out.push_back(resultReply(request, MSG_BULK_INTERRUPT_TRANSFER_ACK, static_cast<int32_t>(data.size())));
        serveWaitingIn(out);
        return out;
    }
    if (spec_.kind == DeviceKind::Interrupt) {
        // A report is 8 bytes: a counter that starts at 1, then up to 4 bytes of the last OUT,
        // padded with zeros.
        std::vector<uint8_t> report(8, 0);
        putU32(report.data(), ++reportCounter_);
        for (size_t i = 0; i < 4 && i < lastReport_.size(); ++i)
            report[4 + i] = lastReport_[i];
        // A host that asks for less gets the front of the report, so a length of 4 returns the
        // counter alone.
        report.resize(std::min<size_t>(report.size(), length));
        HubMessage reply = HubMessage::replyTo(request, MSG_BULK_INTERRUPT_TRANSFER_ACK,
                                               static_cast<uint32_t>(4 + report.size()));
        reply.setI32(33, static_cast<int32_t>(report.size()));
        reply.setBytes(37, report);
        out.push_back(std::move(reply));
        return out;
    }
    // Loopback IN waits, like the real endpoint, until OUT data is there to return (the serial
    // kind's notification endpoint waits for good).
    waitingIn_.push_back(request);
    serveWaitingIn(out);
    return out;
}

// Serves a transfer on a UAS stream. It is reached only when storage_ exists, which the code below
// relies on.
std::vector<HubMessage> SimDevice::storageStreamTransfer(const HubMessage& request)
{
    std::vector<HubMessage> out;
    std::string fault;
    const std::optional<BulkStreamRequest> read = readBulkStreamTransfer(request, &fault);
    std::lock_guard<std::mutex> guard(lock_);
    // An unreadable request, a storage device below SuperSpeed and a stream that is not open all
    // end in kShutdown. The order matters, as read and storageStreams_ are used only after their
    // checks.
    if (!read || !storageStreams_ || !storageStreams_->isOpen(read->endpoint, read->streamId)) {
        out.push_back(bulkStreamAck(request, usbresult::kShutdown));
        return out;
    }
    if (halted_[read->endpoint]) {
        out.push_back(bulkStreamAck(request, usbresult::kStall));
        return out;
    }
    const bool in = (read->endpoint & 0x80) != 0;
    // An OUT passes its data and a zero length, an IN passes its length and no data, as bulkReply
    // does, but here with the stream number.
    appendCompletions(storage_->transfer(request, read->endpoint, static_cast<uint16_t>(read->streamId),
                                         in ? read->length : 0, in ? std::vector<uint8_t>{} : read->outData),
                      out);
    return out;
}

// Pairs waiting INs with queued OUT data, oldest first, until either runs out. The caller holds
// lock_. Each pass removes one waiting request, so the loop ends.
void SimDevice::serveWaitingIn(std::vector<HubMessage>& out)
{
    for (;;) {
        // Requests on other endpoints, such as the serial notification endpoint, stay in the
        // queue.
        auto it = std::find_if(waitingIn_.begin(), waitingIn_.end(), [](const HubMessage& m) {
            return static_cast<uint8_t>(m.u32(kEndpointOffset)) == kEchoIn;
        });
        const bool zeroLengthNext = !zeroLengthAt_.empty() && zeroLengthAt_.front() == 0;
        if (it == waitingIn_.end() || (loopback_.empty() && !zeroLengthNext))
            break;
        const HubMessage& waiting = *it;
        // A zero-length packet ends the IN before it (a short packet) and is read back on its own.
        const size_t before = zeroLengthAt_.empty() ? loopback_.size() : zeroLengthAt_.front();
        const size_t count = std::min<size_t>(waiting.u32(kBulkLengthOffset), before);
        // When the marker is at 0, count is 0 too, so this IN takes the empty packet and no data.
        if (zeroLengthNext) zeroLengthAt_.pop_front();
        // Markers count from the front of the queue, so they move along with the bytes taken. They
        // are in ascending order and count is at most the first one, so none goes below zero.
        for (size_t& at : zeroLengthAt_)
            at -= count;
        HubMessage reply = HubMessage::replyTo(waiting, MSG_BULK_INTERRUPT_TRANSFER_ACK, static_cast<uint32_t>(4 + count));
        reply.setI32(33, static_cast<int32_t>(count));
        reply.setBytes(37, loopback_.data(), count);
        // Only after the reply has its copy of the bytes can they leave the queue.
        loopback_.erase(loopback_.begin(), loopback_.begin() + static_cast<std::ptrdiff_t>(count));
        out.push_back(std::move(reply));
        // waiting refers to this element, so it is erased last.
        waitingIn_.erase(it);
    }
}

}  // namespace testhub
