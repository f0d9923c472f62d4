#include "platform/usbstack/GenericUsbDriver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/Urb.h"
#include "platform/kernel/UsbBusInterfaces.h"
#include "platform/win32/KernelHostProtocol.h"

using namespace kernel;

namespace usbstack {

namespace {

constexpr uint8_t kDeviceDescriptorType = 1, kConfigurationDescriptorType = 2, kInterfaceDescriptorType = 4;
constexpr size_t kDeviceDescriptorSize = 18, kConfigurationHeadSize = 9, kInterfaceEntrySize = 16,
                 kPipeEntrySize = 20;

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

// One device the driver drives. Shared by its functional device's context and by every
// completion routine still to run, so that a late completion finds it intact.
class GenericDevice : public std::enable_shared_from_this<GenericDevice> {
public:
    enum class Stage { Enumerating, Enumerated, Failed };

    GenericDevice(Device* fdo, KString path) : fdo_(fdo), path_(std::move(path)) {}

    const KString& path() const { return path_; }
    // Asks the bus driver for its USB interface and, through its routines, what the device's
    // bus is: the interface's version, the device's speed, the bus's bandwidth and controller.
    void queryBus();
    void startEnumeration();
    // Sends `urb` down; `done` runs once with the completed request. False (and `done` never
    // runs) when the device is stopping or nothing is below it. With `sent`, the request is
    // handed back with a reference for the caller (to cancel it; dropped with dereference()).
    bool send(void* urb, std::function<void(Request*)> done, Request** sent = nullptr);
    // Cancels everything outstanding; with `stop`, nothing new is sent from then on.
    void cancelAll(bool stop);
    std::string describe();
    // The pipe handle of an endpoint of the selected configuration, or of stream `streamId`
    // of it; false when there is none.
    bool pipeOf(uint8_t endpointAddress, UsbdHandle* handle, uint32_t streamId = 0);
    // The open streams of the endpoints: their handles in id order (1 first).
    void setStreams(uint8_t endpointAddress, std::vector<UsbdHandle> handles);
    bool hasStreams(uint8_t endpointAddress);
    bool configured();
    // A select-interface block for `alternate` of interface `number`, with room for its
    // pipes; false when the configuration has no such setting.
    bool selectInterfaceBlock(uint8_t number, uint8_t alternate, std::vector<uint8_t>* block);
    // The bus driver selected the setting of `block`: its record replaces the interface's.
    void interfaceSelected(const std::vector<uint8_t>& block);

private:
    void readDevice(Request* request);
    void readConfigurationHead(Request* request);
    void readConfiguration(Request* request);
    void selected(Request* request);
    void fail(const std::string& why);
    void finished(Request* request);

    Device* fdo_;
    const KString path_;

    // Set by queryBus before the enumeration starts; read-only afterwards.
    std::string bus_ = "USB bus: no USB interface\n";

    std::mutex mutex_;
    bool stopping_ = false;
    std::set<Request*> outstanding_;  // each holds the reference send() was handed
    Stage stage_ = Stage::Enumerating;
    std::string failure_;
    std::map<uint8_t, std::vector<UsbdHandle>> streams_;

    // Enumeration: only the step in flight touches these.
    UrbTransfer urb_{};
    uint8_t device_[kDeviceDescriptorSize] = {};
    uint8_t head_[kConfigurationHeadSize] = {};
    std::vector<uint8_t> configuration_;
    // The select-configuration block with its interface records; once enumerated, changed by
    // interface selections under mutex_.
    std::vector<uint8_t> select_;
};

bool failed(Request* request, const UsbdStatus& usbd, std::string* why, const char* step)
{
    const NtStatus status = request->completionStatus();
    if (ntSuccess(status) && usbd == kUsbdStatusSuccess) return false;
    *why = std::string(step) + ": status " + hex32(status) + ", USBD status " + hex32(usbd);
    return true;
}

void GenericDevice::queryBus()
{
    UsbBusInterfaceUsbdiV1 usbdi{};
    InterfaceQuery query;
    query.interfaceType = kGuidUsbBusInterfaceUsbdi;
    query.size = sizeof usbdi;
    query.version = kUsbBusInterfaceUsbdiVersion1;
    query.interface = &usbdi;
    if (!ntSuccess(queryDeviceInterface(fdo_, &query))) return;
    void* context = usbdi.busContext;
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
        if (ntSuccess(status) && needed > information.size()) {
            information.assign(needed, 0);
            length = needed;
            status = usbdi.queryBusInformation(context, 1, information.data(), &length, &needed);
        }
        if (ntSuccess(status)) {
            UsbBusInformationLevel1 head{};
            std::memcpy(&head, information.data(), kBusInformationControllerName);
            bandwidth = head.totalBandwidth;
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

void GenericDevice::startEnumeration()
{
    urb_ = descriptorRequest(kDeviceDescriptorType, device_, sizeof device_);
    if (!send(&urb_, [this](Request* r) { readDevice(r); })) fail("cannot send the device descriptor request");
}

void GenericDevice::readDevice(Request* request)
{
    std::string why;
    if (failed(request, urb_.header.status, &why, "device descriptor")) return fail(why);
    if (urb_.transferBufferLength < kDeviceDescriptorSize || device_[1] != kDeviceDescriptorType) {
        return fail("device descriptor: " + std::to_string(urb_.transferBufferLength) + " bytes, not a device descriptor");
    }
    urb_ = descriptorRequest(kConfigurationDescriptorType, head_, sizeof head_);
    if (!send(&urb_, [this](Request* r) { readConfigurationHead(r); })) fail("stopped");
}

void GenericDevice::readConfigurationHead(Request* request)
{
    std::string why;
    if (failed(request, urb_.header.status, &why, "configuration descriptor")) return fail(why);
    const uint16_t total = le16(head_ + 2);
    if (urb_.transferBufferLength < kConfigurationHeadSize || head_[1] != kConfigurationDescriptorType ||
        total < kConfigurationHeadSize) {
        return fail("configuration descriptor: not a configuration descriptor");
    }
    configuration_.assign(total, 0);
    urb_ = descriptorRequest(kConfigurationDescriptorType, configuration_.data(), total);
    if (!send(&urb_, [this](Request* r) { readConfiguration(r); })) fail("stopped");
}

void GenericDevice::readConfiguration(Request* request)
{
    std::string why;
    if (failed(request, urb_.header.status, &why, "configuration set")) return fail(why);
    configuration_.resize(std::min<size_t>(configuration_.size(), urb_.transferBufferLength));
    // One interface record per interface in alternate setting 0, with room for its endpoints.
    std::vector<std::pair<uint8_t, uint8_t>> interfaces;  // number, endpoints
    for (size_t at = 0; at + 2 <= configuration_.size() && configuration_[at] >= 2; at += configuration_[at]) {
        const uint8_t* d = configuration_.data() + at;
        if (d[1] == kInterfaceDescriptorType && d[0] >= 9 && at + 9 <= configuration_.size() && d[3] == 0) {
            interfaces.emplace_back(d[2], d[4]);
        }
    }
    size_t size = kUrbSelectConfigurationInterfaces;
    for (const auto& i : interfaces) size += kInterfaceEntrySize + kPipeEntrySize * i.second;
    if (configuration_.size() < kConfigurationHeadSize || size > 0xFFFF) {
        return fail("configuration set: " + std::to_string(configuration_.size()) + " bytes, cannot be selected");
    }
    select_.assign(size, 0);
    auto* urb = reinterpret_cast<UrbSelectConfiguration*>(select_.data());
    urb->header.length = static_cast<uint16_t>(size);
    urb->header.function = kUrbSelectConfiguration;
    urb->configurationDescriptor = configuration_.data();
    size_t at = kUrbSelectConfigurationInterfaces;
    for (const auto& [number, endpoints] : interfaces) {
        UsbdInterfaceInformation record{};
        record.length = static_cast<uint16_t>(kInterfaceEntrySize + kPipeEntrySize * endpoints);
        record.interfaceNumber = number;
        record.numberOfPipes = endpoints;
        std::memcpy(select_.data() + at, &record, sizeof record);
        at += record.length;
    }
    if (!send(select_.data(), [this](Request* r) { selected(r); })) fail("stopped");
}

void GenericDevice::selected(Request* request)
{
    std::string why;
    if (failed(request, reinterpret_cast<UrbHeader*>(select_.data())->status, &why, "select configuration")) {
        return fail(why);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = Stage::Enumerated;
    }
    kernelPrint("usbgeneric: %s enumerated, configuration %u", toUtf8(path_).c_str(), configuration_[5]);
}

void GenericDevice::fail(const std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = Stage::Failed;
        failure_ = why;
    }
    kernelPrint("usbgeneric: enumeration of %s failed: %s", toUtf8(path_).c_str(), why.c_str());
}

bool GenericDevice::send(void* urb, std::function<void(Request*)> done, Request** sent)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
    }
    // The device and this record stay until the completion has run.
    fdo_->reference();
    std::shared_ptr<GenericDevice> self = shared_from_this();
    Request* request = nullptr;
    NtStatus status = fdo_->sendInternalDeviceControlDown(
        kIoctlInternalUsbSubmitUrb, urb,
        [self, done = std::move(done)](Request* r) {
            done(r);
            self->finished(r);
            self->fdo_->dereference();
        },
        &request);
    if (!ntSuccess(status)) {
        fdo_->dereference();
        return false;
    }
    if (sent) {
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

void GenericDevice::finished(Request* request)
{
    bool held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held = outstanding_.erase(request) > 0;
    }
    if (held) request->dereference();
}

void GenericDevice::cancelAll(bool stop)
{
    std::vector<Request*> requests;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop) stopping_ = true;
        for (Request* r : outstanding_) {
            r->reference();
            requests.push_back(r);
        }
    }
    for (Request* r : requests) {
        r->cancel();
        r->dereference();
    }
}

bool GenericDevice::configured()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stage_ == Stage::Enumerated && !stopping_;
}

// Walks the interface records the bus driver filled in.
template <typename Visit>
void forEachInterface(const std::vector<uint8_t>& block, Visit visit)
{
    if (block.size() < kUrbSelectConfigurationInterfaces) return;
    for (size_t at = kUrbSelectConfigurationInterfaces; at + kInterfaceEntrySize <= block.size();) {
        UsbdInterfaceInformation record;
        std::memcpy(&record, block.data() + at, sizeof record);
        std::vector<UsbdPipeInformation> pipes;
        for (uint32_t i = 0; i < record.numberOfPipes && at + kInterfaceEntrySize + kPipeEntrySize * (i + 1) <= block.size(); ++i) {
            UsbdPipeInformation pipe;
            std::memcpy(&pipe, block.data() + at + kInterfaceEntrySize + kPipeEntrySize * i, sizeof pipe);
            pipes.push_back(pipe);
        }
        visit(record, pipes);
        if (record.length < kInterfaceEntrySize) break;
        at += record.length;
    }
}

void GenericDevice::setStreams(uint8_t endpointAddress, std::vector<UsbdHandle> handles)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handles.empty())
        streams_.erase(endpointAddress);
    else
        streams_[endpointAddress] = std::move(handles);
}

bool GenericDevice::hasStreams(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.count(endpointAddress) != 0;
}

bool GenericDevice::pipeOf(uint8_t endpointAddress, UsbdHandle* handle, uint32_t streamId)
{
    if (!configured()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (streamId != 0) {
        auto it = streams_.find(endpointAddress);
        if (it == streams_.end() || streamId > it->second.size()) return false;
        *handle = it->second[streamId - 1];
        return true;
    }
    bool found = false;
    forEachInterface(select_, [&](const UsbdInterfaceInformation&, const std::vector<UsbdPipeInformation>& pipes) {
        for (const UsbdPipeInformation& pipe : pipes) {
            if (!found && pipe.endpointAddress == endpointAddress) {
                *handle = pipe.pipeHandle;
                found = true;
            }
        }
    });
    return found;
}

bool GenericDevice::selectInterfaceBlock(uint8_t number, uint8_t alternate, std::vector<uint8_t>* block)
{
    if (!configured()) return false;
    for (size_t at = 0; at + 2 <= configuration_.size() && configuration_[at] >= 2; at += configuration_[at]) {
        const uint8_t* d = configuration_.data() + at;
        if (d[1] != kInterfaceDescriptorType || d[0] < 9 || at + 9 > configuration_.size() || d[2] != number ||
            d[3] != alternate)
            continue;
        block->assign(kUrbSelectInterfaceInterface + kInterfaceEntrySize + kPipeEntrySize * size_t{d[4]}, 0);
        auto* urb = reinterpret_cast<UrbSelectInterface*>(block->data());
        urb->header.length = static_cast<uint16_t>(block->size());
        urb->header.function = kUrbSelectInterface;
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

void GenericDevice::interfaceSelected(const std::vector<uint8_t>& block)
{
    if (block.size() < kUrbSelectInterfaceInterface + kInterfaceEntrySize) return;
    const std::vector<uint8_t> record(block.begin() + kUrbSelectInterfaceInterface, block.end());
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t at = kUrbSelectConfigurationInterfaces; at + kInterfaceEntrySize <= select_.size();) {
        UsbdInterfaceInformation old;
        std::memcpy(&old, select_.data() + at, sizeof old);
        if (old.length < kInterfaceEntrySize || at + old.length > select_.size()) return;
        if (old.interfaceNumber == record[2]) {
            // The old setting's pipes are gone, and the streams opened on them with them.
            for (uint32_t i = 0; i < old.numberOfPipes && at + kInterfaceEntrySize + kPipeEntrySize * (i + 1) <= select_.size(); ++i) {
                UsbdPipeInformation pipe;
                std::memcpy(&pipe, select_.data() + at + kInterfaceEntrySize + kPipeEntrySize * i, sizeof pipe);
                streams_.erase(pipe.endpointAddress);
            }
            select_.erase(select_.begin() + static_cast<std::ptrdiff_t>(at),
                          select_.begin() + static_cast<std::ptrdiff_t>(at + old.length));
            select_.insert(select_.begin() + static_cast<std::ptrdiff_t>(at), record.begin(), record.end());
            reinterpret_cast<UrbHeader*>(select_.data())->length = static_cast<uint16_t>(select_.size());
            return;
        }
        at += old.length;
    }
}

std::string GenericDevice::describe()
{
    Stage stage;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stage = stage_;
        failure = failure_;
    }
    if (stage == Stage::Enumerating) return bus_ + "Enumeration: enumerating\n";
    if (stage == Stage::Failed) return bus_ + "Enumeration: failed: " + failure + "\n";
    // Enumerated: the records no longer change.
    char line[160];
    std::string text = bus_ + "Enumeration: enumerated\n";
    std::snprintf(line, sizeof line, "USB device: VID_%04X PID_%04X bcdUSB %04x\n", le16(device_ + 8), le16(device_ + 10),
                  le16(device_ + 2));
    text += line;
    std::vector<uint8_t> select;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        select = select_;
    }
    const auto* urb = reinterpret_cast<const UrbSelectConfiguration*>(select.data());
    std::snprintf(line, sizeof line, "USB configuration: %u handle 0x%08x\n", configuration_[5], urb->configurationHandle);
    text += line;
    forEachInterface(select, [&](const UsbdInterfaceInformation& i, const std::vector<UsbdPipeInformation>& pipes) {
        std::snprintf(line, sizeof line, "USB interface: %u alternate %u class %02x/%02x/%02x handle 0x%08x\n",
                      i.interfaceNumber, i.alternateSetting, i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol,
                      i.interfaceHandle);
        text += line;
        for (const UsbdPipeInformation& p : pipes) {
            std::snprintf(line, sizeof line, "USB pipe: endpoint 0x%02x %s max packet %u interval %u handle 0x%08x\n",
                          p.endpointAddress, pipeTypeName(p.pipeType), p.maximumPacketSize, p.interval, p.pipeHandle);
            text += line;
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto open = streams_.find(p.endpointAddress); open != streams_.end()) {
                std::snprintf(line, sizeof line, "USB streams: endpoint 0x%02x streams 1-%zu open\n", p.endpointAddress,
                              open->second.size());
                text += line;
            }
        }
    });
    return text;
}

struct GENERIC_CONTEXT {
    std::shared_ptr<GenericDevice> device;
};

// The devices the driver drives, by instance path.
std::mutex registryMutex;
std::vector<std::shared_ptr<GenericDevice>> registry;

std::shared_ptr<GenericDevice> findDevice(const KString& instancePath)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const auto& device : registry) {
        if (equalsIgnoringCase(device->path(), instancePath)) return device;
    }
    return nullptr;
}

NtStatus onDeviceAdd(Driver*, DeviceInit* init)
{
    const KString path = init->instancePath();
    PnpPowerCallbacks callbacks;
    callbacks.selfManagedIoInit = [](Device* fdo) {
        std::shared_ptr<GenericDevice> device = fdo->context<GENERIC_CONTEXT>()->device;
        // Before anyone can look the device up and read what it learnt.
        device->queryBus();
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            registry.push_back(device);
        }
        device->startEnumeration();
        return kStatusSuccess;
    };
    callbacks.selfManagedIoCleanup = [](Device* fdo) {
        std::shared_ptr<GenericDevice> device = fdo->context<GENERIC_CONTEXT>()->device;
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            std::erase(registry, device);
        }
        device->cancelAll(true);
    };
    init->setPnpPowerCallbacks(callbacks);
    ObjectAttributes attributes;
    attributes.addContext<GENERIC_CONTEXT>();
    Device* fdo = nullptr;
    NtStatus status = Device::create(init, attributes, &fdo);
    if (!ntSuccess(status)) return status;
    fdo->context<GENERIC_CONTEXT>()->device = std::make_shared<GenericDevice>(fdo, path);
    return kStatusSuccess;
}

// What one submitted transfer needs until its completion has run.
struct PendingTransfer {
    UrbTransfer urb{};
    UrbIsochTransfer iso{};
    UrbPipeRequest pipe{};
    UrbOpenStaticStreams open{};
    std::vector<UsbdStreamInformation> streams;
    std::vector<UsbdIsoPacket> packets;
    std::vector<uint8_t> select;  // a select-interface block
    // The block sent: one of the four above.
    void* block = nullptr;
    UrbHeader* header = nullptr;
    std::vector<uint8_t> buffer;
    NtStatus status = kStatusPending;
};

}  // namespace

NtStatus genericDriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = onDeviceAdd;
    return Driver::create(arguments.serviceName, config, {}, driver);
}

std::string describeDevice(const KString& instancePath)
{
    std::shared_ptr<GenericDevice> device = findDevice(instancePath);
    return device ? device->describe() : std::string();
}

namespace {

// The URB of `transfer` in `pending`, for `device`; kStatusInvalidParameter when it has no
// pipe for the endpoint. *in: whether data comes back.
NtStatus prepareTransfer(GenericDevice& device, const Transfer& transfer, PendingTransfer* pending, bool* in)
{
    UrbTransfer& urb = pending->urb;
    urb.header.length = sizeof urb;
    pending->block = &urb;
    pending->header = &urb.header;
    *in = (transfer.endpointAddress & 0x80) != 0;
    switch (transfer.kind) {
        case Transfer::Kind::Control:
            urb.header.function = kUrbControlTransfer;
            std::memcpy(urb.setupPacket, transfer.setup, sizeof urb.setupPacket);
            *in = (transfer.setup[0] & 0x80) != 0;
            pending->buffer = *in ? std::vector<uint8_t>(le16(transfer.setup + 6)) : transfer.outData;
            break;
        case Transfer::Kind::BulkOrInterrupt:
            urb.header.function = kUrbBulkOrInterruptTransfer;
            if (!device.pipeOf(transfer.endpointAddress, &urb.pipeHandle, transfer.streamId)) return kStatusInvalidParameter;
            pending->buffer = *in ? std::vector<uint8_t>(transfer.inLength) : transfer.outData;
            break;
        case Transfer::Kind::Isochronous: {
            UrbIsochTransfer& iso = pending->iso;
            iso.header.length = sizeof iso;
            iso.header.function = kUrbIsochTransfer;
            if (!device.pipeOf(transfer.endpointAddress, &iso.pipeHandle) || transfer.packets == 0) {
                return kStatusInvalidParameter;
            }
            pending->buffer = *in ? std::vector<uint8_t>(transfer.inLength) : transfer.outData;
            // The bytes split evenly, the last packet taking what is left over.
            const uint32_t size = static_cast<uint32_t>(pending->buffer.size());
            pending->packets.assign(transfer.packets, UsbdIsoPacket{});
            for (uint32_t i = 0; i < transfer.packets; ++i) pending->packets[i].offset = size / transfer.packets * i;
            iso.transferFlags = kUsbdStartIsoTransferAsap | (*in ? kUsbdTransferDirectionIn | kUsbdShortTransferOk : 0);
            iso.transferBufferLength = size;
            iso.transferBuffer = pending->buffer.empty() ? nullptr : pending->buffer.data();
            iso.numberOfPackets = transfer.packets;
            iso.packets = pending->packets.data();
            pending->block = &iso;
            pending->header = &iso.header;
            break;
        }
        case Transfer::Kind::ResetPipe:
        case Transfer::Kind::AbortPipe: {
            UrbPipeRequest& pipe = pending->pipe;
            pipe.header.length = sizeof pipe;
            pipe.header.function = transfer.kind == Transfer::Kind::ResetPipe ? kUrbSyncResetPipe : kUrbAbortPipe;
            if (!device.pipeOf(transfer.endpointAddress, &pipe.pipeHandle, transfer.streamId)) return kStatusInvalidParameter;
            *in = false;
            pending->block = &pipe;
            pending->header = &pipe.header;
            break;
        }
        case Transfer::Kind::OpenStreams: {
            UrbOpenStaticStreams& open = pending->open;
            open.header.length = sizeof open;
            open.header.function = kUrbOpenStaticStreams;
            if (!device.pipeOf(transfer.endpointAddress, &open.pipeHandle) || transfer.streams == 0 ||
                device.hasStreams(transfer.endpointAddress)) {
                return kStatusInvalidParameter;
            }
            pending->streams.assign(transfer.streams, UsbdStreamInformation{});
            open.numberOfStreams = transfer.streams;
            open.streamInfoVersion = kUrbOpenStaticStreamsVersion100;
            open.streamInfoSize = sizeof(UsbdStreamInformation);
            open.streams = pending->streams.data();
            *in = false;
            pending->block = &open;
            pending->header = &open.header;
            break;
        }
        case Transfer::Kind::CloseStreams: {
            UrbPipeRequest& pipe = pending->pipe;
            pipe.header.length = sizeof pipe;
            pipe.header.function = kUrbCloseStaticStreams;
            if (!device.pipeOf(transfer.endpointAddress, &pipe.pipeHandle) || !device.hasStreams(transfer.endpointAddress)) {
                return kStatusInvalidParameter;
            }
            *in = false;
            pending->block = &pipe;
            pending->header = &pipe.header;
            break;
        }
        case Transfer::Kind::SelectInterface:
            if (!device.selectInterfaceBlock(transfer.interfaceNumber, transfer.alternateSetting, &pending->select)) {
                return kStatusInvalidParameter;
            }
            *in = false;
            pending->block = pending->select.data();
            pending->header = reinterpret_cast<UrbHeader*>(pending->select.data());
            break;
    }
    urb.transferFlags = *in ? kUsbdTransferDirectionIn | kUsbdShortTransferOk : 0;
    urb.transferBufferLength = static_cast<uint32_t>(pending->buffer.size());
    urb.transferBuffer = pending->buffer.empty() ? nullptr : pending->buffer.data();
    return kStatusSuccess;
}

// What the caller gets of a completed transfer.
void takeResult(const PendingTransfer& pending, bool in, TransferResult* result)
{
    result->status = pending.status;
    result->usbdStatus = pending.header->status;
    // A request that failed (a cancelled one keeps the length it was sent with) moved nothing
    // the caller may use.
    const uint32_t moved = pending.block == &pending.iso ? pending.iso.transferBufferLength : pending.urb.transferBufferLength;
    result->transferred =
        ntSuccess(pending.status) ? std::min<uint32_t>(moved, static_cast<uint32_t>(pending.buffer.size())) : 0;
    if (in) result->inData.assign(pending.buffer.begin(), pending.buffer.begin() + result->transferred);
    for (const UsbdIsoPacket& packet : pending.packets) result->packets.emplace_back(packet.length, packet.status);
}

}  // namespace

NtStatus startTransfer(const KString& instancePath, const Transfer& transfer,
                       std::function<void(const TransferResult&)> done, Request** sent)
{
    std::shared_ptr<GenericDevice> device = findDevice(instancePath);
    if (!device) return kStatusNoSuchDevice;
    if (!device->configured()) return kStatusInvalidDeviceState;
    auto pending = std::make_shared<PendingTransfer>();
    bool in = false;
    if (NtStatus prepared = prepareTransfer(*device, transfer, pending.get(), &in); !ntSuccess(prepared)) return prepared;
    const bool started = device->send(
        pending->block,
        [pending, in, done = std::move(done), device, kind = transfer.kind, endpoint = transfer.endpointAddress](Request* r) {
            pending->status = r->completionStatus();
            // The streams' handles are the device's from now on (or no more, once closed).
            if (kind == Transfer::Kind::OpenStreams && ntSuccess(pending->status)) {
                std::vector<UsbdHandle> handles;
                for (const UsbdStreamInformation& stream : pending->streams) handles.push_back(stream.pipeHandle);
                device->setStreams(endpoint, std::move(handles));
            } else if (kind == Transfer::Kind::CloseStreams) {
                device->setStreams(endpoint, {});
            } else if (kind == Transfer::Kind::SelectInterface && ntSuccess(pending->status) &&
                       pending->header->status == kUsbdStatusSuccess) {
                device->interfaceSelected(pending->select);
            }
            TransferResult result;
            takeResult(*pending, in, &result);
            done(result);
        },
        sent);
    return started ? kStatusSuccess : kStatusNoSuchDevice;
}

NtStatus submitTransfer(const KString& instancePath, const Transfer& transfer, TransferResult* result)
{
    struct Waiter {
        std::mutex mutex;
        std::condition_variable completed;
        bool done = false;
        std::atomic<bool> finished{false};  // `done`, for a waiter that looks before it sleeps
        TransferResult result;
    };
    auto waiter = std::make_shared<Waiter>();
    Request* request = nullptr;
    const NtStatus started = startTransfer(
        instancePath, transfer,
        [waiter](const TransferResult& r) {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            waiter->result = r;
            waiter->done = true;
            waiter->finished.store(true, std::memory_order_release);
            waiter->completed.notify_all();
        },
        &request);
    if (!ntSuccess(started)) return started;
    // A class driver that keeps its device busy gets each completion soon after it asks: a
    // thread whose completions keep coming so looks for it a few microseconds before sleeping.
    const auto waitStarted = std::chrono::steady_clock::now();
    platform::kernelhost::spinUntil([&] { return waiter->finished.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> lock(waiter->mutex);
    if (transfer.cancelAfterMs >= 0 &&
        !waiter->completed.wait_for(lock, std::chrono::milliseconds(transfer.cancelAfterMs), [&] { return waiter->done; })) {
        lock.unlock();
        request->cancel();
        lock.lock();
    }
    // A request that is neither answered nor cancelled ends with its device (removal cancels it).
    waiter->completed.wait(lock, [&] { return waiter->done; });
    lock.unlock();
    platform::kernelhost::noteWait(std::chrono::steady_clock::now() - waitStarted);
    request->dereference();
    *result = std::move(waiter->result);
    return kStatusSuccess;
}

void cancelAllTransfers()
{
    std::vector<std::shared_ptr<GenericDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        devices = registry;
    }
    for (const auto& device : devices) device->cancelAll(false);
}

}  // namespace usbstack
