/*
 * Checks how a request exposes its input and output to driver code and what reaches the sender on
 * completion. Most tests build a request through makeRequest and play the driver themselves: they
 * retrieve buffers or the memory object, complete the request, then read status, information and
 * output from the outcome. The echo test instead sends through a real TestDriver device, and the
 * internal control test calls Request::create directly. Results are read from the outcome only
 * after completion, because that is when the output bytes are handed back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestDriver.h"
#include "TestRequestSender.h"
#include "platform/kernel/KernelDebug.h"
#include "platform/kernel/Memory.h"

using namespace kernel;
using Sender = TestRequestSender;

namespace {

// The request is built but not dispatched to a device, so the calling test acts as the driver and
// has to complete it.
Sender::OutcomePtr makeRequest(uint32_t code, std::vector<uint8_t> input, size_t outputLength)
{
    return Sender::make(code, std::move(input), outputLength);
}

}  // namespace

TEST(RequestBuffers, BufferedInputAndOutputAreTheSameMemoryOfTheLargerSize)
{
    auto o = makeRequest(TestDriver::kIoctlEcho, {1, 2, 3}, 8);
    Request* r = o->request;
    void* in = nullptr;
    void* out = nullptr;
    size_t inLength = 0;
    size_t outLength = 0;
    ASSERT_EQ(r->retrieveInputBuffer(3, &in, &inLength), kStatusSuccess);
    ASSERT_EQ(r->retrieveOutputBuffer(8, &out, &outLength), kStatusSuccess);
    EXPECT_EQ(in, out);
    // The shared block holds 8 bytes, yet the input length stays at the 3 bytes the sender
    // supplied.
    EXPECT_EQ(inLength, 3u);
    EXPECT_EQ(outLength, 8u);
    // Pre-filled with the input, zero after it: the buffer holds max(input, output) bytes.
    const auto* bytes = static_cast<const uint8_t*>(out);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    // Writing output overwrites the input.
    static_cast<uint8_t*>(out)[0] = 9;
    EXPECT_EQ(static_cast<const uint8_t*>(in)[0], 9);
    Memory* memory = nullptr;
    ASSERT_EQ(r->retrieveOutputMemory(&memory), kStatusSuccess);
    EXPECT_EQ(memory->buffer(), out);
    EXPECT_EQ(memory->size(), 8u);
    // Information 2 cuts the 8-byte buffer down to {9, 2}: the 9 was written above, the 2 is input
    // that was never overwritten.
    r->completeWithInformation(kStatusSuccess, 2);
    EXPECT_EQ(o->output, (std::vector<uint8_t>{9, 2}));
}

TEST(RequestBuffers, OutDirectOutputMemoryIsSeparateFromTheInput)
{
    auto o = makeRequest(kIoctlHubReceive, {7, 7, 7, 7}, 4);
    Request* r = o->request;
    void* in = nullptr;
    void* out = nullptr;
    ASSERT_EQ(r->retrieveInputBuffer(4, &in, nullptr), kStatusSuccess);
    ASSERT_EQ(r->retrieveOutputBuffer(4, &out, nullptr), kStatusSuccess);
    // Separate memory lets a driver write output while it still needs the input, which the
    // buffered case above does not allow.
    EXPECT_NE(in, out);
    Memory* memory = nullptr;
    ASSERT_EQ(r->retrieveOutputMemory(&memory), kStatusSuccess);
    EXPECT_EQ(memory->buffer(), out);
    // Copying a message that does not fit is refused and leaves the output alone.
    const uint8_t message[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(memory->copyFromBuffer(0, message, 5), kStatusBufferTooSmall);
    ASSERT_EQ(memory->copyFromBuffer(0, message, 4), kStatusSuccess);
    // The output has been written by now; an input byte that is still 7 shows the copy did not
    // reach the input.
    EXPECT_EQ(static_cast<const uint8_t*>(in)[0], 7);
    r->completeWithInformation(kStatusSuccess, 4);
    EXPECT_EQ(o->output, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(RequestBuffers, MinimumLengthsAreEnforced)
{
    struct Case {
        uint32_t code;
        size_t input;
        size_t output;
        // One minimum serves both retrievals of a case, so each row shows how the two sides judge
        // the same limit.
        size_t minimum;
        NtStatus inputResult;
        NtStatus outputResult;
    };
    // The rows sit on either side of a limit: 33 input bytes satisfy a minimum of 33 and 32 do
    // not, just as 76 and 75 do for 76. The row with minimum 0 shows that an empty input is
    // refused even when no length is demanded, so a driver cannot use 0 to mean that the buffer is
    // optional.
    const Case cases[] = {
        {kIoctlHubTransmit, 33, 0, 33, kStatusSuccess, kStatusBufferTooSmall},
        {kIoctlHubTransmit, 32, 0, 33, kStatusBufferTooSmall, kStatusBufferTooSmall},
        {kIoctlHubReceive, 0, 4096, 0, kStatusBufferTooSmall, kStatusSuccess},
        {kIoctlUsbGetNodeInformation, 76, 76, 76, kStatusSuccess, kStatusSuccess},
        {kIoctlUsbGetNodeInformation, 75, 76, 76, kStatusBufferTooSmall, kStatusSuccess},
        {kIoctlUsbGetRootHubName, 0, 5, 6, kStatusBufferTooSmall, kStatusBufferTooSmall},
    };
    for (const Case& c : cases) {
        auto o = makeRequest(c.code, std::vector<uint8_t>(c.input, 0x11), c.output);
        void* p = nullptr;
        size_t length = 0;
        EXPECT_EQ(o->request->retrieveInputBuffer(c.minimum, &p, &length), c.inputResult) << std::hex << c.code;
        // Overwriting p and length from the input call is harmless here, since only the status is
        // compared.
        EXPECT_EQ(o->request->retrieveOutputBuffer(c.minimum, &p, &length), c.outputResult) << std::hex << c.code;
        o->request->complete(kStatusSuccess);
    }
}

TEST(RequestBuffers, OnlyInformationBytesGoBackAndNoneOnError)
{
    struct Case {
        NtStatus status;
        uint64_t information;
        size_t returned;
    };
    // With an 8-byte output, information 3 returns 3 bytes and 100 is capped at 8. An error
    // returns no bytes, even with information 40000.
    const Case cases[] = {
        {kStatusSuccess, 3, 3},
        {kStatusSuccess, 100, 8},  // never more than the output buffer
        {kStatusBufferTooSmall, 40000, 0},
        {kStatusCancelled, 0, 0},
    };
    for (const Case& c : cases) {
        auto o = makeRequest(TestDriver::kIoctlFill, {}, 8);
        Memory* memory = nullptr;
        ASSERT_EQ(o->request->retrieveOutputMemory(&memory), kStatusSuccess);
        // The whole output is filled first, so its returned size depends on status and information
        // alone and not on how much was written.
        std::memset(memory->buffer(), 0xAB, 8);
        o->request->completeWithInformation(c.status, c.information);
        EXPECT_EQ(o->status, c.status);
        EXPECT_EQ(o->information, c.information);  // always delivered, also with an error
        EXPECT_EQ(o->output.size(), c.returned) << std::hex << c.status;
    }
}

TEST(RequestBuffers, InternalDeviceControlCarriesItsArguments)
{
    // The two locals only lend their addresses; the test compares the pointers and the values
    // behind them are not used.
    int urb = 0;
    uint32_t portStatus = 0;
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = kIoctlInternalUsbSubmitUrb;
    setup.parameters.arguments[0] = &urb;
    setup.parameters.arguments[1] = &portStatus;
    Request* r = nullptr;
    ASSERT_EQ(Request::create(std::move(setup), &r), kStatusSuccess);
    EXPECT_EQ(r->parameters().arguments[0], &urb);
    EXPECT_EQ(r->parameters().arguments[1], &portStatus);
    // An argument that the setup did not assign reads as null.
    EXPECT_EQ(r->parameters().arguments[3], nullptr);
    void* p = nullptr;
    // This request has no input buffer, so even a minimum of 0 is refused.
    EXPECT_EQ(r->retrieveInputBuffer(0, &p, nullptr), kStatusBufferTooSmall);
    r->complete(kStatusSuccess);
}

TEST(RequestBuffers, CompletingTwiceIsARuleViolationAndChangesNothing)
{
    std::vector<std::string> seen;
    // The handler keeps a reference to seen, so the previous one must be put back before seen goes
    // out of scope.
    ViolationHandler previous = setViolationHandler([&](const std::string& what) { seen.push_back(what); });
    auto o = makeRequest(TestDriver::kIoctlEcho, {1}, 1);
    o->request->completeWithInformation(kStatusSuccess, 1);
    // A different status is used on purpose: had the second call taken effect, the outcome would
    // show cancelled.
    o->request->complete(kStatusCancelled);
    setViolationHandler(previous);
    EXPECT_EQ(seen, std::vector<std::string>{"request completed twice"});
    EXPECT_EQ(o->completions, 1);
    EXPECT_EQ(o->status, kStatusSuccess);
}

TEST(RequestBuffers, EchoDriverReadsItsInputBeforeWritingTheSharedOutput)
{
    TestDriver driver;
    Device* device = nullptr;
    ASSERT_EQ(driver.addDevice(u"ROOT\\QOECHO\\0000", u"\\Device\\QOECHO", &device), kStatusSuccess);
    // Echo reverses in place in the shared buffer, so {1, 2, 3, 4} comes back as {4, 3, 2, 1}.
    auto o = TestRequestSender::send(device, TestDriver::kIoctlEcho, {1, 2, 3, 4}, 4);
    ASSERT_TRUE(o->wait());
    EXPECT_EQ(o->output, (std::vector<uint8_t>{4, 3, 2, 1}));
    // Echo demands as much output as it got input, here 4 bytes against 2, and completes with the
    // error before reversing anything.
    o = TestRequestSender::send(device, TestDriver::kIoctlEcho, {1, 2, 3, 4}, 2);  // output too small
    ASSERT_TRUE(o->wait());
    EXPECT_EQ(o->status, kStatusBufferTooSmall);
    EXPECT_TRUE(o->output.empty());
    device->deleteObject();
}

// Request buffers are not cleared when they are made; whatever the driver did not write must
// still read as zero, however it reaches the output (its memory object, the buffer itself)
// and whatever the allocator's block held before. Each case first leaves a block of the same
// size full of 0xAB behind in the allocator, where the request's buffer is likely to come from.
TEST(RequestBuffers, WhatTheDriverDidNotWriteReadsAsZero)
{
    enum class Access { CopyInAtAnOffset, ReadBeforeWriting, WholeBuffer, Nothing };
    struct Case {
        uint32_t code;
        std::vector<uint8_t> input;  // a buffered request's output starts with it
        size_t outputLength;
        Access access;
    };
    const std::vector<uint8_t> three{1, 2, 3};
    std::vector<Case> cases;
    // Three sizes (512 bytes, 64 KiB, 1 MiB) times four kinds of access times two control codes
    // give 24 cases.
    for (size_t length : {size_t{512}, size_t{64} << 10, size_t{1} << 20}) {
        for (Access access : {Access::CopyInAtAnOffset, Access::ReadBeforeWriting, Access::WholeBuffer, Access::Nothing}) {
            cases.push_back({kIoctlHubReceive, {}, length, access});
            cases.push_back({TestDriver::kIoctlEcho, three, length, access});
        }
    }
    // The written range 100 to 115 lies inside the 300 returned bytes, and those fit the smallest
    // buffer of 512, so one expected vector works for every size.
    constexpr size_t kAt = 100, kWritten = 16, kReturned = 300;
    for (const Case& c : cases) {
        const std::string name = "code " + std::to_string(c.code) + ", length " + std::to_string(c.outputLength) +
                                 ", access " + std::to_string(static_cast<int>(c.access));
        void* dirty = std::malloc(c.outputLength);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xAB, c.outputLength);
        std::free(dirty);
        auto o = makeRequest(c.code, c.input, c.outputLength);
        Request* r = o->request;
        // Starts as 300 zeros with the input laid over the front: {1, 2, 3} for echo, nothing for
        // the receive code.
        std::vector<uint8_t> expected(kReturned, 0);
        std::copy(c.input.begin(), c.input.end(), expected.begin());
        Memory* memory = nullptr;
        switch (c.access) {
            case Access::CopyInAtAnOffset: {
                ASSERT_EQ(r->retrieveOutputMemory(&memory), kStatusSuccess) << name;
                // Only bytes 100 to 115 are written; the gap before them and the rest after them
                // must still come back as zero.
                const std::vector<uint8_t> data(kWritten, 0x5A);
                ASSERT_EQ(memory->copyFromBuffer(kAt, data.data(), data.size()), kStatusSuccess) << name;
                std::fill(expected.begin() + kAt, expected.begin() + kAt + kWritten, 0x5A);
                break;
            }
            case Access::ReadBeforeWriting: {
                ASSERT_EQ(r->retrieveOutputMemory(&memory), kStatusSuccess) << name;
                // Reads offsets 200 to 299, well past the three input bytes. The 0xEE fill makes a
                // copy that delivered nothing fail the comparison.
                std::vector<uint8_t> read(kAt, 0xEE);
                ASSERT_EQ(memory->copyToBuffer(kReturned - kAt, read.data(), read.size()), kStatusSuccess) << name;
                EXPECT_EQ(read, std::vector<uint8_t>(kAt, 0)) << name;
                break;
            }
            case Access::WholeBuffer: {
                void* out = nullptr;
                size_t length = 0;
                // Asks for just 1 byte, but the reported length must still be that of the whole
                // buffer, because the driver may read or write all of it.
                ASSERT_EQ(r->retrieveOutputBuffer(1, &out, &length), kStatusSuccess) << name;
                ASSERT_EQ(length, c.outputLength) << name;
                std::vector<uint8_t> whole(c.outputLength, 0);
                std::copy(c.input.begin(), c.input.end(), whole.begin());
                const auto* bytes = static_cast<const uint8_t*>(out);
                EXPECT_TRUE(std::equal(whole.begin(), whole.end(), bytes)) << name;
                break;
            }
            // The driver never touches the output, so completion alone has to produce the input
            // followed by zeros.
            case Access::Nothing:
                break;
        }
        r->completeWithInformation(kStatusSuccess, kReturned);
        EXPECT_EQ(o->output, expected) << name;
    }
}
