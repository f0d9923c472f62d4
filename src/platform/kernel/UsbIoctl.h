#pragma once

#include <cstddef>
#include <cstdint>

// What a USB hub answers to its standard I/O controls (IoControlCodes.h), and the records of
// the two internal queries a device's function driver sends about its place on the bus.
//
// The hub I/O controls are METHOD_BUFFERED: the caller's input (the connection index, a setup
// packet) and the answer share one buffer. Their records carry no pointers and are packed, so
// that their sizes are the ones every caller of a hub knows: 76 bytes of node information,
// 35 bytes of connection information plus 11 per open pipe, a 12-byte descriptor request
// header, 10-byte name records.
namespace kernel {

#pragma pack(push, 1)

struct UsbDeviceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct UsbEndpointDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};

// IOCTL_USB_GET_NODE_INFORMATION.
enum UsbHubNode : uint32_t { kUsbHub = 0, kUsbMiParent = 1 };

struct UsbHubDescriptor {
    uint8_t bDescriptorLength;
    uint8_t bDescriptorType;
    uint8_t bNumberOfPorts;
    uint16_t wHubCharacteristics;
    uint8_t bPowerOnToPowerGood;
    uint8_t bHubControlCurrent;
    uint8_t bRemoveAndPowerMask[64];
};

struct UsbHubInformation {
    UsbHubDescriptor hubDescriptor;
    uint8_t hubIsBusPowered;
};

struct UsbNodeInformation {
    uint32_t nodeType;  // UsbHubNode
    UsbHubInformation hubInformation;
};

// IOCTL_USB_GET_NODE_CONNECTION_INFORMATION(_EX) and _ATTRIBUTES.
enum UsbConnectionStatus : uint32_t {
    kNoDeviceConnected = 0,
    kDeviceConnected = 1,
    kDeviceFailedEnumeration = 2,
    kDeviceGeneralFailure = 3,
};

enum UsbDeviceSpeed : uint8_t { kUsbLowSpeed = 0, kUsbFullSpeed = 1, kUsbHighSpeed = 2, kUsbSuperSpeed = 3 };

struct UsbPipeInfo {
    UsbEndpointDescriptor endpointDescriptor;
    uint32_t scheduleOffset;
};

struct UsbNodeConnectionInformation {
    uint32_t connectionIndex;  // in: the 1-based port
    UsbDeviceDescriptor deviceDescriptor;
    uint8_t currentConfigurationValue;
    uint8_t lowSpeed;
    uint8_t deviceIsHub;
    uint16_t deviceAddress;
    uint32_t numberOfOpenPipes;
    uint32_t connectionStatus;  // UsbConnectionStatus
    // numberOfOpenPipes UsbPipeInfo records follow, when the buffer holds them all.
};

struct UsbNodeConnectionInformationEx {
    uint32_t connectionIndex;
    UsbDeviceDescriptor deviceDescriptor;
    uint8_t currentConfigurationValue;
    uint8_t speed;  // UsbDeviceSpeed
    uint8_t deviceIsHub;
    uint16_t deviceAddress;
    uint32_t numberOfOpenPipes;
    uint32_t connectionStatus;
};

// IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: the header; the descriptor's bytes follow.
struct UsbDescriptorRequest {
    uint32_t connectionIndex;
    struct {
        uint8_t bmRequest;
        uint8_t bRequest;
        uint16_t wValue;
        uint16_t wIndex;
        uint16_t wLength;
    } setupPacket;
};

// IOCTL_USB_GET_NODE_CONNECTION_NAME and _DRIVERKEY_NAME: actualLength is the size of the whole
// record the name needs (these 8 bytes and the name with its NUL); the name follows.
struct UsbNodeConnectionName {
    uint32_t connectionIndex;
    uint32_t actualLength;
    char16_t nodeName[1];
};

// IOCTL_USB_GET_HUB_CAPABILITIES.
struct UsbHubCapabilities {
    uint32_t flags;  // bit 0: the hub is USB 2 capable
};
constexpr uint32_t kHubIs2xCapable = 0x1;

// IOCTL_USB_GET_HUB_CAPABILITIES_EX.
struct UsbHubCapabilitiesEx {
    uint32_t capabilityFlags;
};
constexpr uint32_t kHubIsHighSpeedCapable = 0x01, kHubIsHighSpeed = 0x02, kHubIsMultiTtCapable = 0x04,
                   kHubIsMultiTt = 0x08, kHubIsRoot = 0x10, kHubIsArmedWakeOnConnect = 0x20,
                   kHubIsBusPowered = 0x40;

struct UsbNodeConnectionAttributes {
    uint32_t connectionIndex;
    uint32_t connectionStatus;  // UsbConnectionStatus
    uint32_t portAttributes;
};

// IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS: argument 1 points to one.
struct UsbTopologyAddress {
    uint32_t pciBusNumber;
    uint32_t pciDeviceNumber;
    uint32_t pciFunctionNumber;
    uint32_t reserved;
    uint16_t rootHubPortNumber;
    uint16_t hubPortNumber[5];
    uint16_t reserved2;
};

#pragma pack(pop)

static_assert(sizeof(UsbDeviceDescriptor) == 18);
static_assert(sizeof(UsbEndpointDescriptor) == 7);
static_assert(sizeof(UsbNodeInformation) == 76);
static_assert(sizeof(UsbPipeInfo) == 11);
static_assert(sizeof(UsbNodeConnectionInformation) == 35);
static_assert(sizeof(UsbNodeConnectionInformationEx) == 35);
static_assert(sizeof(UsbDescriptorRequest) == 12);
static_assert(sizeof(UsbNodeConnectionName) == 10);
static_assert(sizeof(UsbNodeConnectionAttributes) == 12);
static_assert(sizeof(UsbTopologyAddress) == 30);

// IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO: each argument, when given, points to what the hub
// writes: argument 1 a Device* (the hub's physical device), argument 2 a uint32_t (the device's
// port number), argument 4 a Device* (the root hub's physical device).
constexpr size_t kParentHubArgument = 0, kPortNumberArgument = 1, kRootHubArgument = 3;

}  // namespace kernel
