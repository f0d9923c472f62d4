#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/KString.h"
#include "platform/kernel/NtStatus.h"

namespace kernel {
class Device;
class IoQueue;
class Request;
}  // namespace kernel

namespace usbstack {

// The COM port of a serial function driver: what the port's handles see. The port is named
// by the arbiter (ComNameArbiter), reachable as "\??\COMn" and through the COM-port device
// interface of its functional device. A write goes to the driver's transmit routine and
// completes with what that wrote; a read takes what the driver received, waiting until at
// least one byte has come (it ends with its handle, when cancelled, or with the failure when
// the driver gives up reading from its device). What comes while no read waits is kept, up to kReceiveLimit bytes: past that the driver stops reading from its
// device until reads have made room again (resume).
class SerialPort {
public:
    static constexpr size_t kReceiveLimit = 64 * 1024;

    // Sends bytes to the device; `done` runs once with the status and the bytes written. False
    // when nothing could be started (then `done` never runs). The bytes stay valid until then.
    // A driver whose transfer can wait sets `cancel`: called (once, any time before or after
    // `done`), it gives the transfer up, and `done` follows.
    using Transmit = std::function<bool(const uint8_t* data, size_t length,
                                        std::function<void(kernel::NtStatus, size_t)> done, std::function<void()>* cancel)>;

    SerialPort(Transmit transmit, std::function<void()> resume);
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Makes the device's queues: the default one, which takes every request of the port's
    // handles, and one where reads wait. From device add, once the device exists; the port
    // must outlive the device's queues.
    kernel::NtStatus attach(kernel::Device* fdo);
    // Names the port and registers its link and its COM-port interface. `started`: the device
    // runs already, so the interface is enabled at once (otherwise its start enables it).
    kernel::NtStatus publish(const kernel::KString& instancePath, bool started);
    // The device is stopping: its interface goes off and no name is published from now on.
    void withdraw();

    // Bytes from the device. False when the port keeps as much as it may: read no more until
    // resume is called.
    bool received(const uint8_t* data, size_t length);
    // The driver gave up reading from its device: the reads that wait end with `status` (they
    // would wait for bytes no one asks the device for); the next read resumes the driver.
    void failWaitingReads(kernel::NtStatus status);

    // How many more bytes the port keeps before it asks the driver to stop reading.
    size_t room() const;
    // Empty until published.
    kernel::KString portName() const;
    // Text lines for "devctl show": the port's name, the bytes and the reads waiting.
    std::string describe() const;

private:
    struct PendingWrite;
    struct WriteContext;

    void onRequest(kernel::Request* request);
    void write(kernel::Request* request);
    void writeDone(kernel::Request* request, const std::shared_ptr<PendingWrite>& pending, kernel::NtStatus status,
                   size_t written);
    static void writeCanceled(kernel::Request* request);
    // Takes up to `length` received bytes; needs mutex_.
    std::vector<uint8_t> takeLocked(size_t length);
    void complete(kernel::Request* request, const std::vector<uint8_t>& data);
    void maybeResume();

    const Transmit transmit_;
    const std::function<void()> resume_;
    kernel::Device* fdo_ = nullptr;
    kernel::IoQueue* reads_ = nullptr;
    kernel::IoQueue* writes_ = nullptr;

    mutable std::mutex mutex_;
    kernel::KString name_;
    bool withdrawn_ = false;
    bool paused_ = false;
    std::deque<uint8_t> received_;
};

}  // namespace usbstack
