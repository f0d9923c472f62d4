/*
 * Carries out the com command: checks the arguments, finds the port's device, opens a file object
 * on it, sends the write or the reads, and builds the text and exit code. transact makes each
 * asynchronous request a blocking call, with a completion callback that hands the result to the
 * waiting thread. All requests of one command share a single deadline. The references on device
 * and file are held until the last request is over.
 */
#include "ComCommand.h"
#include "CommandText.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/kernel/CallerRequests.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/KString.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/Request.h"

using namespace kernel;

const char* const kComUsage = "com PORT write HEX [--timeout MS] | com PORT read LENGTH [--timeout MS]\n";

namespace {

constexpr unsigned long kDefaultTimeoutMs = 5000;
constexpr unsigned long kMaxLength = 1ul << 20;

std::string status32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

struct Outcome {
    NtStatus status = kStatusPending;
    uint64_t information = 0;
    std::vector<uint8_t> output;
};

// Sends one read or write on `file` and waits for it; one still pending at `deadline` is
// cancelled (and then waited for), as is one whose caller goes away.
Outcome transact(Device* device, FileObject* file, RequestType type, std::vector<uint8_t> input, size_t outputLength,
                 std::chrono::steady_clock::time_point deadline)
{
    struct Waiter {
        std::mutex mutex;
        std::condition_variable completed;
        bool done = false;
        Outcome outcome;
    };
    // The callback owns a share of this, so it stays valid for as long as the request keeps the
    // callback, even after transact has returned.
    auto waiter = std::make_shared<Waiter>();
    RequestSetup setup;
    setup.parameters.type = type;
    setup.parameters.outputLength = outputLength;
    setup.input = std::move(input);
    setup.file = file;
    setup.onCompleted = [waiter](Request* request) {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        // The result is stored before done is set, both under the lock, so the waiting thread
        // never sees half an outcome.
        waiter->outcome = {request->completionStatus(), request->information(), request->returnedOutput()};
        waiter->done = true;
        waiter->completed.notify_all();
    };
    // A caller that has gone reads nothing more: the bytes are left to the next reader.
    if (!currentCallerIsPresent()) return {kStatusCancelled, 0, {}};
    Request* request = nullptr;
    if (NtStatus created = Request::create(std::move(setup), &request); !ntSuccess(created)) return {created, 0, {}};
    // Keeps the request valid for the cancel below even if it completes in the meantime; given
    // back after the wait.
    request->reference();
    addToCurrentCaller(request);
    device->dispatchRequest(request);
    // Locked only after dispatch: a device may complete the request inside dispatchRequest, and
    // the callback then needs this mutex on the same thread.
    std::unique_lock<std::mutex> lock(waiter->mutex);
    if (!waiter->completed.wait_until(lock, deadline, [&] { return waiter->done; })) {
        // Cancelling can run the callback at once, which would deadlock if the mutex were still
        // held here.
        lock.unlock();
        request->cancel();
        lock.lock();
    }
    // One that is neither answered nor cancelled ends with its handle or its device.
    waiter->completed.wait(lock, [&] { return waiter->done; });
    lock.unlock();
    request->dereference();
    return waiter->outcome;
}

}  // namespace

uint32_t runComCommand(const std::vector<std::string>& args, uint32_t callerId, std::string* output)
{
    unsigned long length = 0, timeoutMs = kDefaultTimeoutMs;
    std::vector<uint8_t> bytes;
    // The count is checked first, so args[2] and args[3] exist wherever timed is true. "com COM3
    // read 4" has four arguments, six with a time-out.
    const bool timed = args.size() == 4 || (args.size() == 6 && args[4] == "--timeout" &&
                                            parseNumber(args[5], 3600000, &timeoutMs));
    const bool write = timed && args[2] == "write" && parseHex(args[3], &bytes) && !bytes.empty();
    const bool read = timed && args[2] == "read" && parseNumber(args[3], kMaxLength, &length) && length > 0;
    if (!write && !read) {
        *output = kComUsage;
        return 2;
    }
    const std::string& port = args[1];
    Device* device = nullptr;
    // A name with a separator is not looked up, so PORT can only name an entry directly under the
    // prefix.
    if (port.find_first_of("\\/") == std::string::npos) {
        device = KernelNamespace::instance().referenceDevice(u"\\??\\" + toKString(port));
    }
    if (!device) {
        *output = "no COM port " + port + "\n";
        return 1;
    }
    FileObject* file = nullptr;
    ProcessIdentity opener;
    opener.processId = callerId;
    if (NtStatus opened = FileObject::open(device, opener, &file); !ntSuccess(opened)) {
        device->dereference();
        *output = "cannot open " + port + ": NT status " + status32(opened) + "\n";
        return 1;
    }
    file->reference();
    // Set once, after the open, so a read of many pieces does not get a fresh time-out for each
    // piece.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t code = 0;
    if (write) {
        const Outcome wrote = transact(device, file, RequestType::Write, bytes, 0, deadline);
        *output = "NT status: " + status32(wrote.status) + "\nWritten: " + std::to_string(wrote.information) + "\n";
        // A successful status is not enough: 3 bytes taken out of 4 give exit code 1.
        code = ntSuccess(wrote.status) && wrote.information == bytes.size() ? 0 : 1;
    } else {
        // Bytes come as they come: each read takes what has arrived, until enough have.
        std::vector<uint8_t> data;
        NtStatus status = kStatusSuccess;
        while (data.size() < length && ntSuccess(status)) {
            // Asks only for what is still missing: with LENGTH 8 and 5 bytes already here, the
            // next read asks for 3.
            const Outcome got = transact(device, file, RequestType::Read, {}, length - data.size(), deadline);
            status = got.status;
            // Added before the loop tests the status, so bytes returned by a cancelled read are
            // still reported.
            data.insert(data.end(), got.output.begin(), got.output.end());
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        *output = "Read: " + std::to_string(data.size()) + "\nData: " + hexText(data) + "\n";
        code = data.size() == length ? 0 : 1;
    }
    // The handle is closed under the same identity that opened it, while the file reference still
    // keeps the object alive.
    file->closeHandle(&opener);
    file->dereference();
    device->dereference();
    return code;
}
