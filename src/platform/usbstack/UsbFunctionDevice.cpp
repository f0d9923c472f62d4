/*
 * Drives one USB device through enumeration as a chain of asynchronous requests, then answers
 * lookups from what that chain collected. startEnumeration sends the first request, and each
 * completion checks its result, prepares the next URB in the same members and sends it, until the
 * configuration is selected or fail records why not. Requests pass through send, which holds
 * references on the functional device and on this record until the completion has run. Once
 * enumerated, the select-configuration block is the table from which pipe handles and interface
 * settings are read, and interface selections rewrite it in place under mutex_. A separate global
 * list with its own mutex lets callers find devices by instance path.
 */
#include "platform/usbstack/UsbFunctionDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/UsbBusInterfaces.h"

using namespace kernel;

namespace usbstack {

namespace {

constexpr uint8_t kDeviceDescriptorType = 1, kConfigurationDescriptorType = 2, kInterfaceDescriptorType = 4;
// The walks advance by these entry sizes while memcpy copies sizeof the structures, so the two
// must agree or records would be read at shifted offsets.
constexpr size_t kDeviceDescriptorSize = 18, kConfigurationHeadSize = 9, kInterfaceEntrySize = 16,
                 kPipeEntrySize = 20;

// USB descriptors are little-endian and may lie at odd addresses, so the value is built byte by
// byte: 0x20 0x01 gives 0x0120.
uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

const char* pipeTypeName(uint32_t type)
{
    switch (type) {
        case kPipeControl: return "control";
        case kPipeIsochronous: return "isochronous";
        case kPipeBulk: return "bulk";
        case kPipeInterrupt: return "interrupt";
    }
    return "unknown";
}

// Fields not set here stay zero. Short transfers are accepted, so success doesn't mean the buffer
// was filled: the callers compare transferBufferLength, which then holds the bytes that arrived,
// with what they need.
UrbTransfer descriptorRequest(uint8_t type, uint8_t* buffer, uint32_t length)
{
    UrbTransfer urb{};
    urb.header.length = sizeof urb;
    urb.header.function = kUrbGetDescriptorFromDevice;
    urb.transferFlags = kUsbdTransferDirectionIn | kUsbdShortTransferOk;
    urb.transferBuffer = buffer;
    urb.transferBufferLength = length;
    urb.descriptorType = type;
    return urb;
}

// A request succeeds only if both the request's own status and the USBD status in its URB say so.
// `why` is written on failure alone, with `step` in front to tell which request it was.
bool failed(Request* request, const UsbdStatus& usbd, std::string* why, const char* step)
{
    const NtStatus status = request->completionStatus();
    if (ntSuccess(status) && usbd == kUsbdStatusSuccess) return false;
    *why = std::string(step) + ": status " + hex32(status) + ", USBD status " + hex32(usbd);
    return true;
}

// Walks the interface records the bus driver filled in: `visit(record, pipes, count)` for each,
// with its pipes' entries as they lie in the block (count of them whole there); a visit that
// answers true ends the walk.
template <class Visit>
void walkInterfaceRecords(const std::vector<uint8_t>& block, Visit&& visit)
{
    // The block is empty until the selection is built, so a walk before that visits nothing.
    if (block.size() < kUrbSelectConfigurationInterfaces) return;
    for (size_t at = kUrbSelectConfigurationInterfaces; at + kInterfaceEntrySize <= block.size();) {
        UsbdInterfaceInformation record;
        std::memcpy(&record, block.data() + at, sizeof record);
        // The record's own pipe count isn't relied on: with 45 bytes left after the record head,
        // 45 / 20 gives 2 whole entries, so a record that names 3 pipes is visited with 2.
        const size_t room = (block.size() - at - kInterfaceEntrySize) / kPipeEntrySize;
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(record.numberOfPipes, room));
        if (visit(record, block.data() + at + kInterfaceEntrySize, count)) return;
        // A length below the record head, zero above all, would keep the walk on the same spot or
        // land it inside this record.
        if (record.length < kInterfaceEntrySize) break;
        at += record.length;
    }
}

// Copied out with memcpy because the entries lie in a byte vector. The caller keeps `i` below the
// count that walkInterfaceRecords passed to it.
UsbdPipeInformation pipeEntry(const uint8_t* pipes, uint32_t i)
{
    UsbdPipeInformation pipe;
    std::memcpy(&pipe, pipes + kPipeEntrySize * i, sizeof pipe);
    return pipe;
}

// Returns copies, so the result stays valid after the block changes. When the block is select_,
// the caller must hold mutex_ or pass a copy of its own.
std::vector<SelectedInterface> interfaceRecords(const std::vector<uint8_t>& block)
{
    std::vector<SelectedInterface> interfaces;
    walkInterfaceRecords(block, [&](const UsbdInterfaceInformation& record, const uint8_t* pipes, uint32_t count) {
        SelectedInterface selected{record, {}};
        selected.pipes.reserve(count);
        for (uint32_t i = 0; i < count; ++i) selected.pipes.push_back(pipeEntry(pipes, i));
        interfaces.push_back(std::move(selected));
        return false;
    });
    return interfaces;
}

// Guards trackedDevices only and is separate from each device's mutex_. The list holds shared
// pointers, so a tracked device's record lives at least until untrack.
std::mutex trackedMutex;
std::vector<std::shared_ptr<UsbFunctionDevice>> trackedDevices;

}  // namespace

UsbFunctionDevice::UsbFunctionDevice(Device* fdo, KString path, std::string driverName)
    : fdo_(fdo), path_(std::move(path)), driverName_(std::move(driverName))
{
}

void UsbFunctionDevice::queryBus()
{
    UsbBusInterfaceUsbdiV1 usbdi{};
    InterfaceQuery query;
    query.interfaceType = kGuidUsbBusInterfaceUsbdi;
    query.size = sizeof usbdi;
    query.version = kUsbBusInterfaceUsbdiVersion1;
    query.interface = &usbdi;
    // Without the interface bus_ keeps its initial "no USB interface" text, which describe prints.
    if (!ntSuccess(queryDeviceInterface(fdo_, &query))) return;
    void* context = usbdi.busContext;
    // Held across the calls below and dropped after the last of them. Each routine pointer is
    // tested first, since a bus driver may leave some empty.
    if (usbdi.interfaceReference) usbdi.interfaceReference(context);
    UsbdVersionInformation version{};
    if (usbdi.getUsbdiVersion) usbdi.getUsbdiVersion(context, &version, nullptr);
    // The device's speed comes with version 1 of the interface only.
    const char* highSpeed = "unknown";
    if (usbdi.version >= kUsbBusInterfaceUsbdiVersion1 && usbdi.size >= sizeof usbdi && usbdi.isDeviceHighSpeed) {
        highSpeed = usbdi.isDeviceHighSpeed(context) ? "yes" : "no";
    }
    // The bus information with the controller's name: asked once for the size it needs.
    uint32_t bandwidth = 0;
    std::string controller;
    if (usbdi.queryBusInformation) {
        std::vector<uint8_t> information(sizeof(UsbBusInformationLevel1));
        uint32_t length = static_cast<uint32_t>(information.size()), needed = 0;
        NtStatus status = usbdi.queryBusInformation(context, 1, information.data(), &length, &needed);
        // The first call offers room for the fixed part only. If more is needed, the buffer grows
        // to that size and the call is repeated, and the second status decides whether anything is
        // used.
        if (ntSuccess(status) && needed > information.size()) {
            information.assign(needed, 0);
            length = needed;
            status = usbdi.queryBusInformation(context, 1, information.data(), &length, &needed);
        }
        if (ntSuccess(status)) {
            UsbBusInformationLevel1 head{};
            std::memcpy(&head, information.data(), kBusInformationControllerName);
            bandwidth = head.totalBandwidth;
            // The name's length is in bytes and is capped by what the buffer holds behind the
            // fixed part. Dividing by the size of char16_t drops an odd last byte: 21 bytes give
            // 10 characters.
            const size_t nameBytes = std::min<size_t>(head.controllerNameLength,
                                                      information.size() - kBusInformationControllerName);
            KString name(nameBytes / sizeof(char16_t), u'\0');
            std::memcpy(name.data(), information.data() + kBusInformationControllerName, name.size() * sizeof(char16_t));
            controller = toUtf8(name);
        }
    }
    if (usbdi.interfaceDereference) usbdi.interfaceDereference(context);
    char line[96];
    std::snprintf(line, sizeof line, "USB bus: USBDI 0x%04x (interface version %u), high speed %s, bandwidth %u",
                  version.usbdiVersion, usbdi.version, highSpeed, bandwidth);
    bus_ = std::string(line) + ", controller " + (controller.empty() ? "-" : controller) + "\n";
}

void UsbFunctionDevice::startEnumeration(std::function<void()> configured)
{
    // Stored before the first send, because the completions may run on another thread before this
    // call returns.
    configured_ = std::move(configured);
    // The URB and its buffer are members because the transfer outlives this call. The chain has
    // one request in flight at a time, so each step can reuse urb_ once the one before has
    // completed.
    urb_ = descriptorRequest(kDeviceDescriptorType, device_, sizeof device_);
    if (!send(&urb_, [this](Request* r) { readDevice(r); })) fail("cannot send the device descriptor request");
}

void UsbFunctionDevice::readDevice(Request* request)
{
    std::string why;
    if (failed(request, urb_.header.status, &why, "device descriptor")) return fail(why);
    // Byte 1 of a descriptor is its type. Both tests are needed, since a short answer counts as
    // success and would leave the rest of device_ zero.
    if (urb_.transferBufferLength < kDeviceDescriptorSize || device_[1] != kDeviceDescriptorType) {
        return fail("device descriptor: " + std::to_string(urb_.transferBufferLength) + " bytes, not a device descriptor");
    }
    urb_ = descriptorRequest(kConfigurationDescriptorType, head_, sizeof head_);
    if (!send(&urb_, [this](Request* r) { readConfigurationHead(r); })) fail("stopped");
}

void UsbFunctionDevice::readConfigurationHead(Request* request)
{
    std::string why;
    if (failed(request, urb_.header.status, &why, "configuration descriptor")) return fail(why);
    // Bytes 2 and 3 of the head hold the length of the whole set, with its interface and endpoint
    // descriptors. It sizes the buffer of the next request, and a value below the 9 bytes of the
    // head itself is refused.
    const uint16_t total = le16(head_ + 2);
    if (urb_.transferBufferLength < kConfigurationHeadSize || head_[1] != kConfigurationDescriptorType ||
        total < kConfigurationHeadSize) {
        return fail("configuration descriptor: not a configuration descriptor");
    }
    configuration_.assign(total, 0);
    urb_ = descriptorRequest(kConfigurationDescriptorType, configuration_.data(), total);
    if (!send(&urb_, [this](Request* r) { readConfiguration(r); })) fail("stopped");
}

void UsbFunctionDevice::readConfiguration(Request* request)
{
    std::string why;
    if (failed(request, urb_.header.status, &why, "configuration set")) return fail(why);
    // Drops the zeros behind what arrived, so they are not parsed as descriptors.
    configuration_.resize(std::min<size_t>(configuration_.size(), urb_.transferBufferLength));
    // The selection below reads as many bytes as the set's own total length names: a device
    // that names more than it sent (or more than its head said) gets the set as it arrived.
    if (configuration_.size() >= 4) {
        // With 32 bytes arrived, a set that names 25 is cut to 25, while one that names 60 stays
        // at 32 and has its length field rewritten to 32. A set cut below 4 bytes has no such
        // field left and is refused by the size check further down.
        configuration_.resize(std::min<size_t>(configuration_.size(), le16(configuration_.data() + 2)));
        const uint16_t kept = static_cast<uint16_t>(configuration_.size());
        if (kept >= 4) {
            configuration_[2] = static_cast<uint8_t>(kept);
            configuration_[3] = static_cast<uint8_t>(kept >> 8);
        }
    }
    // One interface record per interface in alternate setting 0, with room for its endpoints.
    std::vector<std::pair<uint8_t, uint8_t>> interfaces;  // number, endpoints
    // Each descriptor starts with its length, which is the step to the next. A length below 2 ends
    // the walk, as it can't cover the length and type bytes and zero would loop forever.
    for (size_t at = 0; at + 2 <= configuration_.size() && configuration_[at] >= 2; at += configuration_[at]) {
        const uint8_t* d = configuration_.data() + at;
        if (d[1] == kInterfaceDescriptorType && d[0] >= 9 && at + 9 <= configuration_.size() && d[3] == 0) {
            interfaces.emplace_back(d[2], d[4]);
        }
    }
    size_t size = kUrbSelectConfigurationInterfaces;
    // An interface with 2 endpoints takes 16 + 2 * 20 = 56 bytes. The total has to fit the 16-bit
    // length in the URB header, hence the limit checked next.
    for (const auto& i : interfaces) size += kInterfaceEntrySize + kPipeEntrySize * i.second;
    if (configuration_.size() < kConfigurationHeadSize || size > 0xFFFF) {
        return fail("configuration set: " + std::to_string(configuration_.size()) + " bytes, cannot be selected");
    }
    select_.assign(size, 0);
    auto* urb = reinterpret_cast<UrbSelectConfiguration*>(select_.data());
    urb->header.length = static_cast<uint16_t>(size);
    urb->header.function = kUrbSelectConfiguration;
    // The URB points into configuration_, so the vector must not be resized or reassigned while
    // this request is in flight.
    urb->configurationDescriptor = configuration_.data();
    size_t at = kUrbSelectConfigurationInterfaces;
    for (const auto& [number, endpoints] : interfaces) {
        UsbdInterfaceInformation record{};
        record.length = static_cast<uint16_t>(kInterfaceEntrySize + kPipeEntrySize * endpoints);
        record.interfaceNumber = number;
        record.numberOfPipes = endpoints;
        // Records are packed back to back, each `length` bytes long. The pipe entries behind each
        // head stay zero until the bus driver fills them in, and walkInterfaceRecords later
        // follows the same lengths.
        std::memcpy(select_.data() + at, &record, sizeof record);
        at += record.length;
    }
    if (!send(select_.data(), [this](Request* r) { selected(r); })) fail("stopped");
}

void UsbFunctionDevice::selected(Request* request)
{
    std::string why;
    if (failed(request, reinterpret_cast<UrbHeader*>(select_.data())->status, &why, "select configuration")) {
        return fail(why);
    }
    {
        // The stage is set before the callback runs, so that the callback can already use pipeOf
        // and selectInterfaceBlock, which refuse until configured() is true. The lock is released
        // first because those methods take mutex_ themselves.
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = Stage::Enumerated;
    }
    kernelPrint("%s: %s enumerated, configuration %u", driverName_.c_str(), toUtf8(path_).c_str(), configuration_[5]);
    if (configured_) configured_();
}

// Ends the chain: no further step is sent and the configured callback isn't called. The reason is
// kept for describe.
void UsbFunctionDevice::fail(const std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = Stage::Failed;
        failure_ = why;
    }
    kernelPrint("%s: enumeration of %s failed: %s", driverName_.c_str(), toUtf8(path_).c_str(), why.c_str());
}

bool UsbFunctionDevice::send(void* urb, std::function<void(Request*)> done, Request** sent)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
    }
    // The device and this record stay until the completion has run.
    fdo_->reference();
    // The lambda's copy keeps this record alive, so the steps can capture a plain `this`.
    std::shared_ptr<UsbFunctionDevice> self = shared_from_this();
    Request* request = nullptr;
    NtStatus status = fdo_->sendInternalDeviceControlDown(
        kIoctlInternalUsbSubmitUrb, urb,
        [self, done = std::move(done)](Request* r) {
            // `done` runs first, while the request and the device are still referenced; only then
            // is the request taken off the outstanding set and the device released.
            done(r);
            self->finished(r);
            self->fdo_->dereference();
        },
        &request);
    if (!ntSuccess(status)) {
        // The completion never runs in this case, so the reference it would have dropped is
        // dropped here.
        fdo_->dereference();
        return false;
    }
    if (sent) {
        // An extra reference for the caller, independent of the one tracked below. The request may
        // have completed by now, so `done` can run before the caller sees *sent.
        request->reference();
        *sent = request;
    }
    bool held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A request that completed already has run finished(): its reference is ours to drop.
        held = !request->isCompleted();
        if (held) outstanding_.insert(request);
    }
    if (!held) request->dereference();
    return true;
}

void UsbFunctionDevice::finished(Request* request)
{
    bool held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A request missing from the set belongs to send(), which drops the reference itself; the
        // erase result keeps it from being dropped twice.
        held = outstanding_.erase(request) > 0;
    }
    if (held) request->dereference();
}

void UsbFunctionDevice::cancelAll(bool stop)
{
    std::vector<Request*> requests;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop) stopping_ = true;
        for (Request* r : outstanding_) {
            // The extra reference keeps the request valid after the lock is released, when
            // finished() may drop the set's own.
            r->reference();
            requests.push_back(r);
        }
    }
    for (Request* r : requests) {
        // Cancelled without the lock, because a completion that runs inside cancel() ends in
        // finished(), which takes mutex_ and would deadlock.
        r->cancel();
        r->dereference();
    }
}

bool UsbFunctionDevice::configured()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stage_ == Stage::Enumerated && !stopping_;
}

std::vector<SelectedInterface> UsbFunctionDevice::selectedInterfaces()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return interfaceRecords(select_);
}

// An empty list removes the endpoint's entry, so hasStreams can go by the entry's presence alone.
void UsbFunctionDevice::setStreams(uint8_t endpointAddress, std::vector<UsbdHandle> handles)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handles.empty())
        streams_.erase(endpointAddress);
    else
        streams_[endpointAddress] = std::move(handles);
}

bool UsbFunctionDevice::hasStreams(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.count(endpointAddress) != 0;
}

bool UsbFunctionDevice::pipeOf(uint8_t endpointAddress, UsbdHandle* handle, uint32_t streamId)
{
    // configured() locks mutex_ itself, and the mutex isn't recursive, so this call has to come
    // before the lock below.
    if (!configured()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (streamId != 0) {
        auto it = streams_.find(endpointAddress);
        // Stream ids count from 1 and the handles from 0: with 4 handles open, id 4 takes index 3
        // and id 5 is refused. Id 0 means the endpoint's ordinary pipe.
        if (it == streams_.end() || streamId > it->second.size()) return false;
        *handle = it->second[streamId - 1];
        return true;
    }
    // Every transfer looks its pipe up here: read in place, nothing copied out.
    bool found = false;
    walkInterfaceRecords(select_, [&](const UsbdInterfaceInformation&, const uint8_t* pipes, uint32_t count) {
        for (uint32_t i = 0; i < count && !found; ++i) {
            const UsbdPipeInformation pipe = pipeEntry(pipes, i);
            if (pipe.endpointAddress == endpointAddress) {
                *handle = pipe.pipeHandle;
                found = true;
            }
        }
        return found;
    });
    return found;
}

bool UsbFunctionDevice::selectInterfaceBlock(uint8_t number, uint8_t alternate, std::vector<uint8_t>* block)
{
    if (!configured()) return false;
    // Read without the lock, since the descriptor set no longer changes once configured.
    for (size_t at = 0; at + 2 <= configuration_.size() && configuration_[at] >= 2; at += configuration_[at]) {
        const uint8_t* d = configuration_.data() + at;
        if (d[1] != kInterfaceDescriptorType || d[0] < 9 || at + 9 > configuration_.size() || d[2] != number ||
            d[3] != alternate)
            continue;
        // Sized from the endpoint count of the wanted setting, which can differ from that of the
        // current one. The pipe entries are left zero for the bus driver.
        block->assign(kUrbSelectInterfaceInterface + kInterfaceEntrySize + kPipeEntrySize * size_t{d[4]}, 0);
        auto* urb = reinterpret_cast<UrbSelectInterface*>(block->data());
        urb->header.length = static_cast<uint16_t>(block->size());
        urb->header.function = kUrbSelectInterface;
        // Needed only for the configuration handle, which is read from select_ while another
        // thread may be splicing that block.
        std::lock_guard<std::mutex> lock(mutex_);
        urb->configurationHandle = reinterpret_cast<const UrbSelectConfiguration*>(select_.data())->configurationHandle;
        UsbdInterfaceInformation record{};
        record.length = static_cast<uint16_t>(kInterfaceEntrySize + kPipeEntrySize * size_t{d[4]});
        record.interfaceNumber = number;
        record.alternateSetting = alternate;
        record.numberOfPipes = d[4];
        std::memcpy(block->data() + kUrbSelectInterfaceInterface, &record, sizeof record);
        return true;
    }
    return false;
}

void UsbFunctionDevice::interfaceSelected(const std::vector<uint8_t>& block)
{
    if (block.size() < kUrbSelectInterfaceInterface + kInterfaceEntrySize) return;
    // Everything behind the URB's fixed part is taken as the new record, its pipe entries
    // included.
    const std::vector<uint8_t> record(block.begin() + kUrbSelectInterfaceInterface, block.end());
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t at = kUrbSelectConfigurationInterfaces; at + kInterfaceEntrySize <= select_.size();) {
        UsbdInterfaceInformation old;
        std::memcpy(&old, select_.data() + at, sizeof old);
        if (old.length < kInterfaceEntrySize || at + old.length > select_.size()) return;
        // Byte 2 of a record is its interface number, right behind the 16-bit length.
        if (old.interfaceNumber == record[2]) {
            // The old setting's pipes are gone, and the streams opened on them with them.
            for (uint32_t i = 0; i < old.numberOfPipes && at + kInterfaceEntrySize + kPipeEntrySize * (i + 1) <= select_.size(); ++i) {
                UsbdPipeInformation pipe;
                std::memcpy(&pipe, select_.data() + at + kInterfaceEntrySize + kPipeEntrySize * i, sizeof pipe);
                streams_.erase(pipe.endpointAddress);
            }
            // The new setting may have more or fewer pipes, so the record is cut out and the new
            // one inserted rather than overwritten: going from 1 pipe to 3 grows the block from 36
            // to 76 bytes here and moves the records behind it.
            select_.erase(select_.begin() + static_cast<std::ptrdiff_t>(at),
                          select_.begin() + static_cast<std::ptrdiff_t>(at + old.length));
            select_.insert(select_.begin() + static_cast<std::ptrdiff_t>(at), record.begin(), record.end());
            // Keeps the header's length in step with the block. The pointer is taken anew because
            // the insert may have moved the vector's storage.
            reinterpret_cast<UrbHeader*>(select_.data())->length = static_cast<uint16_t>(select_.size());
            return;
        }
        at += old.length;
    }
}

void UsbFunctionDevice::setDescriber(std::function<std::string()> describer)
{
    describer_ = std::move(describer);
}

std::string UsbFunctionDevice::describe()
{
    Stage stage;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stage = stage_;
        failure = failure_;
    }
    // Called without mutex_, so the driver's describer can use methods that lock it, such as
    // hasStreams.
    const std::string extra = describer_ ? describer_() : std::string();
    // Until enumeration has succeeded the descriptor buffers belong to the step in flight or may
    // be incomplete, so only the stage and the reason are printed.
    if (stage == Stage::Enumerating) return bus_ + "Enumeration: enumerating\n" + extra;
    if (stage == Stage::Failed) return bus_ + "Enumeration: failed: " + failure + "\n" + extra;
    // Enumerated: the records no longer change.
    char line[160];
    std::string text = bus_ + "Enumeration: enumerated\n";
    std::snprintf(line, sizeof line, "USB device: VID_%04X PID_%04X bcdUSB %04x\n", le16(device_ + 8), le16(device_ + 10),
                  le16(device_ + 2));
    text += line;
    std::vector<uint8_t> select;
    std::map<uint8_t, std::vector<UsbdHandle>> streams;
    {
        // Both are copied under one lock, so the pipes and streams printed belong to the same
        // moment and the formatting doesn't hold up transfers.
        std::lock_guard<std::mutex> lock(mutex_);
        select = select_;
        streams = streams_;
    }
    const auto* urb = reinterpret_cast<const UrbSelectConfiguration*>(select.data());
    std::snprintf(line, sizeof line, "USB configuration: %u handle 0x%08x\n", configuration_[5], urb->configurationHandle);
    text += line;
    for (const SelectedInterface& selected : interfaceRecords(select)) {
        const UsbdInterfaceInformation& i = selected.record;
        std::snprintf(line, sizeof line, "USB interface: %u alternate %u class %02x/%02x/%02x handle 0x%08x\n",
                      i.interfaceNumber, i.alternateSetting, i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol,
                      i.interfaceHandle);
        text += line;
        for (const UsbdPipeInformation& p : selected.pipes) {
            std::snprintf(line, sizeof line, "USB pipe: endpoint 0x%02x %s max packet %u interval %u handle 0x%08x\n",
                          p.endpointAddress, pipeTypeName(p.pipeType), p.maximumPacketSize, p.interval, p.pipeHandle);
            text += line;
            // Only endpoints with open streams have an entry. Their ids run from 1 without gaps,
            // so the number of handles is also the last id.
            if (auto open = streams.find(p.endpointAddress); open != streams.end()) {
                std::snprintf(line, sizeof line, "USB streams: endpoint 0x%02x streams 1-%zu open\n", p.endpointAddress,
                              open->second.size());
                text += line;
            }
        }
    }
    return text + extra;
}

void UsbFunctionDevice::track(const std::shared_ptr<UsbFunctionDevice>& device)
{
    std::lock_guard<std::mutex> lock(trackedMutex);
    trackedDevices.push_back(device);
}

void UsbFunctionDevice::untrack(const std::shared_ptr<UsbFunctionDevice>& device)
{
    std::lock_guard<std::mutex> lock(trackedMutex);
    std::erase(trackedDevices, device);
}

// The result is a shared pointer, so the record stays valid for the caller even if the device is
// untracked right afterwards.
std::shared_ptr<UsbFunctionDevice> UsbFunctionDevice::find(const KString& instancePath)
{
    std::lock_guard<std::mutex> lock(trackedMutex);
    for (const auto& device : trackedDevices) {
        if (equalsIgnoringCase(device->path(), instancePath)) return device;
    }
    return nullptr;
}

std::vector<std::shared_ptr<UsbFunctionDevice>> UsbFunctionDevice::tracked()
{
    std::lock_guard<std::mutex> lock(trackedMutex);
    // A copy of the list, so the caller can go through it without holding trackedMutex.
    return trackedDevices;
}

}  // namespace usbstack
