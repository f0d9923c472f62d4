// The bus interfaces a child device hands its function driver on an interface query: the
// USB bus driver's routines (in the version the caller has room for), the standard bus
// interface and the location interface. Each routine writes its warning line when called, so
// that the kernel log shows which of them a function driver uses.
#include <cstdio>
#include <cstring>

#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/UsbBusInterfaces.h"
#include "platform/kernel/UsbIoctl.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;

namespace {

constexpr uint32_t kUsbdiVersion = 0x500;
constexpr uint32_t kTotalBandwidth = 480000000;  // bits per second of a high-speed bus
constexpr uint16_t kStandardInterfaceVersion = 1, kLocationInterfaceVersion = 1;
constexpr size_t kLocationStringsBytes = 32;
const KString kVirtualControllerMark = u"ROOT#USB#";

void interfaceReferenceNoop(void*) {}

// The head every interface starts with; the reference routines do nothing, since nothing
// the interfaces name goes away before the child does.
template <typename Interface>
void fillHead(Interface* interface, uint16_t version, void* context)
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

// The name of the virtual host controller: the first host controller interface link of a
// root-enumerated controller. Empty when there is none.
KString hostControllerName()
{
    const std::vector<KString> links = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbHostController);
    if (links.empty()) {
        TW_LOG_ERROR("pSymolicNameList is NULL");
        return {};
    }
    for (const KString& link : links) {
        if (link.find(kVirtualControllerMark) != KString::npos) return link;
    }
    return {};
}

void USBPORT_GetUSBDIVersion(void*, UsbdVersionInformation* versionInformation, uint32_t*)
{
    TW_LOG_WARN("");
    if (versionInformation) versionInformation->usbdiVersion = kUsbdiVersion;
}

NtStatus USBPORT_QueryBusTime(void*, uint32_t* currentFrame)
{
    TW_LOG_WARN("");
    if (currentFrame) *currentFrame = 1;
    return kStatusSuccess;
}

bool USBPORT_IsDeviceHighSpeed(void* busContext)
{
    TW_LOG_WARN("");
    auto* child = static_cast<Device*>(busContext);
    CHILD_DESCRIPTION description{};
    NtStatus status = child && child->parentDevice() && child->parentDevice()->defaultChildList()
                          ? child->parentDevice()->defaultChildList()->retrieveIdentificationDescription(child, &description)
                          : kStatusInvalidParameter;
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return true;
    }
    return description.speed == kUsbHighSpeed || description.speed == kUsbSuperSpeed;
}

NtStatus USBPORT_QueryBusInformation(void*, uint32_t level, void* buffer, uint32_t* bufferLength, uint32_t* actualLength)
{
    TW_LOG_WARN("(Level=%lu)", static_cast<unsigned long>(level));
    const uint32_t given = bufferLength ? *bufferLength : 0;
    if (level == 0) {
        NtStatus status = kStatusBufferTooSmall;
        if (buffer && given >= sizeof(UsbBusInformationLevel0)) {
            const UsbBusInformationLevel0 information{kTotalBandwidth, 0};
            std::memcpy(buffer, &information, sizeof information);
            status = kStatusSuccess;
        }
        if (bufferLength) *bufferLength = sizeof(UsbBusInformationLevel0);
        if (actualLength) *actualLength = sizeof(UsbBusInformationLevel0);
        return status;
    }
    const KString name = hostControllerName();
    const uint32_t nameBytes = static_cast<uint32_t>(name.size() * sizeof(char16_t));
    NtStatus status = kStatusBufferTooSmall;
    if (buffer && given >= sizeof(UsbBusInformationLevel1)) {
        auto* bytes = static_cast<uint8_t*>(buffer);
        const uint32_t head[3] = {kTotalBandwidth, 0, nameBytes};
        std::memcpy(bytes, head, sizeof head);
        // As much of the name as the caller's buffer holds; the needed size comes back below.
        const size_t room = given - kBusInformationControllerName;
        std::memcpy(bytes + kBusInformationControllerName, name.data(), std::min<size_t>(nameBytes, room));
        status = kStatusSuccess;
    }
    if (bufferLength) *bufferLength = sizeof(UsbBusInformationLevel1) + nameBytes;
    if (actualLength) *actualLength = sizeof(UsbBusInformationLevel1) + nameBytes;
    return status;
}

NtStatus PnpGetLocationString(void* context, char16_t** locationStrings)
{
    TW_LOG_WARN("");
    auto* child = static_cast<Device*>(context);
    if (!child || !locationStrings) return kStatusInvalidParameter;
    char text[kLocationStringsBytes / sizeof(char16_t) - 1];
    std::snprintf(text, sizeof text, "VUSB(%08d)", static_cast<int>(child->context<PDO_CONTEXT>()->driverAddress));
    // The text, its NUL and the empty string that ends the list, in a zeroed buffer.
    auto* strings = static_cast<char16_t*>(allocatePool(kLocationStringsBytes));
    if (!strings) return kStatusInsufficientResources;
    for (size_t i = 0; text[i]; ++i) strings[i] = static_cast<char16_t>(text[i]);
    *locationStrings = strings;
    return kStatusSuccess;
}

bool TranslateBusAddress(void*, int64_t, uint32_t, uint32_t*, int64_t*)
{
    TW_LOG_WARN("");
    return false;
}

void* GetDmaAdapter(void*, const void*, uint32_t*)
{
    TW_LOG_WARN("");
    return nullptr;
}

uint32_t SetBusData(void*, uint32_t, void*, uint32_t, uint32_t)
{
    TW_LOG_WARN("");
    return 0;
}

uint32_t GetBusData(void*, uint32_t, void*, uint32_t, uint32_t)
{
    TW_LOG_WARN("");
    return 0;
}

}  // namespace

NtStatus childDeviceQueryInterface(Device* child, InterfaceQuery* query)
{
    void* interface = query->interface;
    const Guid& type = query->interfaceType;
    if (interface && type == kGuidUsbBusInterfaceUsbdi && query->size >= sizeof(UsbBusInterfaceUsbdiV0)) {
        auto* v0 = static_cast<UsbBusInterfaceUsbdiV0*>(interface);
        fillHead(v0, kUsbBusInterfaceUsbdiVersion0, child);
        v0->getUsbdiVersion = USBPORT_GetUSBDIVersion;
        v0->queryBusTime = USBPORT_QueryBusTime;
        v0->submitIsoOutUrb = nullptr;
        v0->queryBusInformation = USBPORT_QueryBusInformation;
        if (query->size >= sizeof(UsbBusInterfaceUsbdiV1)) {
            auto* v1 = static_cast<UsbBusInterfaceUsbdiV1*>(interface);
            fillHead(v1, kUsbBusInterfaceUsbdiVersion1, child);
            v1->isDeviceHighSpeed = USBPORT_IsDeviceHighSpeed;
        }
        query->status = kStatusSuccess;
    } else if (interface && type == kGuidBusInterfaceStandard && query->size >= sizeof(BusInterfaceStandard)) {
        auto* standard = static_cast<BusInterfaceStandard*>(interface);
        fillHead(standard, kStandardInterfaceVersion, nullptr);
        standard->translateBusAddress = TranslateBusAddress;
        standard->getDmaAdapter = GetDmaAdapter;
        standard->setBusData = SetBusData;
        standard->getBusData = GetBusData;
        query->status = kStatusSuccess;
    } else if (interface && type == kGuidPnpLocationInterface && query->size >= sizeof(PnpLocationInterface)) {
        auto* location = static_cast<PnpLocationInterface*>(interface);
        fillHead(location, kLocationInterfaceVersion, child);
        location->getLocationString = PnpGetLocationString;
        query->status = kStatusSuccess;
    }
    return dispatchPreprocessedQuery(child, query);
}
