/*
 * Answers a USB function driver's questions to its bus: bandwidth and controller name by
 * information level, and tables of routines by interface GUID. Both functions check the caller's
 * stated size before writing to its memory. They differ on failure: the information query still
 * reports the size needed, while the interface query leaves the query's status as it found it.
 */
#include "platform/kernel/UsbBusInterfaces.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/ChildListConfig.h"
#include "platform/kernel/KnownGuids.h"

namespace kernel {

namespace {

constexpr uint16_t kStandardInterfaceVersion = 1, kLocationInterfaceVersion = 1;

}  // namespace

NtStatus answerBusInformation(uint32_t level, uint32_t totalBandwidth, const KString& controllerName, void* buffer,
                              uint32_t* bufferLength, uint32_t* actualLength)
{
    // Read first, because *bufferLength is overwritten with the needed size below. A null pointer
    // counts as a buffer of 0 bytes.
    const uint32_t given = bufferLength ? *bufferLength : 0;
    if (level == 0) {
        NtStatus status = kStatusBufferTooSmall;
        if (buffer && given >= sizeof(UsbBusInformationLevel0)) {
            const UsbBusInformationLevel0 information{totalBandwidth, 0};
            std::memcpy(buffer, &information, sizeof information);
            status = kStatusSuccess;
        }
        if (bufferLength) *bufferLength = sizeof(UsbBusInformationLevel0);
        if (actualLength) *actualLength = sizeof(UsbBusInformationLevel0);
        return status;
    }
    // Any level other than 0 gets the level 1 layout.
    const uint32_t nameBytes = static_cast<uint32_t>(controllerName.size() * sizeof(char16_t));
    NtStatus status = kStatusBufferTooSmall;
    if (buffer && given >= sizeof(UsbBusInformationLevel1)) {
        auto* bytes = static_cast<uint8_t*>(buffer);
        const uint32_t head[3] = {totalBandwidth, 0, nameBytes};
        std::memcpy(bytes, head, sizeof head);
        // As much of the name as the caller's buffer holds; the needed size comes back below.
        const size_t room = given - kBusInformationControllerName;
        std::memcpy(bytes + kBusInformationControllerName, controllerName.data(), std::min<size_t>(nameBytes, room));
        // A cut name is still a success. With a 40-byte name and room for 12, six characters are
        // copied, and the caller can tell from the full nameBytes in the head or from the returned
        // lengths.
        status = kStatusSuccess;
    }
    if (bufferLength) *bufferLength = sizeof(UsbBusInformationLevel1) + nameBytes;
    if (actualLength) *actualLength = sizeof(UsbBusInformationLevel1) + nameBytes;
    return status;
}

void answerBusInterfaceQuery(InterfaceQuery* query, const BusInterfaceRoutines& routines)
{
    void* interface = query->interface;
    const Guid& type = query->interfaceType;
    // The size picks the version: a caller with room for version 0 only gets that, and a larger
    // one is upgraded below.
    if (interface && type == kGuidUsbBusInterfaceUsbdi && query->size >= sizeof(UsbBusInterfaceUsbdiV0)) {
        auto* v0 = static_cast<UsbBusInterfaceUsbdiV0*>(interface);
        fillInterfaceHead(v0, kUsbBusInterfaceUsbdiVersion0, routines.usbdiContext);
        v0->getUsbdiVersion = routines.getUsbdiVersion;
        v0->queryBusTime = routines.queryBusTime;
        v0->submitIsoOutUrb = routines.submitIsoOutUrb;
        v0->queryBusInformation = routines.queryBusInformation;
        if (query->size >= sizeof(UsbBusInterfaceUsbdiV1)) {
            auto* v1 = static_cast<UsbBusInterfaceUsbdiV1*>(interface);
            // Rewrites the head with version 1 but does not set the four routines above again,
            // which relies on version 1 starting with version 0's layout.
            fillInterfaceHead(v1, kUsbBusInterfaceUsbdiVersion1, routines.usbdiContext);
            v1->isDeviceHighSpeed = routines.isDeviceHighSpeed;
        }
        query->status = kStatusSuccess;
    } else if (interface && type == kGuidBusInterfaceStandard && query->size >= sizeof(BusInterfaceStandard)) {
        auto* standard = static_cast<BusInterfaceStandard*>(interface);
        // Each interface carries its own context, so the routines of one must not be called with
        // the context of another.
        fillInterfaceHead(standard, kStandardInterfaceVersion, routines.standardContext);
        standard->translateBusAddress = routines.translateBusAddress;
        standard->getDmaAdapter = routines.getDmaAdapter;
        standard->setBusData = routines.setBusData;
        standard->getBusData = routines.getBusData;
        query->status = kStatusSuccess;
    } else if (interface && type == kGuidPnpLocationInterface && query->size >= sizeof(PnpLocationInterface)) {
        auto* location = static_cast<PnpLocationInterface*>(interface);
        fillInterfaceHead(location, kLocationInterfaceVersion, routines.locationContext);
        location->getLocationString = routines.getLocationString;
        query->status = kStatusSuccess;
    }
}

}  // namespace kernel
