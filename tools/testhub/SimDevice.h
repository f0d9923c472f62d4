#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HubMessage.h"
#include "StorageDevice.h"
#include "StreamLoopback.h"

namespace testhub {

// USB results as a server reports them: 0 or more is success, failures are negative
// error numbers.
namespace usbresult {
constexpr int32_t kOK = 0;
constexpr int32_t kCancelled = -2;
constexpr int32_t kBusy = -16;
constexpr int32_t kStall = -32;
constexpr int32_t kShutdown = -108;  // the endpoint is gone (or never existed)
}  // namespace usbresult

// What a simulated device does with its endpoints.
enum class DeviceKind {
    Loopback,   // bulk OUT 0x01, bulk IN 0x81: what goes out comes back in, in order
    Interrupt,  // interrupt IN 0x81 (8-byte reports), interrupt OUT 0x02
    Storage,    // mass storage with a bulk-only and a UAS alternate over a RAM disk (StorageDevice)
    Isochronous,  // isochronous OUT 0x02, isochronous IN 0x81: an IN gives back the last OUT's bytes
    Streams,  // SuperSpeed; bulk OUT 0x01 and IN 0x81 with 16 streams each: a loopback per stream
    // A CDC ACM modem: a communication interface (0, interrupt IN 0x83 for notifications,
    // which never come) and a data interface (1, bulk OUT 0x02, bulk IN 0x81) that echoes on
    // IN what comes OUT; it keeps the line coding and control lines its class requests set.
    Serial,
};

// "loopback", "interrupt", "storage", "iso", "streams", "serial".
std::optional<DeviceKind> parseDeviceKind(const std::string& text);
const char* deviceKindName(DeviceKind kind);

// The describable part of a device, as configuration and scripts give it.
struct DeviceSpec {
    uint32_t address = 7;
    DeviceKind kind = DeviceKind::Loopback;
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    uint16_t bcdDevice = 0x0100;
    uint8_t speed = 2;  // 0 low, 1 full, 2 high, 3 super (the streams kind is always super)
    std::string vendor = "Testhub";
    std::string product = "Widget";
    std::string serial = "TH0001";
    std::string nickname;
    std::string password;  // not empty: a use request needs the device password first
    std::string passwordUser;  // not empty: the password must come with this user name
};

// A simulated USB device behind the server: its descriptors and the answers to the USB
// traffic that a client relays to it. Thread-safe; one device may be reached by several
// sessions (only its binder's traffic gets through, see ServerModel).
class SimDevice {
public:
    explicit SimDevice(DeviceSpec deviceSpec);

    const DeviceSpec& deviceSpec() const { return spec_; }
    uint32_t address() const { return spec_.address; }

    // Descriptor bytes as a GET_DESCRIPTOR returns them.
    const std::vector<uint8_t>& deviceDescriptor() const { return deviceDescriptor_; }
    const std::vector<uint8_t>& configurationDescriptor() const { return configuration_; }
    // The BOS descriptor of a SuperSpeed device (USB 2.0 extension and SuperSpeed capability);
    // empty for the others.
    const std::vector<uint8_t>& bosDescriptor() const { return bos_; }
    // String descriptor index (0 is the language table); empty when the device has none.
    std::vector<uint8_t> stringDescriptor(uint8_t index) const;
    uint8_t interfaceClass() const;
    uint8_t interfaceSubClass() const;
    uint8_t interfaceProtocol() const;
    uint8_t interfaceCount() const;

    // Answers one request of the device traffic (control, bulk/interrupt, iso, pipe and port
    // requests). Returns the replies to send now, in order: usually one, none when an IN
    // transfer waits for data, several when an OUT transfer or an abort completes waiting
    // transfers. Each reply carries header bytes 5 to 28 of its own request.
    std::vector<HubMessage> handle(const HubMessage& request);

    // The answer to a request of the device traffic that reaches no device (unknown address,
    // or a device this session does not use): the request's answer type with the result.
    // Nothing for a type that is no device request.
    static std::optional<HubMessage> refusal(const HubMessage& request, int32_t result);
    // True for the types of the device traffic that a client relays from its driver.
    static bool isDeviceRequest(uint8_t type);

    // Forgets queued data, waiting transfers, halts and the configuration (bind and unbind).
    void reset();

private:
    HubMessage controlReply(const HubMessage& request);
    int32_t standardControl(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                            uint16_t length, std::vector<uint8_t>& in);
    // The serial kind's class requests to its communication interface; kStall for the rest.
    int32_t serialControl(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                          const std::vector<uint8_t>& out, std::vector<uint8_t>& in);
    std::vector<HubMessage> bulkReply(const HubMessage& request);
    HubMessage isoReply(const HubMessage& request);
    bool hasEndpoint(uint8_t endpoint) const;
    // Answers waiting IN transfers from the loopback queue while it holds data.
    void serveWaitingIn(std::vector<HubMessage>& out);
    // A stream transfer for the storage model, on a stream that must be open.
    std::vector<HubMessage> storageStreamTransfer(const HubMessage& request);

    DeviceSpec spec_;
    std::vector<uint8_t> deviceDescriptor_;
    std::vector<uint8_t> configuration_;
    std::vector<uint8_t> bos_;
    // The stream endpoints' data path (the streams kind only); it has a lock of its own.
    std::unique_ptr<StreamLoopback> streams_;

    std::mutex lock_;
    uint8_t configurationValue_ = 0;
    std::array<uint8_t, 4> alternate_{};
    std::map<uint8_t, bool> halted_;
    std::vector<uint8_t> loopback_;  // OUT bytes not read back yet, in order (copied whole, not byte by byte)
    // Zero-length OUT packets not read back yet: each as the number of loopback bytes before it.
    std::deque<size_t> zeroLengthAt_;
    std::deque<HubMessage> waitingIn_;
    std::vector<uint8_t> lastReport_;
    std::vector<uint8_t> lastIsoOut_;
    uint32_t reportCounter_ = 0;
    std::unique_ptr<StorageDevice> storage_;     // Storage: the transports and the disk
    std::unique_ptr<StreamEndpoints> storageStreams_;  // Storage at SuperSpeed: the open streams
    std::vector<HubMessage> endedByControl_;     // answers owed after the control answer
    std::vector<uint8_t> lineCoding_;  // serial: the last SET_LINE_CODING (9600 8N1 at first)
    uint16_t controlLines_ = 0;        // serial: the last SET_CONTROL_LINE_STATE (DTR bit 0, RTS bit 1)
};

}  // namespace testhub
