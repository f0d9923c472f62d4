/*
 * Sends URBs to USB devices on behalf of callers and hands the results back. onDeviceAdd gives
 * each device a UsbFunctionDevice, which the start callback makes findable by instance path and
 * the cleanup callback withdraws again. startTransfer looks the device up, has prepareTransfer
 * build the URB in a PendingTransfer, and sends it; the completion updates the device's streams or
 * pipes, has takeResult fill a TransferResult and calls the caller's function. submitTransfer is
 * the same path with a wait on top. Transfers are refused until the device is both tracked and
 * configured.
 */
#include "platform/usbstack/GenericUsbDriver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/kernel/CallerRequests.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/Urb.h"
#include "platform/usbstack/UsbFunctionDevice.h"
#include "platform/win32/WorkCondition.h"

using namespace kernel;

namespace usbstack {

namespace {

// The low byte comes first whatever the host's own byte order: the bytes 0x12 0x01 give 0x0112,
// which is 274.
uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

struct GENERIC_CONTEXT {
    std::shared_ptr<UsbFunctionDevice> device;
};

// Sets the callbacks on `init` before Device::create takes it, and fills the context only once the
// fdo exists. Both callbacks use the context's pointer unchecked, so it must be set before either
// of them runs.
NtStatus onDeviceAdd(Driver*, DeviceInit* init)
{
    const KString path = init->instancePath();
    PnpPowerCallbacks callbacks;
    callbacks.selfManagedIoInit = [](Device* fdo) {
        std::shared_ptr<UsbFunctionDevice> device = fdo->context<GENERIC_CONTEXT>()->device;
        // Before anyone can look the device up and read what it learnt.
        device->queryBus();
        UsbFunctionDevice::track(device);
        device->startEnumeration();
        return kStatusSuccess;
    };
    callbacks.selfManagedIoCleanup = [](Device* fdo) {
        std::shared_ptr<UsbFunctionDevice> device = fdo->context<GENERIC_CONTEXT>()->device;
        // Untracked first, so no new lookup finds the device while its requests are cancelled; a
        // caller that found it earlier keeps its own reference.
        UsbFunctionDevice::untrack(device);
        device->cancelAll(true);
    };
    init->setPnpPowerCallbacks(callbacks);
    ObjectAttributes attributes;
    attributes.addContext<GENERIC_CONTEXT>();
    Device* fdo = nullptr;
    NtStatus status = Device::create(init, attributes, &fdo);
    if (!ntSuccess(status)) return status;
    fdo->context<GENERIC_CONTEXT>()->device = std::make_shared<UsbFunctionDevice>(fdo, path, toUtf8(kGenericServiceName));
    return kStatusSuccess;
}

// What one submitted transfer needs until its completion has run.
struct PendingTransfer {
    // The blocks carry raw pointers into the vectors, and `block` and `header` point into this
    // object or its `select` bytes. So it must not move, nor its vectors be resized, from
    // prepareTransfer until the completion has run; startTransfer keeps it behind a shared_ptr for
    // that.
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
    std::shared_ptr<UsbFunctionDevice> device = UsbFunctionDevice::find(instancePath);
    return device ? device->describe() : std::string();
}

namespace {

// The URB of `transfer` in `pending`, for `device`; kStatusInvalidParameter when it has no
// pipe for the endpoint. *in: whether data comes back.
NtStatus prepareTransfer(UsbFunctionDevice& device, const Transfer& transfer, PendingTransfer* pending, bool* in)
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
            // The length comes from wLength in setup bytes 6 and 7, not from inLength: 0x40 0x00
            // makes a 64-byte buffer. The direction comes from the setup packet too, overriding
            // the endpoint address.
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
            // Zero packets are refused here because the offsets below divide by the count.
            if (!device.pipeOf(transfer.endpointAddress, &iso.pipeHandle) || transfer.packets == 0) {
                return kStatusInvalidParameter;
            }
            pending->buffer = *in ? std::vector<uint8_t>(transfer.inLength) : transfer.outData;
            // The bytes split evenly, the last packet taking what is left over.
            const uint32_t size = static_cast<uint32_t>(pending->buffer.size());
            pending->packets.assign(transfer.packets, UsbdIsoPacket{});
            // The division comes first, so each packet starts at a multiple of the rounded-down
            // size: 1000 bytes in 3 packets start at 0, 333 and 666, which leaves 334 for the
            // last.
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
            // The device builds this block as bytes with the URB header at their start. They stay
            // in `pending` because interfaceSelected reads them after the completion.
            if (!device.selectInterfaceBlock(transfer.interfaceNumber, transfer.alternateSetting, &pending->select)) {
                return kStatusInvalidParameter;
            }
            *in = false;
            pending->block = pending->select.data();
            pending->header = reinterpret_cast<UrbHeader*>(pending->select.data());
            break;
    }
    // Runs for every kind, though only control, bulk and interrupt transfers send `urb`. For the
    // requests without data it leaves a length of 0, which takeResult then reads as nothing moved.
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
    // The cap keeps the copy below inside the buffer: a 64-byte read that brought 18 bytes gives
    // 18, and a reported 100 would give 64.
    result->transferred =
        ntSuccess(pending.status) ? std::min<uint32_t>(moved, static_cast<uint32_t>(pending.buffer.size())) : 0;
    if (in) result->inData.assign(pending.buffer.begin(), pending.buffer.begin() + result->transferred);
    result->packets.reserve(pending.packets.size());
    // Filled whatever the request's status, so a failed isochronous transfer still shows its
    // packets' entries; empty for the other kinds.
    for (const UsbdIsoPacket& packet : pending.packets) result->packets.emplace_back(packet.length, packet.status);
}

}  // namespace

NtStatus startTransfer(const KString& instancePath, const Transfer& transfer,
                       std::function<void(const TransferResult&)> done, Request** sent)
{
    // A caller that has gone sends nothing more (what it sent is cancelled: CallerRequests).
    if (!currentCallerIsPresent()) return kStatusCancelled;
    std::shared_ptr<UsbFunctionDevice> device = UsbFunctionDevice::find(instancePath);
    if (!device) return kStatusNoSuchDevice;
    if (!device->configured()) return kStatusInvalidDeviceState;
    auto pending = std::make_shared<PendingTransfer>();
    bool in = false;
    if (NtStatus prepared = prepareTransfer(*device, transfer, pending.get(), &in); !ntSuccess(prepared)) return prepared;
    Request* request = nullptr;
    // The completion owns `pending` and `device`, so the URB, its buffer and the device object
    // last until it has run, even if this function returned long before.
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
                // Forgotten whatever the close's status, unlike the two other cases, which change
                // the device only on success.
                device->setStreams(endpoint, {});
            } else if (kind == Transfer::Kind::SelectInterface && ntSuccess(pending->status) &&
                       pending->header->status == kUsbdStatusSuccess) {
                // Both the request and the URB must have succeeded; otherwise the device is not
                // told of the new setting.
                device->interfaceSelected(pending->select);
            }
            TransferResult result;
            takeResult(*pending, in, &result);
            done(result);
        },
        &request);
    if (!started) return kStatusNoSuchDevice;
    // The request may have completed by now; the reference that send handed out keeps it valid
    // here. That reference then goes to the caller through `sent` or is dropped.
    addToCurrentCaller(request);
    if (sent) {
        *sent = request;
    } else {
        request->dereference();
    }
    return kStatusSuccess;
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
    // Shared with the completion, which may still be inside notify_all or releasing the mutex when
    // this function wakes and returns.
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
    // Only a shortcut: whether or not the flag was seen, the waits below decide by `done` under
    // the mutex.
    platform::spinUntil([&] { return waiter->finished.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // A negative limit skips the timed wait. With 0 the request is cancelled at once unless it is
    // already done; the time counts from the end of the spin.
    if (transfer.cancelAfterMs >= 0 &&
        !waiter->completed.wait_for(lock, std::chrono::milliseconds(transfer.cancelAfterMs), [&] { return waiter->done; })) {
        // Released because cancel may complete the request on this very thread, and the completion
        // takes the same mutex, which is not recursive.
        lock.unlock();
        request->cancel();
        lock.lock();
    }
    // A request that is neither answered nor cancelled ends with its device (removal cancels it).
    waiter->completed.wait(lock, [&] { return waiter->done; });
    lock.unlock();
    platform::noteWait(std::chrono::steady_clock::now() - waitStarted);
    // Gives back the reference from startTransfer, held until here for cancel. The result can be
    // moved without the lock, as the completion runs once and has already written it.
    request->dereference();
    *result = std::move(waiter->result);
    return kStatusSuccess;
}

void cancelAllTransfers()
{
    // Devices stay tracked here; only the cleanup callback untracks them.
    for (const auto& device : UsbFunctionDevice::tracked()) device->cancelAll(false);
}

}  // namespace usbstack
