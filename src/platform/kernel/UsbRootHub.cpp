/*
 * Makes plugged-in devices into device nodes and answers the requests sent to those nodes.
 * usbRootHubEnumerate starts a chain of control transfers that reads a device's descriptors; at
 * its end the device is reported to the controller's child list, whose createNode callback builds
 * the node and its queue. Requests then arrive at pdoRequest, and URBs go through submitUrb to the
 * controller driver's callbacks or to the select routines, which replace the device's endpoints.
 * ROOT_HUB_DEVICE_CONTEXT is the state that enumeration, node creation and plug-out share, and its
 * mutex decides the race between reporting a device and losing it.
 */
#include "platform/kernel/UsbRootHub.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/KString.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/UrbSetup.h"
#include "platform/kernel/UsbController.h"
#include "platform/kernel/UsbStreams.h"
#include "platform/kernel/UsbdStatus.h"

namespace kernel {

namespace {

// Descriptor type numbers: they sit in byte 1 of each descriptor, and the enumeration puts them in
// the high byte of wValue to ask for one, so the configuration descriptor is asked for with
// 0x0200.
constexpr uint8_t kDeviceDescriptorType = 1, kConfigurationDescriptorType = 2, kStringDescriptorType = 3,
                  kInterfaceDescriptorType = 4, kEndpointDescriptorType = 5, kEndpointCompanionDescriptorType = 48;
// The usable stream ids of a SuperSpeed bulk endpoint run from 1 to this.
constexpr uint32_t kMaxStreamId = 65533;
// The language goes in wIndex of the string requests, while the locale below labels the text of
// the node; both are US English.
constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr uint32_t kLocaleEnglishUs = 0x409;
// Goes into each internal URB as its timeout; the answer limit below adds 2000 ms to it, so a step
// is cancelled after 5000 ms, when the controller driver has had its chance to time it out itself.
constexpr uint32_t kControlTimeoutMs = 3000;
// An enumeration step still unanswered this long after the device's own time limit is given
// up (cancelled); a failed enumeration is tried again this many times in all, this far apart.
constexpr auto kEnumerationAnswerLimit = std::chrono::milliseconds(kControlTimeoutMs + 2000);
// attempt_ starts at 1, so failures of attempts 1 and 2 start another one and the failure of
// attempt 3 is final.
constexpr int kEnumerationAttempts = 3;
constexpr auto kEnumerationRetryDelay = std::chrono::milliseconds(500);
// An interface record is a 16-byte head followed by 20 bytes for each pipe, so a record with three
// pipes takes 76 bytes.
constexpr size_t kInterfaceEntrySize = 16, kPipeEntrySize = 20;

// Reads byte by byte, so p needs no alignment: the bytes 34 12 give 0x1234. The caller makes sure
// that two bytes are there.
uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The text is cut at 95 characters; the ids and locations built here stay well below that.
KString formatted(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c);
    return toKString(text);
}

// What the root hub learnt of a device, on the device itself.
struct ROOT_HUB_DEVICE_CONTEXT {
    // Guards all the fields below. The completion callbacks of the enumeration, the list's
    // createNode, URBs of the node's drivers and the plug-out read or write them from different
    // threads.
    std::mutex mutex;
    // Set under the mutex together with the report itself, so that a plug-out knows whether there
    // is a child to withdraw or a device to delete.
    bool reported;  // its node was reported present
    bool gone;      // plugged out
    // Kept here because the device's own port() is 0 once it is off the bus, while createNode
    // still needs the number for the node's ids and location.
    uint32_t port;  // where it was enumerated
    uint8_t device[18];
    // The whole configuration set as received, possibly shorter than the total length its head
    // announces; those who walk it check each descriptor against the size.
    std::vector<uint8_t> configuration;
    KString serial;
    KString product;  // the device's own name for itself, empty when it gives none
};

// One child of the controller's list: the device, referenced by the list's copy.
struct RootHubChild {
    UsbDevice* device;
};

// Also how usbRootHubDeviceOf tells a node of this hub from another device: a device without this
// context is not one.
struct ROOT_HUB_PDO_CONTEXT {
    UsbDevice* device;  // referenced until the node is deleted
};

// Sends one control transfer down the device's default control endpoint from inside the
// extension; `done` runs once with the completed request. With `sent`, the request is handed
// back referenced (the caller dereferences it), so that it can be cancelled while it waits.
bool submitControl(UsbDevice* device, UrbTransfer* urb, const UrbSetup& setup, void* buffer,
                   std::function<void(Request*)> done, Request** sent = nullptr)
{
    // Handle 0 names the default control endpoint. It is referenced until the transfer has been
    // handed over, and its absence is reported as false without running `done`.
    UsbEndpoint* control = device->referenceEndpoint(0);
    if (!control) return false;
    *urb = UrbTransfer{};
    urb->header.length = sizeof *urb;
    urb->header.function = kUrbControlTransferEx;
    urb->pipeHandle = control->handle();
    // Bit 7 of the request type is the direction: 0x80 reads from the device, and then a shorter
    // answer than asked for is accepted, as with strings asked for at 255 bytes. 0x00 and 0x01
    // send to the device and need no flag.
    urb->transferFlags = (setup.requestType & 0x80) ? kUsbdTransferDirectionIn | kUsbdShortTransferOk : 0;
    urb->transferBufferLength = setup.length;
    urb->transferBuffer = setup.length ? buffer : nullptr;
    urb->timeout = kControlTimeoutMs;
    writeSetupPacket(setup, urb->setupPacket);
    RequestSetup requestSetup;
    requestSetup.parameters.type = RequestType::InternalDeviceControl;
    requestSetup.parameters.ioControlCode = kIoctlInternalUsbSubmitUrb;
    requestSetup.parameters.arguments[0] = urb;
    // The request carries only pointers to the URB and the buffer, so the caller must keep both
    // alive until `done` has run.
    requestSetup.onCompleted = std::move(done);
    Request* request = nullptr;
    // Without a request there is nothing to complete, so `done` does not run; callers must undo on
    // false whatever they left for `done` to release.
    if (!ntSuccess(Request::create(std::move(requestSetup), &request))) {
        control->dereference();
        return false;
    }
    if (sent) {
        // Taken before the transfer is handed over: the controller driver may complete the request
        // inside onTransfer, after which it could no longer be referenced.
        request->reference();
        *sent = request;
    }
    device->controller()->callbacks().onTransfer(control, request);
    control->dereference();
    return true;
}

// Both statuses have to be good. A success says nothing about how much arrived, so the callers
// that need a minimum check transferBufferLength themselves.
bool transferred(Request* request, const UrbTransfer& urb)
{
    return ntSuccess(request->completionStatus()) && urb.header.status == kUsbdStatusSuccess;
}

// The enumeration of one plugged-in device: device descriptor, configuration descriptor (its
// head, then all of it), then the product and serial number strings the device has. A device
// that refuses a step, or leaves it unanswered, is enumerated again from its start a moment
// later, as a hub does with a device that does not come up at the first go: without its node
// the device would hold its port, used, with nothing on this machine able to reach it.
class Enumeration : public std::enable_shared_from_this<Enumeration> {
public:
    // The device is referenced for as long as the enumeration lives, that is, while a completion
    // callback, a watching thread or a retry thread still holds the shared pointer.
    Enumeration(UsbController* controller, UsbDevice* device) : controller_(controller), device_(device)
    {
        device_->reference();
    }
    ~Enumeration() { device_->dereference(); }

    // Asks for the 18-byte device descriptor, which is the first step of every attempt. The steps
    // follow one another from completion to completion: readDevice, readHead, readConfiguration,
    // the two strings, finish.
    void start()
    {
        send({0x80, 6, kDeviceDescriptorType << 8, 0, 18}, device_data_, [](Enumeration* e, Request* r) { e->readDevice(r); });
    }

private:
    using Step = void (*)(Enumeration*, Request*);
    // One step is under way at a time, because all of them use urb_; a step may send the next one
    // only after it has read what it needs from the URB.
    void send(const UrbSetup& setup, void* buffer, Step step)
    {
        auto self = shared_from_this();
        uint64_t sentAs = 0;
        {
            // The number is taken before the transfer is submitted, since the answer can come
            // while submitControl is still running.
            std::lock_guard<std::mutex> lock(watchMutex_);
            sentAs = ++sent_;
        }
        Request* request = nullptr;
        const bool sent = submitControl(
            device_, &urb_, setup, buffer,
            [self, step](Request* r) {
                // The answer is noted before the step runs, because the step may send the next
                // transfer or start over.
                self->answered();
                step(self.get(), r);
            },
            &request);
        if (!sent) return fail("cannot reach the default control endpoint");
        // The thread takes over the reference that submitControl gave to `request` and drops it at
        // the end of watch(). It also holds the enumeration, so both outlive the wait.
        std::thread([self, request, sentAs] { self->watch(request, sentAs); }).detach();
    }
    void answered()
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        ++answered_;
        watchChanged_.notify_all();
    }
    // Cancels the step sent as `sentAs` when no answer has come in time (its cancellation then
    // fails the step).
    void watch(Request* request, uint64_t sentAs)
    {
        std::unique_lock<std::mutex> lock(watchMutex_);
        const bool inTime = watchChanged_.wait_for(lock, kEnumerationAnswerLimit, [&] { return answered_ >= sentAs; });
        // Cancelling can complete the request on this very thread, and its completion calls
        // answered(), which takes the same mutex; holding the lock over cancel() would deadlock.
        lock.unlock();
        if (!inTime) {
            kernelPrint("usbroothub: the device on port %u did not answer in time", device_->port());
            request->cancel();
        }
        request->dereference();
    }
    bool gone() const
    {
        auto* state = device_->context<ROOT_HUB_DEVICE_CONTEXT>();
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->gone;
    }
    void readDevice(Request* r)
    {
        // Fewer than 18 bytes would leave the rest of device_data_ as an earlier attempt or the
        // initial zeros left it, and the ids are made from those bytes.
        if (!transferred(r, urb_) || urb_.transferBufferLength < 18 || device_data_[1] != kDeviceDescriptorType) {
            return fail("device descriptor");
        }
        send({0x80, 6, kConfigurationDescriptorType << 8, 0, 9}, head_, [](Enumeration* e, Request* r) { e->readHead(r); });
    }
    void readHead(Request* r)
    {
        // Bytes 2 and 3 of the head hold the length of the whole set. Less than the 9 bytes of the
        // head itself cannot be right and would make the next read too short to hold even that.
        if (!transferred(r, urb_) || urb_.transferBufferLength < 9 || head_[1] != kConfigurationDescriptorType ||
            le16(head_ + 2) < 9) {
            return fail("configuration descriptor");
        }
        // Sized before the transfer and not touched until it has ended, since the URB points into
        // the vector. A head that says 32 bytes makes the next step ask for all 32, the head
        // included.
        configuration_.assign(le16(head_ + 2), 0);
        send({0x80, 6, kConfigurationDescriptorType << 8, 0, static_cast<uint16_t>(configuration_.size())},
             configuration_.data(), [](Enumeration* e, Request* r) { e->readConfiguration(r); });
    }
    void readConfiguration(Request* r)
    {
        if (!transferred(r, urb_)) return fail("configuration set");
        // Cuts the set to what really came, so that the zeros it was filled with are not taken for
        // descriptors; the smaller of the two lengths is kept.
        configuration_.resize(std::min<size_t>(configuration_.size(), urb_.transferBufferLength));
        // Bytes 15 and 16 of the device descriptor are the indexes of the product and the serial
        // number string. The product is stored before the second request is sent, because both
        // strings are read into string_.
        askString(device_data_[15], [](Enumeration* e, Request* r) {
            e->product_ = e->stringRead(r);
            e->askString(e->device_data_[16], [](Enumeration* self, Request* read) {
                self->serial_ = self->stringRead(read);
                self->finish();
            });
        });
    }
    // Asks for string `index` in US English and goes on with `step`; a device without that
    // string (index 0) goes on at once, as if it had been read empty.
    void askString(uint8_t index, Step step)
    {
        // The step gets a null request here, which stringRead takes as an empty string; a step
        // used with askString must not use the request in any other way.
        if (index == 0) return step(this, nullptr);
        send({0x80, 6, static_cast<uint16_t>(kStringDescriptorType << 8 | index), kLanguageEnglishUs, sizeof string_},
             string_, step);
    }
    // The string just read; empty when it was not: a device whose product or serial cannot be
    // read is still enumerated, described as any device and named by its port.
    KString stringRead(Request* r) const
    {
        KString text;
        if (!r || !transferred(r, urb_) || urb_.transferBufferLength < 2 || string_[1] != kStringDescriptorType) return text;
        // The length the string claims, the bytes that arrived and the buffer each limit the text.
        const size_t length = std::min<size_t>({string_[0], urb_.transferBufferLength, sizeof string_});
        // The first two bytes are length and type, the rest is UTF-16. A length of 10 gives the
        // four characters at 2, 4, 6 and 8; with 9, the odd last byte is left out and three
        // remain.
        for (size_t at = 2; at + 1 < length; at += 2) text.push_back(static_cast<char16_t>(le16(string_ + at)));
        return text;
    }
    void fail(const char* step)
    {
        // Giving up starts nothing new, so the enumeration is freed once the last callback or
        // thread lets go of it. A device that has been plugged out is not tried again, whatever
        // attempt it is at.
        if (attempt_ >= kEnumerationAttempts || gone()) {
            kernelPrint("usbroothub: the device on port %u did not enumerate: %s", device_->port(), step);
            return;
        }
        kernelPrint("usbroothub: the device on port %u did not enumerate (%s), trying again", device_->port(), step);
        ++attempt_;
        auto self = shared_from_this();
        // The delay gets a thread of its own because fail() usually runs in a completion callback,
        // which must not be held up for half a second.
        std::thread([self] {
            std::this_thread::sleep_for(kEnumerationRetryDelay);
            // Asked again after the delay, since the device may have been unplugged meanwhile.
            if (!self->gone()) self->start();
        }).detach();
    }
    void finish()
    {
        auto* state = device_->context<ROOT_HUB_DEVICE_CONTEXT>();
        // Held from the check of `gone` until `reported` is set. Otherwise a plug-out in between
        // would find the device unreported and delete it, and it would be reported afterwards.
        // createNode takes the same mutex, which is not recursive, so it must not be run on this
        // thread within the call that reports the child.
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->gone) return;
        std::memcpy(state->device, device_data_, sizeof state->device);
        state->configuration = configuration_;
        state->serial = serial_;
        state->product = product_;
        state->port = device_->port();
        // This description is only borrowed for the call and takes no reference; the list makes
        // its own through the duplicate callback, which does.
        RootHubChild child{device_};
        if (ntSuccess(controller_->device()->defaultChildList()->addOrUpdatePresent(&child))) {
            state->reported = true;
        } else {
            kernelPrint("usbroothub: the device on port %u could not be reported", state->port);
        }
    }

    UsbController* const controller_;
    UsbDevice* const device_;
    int attempt_ = 1;
    std::mutex watchMutex_;
    std::condition_variable watchChanged_;
    uint64_t sent_ = 0, answered_ = 0;  // steps sent and answered, counted over every attempt
    UrbTransfer urb_{};
    uint8_t device_data_[18] = {};
    uint8_t head_[9] = {};
    std::vector<uint8_t> configuration_;
    uint8_t string_[255] = {};
    KString product_;
    KString serial_;
};

// A device is described by its product string, as the USB 2 hub describes it by the server's
// text for it; its control characters become blanks, so that it shows on one line. A device
// that names no product is a "USB Device".
KString describedAs(const KString& product)
{
    KString text;
    for (char16_t c : product) text.push_back(c < 0x20 || c == 0x7F ? u' ' : c);
    // Blanks at both ends are dropped, so a tab followed by "My Disk" and a blank becomes "My
    // Disk". An empty or all-blank text has no first character and takes the default.
    const size_t first = text.find_first_not_of(u' '), last = text.find_last_not_of(u' ');
    return first == KString::npos ? KString(u"USB Device") : text.substr(first, last - first + 1);
}

// Accepts printable ASCII except the blank, the backslash, which separates the parts of an
// instance path, and the comma.
bool isInstanceIdChar(char16_t c)
{
    return c > 0x20 && c < 0x7F && c != u'\\' && c != u',';
}

// The class triple the compatible ids name: the device's, or its first interface's when the
// device leaves it to its interfaces.
void classOf(const ROOT_HUB_DEVICE_CONTEXT& state, uint8_t triple[3], unsigned* interfaces)
{
    // Bytes 4 to 6 of the device descriptor are class, subclass and protocol. The caller holds the
    // state's mutex.
    std::memcpy(triple, state.device + 4, 3);
    *interfaces = state.configuration.size() >= 5 ? state.configuration[4] : 0;
    // Class 0 means that the interfaces say what the device is. When no interface descriptor is
    // found either, the triple stays as the device gave it, with class 0.
    if (triple[0] != 0) return;
    const std::vector<uint8_t>& c = state.configuration;
    // Each descriptor begins with its own length, which leads to the next one. A length below 2
    // ends the walk, as 0 would keep it in place for ever.
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == kInterfaceDescriptorType && c[at] >= 9 && at + 9 <= c.size()) {
            // In an interface descriptor the same three values are at bytes 5 to 7.
            std::memcpy(triple, c.data() + at + 5, 3);
            return;
        }
    }
}

void completeUrb(Request* request, NtStatus status, UsbdStatus usbd)
{
    // The URB's status is written first, because completing the request gives the URB back to its
    // sender, who may free it at once. The request must carry a URB.
    static_cast<UrbHeader*>(request->parameters().arguments[0])->status = usbd;
    request->complete(status);
}

// The endpoints of an interface in one alternate setting, from a configuration set.
std::vector<UsbDevice::EndpointLayout> endpointsOf(const uint8_t* set, size_t size, uint8_t number, uint8_t alternate,
                                                 const uint8_t** interfaceDescriptor)
{
    std::vector<UsbDevice::EndpointLayout> endpoints;
    // True while the walk is among the descriptors of the wanted setting. The next interface
    // descriptor, be it another interface or another alternate setting of this one, turns it off
    // again.
    bool inside = false;
    *interfaceDescriptor = nullptr;
    // Stops at the first descriptor that is too short or runs past the end, and keeps the
    // endpoints found so far. *interfaceDescriptor points into `set`, so it is valid only as long
    // as the caller keeps that buffer.
    for (size_t at = 0; at + 2 <= size && set[at] >= 2 && at + set[at] <= size; at += set[at]) {
        const uint8_t* d = set + at;
        if (d[1] == kInterfaceDescriptorType && d[0] >= 9) {
            inside = d[2] == number && d[3] == alternate;
            if (inside) *interfaceDescriptor = d;
        } else if (inside && d[1] == kEndpointDescriptorType && d[0] >= 7) {
            // The low two bits of the attributes are the transfer type and the low eleven of
            // wMaxPacketSize the packet size; the bits above are dropped, so 0x1400 gives 1024.
            endpoints.push_back({d[2], static_cast<UsbdPipeType>(d[3] & 3), static_cast<uint16_t>(le16(d + 4) & 0x7FF),
                                 d[6], number});
        } else if (inside && d[1] == kEndpointCompanionDescriptorType && d[0] >= 6 && !endpoints.empty() &&
                   endpoints.back().type == kPipeBulk) {
            // Its companion gives a SuperSpeed bulk endpoint 2^MaxStreams streams (none for 0).
            const uint8_t exponent = d[3] & 0x1F;
            // An exponent of 4 gives 16 streams; 16 gives 65536, which is cut to 65533, and larger
            // exponents are treated as 16.
            endpoints.back().maxStreams = exponent ? std::min<uint32_t>(1u << std::min<uint8_t>(exponent, 16), kMaxStreamId) : 0;
        }
    }
    return endpoints;
}

// Fills one interface record (and its pipes) after its endpoints were made.
void fillInterface(uint8_t* record, size_t room, const uint8_t* interfaceDescriptor,
                   const std::vector<UsbDevice::EndpointLayout>& endpoints, const std::vector<UsbdHandle>& handles)
{
    UsbdInterfaceInformation info;
    // The record is copied out and back instead of being used in place, so that its position in
    // the caller's block needs no alignment.
    std::memcpy(&info, record, sizeof info);
    info.interfaceClass = interfaceDescriptor[5];
    info.interfaceSubClass = interfaceDescriptor[6];
    info.interfaceProtocol = interfaceDescriptor[7];
    // An interface without pipes has no pipe handle to derive its own from, so its number is used:
    // interface 2 gets 0x1002. Otherwise it is the first pipe's handle with the top bit set.
    info.interfaceHandle = handles.empty() ? 0x1000u | interfaceDescriptor[2] : handles.front() | 0x80000000u;
    // Counts the pipe entries that fit behind the head: a room of 56 bytes leaves 40, enough for
    // two.
    const uint32_t room_pipes = room >= kInterfaceEntrySize ? static_cast<uint32_t>((room - kInterfaceEntrySize) / kPipeEntrySize) : 0;
    // The smallest of the endpoints found, the entries that fit and the count the caller set,
    // where 0 sets no limit. With three endpoints and room for two, two are written and reported.
    info.numberOfPipes = std::min<uint32_t>({static_cast<uint32_t>(endpoints.size()), room_pipes,
                                             info.numberOfPipes ? info.numberOfPipes : UINT32_MAX});
    std::memcpy(record, &info, sizeof info);
    for (uint32_t i = 0; i < info.numberOfPipes; ++i) {
        UsbdPipeInformation pipe{};
        std::memcpy(&pipe, record + kInterfaceEntrySize + kPipeEntrySize * i, sizeof pipe);
        pipe.maximumPacketSize = endpoints[i].maximumPacketSize;
        pipe.endpointAddress = endpoints[i].address;
        pipe.interval = endpoints[i].interval;
        pipe.pipeType = endpoints[i].type;
        // Endpoint and handle are matched by position, so `handles` must be in the order of
        // `endpoints` and at least as long.
        pipe.pipeHandle = handles[i];
        // A size the caller chose is kept; only a zero gets the default.
        if (pipe.maximumTransferSize == 0) pipe.maximumTransferSize = 0x400000;
        std::memcpy(record + kInterfaceEntrySize + kPipeEntrySize * i, &pipe, sizeof pipe);
    }
}

// A request that waits for an internal control transfer before it completes.
struct Pending {
    UrbTransfer urb{};
};

// Sends the new configuration value to the device first, and makes the endpoints and fills the
// caller's interface records only in the completion, once the device has accepted it. The caller's
// request stays pending until then and is completed exactly once, there or in the branch for a
// transfer that was not sent.
void selectConfiguration(UsbDevice* device, Request* request)
{
    auto* urb = static_cast<UrbSelectConfiguration*>(request->parameters().arguments[0]);
    const uint8_t* descriptor = urb->configurationDescriptor;
    // Byte 5 of the descriptor is the configuration value. A null descriptor asks for value 0,
    // which leaves the device unconfigured.
    const uint8_t value = descriptor ? descriptor[5] : 0;
    // Shared with the completion callback, since this function returns while the transfer may
    // still be using the URB.
    auto pending = std::make_shared<Pending>();
    // Keeps the device for the completion callback, which drops it last. If nothing was sent the
    // callback never runs, and the branch below drops it instead.
    device->reference();
    const bool sent = submitControl(device, &pending->urb, {0x00, 9, value, 0, 0}, nullptr, [pending, device, request](Request* r) {
        auto* urb = static_cast<UrbSelectConfiguration*>(request->parameters().arguments[0]);
        const bool ok = transferred(r, pending->urb);
        NtStatus status = ok ? kStatusSuccess : kStatusInternalError;
        if (ok && !urb->configurationDescriptor) {
            std::vector<UsbdHandle> handles;
            // An unconfigured device keeps no endpoints of a configuration, so they are replaced
            // with an empty list.
            status = device->replaceEndpoints(-1, {}, &handles);
        } else if (ok) {
            const uint8_t* set = urb->configurationDescriptor;
            const size_t size = le16(set + 2);
            std::vector<UsbDevice::EndpointLayout> all;
            std::vector<std::pair<size_t, size_t>> records;  // offset, length
            auto* block = reinterpret_cast<uint8_t*>(urb);
            for (size_t at = kUrbSelectConfigurationInterfaces; at + kInterfaceEntrySize <= urb->header.length;) {
                UsbdInterfaceInformation info;
                std::memcpy(&info, block + at, sizeof info);
                // A length below 16 could stop the walk from advancing, and one beyond the URB
                // would have memory written that is not the caller's; either ends the walk with
                // the records found before it.
                if (info.length < kInterfaceEntrySize || at + info.length > urb->header.length) break;
                records.emplace_back(at, info.length);
                at += info.length;
            }
            std::vector<std::vector<UsbDevice::EndpointLayout>> perInterface;
            std::vector<const uint8_t*> descriptors;
            for (const auto& [at, length] : records) {
                UsbdInterfaceInformation info;
                std::memcpy(&info, block + at, sizeof info);
                const uint8_t* interfaceDescriptor = nullptr;
                perInterface.push_back(endpointsOf(set, size, info.interfaceNumber, info.alternateSetting, &interfaceDescriptor));
                descriptors.push_back(interfaceDescriptor);
                // One interface that is not in the set fails the whole request before
                // replaceEndpoints is called, so the endpoints there were stay as they are. It
                // also keeps the loop below from using the null descriptor.
                if (!interfaceDescriptor) status = kStatusInvalidParameter;
                all.insert(all.end(), perInterface.back().begin(), perInterface.back().end());
            }
            std::vector<UsbdHandle> handles;
            if (ntSuccess(status)) status = device->replaceEndpoints(-1, all, &handles);
            size_t next = 0;
            for (size_t i = 0; ntSuccess(status) && i < records.size(); ++i) {
                // The handles come back as one list for all the interfaces, in the order the
                // endpoints were gathered. With two endpoints in the first and three in the
                // second, the first takes handles 0 and 1 and the second 2 to 4.
                std::vector<UsbdHandle> own(handles.begin() + next, handles.begin() + next + perInterface[i].size());
                next += perInterface[i].size();
                fillInterface(block + records[i].first, records[i].second, descriptors[i], perInterface[i], own);
            }
            urb->configurationHandle = 0x2000u | set[5];
        }
        completeUrb(request, status, ntSuccess(status) ? kUsbdStatusSuccess : status);
        device->dereference();
    });
    if (!sent) {
        device->dereference();
        completeUrb(request, kStatusNoSuchDevice, kUsbdStatusDeviceGone);
    }
}

void selectInterface(UsbDevice* device, Request* request, const std::vector<uint8_t>& configuration)
{
    auto* urb = static_cast<UrbSelectInterface*>(request->parameters().arguments[0]);
    // The record behind the header must be there at least with its head before it is copied out
    // below.
    if (urb->header.length < kUrbSelectInterfaceInterface + kInterfaceEntrySize) {
        return completeUrb(request, kStatusInvalidParameter, kUsbdStatusInternalHcError);
    }
    UsbdInterfaceInformation info;
    std::memcpy(&info, reinterpret_cast<uint8_t*>(urb) + kUrbSelectInterfaceInterface, sizeof info);
    auto pending = std::make_shared<Pending>();
    // A copy that lives until the completion, since the interface descriptor found there points
    // into it.
    auto set = std::make_shared<std::vector<uint8_t>>(configuration);
    device->reference();
    // The alternate setting goes in wValue and the interface number in wIndex. As with a
    // configuration, the endpoints change only after the device has agreed.
    const bool sent = submitControl(
        device, &pending->urb, {0x01, 11, info.alternateSetting, info.interfaceNumber, 0}, nullptr,
        [pending, set, device, request, info](Request* r) {
            auto* urb = static_cast<UrbSelectInterface*>(request->parameters().arguments[0]);
            NtStatus status = transferred(r, pending->urb) ? kStatusSuccess : kStatusInternalError;
            const uint8_t* interfaceDescriptor = nullptr;
            const auto endpoints = endpointsOf(set->data(), set->size(), info.interfaceNumber, info.alternateSetting,
                                               &interfaceDescriptor);
            if (ntSuccess(status) && !interfaceDescriptor) status = kStatusInvalidParameter;
            std::vector<UsbdHandle> handles;
            // Passes the interface's number, where selectConfiguration passes -1, so that the
            // change is confined to this interface.
            if (ntSuccess(status)) status = device->replaceEndpoints(info.interfaceNumber, endpoints, &handles);
            if (ntSuccess(status)) {
                fillInterface(reinterpret_cast<uint8_t*>(urb) + kUrbSelectInterfaceInterface,
                              urb->header.length - kUrbSelectInterfaceInterface, interfaceDescriptor, endpoints, handles);
            }
            completeUrb(request, status, ntSuccess(status) ? kUsbdStatusSuccess : status);
            device->dereference();
        });
    if (!sent) {
        device->dereference();
        completeUrb(request, kStatusNoSuchDevice, kUsbdStatusDeviceGone);
    }
}

// A URB of the node's drivers.
void submitUrb(UsbDevice* device, Request* request)
{
    auto* header = static_cast<UrbHeader*>(request->parameters().arguments[0]);
    if (!header) return request->complete(kStatusInvalidParameter);
    // Port 0 is how a device that is off the bus shows itself; its drivers may still send URBs
    // until their node is gone.
    if (device->port() == 0) return completeUrb(request, kStatusNoSuchDevice, kUsbdStatusDeviceGone);
    // Has to come before the switch, whose cases cast the header to the larger record of the
    // function it names.
    if (header->length < urbMinimumLength(header->function)) {
        return completeUrb(request, kStatusInvalidParameter, kUsbdStatusInvalidParameter);
    }
    const UsbControllerCallbacks& callbacks = device->controller()->callbacks();
    auto* state = device->context<ROOT_HUB_DEVICE_CONTEXT>();
    // Holds the endpoint only for the length of the callback. Once called, the callback has the
    // request and must see to its completion; an unknown handle or a callback the controller
    // driver did not set completes it here.
    auto onEndpoint = [&](UsbdHandle handle, const std::function<void(UsbEndpoint*, Request*)>& callback) {
        UsbEndpoint* endpoint = device->referenceEndpoint(handle);
        if (!endpoint || !callback) {
            if (endpoint) endpoint->dereference();
            return completeUrb(request, kStatusInvalidParameter, kUsbdStatusInvalidPipeHandle);
        }
        callback(endpoint, request);
        endpoint->dereference();
    };
    switch (header->function) {
        case kUrbSelectConfiguration: return selectConfiguration(device, request);
        case kUrbSelectInterface: {
            std::vector<uint8_t> configuration;
            {
                // Copied out so that the mutex is not held while the controller driver is called.
                std::lock_guard<std::mutex> lock(state->mutex);
                configuration = state->configuration;
            }
            return selectInterface(device, request, configuration);
        }
        case kUrbGetCurrentFrameNumber:
            reinterpret_cast<UrbFrameNumber*>(header)->frameNumber = usbRootHubFrameNumber();
            return completeUrb(request, kStatusSuccess, kUsbdStatusSuccess);
        case kUrbBulkOrInterruptTransfer: {
            // A stream's handle sends the transfer down that stream; while an endpoint has open
            // streams, every transfer names one.
            uint32_t streamId = 0;
            UsbEndpoint* endpoint = device->referenceEndpoint(reinterpret_cast<UrbTransfer*>(header)->pipeHandle, &streamId);
            const bool streams = endpoint && endpoint->openStreamCount() != 0;
            // Refuses a transfer that names the endpoint itself while its streams are open, and
            // any stream transfer when the controller driver has no callback for them.
            if (streams && (streamId == 0 || !callbacks.onStreamTransfer)) {
                endpoint->dereference();
                return completeUrb(request, kStatusInvalidParameter, kUsbdStatusInvalidPipeHandle);
            }
            if (streams) {
                callbacks.onStreamTransfer(endpoint, streamId, request);
                endpoint->dereference();
                return;
            }
            // Without open streams the handle is looked up once more by onEndpoint, which also
            // answers for a handle that names nothing.
            if (endpoint) endpoint->dereference();
            return onEndpoint(reinterpret_cast<UrbTransfer*>(header)->pipeHandle, callbacks.onTransfer);
        }
        case kUrbIsochTransfer:
            return onEndpoint(reinterpret_cast<UrbTransfer*>(header)->pipeHandle, callbacks.onTransfer);
        case kUrbAbortPipe: {
            // The abort of one stream cancels what waits on that stream alone.
            uint32_t streamId = 0;
            UsbEndpoint* endpoint = device->referenceEndpoint(reinterpret_cast<UrbPipeRequest*>(header)->pipeHandle, &streamId);
            if (endpoint && streamId != 0) {
                endpoint->purgeStream(streamId);
                endpoint->dereference();
                return completeUrb(request, kStatusSuccess, kUsbdStatusSuccess);
            }
            // The handle names the endpoint itself, or nothing: the controller driver's abort
            // callback takes the first case and onEndpoint refuses the second.
            if (endpoint) endpoint->dereference();
            return onEndpoint(reinterpret_cast<UrbPipeRequest*>(header)->pipeHandle, callbacks.onEndpointAbort);
        }
        case kUrbOpenStaticStreams: return openStaticStreams(device, request);
        case kUrbCloseStaticStreams: return closeStaticStreams(device, request);
        case kUrbSyncResetPipe:
        case kUrbSyncClearStall:
        case kUrbSyncResetPipeAndClearStall:
            return onEndpoint(reinterpret_cast<UrbPipeRequest*>(header)->pipeHandle, callbacks.onEndpointReset);
        case kUrbGetMsFeatureDescriptor:
            // This hub keeps no record of the devices' OS descriptors.
            return completeUrb(request, kStatusNotSupported, kUsbdStatusInternalHcError);
        default: {
            auto* urb = reinterpret_cast<UrbTransfer*>(header);
            UrbSetup setup;
            // Fills `setup` from the URB's function. It must be read before the branch below
            // overwrites that function; a URB that is no control request ends here as not
            // supported.
            if (!urbControlSetup(*urb, 0, &setup)) {
                return completeUrb(request, kStatusNotSupported, kUsbdStatusInternalHcError);
            }
            UsbEndpoint* control = device->referenceEndpoint(0);
            if (urb->header.function == kUrbControlTransfer || urb->header.function == kUrbControlTransferEx) {
                // A control transfer may leave the handle 0 or give that of the default control
                // endpoint; another handle is refused.
                if (urb->pipeHandle != 0 && control && urb->pipeHandle != control->handle()) {
                    control->dereference();
                    return completeUrb(request, kStatusInvalidParameter, kUsbdStatusInvalidPipeHandle);
                }
            } else {
                // The shorthands reach the controller as the control transfers they stand for.
                writeSetupPacket(setup, urb->setupPacket);
                urb->header.function = kUrbControlTransfer;
                urb->transferFlags = (setup.requestType & 0x80) ? kUsbdTransferDirectionIn | kUsbdShortTransferOk : 0;
                // Only ever shortens: with a setup length of 18 and a buffer of 64 the transfer is
                // 18 bytes long, while a buffer smaller than the setup length keeps its own size.
                if (setup.length < urb->transferBufferLength) urb->transferBufferLength = setup.length;
            }
            if (control) {
                urb->pipeHandle = control->handle();
                control->dereference();
            }
            // Looked up again by handle 0; when the device has no default control endpoint any
            // more, this is where the request is completed.
            return onEndpoint(0, callbacks.onTransfer);
        }
    }
}

// The node's default queue is parallel, so this can run for several requests at once. Each path
// either completes the request or passes it on to something that does.
void pdoRequest(IoQueue* queue, Request* request)
{
    UsbDevice* device = queue->device()->context<ROOT_HUB_PDO_CONTEXT>()->device;
    const RequestParameters& parameters = request->parameters();
    if (parameters.type != RequestType::InternalDeviceControl) return request->complete(kStatusInvalidDeviceRequest);
    switch (parameters.ioControlCode) {
        case kIoctlInternalUsbSubmitUrb: return submitUrb(device, request);
        case kIoctlInternalUsbResetPort: {
            const auto& callbacks = device->controller()->callbacks();
            // The reset itself is the controller driver's work, and from the call on it owns the
            // request.
            if (device->port() == 0 || !callbacks.onDeviceReset) return request->complete(kStatusNoSuchDevice);
            return callbacks.onDeviceReset(device, request);
        }
        case kIoctlInternalUsbGetPortStatus:
            if (auto* status = static_cast<uint32_t*>(parameters.arguments[0])) {
                *status = device->port() != 0 ? 0x3 : 0;  // enabled and connected
            }
            return request->complete(kStatusSuccess);
        case kIoctlInternalUsbSubmitIdleNotification: return request->complete(kStatusSuccess);
        default: return request->complete(kStatusInvalidDeviceRequest);
    }
}

NtStatus createNode(ChildList*, const void* description, DeviceInit* init)
{
    UsbDevice* device = static_cast<const RootHubChild*>(description)->device;
    auto* state = device->context<ROOT_HUB_DEVICE_CONTEXT>();
    uint8_t descriptor[18];
    uint8_t triple[3];
    unsigned interfaces = 0;
    KString serial, productName;
    uint32_t port;
    {
        // Everything is copied out under the lock, so that none of the calls on `init` below are
        // made while holding it.
        std::lock_guard<std::mutex> lock(state->mutex);
        std::memcpy(descriptor, state->device, sizeof descriptor);
        classOf(*state, triple, &interfaces);
        serial = state->serial;
        productName = state->product;
        port = state->port;
    }
    // Little-endian fields of the device descriptor: vendor at byte 8, product at 10, release at
    // 12.
    const unsigned vendor = le16(descriptor + 8), product = le16(descriptor + 10), release = le16(descriptor + 12);
    init->setDeviceType(kFileDeviceUsb);
    NtStatus status = init->assignDeviceId(formatted("USB\\VID_%04X&PID_%04X", vendor, product));
    // Ids are added from the most to the least specific, the order in which the system prefers a
    // driver match; the compatible ids below follow the same rule.
    if (ntSuccess(status)) status = init->addHardwareId(formatted("USB\\VID_%04X&PID_%04X&REV_%04X", vendor, product, release));
    if (ntSuccess(status)) status = init->addHardwareId(formatted("USB\\VID_%04X&PID_%04X", vendor, product));
    if (ntSuccess(status)) {
        status = init->addCompatibleId(formatted("USB\\Class_%02X&SubClass_%02X&Prot_%02X", triple[0], triple[1], triple[2]));
    }
    if (ntSuccess(status)) status = init->addCompatibleId(formatted("USB\\Class_%02X&SubClass_%02X", triple[0], triple[1]));
    if (ntSuccess(status)) status = init->addCompatibleId(formatted("USB\\Class_%02X", triple[0]));
    // Only a device that leaves its class to its interfaces and has more than one of them gets
    // this id, by which a driver that splits it into its interfaces can match.
    if (ntSuccess(status) && descriptor[4] == 0 && interfaces > 1) status = init->addCompatibleId(u"USB\\COMPOSITE");
    // A serial that can be part of an instance id names the device wherever it is plugged in;
    // otherwise its port does. So does a serial that another device of the same ids already
    // goes by (two devices of one make that share a serial), as the platform's hub does: the
    // second would be refused a node of its own.
    bool plain = !serial.empty();
    for (char16_t c : serial) plain = plain && isInstanceIdChar(c);
    if (plain) {
        // Looks for a node under the full instance path, such as USB\VID_1234&PID_5678\ABC123.
        // This node is not made yet, so a match is another one.
        plain = !PnpManager::instance().node(formatted("USB\\VID_%04X&PID_%04X\\", vendor, product) + serial);
    }
    // On port 3 the fallback is 0&0&3, which differs from that of any other port.
    if (ntSuccess(status)) status = init->assignInstanceId(plain ? serial : formatted("0&0&%u", port));
    DeviceText text;
    text.description = describedAs(productName);
    text.location = formatted("Port_#%04u.Hub_#0001", port);
    text.localeId = kLocaleEnglishUs;
    if (ntSuccess(status)) status = init->addDeviceText(std::move(text));
    if (ntSuccess(status)) status = init->setDefaultLocale(kLocaleEnglishUs);
    if (!ntSuccess(status)) return status;

    init->setQueryInterfacePreprocessor(usbRootHubQueryInterface);

    PnpPowerCallbacks callbacks;
    // The node's drivers are gone: nothing of theirs waits below any more.
    callbacks.selfManagedIoCleanup = [](Device* pdo) { pdo->context<ROOT_HUB_PDO_CONTEXT>()->device->purgeAll(true); };
    init->setPnpPowerCallbacks(callbacks);

    ObjectAttributes attributes;
    attributes.addContext<ROOT_HUB_PDO_CONTEXT>();
    // Runs when the node goes: it deletes the device and then drops the reference taken below. The
    // pointer is still null if the node goes before it was set.
    attributes.cleanup = [](Object* object) {
        UsbDevice* device = static_cast<Device*>(object)->context<ROOT_HUB_PDO_CONTEXT>()->device;
        if (!device) return;
        device->deleteObject();
        device->dereference();
    };
    Device* pdo = nullptr;
    status = Device::create(init, attributes, &pdo);
    if (!ntSuccess(status)) return status;
    // Taken only after the node exists. From the next line on the cleanup above releases it, so
    // the failure path at the end deletes the node and leaves the device to that.
    device->reference();
    pdo->context<ROOT_HUB_PDO_CONTEXT>()->device = device;
    status = pdo->createDeviceInterface(kGuidDevInterfaceUsbDevice);
    PnpCapabilities pnp;
    pnp.removable = TriState::True;
    // True only when the serial names the node; an instance id made from the port is not unique
    // beyond this hub.
    pnp.uniqueId = plain ? TriState::True : TriState::False;
    pnp.surpriseRemovalOk = TriState::True;
    pnp.address = port;
    pnp.uiNumber = port;
    pdo->setPnpCapabilities(pnp);
    IoQueueConfig queue;
    queue.dispatch = QueueDispatch::Parallel;
    queue.isDefault = true;
    queue.onRequest = pdoRequest;
    IoQueue* created = nullptr;
    if (ntSuccess(status)) status = IoQueue::create(pdo, queue, {}, &created);
    if (!ntSuccess(status)) pdo->deleteObject();
    return status;
}

}  // namespace

ChildListConfig usbRootHubChildListConfig()
{
    ChildListConfig config;
    config.descriptionSize = sizeof(RootHubChild);
    // Each description the list keeps has its own reference to the device, which the cleanup
    // callback drops; the device therefore lives as long as the list knows it.
    config.duplicate = [](ChildList*, const void* source, void* destination) {
        *static_cast<RootHubChild*>(destination) = *static_cast<const RootHubChild*>(source);
        static_cast<RootHubChild*>(destination)->device->reference();
        return kStatusSuccess;
    };
    // Copies the bare pointer without a reference, unlike duplicate.
    config.copy = [](ChildList*, const void* source, void* destination) {
        *static_cast<RootHubChild*>(destination) = *static_cast<const RootHubChild*>(source);
    };
    config.cleanup = [](ChildList*, void* description) {
        auto* child = static_cast<RootHubChild*>(description);
        if (child->device) child->device->dereference();
        child->device = nullptr;
    };
    // Children are the same when they are the same device object. A device that comes back as a
    // new object is a new child, even with the same serial on the same port.
    config.compare = [](ChildList*, const void* a, const void* b) {
        return static_cast<const RootHubChild*>(a)->device == static_cast<const RootHubChild*>(b)->device;
    };
    config.createDevice = createNode;
    return config;
}

// The device is not referenced for the caller, who must keep the node alive while using it. Null
// for a null node and for one without this hub's context.
UsbDevice* usbRootHubDeviceOf(Device* node)
{
    const auto* context = node ? node->context<ROOT_HUB_PDO_CONTEXT>() : nullptr;
    return context ? context->device : nullptr;
}

// Milliseconds of the steady clock, one for each full-speed frame. The count is cut to 32 bits and
// starts again at 0 after about 49.7 days, so only differences between two numbers mean anything.
uint32_t usbRootHubFrameNumber()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void usbRootHubEnumerate(UsbController* controller, UsbDevice* device)
{
    // Attached first, because the enumeration looks up this context as soon as a step fails or the
    // last one is done.
    device->attachContext<ROOT_HUB_DEVICE_CONTEXT>();
    // Must be held by a shared pointer, as send() takes one from the object. The local one ends
    // here; the pending transfer and its watching thread keep the enumeration alive.
    std::make_shared<Enumeration>(controller, device)->start();
}

void usbRootHubPlugOut(UsbController* controller, UsbDevice* device)
{
    auto* state = device->attachContext<ROOT_HUB_DEVICE_CONTEXT>();
    bool reported;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Stops an enumeration that is still running: finish() then reports nothing, and fail()
        // does not try again.
        state->gone = true;
        reported = state->reported;
        // Withdrawn under the same lock finish() reports under, so the report is always complete
        // by now. The device is then deleted by the cleanup of its node, not here.
        if (reported) {
            RootHubChild child{device};
            controller->device()->defaultChildList()->updateAsMissing(&child);
        }
    }
    // Without a node, nothing below the controller holds the device.
    if (!reported) device->deleteObject();
}

}  // namespace kernel
