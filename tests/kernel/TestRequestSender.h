#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/Request.h"
#include "support/Patience.h"

// Plays the I/O manager for the tests: builds requests, delivers them to a device and
// records each completion (and how often it came).
class TestRequestSender {
public:
    struct Outcome {
        std::mutex mutex;
        std::condition_variable changed;
        int completions = 0;
        kernel::NtStatus status = kernel::kStatusPending;
        uint64_t information = 0;
        std::vector<uint8_t> output;
        kernel::Request* request = nullptr;  // referenced until the outcome goes

        // Waits (at most `limit`) for the first completion; false on time-out.
        bool wait(std::chrono::milliseconds limit = qotest::patient(std::chrono::seconds(5)));
        ~Outcome();
    };
    using OutcomePtr = std::shared_ptr<Outcome>;

    // Creates a device control request (referenced by the outcome, so cancel() stays safe).
    static OutcomePtr make(uint32_t code, std::vector<uint8_t> input, size_t outputLength,
                           kernel::FileObject* file = nullptr,
                           kernel::RequestType type = kernel::RequestType::DeviceControl);
    // make + dispatch to the device.
    static OutcomePtr send(kernel::Device* device, uint32_t code, std::vector<uint8_t> input, size_t outputLength,
                           kernel::FileObject* file = nullptr,
                           kernel::RequestType type = kernel::RequestType::DeviceControl);
};
