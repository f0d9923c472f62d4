#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/Memory.h"
#include "platform/kernel/UsbdStatus.h"

// USB request blocks: what a USB function driver hands to its device's bus driver as the first
// argument of an internal submit request. Every block starts with a UrbHeader; its function
// says which of the layouts below follows. Function codes, transfer flags and the interface and
// pipe records keep the public Windows numbers and field order, so that drivers' logs and
// the configuration records a function driver walks read the same; handles are 32-bit values
// the bus driver hands out and resolves itself.
namespace kernel {

enum UrbFunction : uint16_t {
    kUrbSelectConfiguration = 0x00,
    kUrbSelectInterface = 0x01,
    kUrbAbortPipe = 0x02,
    kUrbGetCurrentFrameNumber = 0x07,
    kUrbControlTransfer = 0x08,
    kUrbBulkOrInterruptTransfer = 0x09,
    kUrbIsochTransfer = 0x0A,
    kUrbGetDescriptorFromDevice = 0x0B,
    kUrbSetDescriptorToDevice = 0x0C,
    kUrbSetFeatureToDevice = 0x0D,
    kUrbSetFeatureToInterface = 0x0E,
    kUrbSetFeatureToEndpoint = 0x0F,
    kUrbClearFeatureToDevice = 0x10,
    kUrbClearFeatureToInterface = 0x11,
    kUrbClearFeatureToEndpoint = 0x12,
    kUrbGetStatusFromDevice = 0x13,
    kUrbGetStatusFromInterface = 0x14,
    kUrbGetStatusFromEndpoint = 0x15,
    kUrbVendorDevice = 0x17,
    kUrbVendorInterface = 0x18,
    kUrbVendorEndpoint = 0x19,
    kUrbClassDevice = 0x1A,
    kUrbClassInterface = 0x1B,
    kUrbClassEndpoint = 0x1C,
    kUrbSyncResetPipeAndClearStall = 0x1E,
    kUrbClassOther = 0x1F,
    kUrbVendorOther = 0x20,
    kUrbGetStatusFromOther = 0x21,
    kUrbClearFeatureToOther = 0x22,
    kUrbSetFeatureToOther = 0x23,
    kUrbGetDescriptorFromEndpoint = 0x24,
    kUrbSetDescriptorToEndpoint = 0x25,
    kUrbGetConfiguration = 0x26,
    kUrbGetInterface = 0x27,
    kUrbGetDescriptorFromInterface = 0x28,
    kUrbSetDescriptorToInterface = 0x29,
    kUrbGetMsFeatureDescriptor = 0x2A,
    kUrbSyncResetPipe = 0x30,
    kUrbSyncClearStall = 0x31,
    kUrbControlTransferEx = 0x32,
    kUrbOpenStaticStreams = 0x35,
    kUrbCloseStaticStreams = 0x36,  // a UrbPipeRequest on the endpoint's own pipe
};

// TransferFlags bits.
constexpr uint32_t kUsbdTransferDirectionIn = 0x01;
constexpr uint32_t kUsbdShortTransferOk = 0x02;
constexpr uint32_t kUsbdStartIsoTransferAsap = 0x04;
constexpr uint32_t kUsbdDefaultPipeTransfer = 0x08;
// PipeFlags bits.
constexpr uint32_t kUsbdPfChangeMaxPacket = 0x01;

enum UsbdPipeType : uint32_t { kPipeControl = 0, kPipeIsochronous = 1, kPipeBulk = 2, kPipeInterrupt = 3 };

using UsbdHandle = uint32_t;  // 0: none (for a pipe: the default control pipe)

struct UrbHeader {
    uint16_t length;  // bytes of the whole block
    uint16_t function;
    UsbdStatus status;  // written by the bus driver
};

// The transfer blocks: control transfers and their shorthands (descriptor, feature, status,
// vendor and class requests, configuration and interface queries, OS feature descriptors), and
// bulk or interrupt transfers. The request fields after `timeout` are those of the shorthands;
// each function reads the ones its request needs.
struct UrbTransfer {
    UrbHeader header;
    UsbdHandle pipeHandle;
    uint32_t transferFlags;
    uint32_t transferBufferLength;  // in: the buffer's size; out: bytes moved
    void* transferBuffer;           // or null, then transferBufferMdl
    Memory* transferBufferMdl;
    uint8_t setupPacket[8];  // control transfers
    uint32_t timeout;        // milliseconds, CONTROL_TRANSFER_EX
    // Descriptor requests.
    uint8_t index;
    uint8_t descriptorType;
    uint16_t languageId;
    // Feature, status, vendor and class requests, and the interface query.
    uint16_t featureSelector;
    uint16_t requestIndex;  // wIndex of feature, status, vendor and class requests
    uint8_t request;        // vendor and class requests
    uint16_t value;
    uint8_t interfaceNumber;  // GET_INTERFACE, GET_MS_FEATURE_DESCRIPTOR
    // GET_MS_FEATURE_DESCRIPTOR.
    uint8_t recipient;
    uint8_t msPageIndex;
    uint16_t msFeatureDescriptorIndex;
};

struct UrbPipeRequest {
    UrbHeader header;
    UsbdHandle pipeHandle;
};

struct UrbFrameNumber {
    UrbHeader header;
    uint32_t frameNumber;
};

struct UsbdIsoPacket {
    uint32_t offset;
    uint32_t length;  // out, IN transfers
    UsbdStatus status;
};

struct UrbIsochTransfer {
    UrbHeader header;
    UsbdHandle pipeHandle;
    uint32_t transferFlags;
    uint32_t transferBufferLength;
    void* transferBuffer;
    Memory* transferBufferMdl;
    uint32_t startFrame;
    uint32_t numberOfPackets;
    UsbdIsoPacket* packets;  // numberOfPackets of them
};

// One static stream of a bulk pipe, as an open-static-streams block hands it back: a transfer
// on the stream names its pipe handle (a UrbTransfer's pipeHandle).
struct UsbdStreamInformation {
    UsbdHandle pipeHandle;  // out
    uint32_t streamId;      // out: 1 to the number of streams
    uint32_t maximumTransferSize;
    uint32_t pipeFlags;
};

// An open-static-streams block: opens numberOfStreams streams on a bulk pipe of a SuperSpeed
// device whose endpoint companion allows them, and fills one record per stream. A pipe has
// its streams opened once until they are closed (kUrbCloseStaticStreams).
constexpr uint16_t kUrbOpenStaticStreamsVersion100 = 0x100;
struct UrbOpenStaticStreams {
    UrbHeader header;
    UsbdHandle pipeHandle;
    uint32_t numberOfStreams;
    uint16_t streamInfoVersion;  // kUrbOpenStaticStreamsVersion100
    uint16_t streamInfoSize;     // sizeof(UsbdStreamInformation)
    UsbdStreamInformation* streams;
};

// One pipe of an interface record (20 bytes).
#pragma pack(push, 1)
struct UsbdPipeInformation {
    uint16_t maximumPacketSize;
    uint8_t endpointAddress;
    uint8_t interval;
    uint32_t pipeType;
    UsbdHandle pipeHandle;
    uint32_t maximumTransferSize;
    uint32_t pipeFlags;
};

// One interface record: 16 bytes, then numberOfPipes pipe records; `length` counts them all.
struct UsbdInterfaceInformation {
    uint16_t length;
    uint8_t interfaceNumber;
    uint8_t alternateSetting;
    uint8_t interfaceClass;
    uint8_t interfaceSubClass;
    uint8_t interfaceProtocol;
    uint8_t reserved;
    UsbdHandle interfaceHandle;
    uint32_t numberOfPipes;
};
#pragma pack(pop)
static_assert(sizeof(UsbdPipeInformation) == 20);
static_assert(sizeof(UsbdInterfaceInformation) == 16);

// A select-configuration block: the header's length covers the interface records that follow
// from kUrbSelectConfigurationInterfaces, one per interface of the configuration.
struct UrbSelectConfiguration {
    UrbHeader header;
    uint8_t* configurationDescriptor;  // null: deconfigure; its first 9 bytes are refreshed
    UsbdHandle configurationHandle;
};
constexpr size_t kUrbSelectConfigurationInterfaces = 24;
static_assert(sizeof(UrbSelectConfiguration) <= kUrbSelectConfigurationInterfaces);

// A select-interface block: the interface record (with its pipes) follows from
// kUrbSelectInterfaceInterface.
struct UrbSelectInterface {
    UrbHeader header;
    UsbdHandle configurationHandle;
};
constexpr size_t kUrbSelectInterfaceInterface = 16;
static_assert(sizeof(UrbSelectInterface) <= kUrbSelectInterfaceInterface);

}  // namespace kernel
