#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/InterlockedCounter.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/Request.h"

// A small driver written the way the real drivers are: one functional device with a parallel
// default queue and a manual "park" queue, file-object callbacks, typed contexts.
//
// I/O controls:
//   kIoctlEcho     (buffered)   output = input reversed, read from the very same buffer
//   kIoctlPark     (out direct) input u32 id: the request waits in the park queue
//   kIoctlRelease  (buffered)   input u32 id: completes the parked request with that id with
//                               success and Information = id; the release itself completes with
//                               success, or with kStatusNoMoreEntries when none waits
//   kIoctlFill     (out direct) fills its output memory with 0xAB, Information = its length
class TestDriver {
public:
    static constexpr uint32_t kIoctlEcho = kernel::ioControlCode(0x8000, 1, kernel::TransferMethod::Buffered);
    static constexpr uint32_t kIoctlPark = kernel::ioControlCode(0x8000, 2, kernel::TransferMethod::OutDirect);
    static constexpr uint32_t kIoctlRelease = kernel::ioControlCode(0x8000, 3, kernel::TransferMethod::Buffered);
    static constexpr uint32_t kIoctlFill = kernel::ioControlCode(0x8000, 4, kernel::TransferMethod::OutDirect);

    struct TEST_DEVICE_CONTEXT {
        kernel::IoQueue* parkQueue;
        kernel::InterlockedCounter cancelled;
    };
    struct FILE_CONTEXT {
        uint32_t openerId;
        uint32_t queuedAtCleanup;
    };
    struct REQUEST_CONTEXT {
        uint32_t id;
    };

    TestDriver();
    ~TestDriver();

    // Creates the functional device on `instancePath` (through the driver's device-add).
    kernel::NtStatus addDevice(const std::u16string& instancePath, const std::u16string& name,
                               kernel::Device** device, bool exclusive = false);
    kernel::Driver* driver() const { return driver_; }

    // What the callbacks saw, in order ("create 7", "cancel 3", "cleanup 7 queued=0", ...).
    std::vector<std::string> events();
    void record(const std::string& line);
    // Off: callbacks keep no log (for load tests).
    void setRecording(bool on) { recording_ = on; }

private:
    kernel::NtStatus onDeviceAdd(kernel::DeviceInit* init);
    void onRequest(kernel::IoQueue* queue, kernel::Request* request);

    kernel::Driver* driver_ = nullptr;
    std::u16string pendingName_;
    bool pendingExclusive_ = false;
    std::atomic<bool> recording_{true};
    std::mutex mutex_;
    std::vector<std::string> events_;
};

std::vector<uint8_t> u32Bytes(uint32_t value);
