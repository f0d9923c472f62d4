#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TestDriver.h"
#include "TestRequestSender.h"
#include "platform/kernel/KernelDebug.h"
#include "platform/kernel/Memory.h"

using namespace kernel;
using Sender = TestRequestSender;

namespace {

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
    EXPECT_NE(in, out);
    Memory* memory = nullptr;
    ASSERT_EQ(r->retrieveOutputMemory(&memory), kStatusSuccess);
    EXPECT_EQ(memory->buffer(), out);
    // Copying a message that does not fit is refused and leaves the output alone.
    const uint8_t message[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(memory->copyFromBuffer(0, message, 5), kStatusBufferTooSmall);
    ASSERT_EQ(memory->copyFromBuffer(0, message, 4), kStatusSuccess);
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
        size_t minimum;
        NtStatus inputResult;
        NtStatus outputResult;
    };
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
        std::memset(memory->buffer(), 0xAB, 8);
        o->request->completeWithInformation(c.status, c.information);
        EXPECT_EQ(o->status, c.status);
        EXPECT_EQ(o->information, c.information);  // always delivered, also with an error
        EXPECT_EQ(o->output.size(), c.returned) << std::hex << c.status;
    }
}

TEST(RequestBuffers, InternalDeviceControlCarriesItsArguments)
{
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
    EXPECT_EQ(r->parameters().arguments[3], nullptr);
    void* p = nullptr;
    EXPECT_EQ(r->retrieveInputBuffer(0, &p, nullptr), kStatusBufferTooSmall);
    r->complete(kStatusSuccess);
}

TEST(RequestBuffers, CompletingTwiceIsARuleViolationAndChangesNothing)
{
    std::vector<std::string> seen;
    ViolationHandler previous = setViolationHandler([&](const std::string& what) { seen.push_back(what); });
    auto o = makeRequest(TestDriver::kIoctlEcho, {1}, 1);
    o->request->completeWithInformation(kStatusSuccess, 1);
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
    auto o = TestRequestSender::send(device, TestDriver::kIoctlEcho, {1, 2, 3, 4}, 4);
    ASSERT_TRUE(o->wait());
    EXPECT_EQ(o->output, (std::vector<uint8_t>{4, 3, 2, 1}));
    o = TestRequestSender::send(device, TestDriver::kIoctlEcho, {1, 2, 3, 4}, 2);  // output too small
    ASSERT_TRUE(o->wait());
    EXPECT_EQ(o->status, kStatusBufferTooSmall);
    EXPECT_TRUE(o->output.empty());
    device->deleteObject();
}
