#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/Collection.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/InterlockedCounter.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Memory.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/SpinLock.h"
#include "platform/kernel/Urb.h"
#include "platform/kernel/WorkItem.h"
#include "windriver/common/MessageChannel.h"

// twhub: the virtual root hub's function driver. It carries the message channel between the
// kernel and the client (MessageChannel.h): the client opens the hub's interface, logs in,
// transmits one message per transmit request and collects one message per receive request.
//
// The framework contexts of the hub's objects, and the routines its files share.

struct PoweredDownChild;

struct HUB_CONTEXT {
    // Port records of the bound devices, in port order; guarded by portLock.
    kernel::Collection* portCollection;
    kernel::SpinLock* portLock;
    // Every request id and waiter id is the counter after an increment: the first is 1.
    kernel::InterlockedCounter requestCounter;
    // Synchronous waiters inside the hub; guarded by waiterLock.
    kernel::Collection* waiterCollection;
    kernel::SpinLock* waiterLock;
    // Set by the driver command: child instance ids always take the address form.
    uint32_t addressInstanceId;
    // A bind's child is described by a deferred task that may wait seconds on the device; an
    // unbind of its address, or the end of the login, meanwhile must not be undone by it. Each
    // bind takes its address's unbind generation and the login generation; an unbind moves
    // the first on, the removal of every child the second. The task describes the child only
    // while both are still the ones it took, and does it, as an unbind and the removal report
    // children missing, under bindMutex.
    std::mutex bindMutex;
    std::map<uint32_t, uint32_t> unbindGeneration;  // by driver address
    uint32_t loginGeneration;
    // The children that the last power-down to D3 took away, and the login generation it left:
    // the return to D0 describes them again, unless they were unbound (or the login ended)
    // meanwhile. Under bindMutex.
    std::vector<PoweredDownChild> poweredDown;
    uint32_t poweredDownLogin;
};

// The token to put in a request whose reply `kind` will consume.
enum class ReplyKind : uint8_t {
    CtrlAck = 1,
    BulkInterruptAck,
    IsoAck,
    PipeRequestAck,
    SelectInterfaceAck,
    SelectConfigurationAck,
    GetPortStatusAck,
    ResetPortWithSelectAck,
    CancelAbortEpAck,
    SyncMessage,
    AcknowledgeOnly,
};

inline constexpr uint32_t kNoEndpoint = 0xFFFFFFFF;

struct REQUEST_CONTEXT {
    uint32_t requestId;
    uint32_t endpoint;  // kNoEndpoint: the request concerns no endpoint
    // The reply kind the parked request waits for (0 while it waits for none): a reply of
    // another kind never completes it.
    uint8_t replyKind;
    // An isochronous transfer's pipe packet size, which gave its packets their room on the wire.
    uint16_t maximumPacketSize;
};

inline constexpr size_t kDriverKeyNameSize = 1024;
inline constexpr size_t kInstanceIdChars = 255;  // with the terminating NUL
inline constexpr size_t kDeviceTextChars = 64;
inline constexpr size_t kMsCompatibleIdSize = 8;

// One child of the hub's default child list, as the bind described it. The list compares
// descriptions by driver address alone. A copy shares the blob's memory object with the
// list's own description; the list's description owns it.
struct CHILD_DESCRIPTION {
    kernel::Memory* blob;  // bindrecord::kBlobSize bytes
    uint8_t serial[hubchannel::bindrecord::kSerialSize];
    uint8_t instancePrefix[hubchannel::bindrecord::kInstancePrefixSize];
    char16_t deviceText[kDeviceTextChars];
    uint32_t driverAddress;
    uint8_t speed;
    uint16_t connectionId;
    uint32_t deviceAddress;
    // The device's Microsoft compatible and sub-compatible ids; zero when it has none.
    char msCompatibleId[kMsCompatibleIdSize];
    char msSubCompatibleId[kMsCompatibleIdSize];
};

// A child taken away by a power-down: the list's duplicate of its description (its cleanup
// releases it) and its address's unbind generation at the time.
struct PoweredDownChild {
    CHILD_DESCRIPTION description;
    uint32_t unbindGeneration;
};

// On every child device.
struct PDO_CONTEXT {
    uint8_t blob[hubchannel::bindrecord::kBlobSize];
    char16_t deviceText[kDeviceTextChars];
    uint8_t serial[hubchannel::bindrecord::kSerialSize];
    uint8_t instancePrefix[hubchannel::bindrecord::kInstancePrefixSize];
    uint32_t driverAddress;
    uint8_t speed;
    char16_t instanceId[kInstanceIdChars];
};

// A port record: one per bound device, kept in the hub's port collection in creation order
// and reused once free (address 0). Its number is its 1-based position in the collection.
// Fields other than the queue and the cache are guarded by the hub's portLock.
struct PORT_CONTEXT {
    uint32_t address;  // driver address of the device; 0: free
    uint8_t driverKeyName[kDriverKeyNameSize];
    uint32_t driverKeyNameLength;  // bytes
    uint8_t blob[hubchannel::bindrecord::kBlobSize];
    uint8_t currentConfiguration;  // 0: none selected
    uint8_t speed;
    // The device's default control pipe, as the hub names it to the device's drivers; unique
    // to the record (it changes whenever the record is taken).
    kernel::UsbdHandle defaultPipeHandle;
    // The configuration cache of the device's configurations, guarded by cacheLock.
    kernel::Collection* configurationCache;
    kernel::SpinLock* cacheLock;
    // Requests of the device waiting for their replies (manual dispatch).
    kernel::IoQueue* queue;
    char16_t instanceId[kInstanceIdChars];
};

// A configuration cache: a memory object per configuration of a bound device, in the port
// record's cache collection. Its bytes: driver address (u32), total size (u32), a copy of the
// configuration descriptor set, the current alternate setting of interfaces 0 to 15, then one
// interface record (UsbdInterfaceInformation and its pipes) per interface descriptor. Handles
// into it carry the cache's serial (bits 20-31) and the byte offset of what they name.
struct CONFIG_CACHE_CONTEXT {
    uint32_t serial;  // 1 to 4095
    uint32_t descriptorLength;
    uint32_t entriesOffset;
};
namespace configcache {
inline constexpr size_t kAddress = 0, kTotalSize = 4, kDescriptors = 8, kAlternateSettings = 16;
inline constexpr uint32_t kSerialShift = 20, kOffsetMask = 0xFFFFF;
}  // namespace configcache

// On every request a child device passes to the hub.
struct CHILD_CONTEXT {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t bcdDevice;
    uint32_t driverAddress;
    uint8_t speed;
    kernel::Device* child;
};

inline HUB_CONTEXT* hubContext(kernel::Device* device)
{
    return device->context<HUB_CONTEXT>();
}

// HubDriver.cpp
kernel::NtStatus HubAddDevice(kernel::Driver* driver, kernel::DeviceInit* init);
void HubRemoveDevice(kernel::Driver* driver);

// HubDevice.cpp: device set-up and power.
kernel::NtStatus createHubDevice(kernel::DeviceInit* init, kernel::Device** device);
// Reports every child device missing (a scan that reports none); the framework removes them.
void reportAllChildrenMissing(kernel::Device* device);

// HubBind.cpp: binding and unbinding of remote devices.
void handleDeviceBind(kernel::Device* device, kernel::Request* request, const uint8_t* message,
                      const MessageHeader& header);
void handleDeviceUnbind(kernel::Device* device, kernel::Request* request, const uint8_t* message,
                        const MessageHeader& header);
// The device's Microsoft OS descriptor flag: checks its UsbFlags "osvc" value and, when there
// is none or it is invalid, asks the device (string descriptor 0xEE) and records the answer.
// Blocks for the device's replies: passive level only.
void processOsvcFlag(kernel::Device* device, uint32_t address, uint16_t vendor, uint16_t product, uint16_t release);
// The vendor code of the device's OS feature descriptors (the low byte of "osvc", asking the
// device once when no value is recorded); a failure when it has none.
kernel::NtStatus msVendorCodeOf(kernel::Device* device, uint32_t address, uint16_t vendor, uint16_t product,
                                uint16_t release, uint8_t* vendorCode);

// HubChild.cpp: the child list's callbacks and the child devices.
kernel::ChildListConfig hubChildListConfig();
kernel::NtStatus HubAddChildDevice(kernel::ChildList* list, const void* description, kernel::DeviceInit* init);
kernel::NtStatus childDeviceSelfManagedIoInit(kernel::Device* child);
void childDeviceSelfManagedIoCleanup(kernel::Device* child);
void ChildDeviceDefaultQueueHandler(kernel::IoQueue* queue, kernel::Request* request);

// HubDescriptors.cpp: the descriptor blob of a bind, and the identifiers it gives.
// Null when the blob holds a well-formed device descriptor and exactly its configuration
// sets, each inside the blob and walkable by bLength; else what is wrong with it.
const char* checkDescriptorBlob(const uint8_t* blob, size_t size);
// The compatible ids in order of preference. REQUIRES: checkDescriptorBlob passed.
std::vector<kernel::KString> compatibleIdsFor(const uint8_t* blob, size_t size, const CHILD_DESCRIPTION& description);
inline uint16_t readU16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
// A byte of a server's text as one UTF-16 unit, sign-extended as the drivers always widened
// device texts and instance ids.
inline char16_t widenedByte(uint8_t byte)
{
    return static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(byte)));
}

// HubPort.cpp: the port records. Each takes the port lock itself (callers hold no lock).
// The number the next bound device will take: the first free record's, else count + 1.
uint32_t nextPortNumber(kernel::Device* device);
// True when a record of a bound device has this instance id (ignoring case).
bool instanceIdInUse(kernel::Device* device, const kernel::KString& instanceId);
// Takes the first free record (or a new one) for the started child.
kernel::NtStatus bindDeviceToPort(kernel::Device* device, kernel::Device* child, const CHILD_DESCRIPTION& description);
// Frees the record of `address`: cleared, its cache emptied, its queue purged and restarted.
void releasePort(kernel::Device* device, uint32_t address);
// The record of `address`; null when none holds it. Records live as long as the hub; their
// fields are read under the port lock.
PORT_CONTEXT* portRecordFor(kernel::Device* device, uint32_t address);
// The request queue of the record of `address`; null when no record holds that address.
kernel::IoQueue* portQueueFor(kernel::Device* device, uint32_t address);
// The default-pipe handle of the record of `address`; 0 when none holds it.
kernel::UsbdHandle defaultPipeHandleOf(kernel::Device* device, uint32_t address);
void setCurrentConfiguration(kernel::Device* device, uint32_t address, uint8_t value);
uint8_t currentConfigurationOf(kernel::Device* device, uint32_t address);
void EvtIoCanceledOnQueue(kernel::IoQueue* queue, kernel::Request* request);
// The number of port records, free ones included.
uint32_t portCount(kernel::Device* device);
// What the hub's I/O controls read of one port, copied under the port lock.
struct PortSnapshot {
    uint32_t address;  // 0: no device on the port
    uint8_t deviceDescriptor[18];
    uint8_t currentConfiguration;
    uint8_t speed;
    uint32_t driverKeyNameLength;  // bytes
    uint8_t driverKeyName[kDriverKeyNameSize];
};
// Port `number` (1-based, as connection indexes name ports); false when no record has it.
bool snapshotOfPort(kernel::Device* device, uint32_t number, PortSnapshot* snapshot);
// The 1-based number of the record holding `address`; 0 when none holds it.
uint32_t portNumberOf(kernel::Device* device, uint32_t address);

// HubCache.cpp: the configuration caches of the bound devices. Each takes the record's cache
// lock itself.
// A new handle serial (1 to 4095) for a cache or a default pipe.
uint32_t newHandleSerial(kernel::Device* device);
// Builds the cache of one configuration set (`available` bytes readable at `set`) and adds it
// to the record of `address`. Only descriptors present in the set are counted.
kernel::NtStatus buildConfigurationCache(kernel::Device* device, uint32_t address, const uint8_t* set, size_t available);
// Builds the caches of every configuration set in a descriptor blob.
void buildConfigurationCaches(kernel::Device* device, uint32_t address, const uint8_t* blob, size_t size);
struct PipeEntry {
    uint8_t endpointAddress;
    uint32_t pipeType;
    uint16_t maximumPacketSize;
};
// The pipe a handle names among the caches of `address`; false when it names none.
bool pipeForHandle(kernel::Device* device, uint32_t address, kernel::UsbdHandle handle, PipeEntry* pipe);
// The configuration's bNumInterfaces and the current alternate settings of interfaces 0 to 15;
// false when the device has no cache of that configuration.
bool currentInterfaces(kernel::Device* device, uint32_t address, uint8_t configuration, uint8_t* numInterfaces,
                       uint8_t alternates[16]);
// Fills a select-configuration block from the cache of its configuration. `quirk`: every pipe
// is reported as an interrupt pipe with interval 1.
kernel::NtStatus selectConfigurationFromCache(kernel::Device* device, uint32_t address,
                                              kernel::UrbSelectConfiguration* urb, uint8_t value, bool quirk);
// Records the alternate setting of a select-interface block and fills it from the cache.
kernel::NtStatus selectInterfaceFromCache(kernel::Device* device, uint32_t address, kernel::UrbSelectInterface* urb);
// The pipes open in `configuration` of `address`: those of each interface in its current
// alternate setting, in descriptor order. False when the device has no cache of that
// configuration (0 included: not configured).
bool openPipesOf(kernel::Device* device, uint32_t address, uint8_t configuration,
                 std::vector<kernel::UsbdPipeInformation>* pipes);

// HubUrb.cpp: the USB requests of the bound devices, turned into messages and parked.
// Takes the parked request of `requestId` that waits for a `kind` reply out of the record of
// `address`; null when none.
kernel::Request* getRequestInQueue(kernel::Device* device, uint32_t address, uint32_t requestId, ReplyKind kind);
// Ends, cancelled, the transfers of the device's endpoint that were made before the abort of id
// `abortId` and still wait: the server answered the abort and let go of them.
void endTransfersAbortedBefore(kernel::Device* device, uint32_t address, uint32_t endpoint, uint32_t abortId);
// The message of a device's request: the header with the given fields, payloadLength bytes zero.
HubMessageBuffer newRequestMessage(kernel::Device* device, uint8_t type, uint32_t requestId, uint32_t address,
                                   ReplyKind kind, uint32_t payloadLength);

// HubQueue.cpp: the default queue and the I/O control dispatch.
void HubFdoDefaultQueueHandler(kernel::IoQueue* queue, kernel::Request* request);
void handleDeviceControl(kernel::Device* device, kernel::Request* request);
void handleDeviceControlInternal(kernel::Device* device, kernel::Request* request);

// HubDispatch.cpp: one client message, after the channel's checks. Every handler completes
// the transmit request before it returns. `message` points to the whole message (header and
// payloadLength bytes) inside the transmit's buffer.
// The hub's handlers of the client's messages, by type.
void setMessageHandlers(ChannelCallbacks* channel);
void processReply(kernel::Device* device, kernel::Request* request, const uint8_t* message, uint8_t kind);
uint64_t replyTokenFor(kernel::Device* device, ReplyKind kind);

// HubWaiter.cpp: synchronous requests, at passive level only. Sends `message` (its waitId and
// reply token are set here) and waits at most 3 seconds for the reply, a copy of the whole
// message. kStatusTimeout when none came in time.
kernel::NtStatus sendSynchronously(kernel::Device* device, HubMessageBuffer message, HubMessageBuffer* reply);
void handleSyncMessage(kernel::Device* device, kernel::Request* transmit, const uint8_t* message);
// The device's port status through a synchronous MSG_GET_PORT_STATUS, run in a deferred task:
// the status, the reply's negative result, 0 when no reply came in time, or -1 when the
// request could not be made.
int32_t getPortStatusSynchronously(kernel::Device* device, uint32_t address);

// HubIoctl.cpp: the standard hub I/O controls (on the hub, no login needed) and the parent
// hub and topology queries of a child's function driver. Each completes the request.
void handleGetUsbNodeInformation(kernel::Device* device, kernel::Request* request);
void handleUsbGetNodeConnectionInfo(kernel::Device* device, kernel::Request* request);
void handleUsbGetNodeConnectionInfoEx(kernel::Device* device, kernel::Request* request);
void handleUsbGetDescriptorFromNodeConnection(kernel::Device* device, kernel::Request* request);
void handleUsbGetNodeConnectionName(kernel::Device* device, kernel::Request* request);
void handleUsbGetNodeConnectionDriverKeyName(kernel::Device* device, kernel::Request* request);
void handleGetHubCapabilities(kernel::Device* device, kernel::Request* request);
void handleGetNodeConnectionAttributes(kernel::Device* device, kernel::Request* request);
void handleGetHubCapabilitiesEx(kernel::Device* device, kernel::Request* request);
void handleGetParentHubInfo(kernel::Device* device, kernel::Request* request);
void handleGetTopologyAddress(kernel::Device* device, kernel::Request* request);

// HubBusInterfaces.cpp: the bus interfaces a child hands out on an interface query.
kernel::NtStatus childDeviceQueryInterface(kernel::Device* child, kernel::InterfaceQuery* query);

// HubReplies.cpp: the handler of one kind of reply (null for a kind served elsewhere).
using ReplyHandlerRoutine = void (*)(kernel::Device* device, kernel::Request* transmit, const uint8_t* message);
ReplyHandlerRoutine replyHandlerOfKind(ReplyKind kind);
