/*
 * Turns control-family request blocks into the setup packet fields they stand for, and tells how
 * short a block of each function may be. The switch in urbControlSetup is the one table of
 * shorthands; urbMinimumLength probes it with a made-up block, so a shorthand added there gets its
 * minimum length as well. writeSetupPacket lays the fields out as bytes in the same order in which
 * a control transfer's own packet is read.
 */
#include "platform/kernel/UrbSetup.h"

namespace kernel {

namespace {

// USB puts the low byte first, whatever the host's byte order: bytes 0x34 0x12 give 0x1234.
uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

size_t urbMinimumLength(uint16_t function)
{
    switch (function) {
        case kUrbSelectConfiguration: return sizeof(UrbSelectConfiguration);
        case kUrbSelectInterface: return sizeof(UrbSelectInterface);
        case kUrbGetCurrentFrameNumber: return sizeof(UrbFrameNumber);
        case kUrbIsochTransfer: return sizeof(UrbIsochTransfer);
        case kUrbAbortPipe:
        case kUrbSyncResetPipeAndClearStall:
        case kUrbSyncResetPipe:
        case kUrbSyncClearStall:
        case kUrbCloseStaticStreams: return sizeof(UrbPipeRequest);
        case kUrbOpenStaticStreams: return sizeof(UrbOpenStaticStreams);
        case kUrbBulkOrInterruptTransfer:
        case kUrbControlTransfer:
        case kUrbControlTransferEx:
        case kUrbGetMsFeatureDescriptor: return sizeof(UrbTransfer);
        default: {
            // The control family's shorthands are the functions the setup reader knows.
            UrbTransfer probe{};
            // The full length gets the probe past the size check in urbControlSetup; with 0 here
            // every function would look unknown.
            probe.header.length = sizeof probe;
            probe.header.function = function;
            UrbSetup unused;
            // Only the function code decides the answer, so the zeroed fields and the vendor code
            // 0 do not matter.
            return urbControlSetup(probe, 0, &unused) ? sizeof(UrbTransfer) : sizeof(UrbHeader);
        }
    }
}

// Writes *s only when it returns true; on false the caller's setup keeps its old contents.
bool urbControlSetup(const UrbTransfer& urb, uint8_t msVendorCode, UrbSetup* s)
{
    // Comes before any field past the header is read, since a shorter block may end there.
    if (urb.header.length < sizeof(UrbTransfer)) return false;
    // Bit 7 of the request type means device to host. Only vendor and class requests take it from
    // the flags; the other shorthands have a fixed direction.
    const uint8_t dir = (urb.transferFlags & kUsbdTransferDirectionIn) ? 0x80 : 0;
    const uint16_t length = static_cast<uint16_t>(urb.transferBufferLength);
    // Type in the high byte, index in the low one: string descriptor (3) number 2 gives 0x0302.
    const uint16_t descriptorValue = static_cast<uint16_t>(urb.descriptorType << 8 | urb.index);
    auto set = [&](uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t wLength) {
        *s = UrbSetup{type, request, value, index, wLength};
        return true;
    };
    // In the request types below, the low bits name the recipient (0 device, 1 interface, 2
    // endpoint, 3 other), 0x20 marks a class request and 0x40 a vendor request.
    switch (urb.header.function) {
        case kUrbControlTransfer:
        case kUrbControlTransferEx:
            // The sender built this packet itself, so its length field is used and
            // transferBufferLength is not.
            return set(urb.setupPacket[0], urb.setupPacket[1], le16(urb.setupPacket + 2), le16(urb.setupPacket + 4),
                       le16(urb.setupPacket + 6));
        case kUrbGetDescriptorFromDevice: return set(0x80, 6, descriptorValue, urb.languageId, length);
        case kUrbGetDescriptorFromInterface: return set(0x81, 6, descriptorValue, urb.languageId, length);
        case kUrbGetDescriptorFromEndpoint: return set(0x82, 6, descriptorValue, urb.languageId, length);
        case kUrbSetDescriptorToDevice: return set(0x00, 7, descriptorValue, urb.languageId, length);
        case kUrbSetDescriptorToInterface: return set(0x01, 7, descriptorValue, urb.languageId, length);
        case kUrbSetDescriptorToEndpoint: return set(0x02, 7, descriptorValue, urb.languageId, length);
        // Setting (3) or clearing (1) a feature moves no data, hence the length 0.
        case kUrbSetFeatureToDevice: return set(0x00, 3, urb.featureSelector, urb.requestIndex, 0);
        case kUrbSetFeatureToInterface: return set(0x01, 3, urb.featureSelector, urb.requestIndex, 0);
        case kUrbSetFeatureToEndpoint: return set(0x02, 3, urb.featureSelector, urb.requestIndex, 0);
        case kUrbSetFeatureToOther: return set(0x03, 3, urb.featureSelector, urb.requestIndex, 0);
        case kUrbClearFeatureToDevice: return set(0x00, 1, urb.featureSelector, urb.requestIndex, 0);
        case kUrbClearFeatureToInterface: return set(0x01, 1, urb.featureSelector, urb.requestIndex, 0);
        case kUrbClearFeatureToEndpoint: return set(0x02, 1, urb.featureSelector, urb.requestIndex, 0);
        case kUrbClearFeatureToOther: return set(0x03, 1, urb.featureSelector, urb.requestIndex, 0);
        // A status is two bytes, so the length is fixed whatever buffer size the block states.
        case kUrbGetStatusFromDevice: return set(0x80, 0, 0, urb.requestIndex, 2);
        case kUrbGetStatusFromInterface: return set(0x81, 0, 0, urb.requestIndex, 2);
        case kUrbGetStatusFromEndpoint: return set(0x82, 0, 0, urb.requestIndex, 2);
        case kUrbGetStatusFromOther: return set(0x83, 0, 0, urb.requestIndex, 2);
        // For example, an IN request to a vendor interface gives 0x80 | 0x41 = 0xC1, and an OUT
        // request 0x41.
        case kUrbVendorDevice: return set(dir | 0x40, urb.request, urb.value, urb.requestIndex, length);
        case kUrbVendorInterface: return set(dir | 0x41, urb.request, urb.value, urb.requestIndex, length);
        case kUrbVendorEndpoint: return set(dir | 0x42, urb.request, urb.value, urb.requestIndex, length);
        case kUrbVendorOther: return set(dir | 0x43, urb.request, urb.value, urb.requestIndex, length);
        case kUrbClassDevice: return set(dir | 0x20, urb.request, urb.value, urb.requestIndex, length);
        case kUrbClassInterface: return set(dir | 0x21, urb.request, urb.value, urb.requestIndex, length);
        case kUrbClassEndpoint: return set(dir | 0x22, urb.request, urb.value, urb.requestIndex, length);
        case kUrbClassOther: return set(dir | 0x23, urb.request, urb.value, urb.requestIndex, length);
        case kUrbGetConfiguration: return set(0x80, 8, 0, 0, 1);
        case kUrbGetInterface: return set(0x81, 10, 0, urb.interfaceNumber, 1);
        case kUrbGetMsFeatureDescriptor:
            // 0xC0 is a vendor request from device to host, to which the recipient is added: 1
            // gives 0xC1. Interface 2 with page 1 makes the value 0x0201.
            return set(static_cast<uint8_t>(0xC0 + urb.recipient), msVendorCode,
                       static_cast<uint16_t>(urb.interfaceNumber << 8 | urb.msPageIndex), urb.msFeatureDescriptorIndex,
                       length);
        default: return false;
    }
}

void writeSetupPacket(const UrbSetup& s, uint8_t packet[8])
{
    packet[0] = s.requestType;
    packet[1] = s.request;
    packet[2] = static_cast<uint8_t>(s.value);
    packet[3] = static_cast<uint8_t>(s.value >> 8);
    packet[4] = static_cast<uint8_t>(s.index);
    packet[5] = static_cast<uint8_t>(s.index >> 8);
    packet[6] = static_cast<uint8_t>(s.length);
    packet[7] = static_cast<uint8_t>(s.length >> 8);
}

}  // namespace kernel
