// The bus interfaces a node of the extension's root hub hands its function driver: those of
// the USB 2 hub's children, in the same versions, answered from what the extension knows of the
// device (its speed), the bus (its frame) and the controller (its name).
#include <cstdio>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/UsbBusInterfaces.h"
#include "platform/kernel/UsbController.h"
#include "platform/kernel/UsbRootHub.h"

namespace kernel {

namespace {

constexpr uint32_t kUsbdiVersion = 0x500;
// Bits per second of the USB 2 bus; the field cannot hold a SuperSpeed bus's 5 Gbit/s.
constexpr uint32_t kTotalBandwidth = 480000000;
constexpr size_t kLocationStringsBytes = 32;

UsbDevice* deviceOf(void* node)
{
    return usbRootHubDeviceOf(static_cast<Device*>(node));
}

void getUsbdiVersion(void*, UsbdVersionInformation* versionInformation, uint32_t*)
{
    if (versionInformation) versionInformation->usbdiVersion = kUsbdiVersion;
}

NtStatus queryBusTime(void*, uint32_t* currentFrame)
{
    if (currentFrame) *currentFrame = usbRootHubFrameNumber();
    return kStatusSuccess;
}

bool isDeviceHighSpeed(void* node)
{
    const UsbDevice* device = deviceOf(node);
    return device && (device->speed() == UsbDeviceSpeed::High || device->speed() == UsbDeviceSpeed::Super);
}

// The link of the controller's host controller interface; empty while it is not enabled.
KString controllerName(UsbDevice* device)
{
    Device* controller = device ? device->controller()->device() : nullptr;
    if (!controller) return {};
    for (const DeviceInterfaceEntry& entry : KernelNamespace::instance().interfacesOf(controller)) {
        if (entry.interfaceClass == kGuidDevInterfaceUsbHostController && entry.enabled) {
            return KernelNamespace::interfaceLinkName(controller, entry.interfaceClass, entry.referenceString);
        }
    }
    return {};
}

NtStatus queryBusInformation(void* node, uint32_t level, void* buffer, uint32_t* bufferLength, uint32_t* actualLength)
{
    return answerBusInformation(level, kTotalBandwidth, level == 0 ? KString() : controllerName(deviceOf(node)), buffer,
                                bufferLength, actualLength);
}

// "USB(<port>)", the port the node was enumerated on.
NtStatus getLocationString(void* context, char16_t** locationStrings)
{
    auto* node = static_cast<Device*>(context);
    if (!node || !locationStrings) return kStatusInvalidParameter;
    char text[kLocationStringsBytes / sizeof(char16_t) - 1];
    std::snprintf(text, sizeof text, "USB(%u)", node->pnpCapabilities().address);
    // The text, its NUL and the empty string that ends the list, in a zeroed buffer.
    auto* strings = static_cast<char16_t*>(allocatePool(kLocationStringsBytes));
    if (!strings) return kStatusInsufficientResources;
    for (size_t i = 0; text[i]; ++i) strings[i] = static_cast<char16_t>(text[i]);
    *locationStrings = strings;
    return kStatusSuccess;
}

// A virtual bus has no addresses to translate, no DMA and no bus data.
bool translateBusAddress(void*, int64_t, uint32_t, uint32_t*, int64_t*)
{
    return false;
}

void* getDmaAdapter(void*, const void*, uint32_t*)
{
    return nullptr;
}

uint32_t noBusData(void*, uint32_t, void*, uint32_t, uint32_t)
{
    return 0;
}

}  // namespace

NtStatus usbRootHubQueryInterface(Device* node, InterfaceQuery* query)
{
    BusInterfaceRoutines routines;
    routines.usbdiContext = node;
    routines.getUsbdiVersion = getUsbdiVersion;
    routines.queryBusTime = queryBusTime;
    routines.queryBusInformation = queryBusInformation;
    routines.isDeviceHighSpeed = isDeviceHighSpeed;
    routines.translateBusAddress = translateBusAddress;
    routines.getDmaAdapter = getDmaAdapter;
    routines.setBusData = noBusData;
    routines.getBusData = noBusData;
    routines.locationContext = node;
    routines.getLocationString = getLocationString;
    answerBusInterfaceQuery(query, routines);
    return dispatchPreprocessedQuery(node, query);
}

}  // namespace kernel
