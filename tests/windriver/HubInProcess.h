#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/NtStatus.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Request.h"

// The root hub driver loaded in this process through the PnP manager, driven the way the I/O
// manager and a function driver would: channel transmits and receives on one handle, and
// internal device controls on the hub's children. One instance at a time.
namespace hubtest {

// What a request came back with.
struct Completion {
    std::mutex mutex;
    int count = 0;
    kernel::NtStatus status = kernel::kStatusPending;
    uint64_t information = 0;
    std::vector<uint8_t> output;
    bool done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count > 0;
    }
};

class HubInProcess {
public:
    HubInProcess();
    ~HubInProcess();
    bool ready() const { return hub_ != nullptr; }
    kernel::Device* hub() const { return hub_; }

    // A transmit of `message`; returns its completion status (every one completes at once).
    kernel::NtStatus transmit(const std::vector<uint8_t>& message);
    // The next message the hub has for the client, of up to `room` bytes; empty when none
    // comes within 2 seconds.
    std::vector<uint8_t> receive(size_t room = 70000);
    // Logs in and takes the login acknowledgement.
    bool logIn();
    // The child device of a bound device (referenced), once the PnP manager has settled; null
    // when none has appeared within its deadline.
    kernel::Device* childAt(size_t index);
    // Sends an internal device control to `device` with `argument` as its first argument.
    std::shared_ptr<Completion> submit(kernel::Device* device, uint32_t code, void* argument, kernel::Request** sent = nullptr);
    // The same with all four arguments.
    std::shared_ptr<Completion> submitWithArguments(kernel::Device* device, uint32_t code, std::array<void*, 4> arguments);
    // Sends a device control to the hub without a handle, as an in-kernel sender does; returns
    // once it has completed (it may wait for the client's answers meanwhile).
    std::shared_ptr<Completion> deviceControl(uint32_t code, std::vector<uint8_t> input, size_t outputLength);
    void settle();

private:
    std::shared_ptr<Completion> send(kernel::Device* device, kernel::RequestSetup setup, kernel::Request** sent);
    kernel::KString node_;
    kernel::Device* hub_ = nullptr;
    kernel::FileObject* file_ = nullptr;
    std::vector<kernel::Device*> children_;
};

}  // namespace hubtest
