#include "platform/usbstack/UsbSerialDriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/Urb.h"
#include "platform/usbstack/SerialPort.h"
#include "platform/usbstack/UsbFunctionDevice.h"

using namespace kernel;

namespace usbstack {

namespace {

constexpr uint8_t kCommunicationClass = 0x02, kAbstractControlModel = 0x02, kDataClass = 0x0A;
constexpr uint8_t kSetLineCoding = 0x20, kGetLineCoding = 0x21, kSetControlLineState = 0x22;
constexpr uint16_t kDtrAndRts = 0x0003;
constexpr size_t kLineCodingSize = 7;
// 115200 baud (little-endian), 1 stop bit, no parity, 8 data bits.
constexpr uint8_t kDefaultLineCoding[kLineCodingSize] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
constexpr uint32_t kReadSize = 4096;
// Reads the device fails in a row before the port stops reading from it (a device that fails
// every read would otherwise be asked again at once, for good); the next read of a program
// starts it again.
constexpr unsigned kReadRetries = 3;

// The pipes of the device's ACM function.
struct AcmFunction {
    uint8_t controlInterface = 0;
    UsbdHandle in = 0, out = 0;
};

// The first ACM communication interface, with the first data interface that has a bulk IN
// and a bulk OUT pipe.
bool findAcmFunction(const std::vector<SelectedInterface>& interfaces, AcmFunction* function)
{
    bool control = false, data = false;
    for (const SelectedInterface& i : interfaces) {
        if (!control && i.record.interfaceClass == kCommunicationClass &&
            i.record.interfaceSubClass == kAbstractControlModel) {
            function->controlInterface = i.record.interfaceNumber;
            control = true;
        }
        if (data || i.record.interfaceClass != kDataClass) continue;
        UsbdHandle in = 0, out = 0;
        for (const UsbdPipeInformation& pipe : i.pipes) {
            if (pipe.pipeType != kPipeBulk) continue;
            UsbdHandle& slot = (pipe.endpointAddress & 0x80) ? in : out;
            if (!slot) slot = pipe.pipeHandle;
        }
        if (in && out) {
            function->in = in;
            function->out = out;
            data = true;
        }
    }
    return control && data;
}

UrbTransfer classRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t* buffer, uint32_t length, bool in)
{
    UrbTransfer urb{};
    urb.header.length = sizeof urb;
    urb.header.function = kUrbClassInterface;
    urb.transferFlags = in ? kUsbdTransferDirectionIn | kUsbdShortTransferOk : 0;
    urb.transferBuffer = length ? buffer : nullptr;
    urb.transferBufferLength = length;
    urb.request = request;
    urb.value = value;
    urb.requestIndex = index;
    return urb;
}

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// One device the driver drives: its USB side, its port and the traffic between them. Shared
// by its functional device's context and by every completion still to run.
class UsbSerialFunction : public std::enable_shared_from_this<UsbSerialFunction> {
public:
    UsbSerialFunction(Device* fdo, const KString& path)
        : usb_(std::make_shared<UsbFunctionDevice>(fdo, path, toUtf8(kUsbSerialServiceName))),
          port_([this](const uint8_t* data, size_t length, std::function<void(NtStatus, size_t)> done,
                       std::function<void()>* cancel) { return transmit(data, length, std::move(done), cancel); },
                [this] { resume(); })
    {
    }

    SerialPort& port() { return port_; }
    void start();
    void stop();

private:
    void configured();
    // The class requests before the port opens, each sent from the completion of the one before.
    void sendClassRequest(uint8_t request, uint16_t value, uint8_t* buffer, uint32_t length, bool in,
                          void (UsbSerialFunction::*next)(Request*));
    void lineCodingSet(Request* request);
    void controlLinesSet(Request* request);
    void lineCodingRead(Request* request);
    void open();
    void read();
    void readDone(Request* request);
    void resume();
    bool transmit(const uint8_t* data, size_t length, std::function<void(NtStatus, size_t)> done,
                  std::function<void()>* cancel);
    std::string describe();
    // Logs a class request that failed; the port opens all the same.
    void note(Request* request, const char* what);

    const std::shared_ptr<UsbFunctionDevice> usb_;
    SerialPort port_;
    // Set once configured, before the port opens; read-only afterwards.
    AcmFunction acm_;
    UrbTransfer control_{};
    uint8_t lineCoding_[kLineCodingSize] = {};

    std::mutex mutex_;
    std::string line_ = "not read yet";
    bool stopped_ = false;
    bool opened_ = false;
    bool reading_ = false;
    unsigned readFailures_ = 0;  // failed reads since the last one that brought bytes
    UrbTransfer in_{};
    std::vector<uint8_t> inBuffer_ = std::vector<uint8_t>(kReadSize);
};

void UsbSerialFunction::start()
{
    std::weak_ptr<UsbSerialFunction> weak = weak_from_this();
    usb_->setDescriber([weak] {
        std::shared_ptr<UsbSerialFunction> self = weak.lock();
        return self ? self->describe() : std::string();
    });
    // Before anyone can look the device up and read what it learnt.
    usb_->queryBus();
    UsbFunctionDevice::track(usb_);
    // The USB side holds the callback: a strong reference there would keep this record for good.
    usb_->startEnumeration([weak] {
        if (std::shared_ptr<UsbSerialFunction> self = weak.lock()) self->configured();
    });
}

void UsbSerialFunction::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    port_.withdraw();
    UsbFunctionDevice::untrack(usb_);
    usb_->cancelAll(true);
}

void UsbSerialFunction::configured()
{
    if (!findAcmFunction(usb_->selectedInterfaces(), &acm_)) {
        kernelPrint("usbser: %s has no ACM function with bulk pipes: no COM port", toUtf8(usb_->path()).c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        line_ = "no ACM function";
        return;
    }
    std::memcpy(lineCoding_, kDefaultLineCoding, sizeof lineCoding_);
    sendClassRequest(kSetLineCoding, 0, lineCoding_, kLineCodingSize, false, &UsbSerialFunction::lineCodingSet);
}

void UsbSerialFunction::sendClassRequest(uint8_t request, uint16_t value, uint8_t* buffer, uint32_t length, bool in,
                                         void (UsbSerialFunction::*next)(Request*))
{
    control_ = classRequest(request, value, acm_.controlInterface, buffer, length, in);
    std::shared_ptr<UsbSerialFunction> self = shared_from_this();
    usb_->send(&control_, [self, next](Request* r) { ((*self).*next)(r); });
}

void UsbSerialFunction::note(Request* request, const char* what)
{
    if (ntSuccess(request->completionStatus()) && control_.header.status == kUsbdStatusSuccess) return;
    kernelPrint("usbser: %s of %s failed: status %s, USBD status %s", what, toUtf8(usb_->path()).c_str(),
                hex32(request->completionStatus()).c_str(), hex32(control_.header.status).c_str());
}

void UsbSerialFunction::lineCodingSet(Request* request)
{
    note(request, "SET_LINE_CODING");
    sendClassRequest(kSetControlLineState, kDtrAndRts, nullptr, 0, false, &UsbSerialFunction::controlLinesSet);
}

void UsbSerialFunction::controlLinesSet(Request* request)
{
    note(request, "SET_CONTROL_LINE_STATE");
    std::memset(lineCoding_, 0, sizeof lineCoding_);
    sendClassRequest(kGetLineCoding, 0, lineCoding_, kLineCodingSize, true, &UsbSerialFunction::lineCodingRead);
}

void UsbSerialFunction::lineCodingRead(Request* request)
{
    note(request, "GET_LINE_CODING");
    std::string line = "not read";
    if (ntSuccess(request->completionStatus()) && control_.transferBufferLength >= kLineCodingSize) {
        const uint32_t baud = lineCoding_[0] | lineCoding_[1] << 8 | lineCoding_[2] << 16 |
                              static_cast<uint32_t>(lineCoding_[3]) << 24;
        static const char* const parities = "NOEMS";
        static const char* const stopBits[] = {"1", "1.5", "2"};
        line = std::to_string(baud) + " baud, " + std::to_string(lineCoding_[6]) + " data bits, parity " +
               (lineCoding_[5] < 5 ? std::string(1, parities[lineCoding_[5]]) : std::to_string(lineCoding_[5])) +
               ", stop bits " + (lineCoding_[4] < 3 ? stopBits[lineCoding_[4]] : std::to_string(lineCoding_[4]));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line_ = line;
    }
    open();
}

void UsbSerialFunction::open()
{
    if (!ntSuccess(port_.publish(usb_->path(), true))) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        opened_ = true;
        reading_ = true;
    }
    read();
}

void UsbSerialFunction::read()
{
    in_ = UrbTransfer{};
    in_.header.length = sizeof in_;
    in_.header.function = kUrbBulkOrInterruptTransfer;
    in_.pipeHandle = acm_.in;
    in_.transferFlags = kUsbdTransferDirectionIn | kUsbdShortTransferOk;
    in_.transferBuffer = inBuffer_.data();
    in_.transferBufferLength = kReadSize;
    std::shared_ptr<UsbSerialFunction> self = shared_from_this();
    if (!usb_->send(&in_, [self](Request* r) { self->readDone(r); })) {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = false;
    }
}

void UsbSerialFunction::readDone(Request* request)
{
    {
        // Held while the port takes the bytes: a resume that the port asks for meanwhile
        // must see whether this read goes on.
        std::lock_guard<std::mutex> lock(mutex_);
        const bool ok = ntSuccess(request->completionStatus()) && in_.header.status == kUsbdStatusSuccess;
        if (!ok) {
            // One failed transfer (a time-out or a stall the server reported) does not end
            // the port's reading: the bytes the device sends afterwards would be lost.
            if (stopped_ || ++readFailures_ > kReadRetries) {
                reading_ = false;
                if (!stopped_) {
                    kernelPrint("usbser: reading from %s stopped: status %s, USBD status %s",
                                toUtf8(usb_->path()).c_str(), hex32(request->completionStatus()).c_str(),
                                hex32(in_.header.status).c_str());
                    // A program's read that waits now would wait for good: it gets the failure,
                    // and its next read starts the reading again. (Under the lock: a read that
                    // comes meanwhile starts the reading once this has stopped it.)
                    const NtStatus status = ntSuccess(request->completionStatus()) ? kStatusUnsuccessful
                                                                                   : request->completionStatus();
                    port_.failWaitingReads(status);
                }
                return;
            }
        } else {
            readFailures_ = 0;
            const bool more = port_.received(inBuffer_.data(), std::min<uint32_t>(in_.transferBufferLength, kReadSize));
            if (!more || stopped_) {
                reading_ = false;
                return;
            }
        }
    }
    read();
}

void UsbSerialFunction::resume()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reading_ || stopped_ || !opened_) return;
        reading_ = true;
        readFailures_ = 0;
    }
    read();
}

bool UsbSerialFunction::transmit(const uint8_t* data, size_t length, std::function<void(NtStatus, size_t)> done,
                                 std::function<void()>* cancel)
{
    // The bulk OUT transfer, with the request it went down in, kept (referenced) until it ends
    // so that the write can give it up.
    struct Transfer {
        UrbTransfer urb{};
        std::mutex mutex;
        Request* sent = nullptr;
        bool ended = false;
    };
    auto transfer = std::make_shared<Transfer>();
    UrbTransfer& urb = transfer->urb;
    urb.header.length = sizeof urb;
    urb.header.function = kUrbBulkOrInterruptTransfer;
    urb.pipeHandle = acm_.out;
    urb.transferBuffer = const_cast<uint8_t*>(data);
    urb.transferBufferLength = static_cast<uint32_t>(length);
    // The reference on the request is dropped by whichever comes second: its end, or send
    // handing it back.
    Request* sent = nullptr;
    const bool started = usb_->send(
        &urb,
        [transfer, done = std::move(done)](Request* r) {
            NtStatus status = r->completionStatus();
            if (ntSuccess(status) && transfer->urb.header.status != kUsbdStatusSuccess) status = kStatusUnsuccessful;
            done(status, ntSuccess(status) ? transfer->urb.transferBufferLength : 0);
            Request* held;
            {
                std::lock_guard<std::mutex> lock(transfer->mutex);
                transfer->ended = true;
                held = std::exchange(transfer->sent, nullptr);
            }
            if (held) held->dereference();
        },
        &sent);
    if (!started) return false;
    {
        std::lock_guard<std::mutex> lock(transfer->mutex);
        if (!transfer->ended) sent = std::exchange(transfer->sent, sent);
    }
    if (sent) sent->dereference();
    *cancel = [transfer] {
        Request* r = nullptr;
        {
            std::lock_guard<std::mutex> lock(transfer->mutex);
            if (transfer->ended || !transfer->sent) return;
            r = transfer->sent;
            r->reference();
        }
        r->cancel();
        r->dereference();
    };
    return true;
}

std::string UsbSerialFunction::describe()
{
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line = line_;
    }
    return "Serial line coding: " + line + "\n" + port_.describe();
}

struct SERIAL_CONTEXT {
    std::shared_ptr<UsbSerialFunction> function;
};

NtStatus onDeviceAdd(Driver*, DeviceInit* init)
{
    const KString path = init->instancePath();
    PnpPowerCallbacks callbacks;
    callbacks.selfManagedIoInit = [](Device* fdo) {
        fdo->context<SERIAL_CONTEXT>()->function->start();
        return kStatusSuccess;
    };
    callbacks.selfManagedIoCleanup = [](Device* fdo) { fdo->context<SERIAL_CONTEXT>()->function->stop(); };
    init->setPnpPowerCallbacks(callbacks);
    init->setIoType(DeviceIoType::Buffered);
    init->setExclusive(true);  // a COM port serves one program at a time
    ObjectAttributes attributes;
    attributes.addContext<SERIAL_CONTEXT>();
    Device* fdo = nullptr;
    NtStatus status = Device::create(init, attributes, &fdo);
    if (!ntSuccess(status)) return status;
    auto function = std::make_shared<UsbSerialFunction>(fdo, path);
    fdo->context<SERIAL_CONTEXT>()->function = function;
    return function->port().attach(fdo);
}

}  // namespace

NtStatus usbSerialDriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = onDeviceAdd;
    return Driver::create(arguments.serviceName, config, {}, driver);
}

}  // namespace usbstack
