// The bus interfaces a child device hands its function driver on an interface query: the
// USB bus driver's routines (in the version the caller has room for), the standard bus
// interface and the location interface. Each routine writes its warning line when called, so
// that the kernel log shows which of them a function driver uses.
#include <cstdio>

#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/UsbBusInterfaces.h"
#include "platform/kernel/UsbIoctl.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;

namespace {

constexpr uint32_t kUsbdiVersion = 0x500;
constexpr uint32_t kTotalBandwidth = 480000000;  // bits per second of a high-speed bus
constexpr size_t kLocationStringsBytes = 32;
const KString kVirtualControllerMark = u"ROOT#USB#";

// Whether the hub of `child` stands on `controller`: the device nodes below the child, the
// hub's node and the nodes below that (the virtual host controller made the hub's node).
bool standsOn(Device* child, const Device* controller)
{
    constexpr int kDeepest = 16;  // far more levels than any stack of ours has
    Device* device = child;
    for (int level = 0; device && level < kDeepest; ++level) {
        if (device == controller) return true;
        device = device->isPhysical() ? device->parentDevice() : PnpManager::instance().physicalDeviceOf(device);
    }
    return false;
}

// The name of the virtual host controller: the host controller interface links of
// root-enumerated controllers are listed, and the one the hub of `child` stands on is taken
// (a machine may have the USB 3 controller beside it); a hub on none of them (a root node of
// its own) takes the first. Empty when there is none.
KString hostControllerName(Device* child)
{
    const std::vector<KString> links = KernelNamespace::instance().interfaceLinks(kGuidDevInterfaceUsbHostController);
    if (links.empty()) {
        TW_LOG_ERROR("pSymolicNameList is NULL");
        return {};
    }
    KString first;
    for (const KString& link : links) {
        if (link.find(kVirtualControllerMark) == KString::npos) continue;
        if (first.empty()) first = link;
        Device* controller = KernelNamespace::instance().referenceDevice(link);
        const bool own = controller && standsOn(child, controller);
        if (controller) controller->dereference();
        if (own) return link;
    }
    return first;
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

NtStatus USBPORT_QueryBusInformation(void* busContext, uint32_t level, void* buffer, uint32_t* bufferLength,
                                     uint32_t* actualLength)
{
    TW_LOG_WARN("(Level=%lu)", static_cast<unsigned long>(level));
    const KString name = level == 0 ? KString() : hostControllerName(static_cast<Device*>(busContext));
    return answerBusInformation(level, kTotalBandwidth, name, buffer, bufferLength, actualLength);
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
    BusInterfaceRoutines routines;
    routines.usbdiContext = child;
    routines.getUsbdiVersion = USBPORT_GetUSBDIVersion;
    routines.queryBusTime = USBPORT_QueryBusTime;
    routines.queryBusInformation = USBPORT_QueryBusInformation;
    routines.isDeviceHighSpeed = USBPORT_IsDeviceHighSpeed;
    routines.translateBusAddress = TranslateBusAddress;
    routines.getDmaAdapter = GetDmaAdapter;
    routines.setBusData = SetBusData;
    routines.getBusData = GetBusData;
    routines.locationContext = child;
    routines.getLocationString = PnpGetLocationString;
    answerBusInterfaceQuery(query, routines);
    return dispatchPreprocessedQuery(child, query);
}
