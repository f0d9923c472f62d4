// The configuration caches of the bound devices: one memory object per configuration set of
// the bind's descriptor blob, built when the child starts. They answer select-configuration
// and select-interface, and name the pipes whose handles the device's drivers pass back.
// Every read of a cache is bounded by the cache's own size: handles come from drivers.
#include <cstring>

#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;
using namespace configcache;

namespace {

constexpr uint8_t kInterfaceType = 4, kEndpointType = 5, kConfigurationType = 2;
constexpr size_t kDeviceDescriptorLength = 18;
// A cached interface record is one UsbdInterfaceInformation with its pipe entries directly behind
// it. These two sizes are the strides of all record arithmetic below, in the caches as well as in
// the drivers' URBs.
constexpr size_t kInterfaceEntrySize = sizeof(UsbdInterfaceInformation);
constexpr size_t kPipeEntrySize = sizeof(UsbdPipeInformation);

// One descriptor walk: calls `visit(descriptor, length)` for each descriptor inside `length`
// bytes that has a bLength of at least 2 and fits.
template <typename Visit>
void walkDescriptors(const uint8_t* set, size_t length, Visit visit)
{
    // A bLength of 0 would keep `at` where it is and loop forever, so a length below 2 ends the
    // walk, as does a descriptor that runs past the end. What was visited before that point still
    // counts: with 9 + 7 good bytes and then a zero byte, two descriptors are visited.
    for (size_t at = 0; at + 2 <= length;) {
        const size_t descriptorLength = set[at];
        if (descriptorLength < 2 || at + descriptorLength > length) return;
        visit(set + at, descriptorLength);
        at += descriptorLength;
    }
}

// What a set holds: an interface's endpoints are the endpoint descriptors that follow it
// before the next interface, at most its bNumEndpoints.
struct Counts {
    size_t interfaces = 0;
    size_t entryBytes = 0;  // the room of every interface record
};

// A handle carries its cache's serial in the high bits and a byte offset into that cache in the
// low bits. The parts are joined without masking, so the offset must not exceed kOffsetMask;
// buildConfigurationCache refuses larger caches for that reason.
UsbdHandle handleFor(uint32_t serial, size_t offset)
{
    return (serial << kSerialShift) | static_cast<uint32_t>(offset);
}

// Bits 0 to 10 of wMaxPacketSize are the packet size, and for isochronous and interrupt endpoints
// bits 11 and 12 count the additional transactions per microframe. An isochronous 0x1400 gives
// 1024 * (2 + 1) = 3072; a bulk endpoint keeps the plain 11 bits. The largest product, 2047 * 4 =
// 8188, fits the 16-bit result.
uint16_t maximumPacketSizeOf(const uint8_t* endpoint)
{
    const uint16_t raw = readU16(endpoint + 4);
    uint32_t size = raw & 0x7FF;
    const uint8_t type = endpoint[3] & 3;
    if (type == kPipeIsochronous || type == kPipeInterrupt) size *= ((raw >> 11) & 3) + 1;
    return static_cast<uint16_t>(size);
}

// A cache's bytes and layout, for reads under the cache lock.
struct CacheView {
    Memory* memory = nullptr;
    CONFIG_CACHE_CONTEXT* context = nullptr;
    uint8_t* bytes() const { return static_cast<uint8_t*>(memory->buffer()); }
    size_t size() const { return memory->size(); }
    const uint8_t* descriptors() const { return bytes() + kDescriptors; }
    // The table of current alternate settings lies between the descriptors and the interface
    // records, one byte per interface number. Code that indexes it checks for a number below 16
    // first.
    uint8_t* alternates() const { return bytes() + kDescriptors + context->descriptorLength; }
    // Visits every interface record: visit(offset, record); stops when it returns false.
    template <typename Visit>
    void forEachInterface(Visit visit) const
    {
        for (size_t at = context->entriesOffset; at + kInterfaceEntrySize <= size();) {
            auto* record = reinterpret_cast<UsbdInterfaceInformation*>(bytes() + at);
            // An interface without pipes still takes the room of one pipe entry. This stride must
            // stay equal to the one buildConfigurationCache uses for sizing and filling, or the
            // walk would land in the middle of a record.
            const size_t room = kInterfaceEntrySize + kPipeEntrySize * (record->numberOfPipes ? record->numberOfPipes : 1);
            // The loop condition covers only the fixed part of the record; this covers the pipes
            // it claims, so a visitor may read all numberOfPipes entries.
            if (at + kInterfaceEntrySize + kPipeEntrySize * record->numberOfPipes > size()) return;
            if (!visit(at, record)) return;
            at += room;
        }
    }
    UsbdPipeInformation* pipe(size_t interfaceAt, uint32_t index) const
    {
        return reinterpret_cast<UsbdPipeInformation*>(bytes() + interfaceAt + kInterfaceEntrySize + kPipeEntrySize * index);
    }
    // Returns null when the cache has no such pair of interface number and alternate setting, and
    // *offset then keeps its old value. The offset is what pipe() needs to reach the entries of
    // the record found.
    UsbdInterfaceInformation* find(uint8_t number, uint8_t alternate, size_t* offset) const
    {
        UsbdInterfaceInformation* found = nullptr;
        forEachInterface([&](size_t at, UsbdInterfaceInformation* record) {
            if (record->interfaceNumber != number || record->alternateSetting != alternate) return true;
            found = record;
            if (offset) *offset = at;
            return false;
        });
        return found;
    }
    // Byte 5 of the configuration descriptor is its bConfigurationValue. A set whose own total
    // length is under 9 is cached shorter than that header, and then 0 is returned.
    uint8_t configurationValue() const { return context->descriptorLength >= 9 ? descriptors()[5] : 0; }
};

// REQUIRES: the record's cacheLock held. `match` picks a cache.
template <typename Match>
bool findCache(PORT_CONTEXT* port, Match match, CacheView* view)
{
    // The first match in list order wins. *view borrows the memory object and holds no reference
    // of its own, so it must not be used once the lock is released.
    for (size_t i = 0; i < port->configurationCache->count(); ++i) {
        auto* memory = static_cast<Memory*>(port->configurationCache->item(i));
        CacheView candidate{memory, memory->context<CONFIG_CACHE_CONTEXT>()};
        if (candidate.context && match(candidate)) {
            *view = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t newHandleSerial(Device* device)
{
    // The remainder and the + 1 bring the counter into 1..4095: a count of 4094 gives 4095, and
    // 4095 gives 1 again. A serial of 0 is kept out because pipeForHandle takes a zero handle as
    // no pipe.
    return (hubContext(device)->requestCounter.increment() % 4095) + 1;
}

// Works in two walks over the same descriptors: the first adds up the room for the interface
// records, the second fills them in. The cache joins the port's list only when complete, so a
// reader holding cacheLock never meets a half-built one.
NtStatus buildConfigurationCache(Device* device, uint32_t address, const uint8_t* set, size_t available)
{
    // Nine bytes are the length of a configuration descriptor, enough for the type at byte 1 and
    // the total length at bytes 2 and 3.
    if (available < 9 || set[1] != kConfigurationType) return kStatusInvalidParameter;
    // The set's wTotalLength is the device's claim and is cut to what is really there: a claim of
    // 64 with 32 bytes available caches 32.
    const size_t descriptorLength = std::min<size_t>(readU16(set + 2), available);
    // Size from what the set holds: each interface's record has room for the endpoints that
    // really follow it (at least one pipe's room).
    Counts counts;
    size_t pipes = 0;
    bool inInterface = false;
    uint8_t declared = 0;
    auto closeInterface = [&] {
        // Called when the next interface begins and once more after the walk, since nothing
        // follows the last interface to close it. An interface with two endpoints followed by one
        // with none adds two interface entries and three pipe entries.
        if (inInterface) counts.entryBytes += kInterfaceEntrySize + kPipeEntrySize * (pipes ? pipes : 1);
    };
    walkDescriptors(set, descriptorLength, [&](const uint8_t* d, size_t length) {
        if (d[1] == kInterfaceType && length >= 9) {
            closeInterface();
            inInterface = true;
            pipes = 0;
            declared = d[4];
            ++counts.interfaces;
        } else if (d[1] == kEndpointType && length >= 7 && inInterface && pipes < declared) {
            ++pipes;
        }
    });
    closeInterface();
    const size_t entriesOffset = kDescriptors + descriptorLength + kAlternateSettings;
    const size_t total = entriesOffset + counts.entryBytes;
    // Interface and pipe handles hold offsets into this memory, so its whole size has to fit the
    // offset bits.
    if (total > kOffsetMask) return kStatusInvalidParameter;

    PORT_CONTEXT* port = portRecordFor(device, address);
    if (!port) return kStatusNoSuchDevice;
    ObjectAttributes attributes;
    // With the hub device as parent, the cache is deleted at the latest together with the hub.
    attributes.parent = device;
    attributes.addContext<CONFIG_CACHE_CONTEXT>();
    Memory* memory = nullptr;
    NtStatus status = Memory::create(total, attributes, &memory);
    if (!ntSuccess(status)) return status;
    CONFIG_CACHE_CONTEXT* context = memory->context<CONFIG_CACHE_CONTEXT>();
    context->serial = newHandleSerial(device);
    context->descriptorLength = static_cast<uint32_t>(descriptorLength);
    context->entriesOffset = static_cast<uint32_t>(entriesOffset);
    uint8_t* bytes = static_cast<uint8_t*>(memory->buffer());
    const uint32_t address32 = address, total32 = static_cast<uint32_t>(total);
    // The owner's address is stored in the cache itself; openPipesOf compares it before it uses
    // the cache.
    std::memcpy(bytes + kAddress, &address32, 4);
    std::memcpy(bytes + kTotalSize, &total32, 4);
    std::memcpy(bytes + kDescriptors, set, descriptorLength);

    size_t at = entriesOffset;
    UsbdInterfaceInformation* record = nullptr;
    size_t recordAt = 0;
    auto advance = [&] {
        // Moves `at` past the record just finished, whose pipe count is final only when the next
        // interface appears. For the first interface there is no record yet and `at` stays at
        // entriesOffset.
        if (record) at = recordAt + kInterfaceEntrySize + kPipeEntrySize * (record->numberOfPipes ? record->numberOfPipes : 1);
    };
    walkDescriptors(set, descriptorLength, [&](const uint8_t* d, size_t length) {
        if (d[1] == kInterfaceType && length >= 9) {
            advance();
            recordAt = at;
            record = reinterpret_cast<UsbdInterfaceInformation*>(bytes + at);
            record->length = static_cast<uint16_t>(kInterfaceEntrySize);
            record->interfaceNumber = d[2];
            record->alternateSetting = d[3];
            record->interfaceClass = d[5];
            record->interfaceSubClass = d[6];
            record->interfaceProtocol = d[7];
            // The serial half finds the cache again, the offset half the record within it.
            record->interfaceHandle = handleFor(context->serial, at);
            // Starts at 0 and grows with each endpoint accepted, so it is the number of endpoints
            // found, not the bNumEndpoints declared. The record's length grows along with it.
            record->numberOfPipes = 0;
            declared = d[4];
        } else if (d[1] == kEndpointType && length >= 7 && record && record->numberOfPipes < declared) {
            auto* pipe = reinterpret_cast<UsbdPipeInformation*>(bytes + recordAt + kInterfaceEntrySize +
                                                                 kPipeEntrySize * record->numberOfPipes);
            pipe->maximumPacketSize = maximumPacketSizeOf(d);
            pipe->endpointAddress = d[2];
            pipe->interval = d[6];
            pipe->pipeType = d[3] & 3;
            // The offset of this very entry is the pipe's identity: pipeForHandle accepts a handle
            // only if its offset is where a pipe entry starts.
            pipe->pipeHandle = handleFor(context->serial, reinterpret_cast<uint8_t*>(pipe) - bytes);
            ++record->numberOfPipes;
            record->length = static_cast<uint16_t>(record->length + kPipeEntrySize);
        }
    });

    {
        // The lock covers only the list change; the allocation and both walks are done before it
        // is taken.
        SpinLockGuard guard(port->cacheLock);
        status = port->configurationCache->add(memory);
    }
    // A cache that did not get into the list can be found by nobody, so it is deleted here and not
    // left to the parent.
    if (!ntSuccess(status)) memory->deleteObject();
    return status;
}

// The blob is the 18-byte device descriptor followed by the configuration sets, back to back. With
// two sets of 32 bytes, they start at 18 and 50.
void buildConfigurationCaches(Device* device, uint32_t address, const uint8_t* blob, size_t size)
{
    if (size < kDeviceDescriptorLength) return;
    // Byte 17 of a device descriptor is bNumConfigurations. It only limits the loop; the blob's
    // size ends it earlier if fewer sets are there.
    const uint8_t configurations = blob[17];
    size_t at = kDeviceDescriptorLength;
    for (uint8_t i = 0; i < configurations && at + 4 <= size; ++i) {
        const size_t length = readU16(blob + at + 2);
        // The length is also the step to the next set, so after a bad one no later set can be
        // located and the loop ends.
        if (length < 9 || at + length > size) break;
        NtStatus status = buildConfigurationCache(device, address, blob + at, length);
        // A configuration that cannot be cached is logged and the ones after it are still built.
        if (!ntSuccess(status)) TW_LOG_ERROR("configuration %u at address %u: 0x%08x", i, address, status);
        at += length;
    }
}

// Fills *pipe with copies, so the caller needs no lock to use them. On false, *pipe is left as it
// was: no port record, a zero handle, an unknown serial or an offset that is no pipe's.
bool pipeForHandle(Device* device, uint32_t address, UsbdHandle handle, PipeEntry* pipe)
{
    PORT_CONTEXT* port = portRecordFor(device, address);
    if (!port || handle == 0) return false;
    const uint32_t serial = handle >> kSerialShift;
    const size_t offset = handle & kOffsetMask;
    SpinLockGuard guard(port->cacheLock);
    CacheView view;
    if (!findCache(port, [&](const CacheView& v) { return v.context->serial == serial; }, &view)) return false;
    bool found = false;
    // Only the offset of a real pipe record names a pipe.
    view.forEachInterface([&](size_t at, UsbdInterfaceInformation* record) {
        for (uint32_t i = 0; i < record->numberOfPipes; ++i) {
            if (at + kInterfaceEntrySize + kPipeEntrySize * i != offset) continue;
            const UsbdPipeInformation* entry = view.pipe(at, i);
            pipe->endpointAddress = entry->endpointAddress;
            pipe->pipeType = entry->pipeType;
            pipe->maximumPacketSize = entry->maximumPacketSize;
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

// Reports the interface count and the current alternate settings of one cached configuration. Both
// outputs stay untouched when false is returned.
bool currentInterfaces(Device* device, uint32_t address, uint8_t configuration, uint8_t* numInterfaces,
                       uint8_t alternates[16])
{
    PORT_CONTEXT* port = portRecordFor(device, address);
    if (!port) return false;
    SpinLockGuard guard(port->cacheLock);
    CacheView view;
    if (!findCache(port, [&](const CacheView& v) { return v.configurationValue() == configuration; }, &view)) {
        return false;
    }
    *numInterfaces = view.descriptors()[4];
    // By interface number, not by the first bNumInterfaces cache entries: the cache holds one
    // entry per alternate setting, and interface numbers need not run from 0 without gaps.
    std::memcpy(alternates, view.alternates(), 16);
    return true;
}

// Answers the request entirely from the cache: the configuration handle, the descriptor head, and
// each interface record the driver listed in the URB, found by interface number and alternate
// setting. An interface the cache does not know fails the whole request.
NtStatus selectConfigurationFromCache(Device* device, uint32_t address, UrbSelectConfiguration* urb, uint8_t value,
                                      bool quirk)
{
    PORT_CONTEXT* port = portRecordFor(device, address);
    if (!port) return kStatusInternalError;
    SpinLockGuard guard(port->cacheLock);
    CacheView view;
    if (!findCache(port, [&](const CacheView& v) { return v.configurationValue() == value; }, &view)) {
        TW_LOG_ERROR("Cant find configuration %d at address %u", value, address);
        return kStatusInternalError;
    }
    // Offset 0 makes this a handle for the configuration as a whole. Interface and pipe records
    // lie behind the descriptors, so it can never be mistaken for a pipe's handle.
    urb->configurationHandle = handleFor(view.context->serial, 0);
    // The driver's descriptor gets the cached head (the caller checked it is readable).
    std::memcpy(urb->configurationDescriptor, view.descriptors(), 9);

    auto* bytes = reinterpret_cast<uint8_t*>(urb);
    for (size_t at = kUrbSelectConfigurationInterfaces; at + kInterfaceEntrySize <= urb->header.length;) {
        auto* wanted = reinterpret_cast<UsbdInterfaceInformation*>(bytes + at);
        size_t entryAt = 0;
        const UsbdInterfaceInformation* cached = view.find(wanted->interfaceNumber, wanted->alternateSetting, &entryAt);
        if (!cached) {
            TW_LOG_ERROR("Cannot find the interface info previously built for intf %d, alt %d", wanted->interfaceNumber,
                         wanted->alternateSetting);
            return kStatusInternalError;
        }
        // The driver's record has room for the pipes its Length says, no more.
        const size_t room = at + kInterfaceEntrySize > urb->header.length ? 0 :
                            (urb->header.length - at - kInterfaceEntrySize) / kPipeEntrySize;
        // Checked before anything is written to the record, because the pipe entries copied below
        // go into the driver's own buffer.
        if (cached->numberOfPipes > room) {
            TW_LOG_ERROR("Cannot find the interface info previously built for intf %d, alt %d", wanted->interfaceNumber,
                         wanted->alternateSetting);
            return kStatusInternalError;
        }
        wanted->interfaceClass = cached->interfaceClass;
        wanted->interfaceSubClass = cached->interfaceSubClass;
        wanted->interfaceProtocol = cached->interfaceProtocol;
        wanted->interfaceHandle = cached->interfaceHandle;
        wanted->numberOfPipes = cached->numberOfPipes;
        wanted->length = static_cast<uint16_t>(kInterfaceEntrySize + kPipeEntrySize * cached->numberOfPipes);
        for (uint32_t i = 0; i < cached->numberOfPipes; ++i) {
            const UsbdPipeInformation* from = view.pipe(entryAt, i);
            auto* to = reinterpret_cast<UsbdPipeInformation*>(bytes + at + kInterfaceEntrySize + kPipeEntrySize * i);
            to->endpointAddress = from->endpointAddress;
            // With the quirk every pipe is shown to the driver as an interrupt pipe with interval
            // 1. Only the URB is changed: the cache keeps the real type, which is what
            // pipeForHandle returns for the same handle.
            to->interval = quirk ? 1 : from->interval;
            to->pipeType = quirk ? kPipeInterrupt : from->pipeType;
            to->pipeHandle = from->pipeHandle;
            to->maximumPacketSize = from->maximumPacketSize;
        }
        // The next wanted record is expected directly behind the pipe entries just written, so the
        // step follows the cached pipe count.
        at += kInterfaceEntrySize + kPipeEntrySize * cached->numberOfPipes;
    }
    return kStatusSuccess;
}

// Finds the cache by the serial in the configuration handle that selectConfigurationFromCache gave
// out, then fills the single interface record of the URB. A missing port record, an unknown
// serial, an unknown setting and too little room for the pipes all end in the same error below.
NtStatus selectInterfaceFromCache(Device* device, uint32_t address, UrbSelectInterface* urb)
{
    PORT_CONTEXT* port = portRecordFor(device, address);
    auto* bytes = reinterpret_cast<uint8_t*>(urb);
    auto* wanted = reinterpret_cast<UsbdInterfaceInformation*>(bytes + kUrbSelectInterfaceInterface);
    const uint32_t serial = urb->configurationHandle >> kSerialShift;
    CacheView view;
    if (port) {
        SpinLockGuard guard(port->cacheLock);
        if (findCache(port, [&](const CacheView& v) { return v.context->serial == serial; }, &view)) {
            // This is the table currentInterfaces copies out and openPipesOf uses to choose
            // records. Interface numbers from 16 up have no entry in it.
            if (wanted->interfaceNumber < 16) view.alternates()[wanted->interfaceNumber] = wanted->alternateSetting;
            size_t entryAt = 0;
            UsbdInterfaceInformation* cached = view.find(wanted->interfaceNumber, wanted->alternateSetting, &entryAt);
            const size_t room = (urb->header.length - kUrbSelectInterfaceInterface - kInterfaceEntrySize) / kPipeEntrySize;
            if (cached && cached->numberOfPipes <= room) {
                wanted->interfaceClass = cached->interfaceClass;
                wanted->interfaceSubClass = cached->interfaceSubClass;
                wanted->interfaceProtocol = cached->interfaceProtocol;
                wanted->interfaceHandle = cached->interfaceHandle;
                wanted->numberOfPipes = cached->numberOfPipes;
                for (uint32_t i = 0; i < cached->numberOfPipes; ++i) {
                    UsbdPipeInformation* from = view.pipe(entryAt, i);
                    auto* to = reinterpret_cast<UsbdPipeInformation*>(bytes + kUrbSelectInterfaceInterface +
                                                                       kInterfaceEntrySize + kPipeEntrySize * i);
                    to->endpointAddress = from->endpointAddress;
                    to->interval = from->interval;
                    to->pipeType = from->pipeType;
                    to->pipeHandle = from->pipeHandle;
                    // With this flag the driver sets the packet size and the cache takes it over,
                    // so later calls of pipeForHandle and openPipesOf return the driver's value.
                    // Without it, the size goes the other way, from the cache to the driver.
                    if (to->pipeFlags & kUsbdPfChangeMaxPacket) {
                        from->maximumPacketSize = to->maximumPacketSize;
                    } else {
                        to->maximumPacketSize = from->maximumPacketSize;
                    }
                }
                return kStatusSuccess;
            }
        }
    }
    TW_LOG_ERROR("Didnt find cached interface info (address %u, interfaceNum %d, altSetting %d)", address,
                 wanted->interfaceNumber, wanted->alternateSetting);
    return kStatusInternalError;
}

// Collects the pipes of the settings now in force. The vector is emptied first, so a false return
// leaves it empty; true with an empty vector means a configuration whose current settings have no
// pipes.
bool openPipesOf(Device* device, uint32_t address, uint8_t configuration, std::vector<UsbdPipeInformation>* pipes)
{
    pipes->clear();
    PORT_CONTEXT* port = portRecordFor(device, address);
    // Configuration value 0 is USB's unconfigured state, in which no pipes are open.
    if (!port || configuration == 0) return false;
    SpinLockGuard guard(port->cacheLock);
    CacheView view;
    auto ofThisDevice = [&](const CacheView& v) {
        uint32_t owner = 0;
        std::memcpy(&owner, v.bytes() + kAddress, 4);
        return owner == address && v.configurationValue() == configuration;
    };
    if (!findCache(port, ofThisDevice, &view)) return false;
    // Every interface record counts whose alternate setting is the current one of its
    // interface: with alternate settings a configuration has more records than interfaces.
    // Interface numbers the alternate table has no room for are in their first setting.
    view.forEachInterface([&](size_t at, UsbdInterfaceInformation* record) {
        const uint8_t current = record->interfaceNumber < 16 ? view.alternates()[record->interfaceNumber] : 0;
        if (record->alternateSetting != current) return true;
        // The entries are copied by value, so the caller can use them after the lock is gone.
        for (uint32_t i = 0; i < record->numberOfPipes; ++i) pipes->push_back(*view.pipe(at, i));
        return true;
    });
    return true;
}
