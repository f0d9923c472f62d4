#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/KString.h"
#include "platform/kernel/NtStatus.h"

// The bus interfaces a USB device's physical device hands out on an interface query
// (queryDeviceInterface with their KnownGuids.h identifiers): the USB bus driver's routines
// for function drivers, the standard bus interface and the location interface. Each starts
// with the common head (size, version, context, reference routines); a caller sets the query's
// size to the sizeof of the version it can hold, so a larger version is only filled in when
// the caller's structure has room for it.
namespace kernel {

struct InterfaceQuery;
struct UrbHeader;

using InterfaceReferenceRoutine = void (*)(void* context);

// USB_BUS_INTERFACE_USBDI_GUID.
struct UsbdVersionInformation {
    uint32_t usbdiVersion;
    uint32_t supportedUsbVersion;
};

using UsbGetUsbdiVersionRoutine = void (*)(void* busContext, UsbdVersionInformation* versionInformation,
                                           uint32_t* hcdCapabilities);
using UsbQueryBusTimeRoutine = NtStatus (*)(void* busContext, uint32_t* currentUsbFrame);
using UsbSubmitIsoOutUrbRoutine = NtStatus (*)(void* busContext, UrbHeader* urb);
// Level 0 answers a UsbBusInformationLevel0, level 1 a UsbBusInformationLevel1 with the host
// controller's name. *bufferLength is the buffer's size on entry; on return it and
// *actualLength say how many bytes the whole answer needs.
using UsbQueryBusInformationRoutine = NtStatus (*)(void* busContext, uint32_t level, void* buffer,
                                                   uint32_t* bufferLength, uint32_t* actualLength);
using UsbIsDeviceHighSpeedRoutine = bool (*)(void* busContext);

struct UsbBusInterfaceUsbdiV0 {
    uint16_t size;
    uint16_t version;
    void* busContext;
    InterfaceReferenceRoutine interfaceReference;
    InterfaceReferenceRoutine interfaceDereference;
    UsbGetUsbdiVersionRoutine getUsbdiVersion;
    UsbQueryBusTimeRoutine queryBusTime;
    UsbSubmitIsoOutUrbRoutine submitIsoOutUrb;
    UsbQueryBusInformationRoutine queryBusInformation;
};

struct UsbBusInterfaceUsbdiV1 {
    uint16_t size;
    uint16_t version;
    void* busContext;
    InterfaceReferenceRoutine interfaceReference;
    InterfaceReferenceRoutine interfaceDereference;
    UsbGetUsbdiVersionRoutine getUsbdiVersion;
    UsbQueryBusTimeRoutine queryBusTime;
    UsbSubmitIsoOutUrbRoutine submitIsoOutUrb;
    UsbQueryBusInformationRoutine queryBusInformation;
    UsbIsDeviceHighSpeedRoutine isDeviceHighSpeed;
};
static_assert(offsetof(UsbBusInterfaceUsbdiV1, queryBusInformation) == offsetof(UsbBusInterfaceUsbdiV0, queryBusInformation));
static_assert(sizeof(UsbBusInterfaceUsbdiV1) > sizeof(UsbBusInterfaceUsbdiV0));

constexpr uint16_t kUsbBusInterfaceUsbdiVersion0 = 0, kUsbBusInterfaceUsbdiVersion1 = 1;

struct UsbBusInformationLevel0 {
    uint32_t totalBandwidth;  // bits per second
    uint32_t consumedBandwidth;
};

struct UsbBusInformationLevel1 {
    uint32_t totalBandwidth;
    uint32_t consumedBandwidth;
    uint32_t controllerNameLength;  // bytes of the name, without a NUL
    char16_t controllerNameUnicodeString[1];  // as much of the name as the buffer holds
};
static_assert(sizeof(UsbBusInformationLevel0) == 8);
static_assert(sizeof(UsbBusInformationLevel1) == 16);
constexpr size_t kBusInformationControllerName = offsetof(UsbBusInformationLevel1, controllerNameUnicodeString);

// GUID_BUS_INTERFACE_STANDARD.
using TranslateBusAddressRoutine = bool (*)(void* context, int64_t busAddress, uint32_t length,
                                            uint32_t* addressSpace, int64_t* translatedAddress);
using GetDmaAdapterRoutine = void* (*)(void* context, const void* deviceDescription, uint32_t* numberOfMapRegisters);
using GetSetBusDataRoutine = uint32_t (*)(void* context, uint32_t dataType, void* buffer, uint32_t offset,
                                          uint32_t length);

struct BusInterfaceStandard {
    uint16_t size;
    uint16_t version;
    void* context;
    InterfaceReferenceRoutine interfaceReference;
    InterfaceReferenceRoutine interfaceDereference;
    TranslateBusAddressRoutine translateBusAddress;
    GetDmaAdapterRoutine getDmaAdapter;
    GetSetBusDataRoutine setBusData;
    GetSetBusDataRoutine getBusData;
};

// GUID_PNP_LOCATION_INTERFACE. The location strings are a list of NUL-terminated strings
// ended by an empty one, in memory from allocatePool that the caller frees with freePool.
using PnpGetLocationStringRoutine = NtStatus (*)(void* context, char16_t** locationStrings);

struct PnpLocationInterface {
    uint16_t size;
    uint16_t version;
    void* context;
    InterfaceReferenceRoutine interfaceReference;
    InterfaceReferenceRoutine interfaceDereference;
    PnpGetLocationStringRoutine getLocationString;
};

// What bus drivers that hand these interfaces out share.

// The reference routines of interfaces whose bus driver keeps what they name alive as long as
// the device that handed them out.
inline void interfaceReferenceNoop(void*) {}

// Fills the head every interface starts with: its size, version, context and reference routines.
template <typename Interface>
void fillInterfaceHead(Interface* interface, uint16_t version, void* context)
{
    interface->size = sizeof(Interface);
    interface->version = version;
    interface->interfaceReference = interfaceReferenceNoop;
    interface->interfaceDereference = interfaceReferenceNoop;
    if constexpr (requires { interface->busContext; }) {
        interface->busContext = context;
    } else {
        interface->context = context;
    }
}

// The answer of a bus information query (UsbQueryBusInformationRoutine): level 0 the bandwidth,
// any other level the bandwidth and as much of the controller's name as the buffer holds.
// kStatusBufferTooSmall when the buffer cannot hold the fixed part.
NtStatus answerBusInformation(uint32_t level, uint32_t totalBandwidth, const KString& controllerName, void* buffer,
                              uint32_t* bufferLength, uint32_t* actualLength);

// The routines and contexts a bus driver hands out; a null routine table entry is handed out
// as null.
struct BusInterfaceRoutines {
    void* usbdiContext = nullptr;
    UsbGetUsbdiVersionRoutine getUsbdiVersion = nullptr;
    UsbQueryBusTimeRoutine queryBusTime = nullptr;
    UsbSubmitIsoOutUrbRoutine submitIsoOutUrb = nullptr;
    UsbQueryBusInformationRoutine queryBusInformation = nullptr;
    UsbIsDeviceHighSpeedRoutine isDeviceHighSpeed = nullptr;
    void* standardContext = nullptr;
    TranslateBusAddressRoutine translateBusAddress = nullptr;
    GetDmaAdapterRoutine getDmaAdapter = nullptr;
    GetSetBusDataRoutine setBusData = nullptr;
    GetSetBusDataRoutine getBusData = nullptr;
    void* locationContext = nullptr;
    PnpGetLocationStringRoutine getLocationString = nullptr;
};

// Answers an interface query for the USB bus interface (version 1 when the caller's structure
// has room for it, else version 0), the standard bus interface or the location interface:
// fills the caller's structure and sets query->status to success. A query of another type, or
// one whose structure is too small for the interface, is left unanswered.
void answerBusInterfaceQuery(InterfaceQuery* query, const BusInterfaceRoutines& routines);

}  // namespace kernel
