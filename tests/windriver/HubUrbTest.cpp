// USB requests of a bound device through the hub loaded in-process: each URB function turned
// into its message (exact bytes), each kind of reply turned into the URB's result, parking,
// cancellation with its abort, unbinding with requests outstanding, and the configuration
// cache behind select-configuration and select-interface.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "HubInProcess.h"
#include "HubMessageBytes.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KernelRegistry.h"
#include "platform/kernel/Urb.h"
#include "support/TestMachine.h"
#include "windriver/common/MessageChannel.h"
#include "windriver/hub/HubContext.h"
#include "support/ProcessRunner.h"

using namespace kernel;
using namespace hubtest;
using namespace std::chrono_literals;

namespace {

// The address each test binds its device at. The hub puts it at offset 25 of the messages it sends
// for that device, and an unbind names the device by it.
constexpr uint32_t kAddress = 7;
// Builds a URB whose header claims the full size of UrbTransfer, so the hub's length check passes
// for the functions that use this layout. Everything not passed in stays zero. That includes
// pipeHandle, and a control transfer with handle 0 is accepted as one on the default pipe, while a
// bulk caller has to set the handle itself. The URB keeps the plain pointer `buffer`, so both must
// live until the request completes.
UrbTransfer transferUrb(uint16_t function, uint32_t flags = 0, uint32_t length = 0, void* buffer = nullptr)
{
    UrbTransfer urb{};
    urb.header.length = sizeof urb;
    urb.header.function = function;
    urb.transferFlags = flags;
    urb.transferBufferLength = length;
    urb.transferBuffer = buffer;
    return urb;
}


// Records the "osvc" value of a device (vendor, product, release 0x0100): 0 says it has no OS
// descriptors, so its bind asks it nothing.
void recordOsvc(const char* device, std::vector<uint8_t> value)
{
    // The ASSERTs return from this helper alone. A failed write is reported, but SetUp goes on,
    // and the bind would then put its descriptor question in front of the messages a test expects.
    // The key name is vendor, product and release as four hex digits each: "123456780100" is
    // vendor 0x1234, product 0x5678, release 0x0100.
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(KernelRegistry::instance().createKey(kUsbFlagsKeyPath + u"\\" + toKString(device), &key), kStatusSuccess);
    ASSERT_EQ(key->setValue(u"osvc", {RegistryValueType::Binary, std::move(value)}), kStatusSuccess);
}

// Runs each test against a fresh hub with a client logged in. A test binds a device, submits URBs
// to `child` as a function driver would, takes the resulting messages as the client and transmits
// made-up replies. Messages are taken in the order they were sent, so a test has to take each one
// it causes, or the next receive returns the wrong one.
class HubUrbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry is one instance for the whole process, so values left by an earlier test
        // must go first. The two records, one for the default device and one for the quirk device,
        // have to stand before a bind, which reads them to decide whether to ask for OS
        // descriptors.
        KernelRegistry::instance().clear();
        recordOsvc("123456780100", {0, 0});
        recordOsvc("047108150100", {0, 0});
        hub = std::make_unique<HubInProcess>();
        ASSERT_TRUE(hub->ready());
        ASSERT_TRUE(hub->logIn());
    }
    // The hub goes down here rather than in the destructor, so the blocks that derived fixtures
    // hold as members still exist while it shuts down.
    void TearDown() override { hub.reset(); }

    // Binds a device made of `blob`, its 18-byte device descriptor followed by its configuration
    // sets, and keeps the hub's first child as the target for later submits. Until this has run,
    // `child` is null. The bind needs no reply from the test because SetUp recorded that these
    // devices have no OS descriptors.
    void bindDevice(const Bytes& blob = descriptors())
    {
        ASSERT_EQ(hub->transmit(bindRecord(blob, kAddress)), kStatusSuccess);
        child = hub->childAt(0);
        ASSERT_NE(child, nullptr);
    }
    // Nothing reached the client from what came before: the next message is the one of a good
    // request, which completes.
    void expectNothingReachedTheClient()
    {
        // Static, so that a request still parked after a failed ASSERT does not point into a dead
        // stack frame.
        static uint8_t buffer[1];
        UrbTransfer good = transferUrb(kUrbGetConfiguration, 1, 1, buffer);
        auto done = hub->submit(child, kIoctlInternalUsbSubmitUrb, &good);
        const Bytes m = hub->receive();
        ASSERT_GE(m.size(), 49u);
        // Byte 42 is the request code of the setup packet, which starts at 41, and 8 is
        // GET_CONFIGURATION. Had a refused URB sent something after all, that older message would
        // have been received here in place of this one.
        EXPECT_EQ(m[42], 8);
        ASSERT_EQ(hub->transmit(controlReply(m, 0, 1, {1})), kStatusSuccess);
        EXPECT_TRUE(done->done());
    }
    // Submits and takes the message it produced.
    Bytes submitted(void* urb, std::shared_ptr<Completion>* completion, Request** sent = nullptr)
    {
        *completion = hub->submit(child, kIoctlInternalUsbSubmitUrb, urb, sent);
        // Takes whatever message comes next, so nothing older may still be queued. For the same
        // reason a URB that is refused without a message must go through hub->submit instead. A
        // caller that passes `sent` uses it to cancel and then drops its reference with
        // dereference(), as the cancellation tests do.
        return hub->receive();
    }
    // Selects configuration 1 through a round trip; fills `block`.
    void selectConfiguration(SelectBlock* block, const Bytes& blob = descriptors())
    {
        // Static because the block keeps a pointer to these bytes after this method returns, and
        // one test submits the same block a second time.
        static Bytes configuration;
        // The configuration set begins right after the device descriptor, which is 18 bytes long.
        configuration.assign(blob.begin() + 18, blob.end());
        std::memset(block, 0, sizeof *block);
        block->urb.header.length = sizeof *block;
        block->urb.header.function = kUrbSelectConfiguration;
        block->urb.configurationDescriptor = configuration.data();
        // The caller names the interfaces it wants and the hub fills in the rest. An interface
        // entry is 16 bytes plus 20 for each pipe, so interface 0 with two pipes takes 56 bytes
        // from offset 24, and interface 1 starts at 80. Alternate setting 0 comes from the memset.
        block->interfaceAt(24)->interfaceNumber = 0;
        block->interfaceAt(24 + 56)->interfaceNumber = 1;
        // This is the length the hub sees: 24 + 56 + 16 = 96 bytes, which ends right behind
        // interface 1's entry, as its setting 0 has no pipes.
        block->urb.header.length = 24 + 56 + 16;  // interface 0 with two pipes, interface 1 alt 0
        std::shared_ptr<Completion> done;
        const Bytes message = submitted(block, &done);
        ASSERT_EQ(message.size(), 49u);
        // The setup packet of SET_CONFIGURATION: a standard OUT request to the device (0x00),
        // request 9, value 1. The hub fills the block when the reply to it arrives, so the block
        // is ready for its readers once `done` is.
        EXPECT_EQ(message[41], 0x00);
        EXPECT_EQ(message[42], 9);
        EXPECT_EQ(message[43], 1);
        ASSERT_EQ(hub->transmit(controlReply(message, 0, 0)), kStatusSuccess);
        ASSERT_TRUE(done->done());
        ASSERT_EQ(done->status, kStatusSuccess);
    }

    std::unique_ptr<HubInProcess> hub;
    // A plain pointer to a device the hub holds, good while the device stays bound and the hub is
    // up.
    Device* child = nullptr;
};

// One row of the table below: the URB submitted and the parts of the message that depend on it.
// The test checks the remaining header fields by the same rule for every row.
struct ControlCase {
    const char* name;
    UrbTransfer urb;
    Bytes setup;     // the 8 bytes at 41
    Bytes outData;   // bytes at 49
    uint32_t timeoutMs;
};

TEST_F(HubUrbTest, EveryControlFamilyUrbBecomesOneControlTransferMessage)
{
    bindDevice();
    // Static like `in`, because the table's URBs keep pointers to them. The OUT bytes differ from
    // one another, so a shifted or swapped copy would show.
    static uint8_t out[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    static uint8_t in[64];
    // Takes the URB by value, lets `fill` set the fields a row needs and returns it, so that each
    // row stays a single expression.
    auto with = [](UrbTransfer urb, auto fill) {
        fill(urb);
        return urb;
    };
    // In "get string of interface", type 3 and index 2 become the value 0x0302, sent low byte
    // first as 02 03, and language 0x409 becomes 09 04. In "vendor device OUT", value 0x1122 is
    // sent as 22 11 and index 0x3344 as 44 33. The timeout is 3000 ms throughout but for the last
    // row, whose function carries its own, 1234.
    const std::vector<ControlCase> cases = {
        {"get device descriptor", with(transferUrb(kUrbGetDescriptorFromDevice, 1, 18, in), [](UrbTransfer& u) { u.descriptorType = 1; }),
         {0x80, 6, 0x00, 0x01, 0, 0, 18, 0}, {}, 3000},
        {"get string of interface", with(transferUrb(kUrbGetDescriptorFromInterface, 1, 64, in), [](UrbTransfer& u) { u.descriptorType = 3; u.index = 2; u.languageId = 0x409; }),
         {0x81, 6, 0x02, 0x03, 0x09, 0x04, 64, 0}, {}, 3000},
        {"get descriptor of endpoint", with(transferUrb(kUrbGetDescriptorFromEndpoint, 1, 7, in), [](UrbTransfer& u) { u.descriptorType = 5; }),
         {0x82, 6, 0x00, 0x05, 0, 0, 7, 0}, {}, 3000},
        {"set descriptor to device", with(transferUrb(kUrbSetDescriptorToDevice, 0, 4, out), [](UrbTransfer& u) { u.descriptorType = 3; u.index = 1; }),
         {0x00, 7, 0x01, 0x03, 0, 0, 4, 0}, {0xA1, 0xB2, 0xC3, 0xD4}, 3000},
        {"set descriptor to interface", with(transferUrb(kUrbSetDescriptorToInterface, 0, 0), [](UrbTransfer&) {}), {0x01, 7, 0, 0, 0, 0, 0, 0}, {}, 3000},
        {"set descriptor to endpoint", with(transferUrb(kUrbSetDescriptorToEndpoint, 0, 0), [](UrbTransfer&) {}), {0x02, 7, 0, 0, 0, 0, 0, 0}, {}, 3000},
        {"set feature device", with(transferUrb(kUrbSetFeatureToDevice), [](UrbTransfer& u) { u.featureSelector = 1; }), {0x00, 3, 1, 0, 0, 0, 0, 0}, {}, 3000},
        {"set feature interface", with(transferUrb(kUrbSetFeatureToInterface), [](UrbTransfer& u) { u.featureSelector = 0; u.requestIndex = 1; }), {0x01, 3, 0, 0, 1, 0, 0, 0}, {}, 3000},
        {"set feature endpoint", with(transferUrb(kUrbSetFeatureToEndpoint), [](UrbTransfer& u) { u.requestIndex = 0x81; }), {0x02, 3, 0, 0, 0x81, 0, 0, 0}, {}, 3000},
        {"set feature other", with(transferUrb(kUrbSetFeatureToOther), [](UrbTransfer& u) { u.featureSelector = 4; u.requestIndex = 2; }), {0x03, 3, 4, 0, 2, 0, 0, 0}, {}, 3000},
        {"clear feature device", with(transferUrb(kUrbClearFeatureToDevice), [](UrbTransfer& u) { u.featureSelector = 1; }), {0x00, 1, 1, 0, 0, 0, 0, 0}, {}, 3000},
        {"clear feature interface", with(transferUrb(kUrbClearFeatureToInterface), [](UrbTransfer& u) { u.requestIndex = 3; }), {0x01, 1, 0, 0, 3, 0, 0, 0}, {}, 3000},
        {"clear halt", with(transferUrb(kUrbClearFeatureToEndpoint), [](UrbTransfer& u) { u.requestIndex = 0x02; }), {0x02, 1, 0, 0, 0x02, 0, 0, 0}, {}, 3000},
        {"clear feature other", with(transferUrb(kUrbClearFeatureToOther), [](UrbTransfer& u) { u.featureSelector = 2; }), {0x03, 1, 2, 0, 0, 0, 0, 0}, {}, 3000},
        {"get status device", with(transferUrb(kUrbGetStatusFromDevice, 1, 2, in), [](UrbTransfer&) {}), {0x80, 0, 0, 0, 0, 0, 2, 0}, {}, 3000},
        {"get status interface", with(transferUrb(kUrbGetStatusFromInterface, 1, 2, in), [](UrbTransfer& u) { u.requestIndex = 1; }), {0x81, 0, 0, 0, 1, 0, 2, 0}, {}, 3000},
        {"get status endpoint", with(transferUrb(kUrbGetStatusFromEndpoint, 1, 2, in), [](UrbTransfer& u) { u.requestIndex = 0x81; }), {0x82, 0, 0, 0, 0x81, 0, 2, 0}, {}, 3000},
        {"get status other", with(transferUrb(kUrbGetStatusFromOther, 1, 2, in), [](UrbTransfer&) {}), {0x83, 0, 0, 0, 0, 0, 2, 0}, {}, 3000},
        {"vendor device OUT", with(transferUrb(kUrbVendorDevice, 0, 4, out), [](UrbTransfer& u) { u.request = 0x33; u.value = 0x1122; u.requestIndex = 0x3344; }),
         {0x40, 0x33, 0x22, 0x11, 0x44, 0x33, 4, 0}, {0xA1, 0xB2, 0xC3, 0xD4}, 3000},
        {"vendor interface IN", with(transferUrb(kUrbVendorInterface, 1, 8, in), [](UrbTransfer& u) { u.request = 1; }), {0xC1, 1, 0, 0, 0, 0, 8, 0}, {}, 3000},
        {"vendor endpoint IN", with(transferUrb(kUrbVendorEndpoint, 1, 1, in), [](UrbTransfer& u) { u.request = 2; }), {0xC2, 2, 0, 0, 0, 0, 1, 0}, {}, 3000},
        {"vendor other OUT", with(transferUrb(kUrbVendorOther, 0, 0), [](UrbTransfer& u) { u.request = 3; }), {0x43, 3, 0, 0, 0, 0, 0, 0}, {}, 3000},
        {"class device IN", with(transferUrb(kUrbClassDevice, 1, 4, in), [](UrbTransfer& u) { u.request = 0xFE; }), {0xA0, 0xFE, 0, 0, 0, 0, 4, 0}, {}, 3000},
        {"class interface OUT", with(transferUrb(kUrbClassInterface, 0, 2, out), [](UrbTransfer& u) { u.request = 0x0A; u.requestIndex = 1; }),
         {0x21, 0x0A, 0, 0, 1, 0, 2, 0}, {0xA1, 0xB2}, 3000},
        {"class endpoint IN", with(transferUrb(kUrbClassEndpoint, 1, 3, in), [](UrbTransfer& u) { u.request = 0x81; }), {0xA2, 0x81, 0, 0, 0, 0, 3, 0}, {}, 3000},
        {"class other IN", with(transferUrb(kUrbClassOther, 1, 4, in), [](UrbTransfer& u) { u.request = 0; u.requestIndex = 1; }), {0xA3, 0, 0, 0, 1, 0, 4, 0}, {}, 3000},
        {"get configuration", transferUrb(kUrbGetConfiguration, 1, 1, in), {0x80, 8, 0, 0, 0, 0, 1, 0}, {}, 3000},
        {"get interface", with(transferUrb(kUrbGetInterface, 1, 1, in), [](UrbTransfer& u) { u.interfaceNumber = 1; }), {0x81, 10, 0, 0, 1, 0, 1, 0}, {}, 3000},
        {"control transfer", with(transferUrb(kUrbControlTransfer, 0, 2, out), [](UrbTransfer& u) { const uint8_t s[8] = {0x21, 9, 0, 2, 0, 0, 2, 0}; std::memcpy(u.setupPacket, s, 8); }),
         {0x21, 9, 0, 2, 0, 0, 2, 0}, {0xA1, 0xB2}, 3000},
        {"control transfer ex", with(transferUrb(kUrbControlTransferEx, 1, 18, in), [](UrbTransfer& u) { const uint8_t s[8] = {0x80, 6, 0, 1, 0, 0, 18, 0}; std::memcpy(u.setupPacket, s, 8); u.timeout = 1234; }),
         {0x80, 6, 0, 1, 0, 0, 18, 0}, {}, 1234},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because completing a control URB rewrites its function, flags and length. It
        // lives for one round, so the reply at the end of the round must complete the request
        // before the copy goes away.
        UrbTransfer urb = c.urb;
        std::shared_ptr<Completion> done;
        const Bytes m = submitted(&urb, &done);
        // 33 bytes of header, 8 zero bytes, 8 of setup packet, then the OUT data: 53 bytes for the
        // rows that send four. IN rows add nothing, since the length they ask for travels in the
        // setup packet.
        ASSERT_EQ(m.size(), 49 + c.outData.size());
        EXPECT_EQ(m[0], 13);
        EXPECT_EQ(get32(m, 1), c.timeoutMs);
        EXPECT_NE(get32(m, 5), 0u);  // the request's id
        // The field at 9 holds a waiter's id when the hub itself waits for the answer, as it does
        // at bind. A URB is parked under the id at 5 instead, so this one stays zero.
        EXPECT_EQ(get32(m, 9), 0u);
        EXPECT_EQ(get32(m, 13), 0u);
        EXPECT_EQ(get32(m, 25), kAddress);
        // The payload length counts everything behind the header: 8 zero bytes and 8 of setup make
        // 16, and four OUT bytes make it 20.
        EXPECT_EQ(get32(m, 29), 16 + c.outData.size());
        EXPECT_EQ(Bytes(m.begin() + 33, m.begin() + 41), Bytes(8, 0));
        EXPECT_EQ(Bytes(m.begin() + 41, m.begin() + 49), c.setup);
        EXPECT_EQ(Bytes(m.begin() + 49, m.end()), c.outData);
        EXPECT_FALSE(done->done());  // parked until its reply
        ASSERT_EQ(hub->transmit(controlReply(m, 0, 0)), kStatusSuccess);
        EXPECT_TRUE(done->done());
    }
}

TEST_F(HubUrbTest, ControlUrbsThatCannotBeSentAreRefusedWithoutAMessage)
{
    bindDevice();
    static uint8_t buffer[16];
    // A setup packet's length field has 16 bits, so 70000 does not fit: cut to that width it would
    // ask for 4464 bytes. The hub refuses the URB instead of shortening it.
    UrbTransfer tooLong = transferUrb(kUrbGetDescriptorFromDevice, 1, 70000, buffer);
    UrbTransfer otherPipe = transferUrb(kUrbControlTransfer, 1, 2, buffer);
    // A handle that is neither 0 nor one the hub gave out, so there is no pipe to send the control
    // transfer to.
    otherPipe.pipeHandle = 0x12345;
    UrbTransfer unknown = transferUrb(0x55);
    UrbTransfer msFeature = transferUrb(kUrbGetMsFeatureDescriptor, 1, 16, buffer);
    for (UrbTransfer* urb : {&tooLong, &otherPipe, &unknown, &msFeature}) {
        // Submitted without a receive, since no message is due and a receive would wait for one.
        // The refusal must be there as soon as submit returns, and it must show both in the
        // completion and in the URB's own header, where function drivers look.
        auto done = hub->submit(child, kIoctlInternalUsbSubmitUrb, urb);
        ASSERT_TRUE(done->done());
        EXPECT_EQ(done->status, kStatusInternalError);
        EXPECT_EQ(urb->header.status, kStatusInternalError);
    }
    expectNothingReachedTheClient();
}

// A block shorter than its function's layout is refused before anything past its header is
// read: each block here is allocated at exactly the length it claims (ASan sees a read beyond).
TEST_F(HubUrbTest, UrbsShorterThanTheirLayoutAreRefusedWithoutAMessage)
{
    bindDevice();
    struct Case {
        uint16_t function;
        uint16_t length;
        NtStatus status;
    };
    // The lengths stop at the bare header, inside the layout, or just short of its end:
    // sizeof(UrbTransfer) - 1 lacks a single byte. A known function with a short block gives an
    // invalid parameter, while the unknown function in the last row gives an internal error, so
    // the function is looked up before the length is judged.
    const Case cases[] = {
        {kUrbGetDescriptorFromDevice, sizeof(UrbHeader), kStatusInvalidParameter},
        {kUrbVendorDevice, sizeof(UrbTransfer) - 1, kStatusInvalidParameter},
        {kUrbControlTransfer, 40, kStatusInvalidParameter},
        {kUrbBulkOrInterruptTransfer, 16, kStatusInvalidParameter},
        {kUrbIsochTransfer, sizeof(UrbIsochTransfer) - 8, kStatusInvalidParameter},
        {kUrbSyncResetPipe, sizeof(UrbHeader), kStatusInvalidParameter},
        {kUrbSelectConfiguration, sizeof(UrbHeader), kStatusInvalidParameter},
        {kUrbGetCurrentFrameNumber, sizeof(UrbHeader), kStatusInvalidParameter},
        // A function this hub has no layout for, in a header-only block (as frame-length
        // control comes): unhandled, as in a block of any size.
        {0x03, sizeof(UrbHeader), kStatusInternalError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // The trailing parentheses zero the block, so a pipe handle or pointer that the claimed
        // length does cover reads as 0 and not as whatever the heap held.
        std::unique_ptr<uint8_t[]> block(new uint8_t[c.length]());
        auto* header = reinterpret_cast<UrbHeader*>(block.get());
        header->length = c.length;
        header->function = c.function;
        auto done = hub->submit(child, kIoctlInternalUsbSubmitUrb, block.get());
        ASSERT_TRUE(done->done());
        EXPECT_EQ(done->status, c.status);
    }
    expectNothingReachedTheClient();
}

// The URB goes to the hub's own device and not to the child. Once the logout (message type 5) has
// been taken, it comes back at once as an invalid request, and its missing buffer plays no part.
TEST_F(HubUrbTest, InternalRequestsNeedALogin)
{
    bindDevice();
    Bytes logout = header(5, 0);
    ASSERT_EQ(hub->transmit(logout), kStatusSuccess);
    UrbTransfer urb = transferUrb(kUrbGetConfiguration, 1, 1);
    auto done = hub->submit(hub->hub(), kIoctlInternalUsbSubmitUrb, &urb);
    ASSERT_TRUE(done->done());
    EXPECT_EQ(done->status, kStatusInvalidDeviceRequest);
}

// None of these controls waits for the client: each has completed when submit returns, with no
// reply transmitted. All are sent without an argument, which the first two do not mind.
TEST_F(HubUrbTest, InternalControlsOutsideTheUrbPathAnswerAtOnceOrAsUnknown)
{
    bindDevice();
    struct Case {
        uint32_t code;
        NtStatus status;
    };
    for (const Case& c : {Case{kIoctlInternalUsbSubmitIdleNotification, kStatusSuccess},
                          Case{kIoctlInternalUsbGetParentHubInfo, kStatusSuccess},
                          Case{kIoctlInternalUsbGetTopologyAddress, kStatusInvalidParameter},  // no record to fill
                          Case{0x220FFF, kStatusInvalidDeviceRequest}}) {
        auto done = hub->submit(child, c.code, nullptr);
        ASSERT_TRUE(done->done());
        EXPECT_EQ(done->status, c.status) << std::hex << c.code;
    }
}

// One reply and the traces it must leave. `result`, `actual` and `data` make up the reply, and
// `actual` is a mere claim that need not match the size of `data`. The remaining fields are what
// the function driver finds in its URB, its buffer and the completion afterwards.
struct ControlReplyCase {
    const char* name;
    uint16_t function;
    uint32_t flags;
    uint32_t bufferLength;
    int32_t result;
    uint32_t actual;
    Bytes data;
    UsbdStatus urbStatus;
    NtStatus completion;
    uint16_t functionAfter;
    uint32_t flagsAfter;
    uint32_t lengthAfter;
    Bytes bufferAfter;  // the buffer's first bytes
};

// Most of these URBs come back as a plain control transfer on the default pipe, with flags to
// match: flags 1 return as 0x0B. Clearing an endpoint's feature is the exception and returns as it
// was sent. A negative result sets the length to 0 and leaves the buffer alone. The device-gone
// row and the other failure differ in the URB's status but share one completion status.
TEST_F(HubUrbTest, ControlRepliesConvertTheResultAndRewriteTheUrb)
{
    bindDevice();
    const Bytes device = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    // A device descriptor with a different value in most places, so that a partial or shifted copy
    // can be told from a right one. An IN length ends as the least of the buffer, the claim and
    // the data: a buffer of 8 with 18 claimed and sent gives 8, and a buffer of 18 with 18 claimed
    // and 3 sent gives 3.
    const std::vector<ControlReplyCase> cases = {
        {"descriptor", kUrbGetDescriptorFromDevice, 1, 18, 0, 18, device, 0, kStatusSuccess, kUrbControlTransfer, 0x0B, 18, device},
        {"stall", kUrbGetDescriptorFromDevice, 1, 18, -32, 0, {}, kUsbdStatusStallPid, kStatusUnsuccessful, kUrbControlTransfer, 0x0B, 0, Bytes(18, 0)},
        {"device gone", kUrbGetStatusFromDevice, 1, 2, -108, 0, {}, kUsbdStatusDeviceGone, kStatusInternalError, kUrbControlTransfer, 0x0B, 0, {0, 0}},
        {"other failure", kUrbGetStatusFromDevice, 1, 2, -5, 0, {}, kUsbdStatusInternalHcError, kStatusInternalError, kUrbControlTransfer, 0x0B, 0, {0, 0}},
        {"vendor OUT", kUrbVendorDevice, 0, 4, 4, 4, {}, 0, kStatusSuccess, kUrbControlTransfer, 0x08, 4, {}},
        {"vendor IN", kUrbVendorDevice, 1, 4, 3, 3, {9, 8, 7}, 0, kStatusSuccess, kUrbControlTransfer, 0x0B, 3, {9, 8, 7, 0}},
        {"set feature", kUrbSetFeatureToDevice, 0, 0, 0, 0, {}, 0, kStatusSuccess, kUrbControlTransfer, 0x0A, 0, {}},
        {"set descriptor keeps flags", kUrbSetDescriptorToDevice, 0x02, 0, 0, 0, {}, 0, kStatusSuccess, kUrbControlTransfer, 0x02, 0, {}},
        {"get configuration", kUrbGetConfiguration, 1, 1, 1, 1, {1}, 0, kStatusSuccess, kUrbControlTransfer, 0x0B, 1, {1}},
        {"clear feature untouched", kUrbClearFeatureToEndpoint, 0, 0, 0, 0, {}, 0, kStatusSuccess, kUrbClearFeatureToEndpoint, 0, 0, {}},
        // The device claims more than the URB's buffer holds, and more than it sent.
        {"length bounded by buffer", kUrbGetDescriptorFromDevice, 1, 8, 0, 18, device, 0, kStatusSuccess, kUrbControlTransfer, 0x0B, 8,
         Bytes(device.begin(), device.begin() + 8)},
        {"length bounded by data", kUrbGetDescriptorFromDevice, 1, 18, 0, 18, {1, 2, 3}, 0, kStatusSuccess, kUrbControlTransfer, 0x0B, 3, {1, 2, 3, 0}},
    };
    for (const ControlReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than any length in the table, so that the bytes behind the claimed length belong
        // to the test and can be checked for stray writes.
        uint8_t buffer[32] = {};
        uint8_t guard[32];
        std::memset(guard, 0xEE, sizeof guard);
        UrbTransfer urb = transferUrb(c.function, c.flags, c.bufferLength, buffer);
        urb.descriptorType = 1;
        std::shared_ptr<Completion> done;
        const Bytes m = submitted(&urb, &done);
        ASSERT_GE(m.size(), 49u);
        ASSERT_EQ(hub->transmit(controlReply(m, c.result, c.actual, c.data)), kStatusSuccess);
        ASSERT_TRUE(done->done());
        EXPECT_EQ(done->status, c.completion);
        EXPECT_EQ(urb.header.status, c.urbStatus);
        EXPECT_EQ(urb.header.function, c.functionAfter);
        EXPECT_EQ(urb.transferFlags, c.flagsAfter);
        EXPECT_EQ(urb.transferBufferLength, c.lengthAfter);
        EXPECT_EQ(Bytes(buffer, buffer + c.bufferAfter.size()), c.bufferAfter);
        // Everything from bufferLength on must still be zero. In the row with a buffer of 8 that
        // is 24 bytes, into which the other 10 bytes of the descriptor would run if the copy
        // trusted the device's claim.
        EXPECT_EQ(std::memcmp(buffer + c.bufferLength, Bytes(32 - c.bufferLength, 0).data(), 32 - c.bufferLength), 0);
        if (c.functionAfter == kUrbControlTransfer && c.function != kUrbControlTransfer) {
            EXPECT_NE(urb.pipeHandle, 0u);  // the port's default pipe
            // The rewritten URB carries a setup packet whose length field, low byte first, is what
            // was moved rather than what was asked for. "vendor IN" asks for 4 bytes, gets 3 and
            // reads 3 here.
            EXPECT_EQ(urb.setupPacket[6] | urb.setupPacket[7] << 8, static_cast<int>(c.lengthAfter));
        }
    }
}

// The setup packet a reply echoes may name the other direction: copies still read only the
// data the reply carries.
TEST_F(HubUrbTest, AControlReplyEchoingAnOutSetupCopiesOnlyTheDataItCarries)
{
    bindDevice();
    for (uint16_t function : {kUrbGetDescriptorFromDevice, kUrbGetConfiguration}) {
        SCOPED_TRACE(function);
        uint8_t buffer[18];
        std::memset(buffer, 0xEE, sizeof buffer);
        UrbTransfer urb = transferUrb(function, 1, sizeof buffer, buffer);
        urb.descriptorType = 1;
        std::shared_ptr<Completion> done;
        const Bytes m = submitted(&urb, &done);
        // The reply claims 18 bytes but carries two. If the copy believed the claim, it would go
        // on reading behind the end of the reply.
        Bytes reply = controlReply(m, 0, 18, {1, 2});
        // A reply starts with the setup packet, at offset 33, whereas a request has it at 41
        // behind eight zero bytes. Clearing this byte turns the 0x80 of an IN request into an OUT
        // one.
        reply[33] = 0x00;  // an OUT request type
        // What lies behind the reply in its transmit buffer must not be read as data.
        ASSERT_EQ(hub->transmit(reply), kStatusSuccess);
        ASSERT_TRUE(done->done());
        EXPECT_EQ(done->status, kStatusSuccess);
        EXPECT_EQ(buffer[0], 1);
        if (function == kUrbGetDescriptorFromDevice) {
            EXPECT_EQ(urb.transferBufferLength, 2u);
            EXPECT_EQ(buffer[1], 2);
            // The third byte keeps its 0xEE, so the copy stopped after the two bytes that came.
            EXPECT_EQ(buffer[2], 0xEE);
        }
    }
}

// The block goes in with nothing but lengths, interface numbers and the descriptor pointer, and
// the client's reply carries no data. All that is checked here was therefore worked out by the hub
// from the descriptors given at bind.
TEST_F(HubUrbTest, SelectConfigurationFillsTheInterfacesFromTheCache)
{
    bindDevice();
    SelectBlock block;
    selectConfiguration(&block);
    EXPECT_EQ(block.urb.header.status, 0u);
    EXPECT_NE(block.urb.configurationHandle, 0u);
    const UsbdInterfaceInformation* first = block.interfaceAt(24);
    EXPECT_EQ(first->interfaceClass, 8);
    EXPECT_EQ(first->interfaceSubClass, 6);
    EXPECT_EQ(first->interfaceProtocol, 0x50);
    EXPECT_EQ(first->numberOfPipes, 2u);
    EXPECT_NE(first->interfaceHandle, 0u);
    // The pipes follow the interface's 16-byte head at 20 bytes each: the first is at 24 + 16 =
    // 40, the second at 24 + 36 = 60, and the next interface begins at 80.
    const UsbdPipeInformation* in = block.pipeAt(24 + 16);
    const UsbdPipeInformation* out = block.pipeAt(24 + 36);
    EXPECT_EQ(in->endpointAddress, 0x81);
    EXPECT_EQ(in->pipeType, kPipeBulk);
    EXPECT_EQ(in->maximumPacketSize, 512);
    EXPECT_EQ(out->endpointAddress, 0x02);
    // Transfers name their endpoint by this handle alone, so two pipes sharing one could not be
    // told apart.
    EXPECT_NE(in->pipeHandle, out->pipeHandle);
    const UsbdInterfaceInformation* second = block.interfaceAt(24 + 56);
    EXPECT_EQ(second->interfaceClass, 3);
    EXPECT_EQ(second->numberOfPipes, 0u);
}

TEST_F(HubUrbTest, SelectConfigurationOfAMissingValueOrAfterAFailureFails)
{
    bindDevice();
    // A bare configuration descriptor whose value is 5 (its sixth byte), which the bound device
    // does not have. The request still goes to the client and fails even though the device accepts
    // it, since the hub has no such configuration to fill the block from.
    static Bytes other = {9, 2, 9, 0, 0, 5, 0, 0x80, 50};
    SelectBlock block{};
    block.urb.header.length = 24;
    block.urb.header.function = kUrbSelectConfiguration;
    block.urb.configurationDescriptor = other.data();
    std::shared_ptr<Completion> done;
    Bytes m = submitted(&block, &done);
    ASSERT_EQ(hub->transmit(controlReply(m, 0, 0)), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusInternalError);

    SelectBlock good;
    selectConfiguration(&good);
    // The block holds the success of the first round. It is submitted again as it stands, and this
    // time the device's own refusal has to fail it although the configuration is known.
    good.urb.header.status = 0;
    m = submitted(&good, &done);
    ASSERT_EQ(hub->transmit(controlReply(m, -71, 0)), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusInternalError);
}

// The changed type and interval appear in what select-configuration reports to the function
// driver. The hub must keep the endpoint's real type beside them, because a bulk endpoint's
// transfer has to reach the client as bulk.
TEST_F(HubUrbTest, TheQuirkDeviceSeesEveryPipeAsInterruptWithIntervalOne)
{
    const Bytes blob = descriptors(0x0471, 0x0815);
    bindDevice(blob);
    SelectBlock block;
    selectConfiguration(&block, blob);
    for (size_t at : {24 + 16, 24 + 36}) {
        EXPECT_EQ(block.pipeAt(at)->pipeType, kPipeInterrupt);
        EXPECT_EQ(block.pipeAt(at)->interval, 1);
    }
    // The transfers keep the real type: a bulk message (kind 3).
    static uint8_t buffer[8];
    UrbTransfer bulk = transferUrb(kUrbBulkOrInterruptTransfer, 1, 8, buffer);
    bulk.pipeHandle = block.pipeAt(24 + 16)->pipeHandle;
    std::shared_ptr<Completion> done;
    const Bytes m = submitted(&bulk, &done);
    ASSERT_EQ(m.size(), 46u);
    // The payload of a bulk message is the endpoint (4 bytes at 33), a flags byte at 37, the kind
    // at 38 and the length at 42. That makes 13 bytes, hence the 46 checked above.
    EXPECT_EQ(get32(m, 38), 3u);
    // Completed before its URB goes out of scope.
    ASSERT_EQ(hub->transmit(resultReply(m, 0)), kStatusSuccess);
    EXPECT_TRUE(done->done());
}

TEST_F(HubUrbTest, SelectInterfaceSwitchesToAnAlternateSettingWithItsPipes)
{
    bindDevice();
    SelectBlock block;
    selectConfiguration(&block);
    // A select-interface block with room for one interface entry of 16 bytes and one pipe of 20,
    // which is what alternate setting 1 needs. The entry's place is given by
    // kUrbSelectInterfaceInterface and not by the size of the struct, so the room is reckoned from
    // that offset.
    struct {
        UrbSelectInterface urb;
        uint8_t room[kUrbSelectInterfaceInterface - sizeof(UrbSelectInterface) + 16 + 20];
    } select{};
    select.urb.header.length = sizeof select;
    select.urb.header.function = kUrbSelectInterface;
    // The handle comes from the selection just made, so a configuration has to be selected before
    // an interface can be switched.
    select.urb.configurationHandle = block.urb.configurationHandle;
    auto* info = reinterpret_cast<UsbdInterfaceInformation*>(reinterpret_cast<uint8_t*>(&select) + kUrbSelectInterfaceInterface);
    info->interfaceNumber = 1;
    info->alternateSetting = 1;
    std::shared_ptr<Completion> done;
    const Bytes m = submitted(&select, &done);
    ASSERT_EQ(m.size(), 49u);
    // SET_INTERFACE, request 11 to an interface (0x01): the value is the alternate setting and the
    // index is the interface, both 1 here.
    EXPECT_EQ(Bytes(m.begin() + 41, m.end()), (Bytes{0x01, 11, 1, 0, 1, 0, 0, 0}));
    ASSERT_EQ(hub->transmit(controlReply(m, 0, 0)), kStatusSuccess);
    ASSERT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(info->numberOfPipes, 1u);
    const auto* pipe = reinterpret_cast<UsbdPipeInformation*>(reinterpret_cast<uint8_t*>(info) + 16);
    EXPECT_EQ(pipe->endpointAddress, 0x83);
    EXPECT_EQ(pipe->pipeType, kPipeInterrupt);
    EXPECT_EQ(pipe->maximumPacketSize, 2048);  // 1024 per transaction, two per microframe
    EXPECT_EQ(pipe->interval, 4);
}

// Adds a selected configuration to the base fixture, as the pipe handles that transfers need exist
// only after one. The first pipe of interface 0 is the bulk IN endpoint 0x81, the second the bulk
// OUT endpoint 0x02.
class HubTransferTest : public HubUrbTest {
protected:
    void SetUp() override
    {
        HubUrbTest::SetUp();
        bindDevice();
        selectConfiguration(&block);
        bulkIn = block.pipeAt(24 + 16)->pipeHandle;
        bulkOut = block.pipeAt(24 + 36)->pipeHandle;
    }
    // Not initialised here, because selectConfiguration clears it before filling it.
    SelectBlock block;
    UsbdHandle bulkIn = 0, bulkOut = 0;
};

TEST_F(HubTransferTest, BulkTransfersBecomeMessagesWithTheirEndpointAndData)
{
    uint8_t data[5] = {1, 2, 3, 4, 5};
    UrbTransfer out = transferUrb(kUrbBulkOrInterruptTransfer, 0, 5, data);
    out.pipeHandle = bulkOut;
    std::shared_ptr<Completion> done;
    Bytes m = submitted(&out, &done);
    ASSERT_EQ(m.size(), 33u + 13 + 5);
    EXPECT_EQ(m[0], 18);
    EXPECT_EQ(get32(m, 29), 18u);
    // Endpoint 0x02, flags byte 0x02, kind 3, length 5, then the data. The 18 at offset 29 is the
    // payload length, 13 + 5, and merely happens to equal the message type in byte 0.
    EXPECT_EQ(Bytes(m.begin() + 33, m.end()), (Bytes{0x02, 0, 0, 0, 0x02, 3, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(hub->transmit(resultReply(m, 5)), kStatusSuccess);
    ASSERT_TRUE(done->done());
    EXPECT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(out.transferBufferLength, 5u);
    EXPECT_EQ(out.transferFlags, 0u);

    uint8_t buffer[8] = {};
    // With short transfers allowed and the direction IN, the flags byte of the message is 0.
    // Unlike a control URB, a bulk URB keeps its flags on completion, while its length still
    // becomes what was moved: 3 of the 8 bytes asked for.
    UrbTransfer in = transferUrb(kUrbBulkOrInterruptTransfer, kUsbdShortTransferOk | kUsbdTransferDirectionIn, 8, buffer);
    in.pipeHandle = bulkIn;
    m = submitted(&in, &done);
    ASSERT_EQ(m.size(), 33u + 13);
    EXPECT_EQ(Bytes(m.begin() + 33, m.end()), (Bytes{0x81, 0, 0, 0, 0x00, 3, 0, 0, 0, 8, 0, 0, 0}));
    ASSERT_EQ(hub->transmit(resultReply(m, 3, {7, 8, 9})), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(in.transferBufferLength, 3u);
    EXPECT_EQ(in.transferFlags, kUsbdShortTransferOk | kUsbdTransferDirectionIn);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{7, 8, 9, 0}));
}

// A transfer whose message is larger than the client takes fails at once and alone: it never
// reaches the client, whose channel (and every device on it) it would end.
TEST_F(HubTransferTest, ATransferTooLargeForTheClientFailsAloneWithoutAMessage)
{
    // A bulk message has 33 + 13 = 46 bytes in front of its data, so this much data makes it one
    // byte longer than the client takes. Removing one byte below brings it to the limit exactly,
    // which pins the bound from both sides.
    std::vector<uint8_t> data(kMaxClientMessageBytes - 33 - 13 + 1, 0x5a);
    UrbTransfer tooLarge = transferUrb(kUrbBulkOrInterruptTransfer, 0, static_cast<uint32_t>(data.size()), data.data());
    tooLarge.pipeHandle = bulkOut;
    auto done = hub->submit(child, kIoctlInternalUsbSubmitUrb, &tooLarge);
    ASSERT_TRUE(done->done());
    EXPECT_EQ(done->status, kStatusInvalidParameter);

    // The largest that fits goes, and the next message is its own.
    data.pop_back();
    UrbTransfer largest = transferUrb(kUrbBulkOrInterruptTransfer, 0, static_cast<uint32_t>(data.size()), data.data());
    largest.pipeHandle = bulkOut;
    auto sent = hub->submit(child, kIoctlInternalUsbSubmitUrb, &largest);
    // The receive needs a buffer of the full limit for this message to fit.
    const Bytes m = hub->receive(kMaxClientMessageBytes);
    ASSERT_EQ(m.size(), kMaxClientMessageBytes);
    ASSERT_EQ(hub->transmit(resultReply(m, static_cast<int32_t>(data.size()))), kStatusSuccess);
    EXPECT_EQ(sent->status, kStatusSuccess);
    EXPECT_EQ(largest.transferBufferLength, data.size());
}

// A length near 2^32 must not wrap the message's length round to a few bytes, into which the
// OUT data would then be copied: such a URB is refused, and its buffer is never read.
TEST_F(HubTransferTest, ATransferWhoseLengthWouldWrapTheMessageLengthIsRefusedWithoutAMessage)
{
    uint8_t data[8] = {};
    // In 32 bits, 0xFFFFFFF3 + 13 wraps to exactly 0, so the payload would look empty. 0xFFFFFFFF
    // + 13 wraps to 12, less than the fixed fields alone. The buffer behind the URB has 8 bytes,
    // so a copy of the claimed length would run far past it.
    for (const uint32_t length : {0xFFFFFFFFu, 0xFFFFFFF3u}) {
        SCOPED_TRACE(length);
        UrbTransfer out = transferUrb(kUrbBulkOrInterruptTransfer, 0, length, data);
        out.pipeHandle = bulkOut;
        auto done = hub->submit(child, kIoctlInternalUsbSubmitUrb, &out);
        ASSERT_TRUE(done->done());
        EXPECT_EQ(done->status, kStatusInternalError);
    }
    expectNothingReachedTheClient();
}

TEST_F(HubTransferTest, BulkRepliesConvertTheirResults)
{
    // A failed bulk transfer keeps its length of 4, where a failed control transfer sets it to 0.
    // A successful one ends with the least of the result, the buffer and the data: 100 claimed
    // with 6 sent into 4 gives 4, and 4 claimed with 2 sent gives 2.
    struct Case {
        int32_t result;
        Bytes data;
        UsbdStatus urbStatus;
        NtStatus completion;
        uint32_t length;
    };
    for (const Case& c : {Case{-2, {}, kUsbdStatusCanceled, kStatusCancelled, 4}, Case{-32, {1, 2}, kUsbdStatusStallPid, kStatusUnsuccessful, 4},
                          Case{-108, {}, kUsbdStatusInvalidPipeHandle, kStatusInvalidParameter, 4},
                          Case{-19, {}, kStatusInternalError, kStatusInternalError, 4},
                          // More than the buffer holds, and more than the reply carries.
                          Case{100, {1, 2, 3, 4, 5, 6}, 0, kStatusSuccess, 4}, Case{4, {1, 2}, 0, kStatusSuccess, 2}}) {
        SCOPED_TRACE(c.result);
        uint8_t buffer[8] = {};
        UrbTransfer in = transferUrb(kUrbBulkOrInterruptTransfer, kUsbdTransferDirectionIn, 4, buffer);
        in.pipeHandle = bulkIn;
        std::shared_ptr<Completion> done;
        const Bytes m = submitted(&in, &done);
        ASSERT_EQ(hub->transmit(resultReply(m, c.result, c.data)), kStatusSuccess);
        ASSERT_TRUE(done->done());
        EXPECT_EQ(done->status, c.completion);
        EXPECT_EQ(in.header.status, c.urbStatus);
        EXPECT_EQ(in.transferBufferLength, c.length);
        // The stall case sends two bytes along with its error, which must be ignored.
        if (c.result < 0) {
            EXPECT_EQ(buffer[0], 0);  // no data copied
        }
        // The URB claims 4 of the 8 bytes, so this is the first byte a copy of too much would
        // change.
        EXPECT_EQ(buffer[4], 0);
    }
}

// Each of the four functions has a message type of its own but the same payload, the endpoint's
// address in 4 bytes, which makes 37 in all. A failure puts one and the same status in the URB and
// in the completion, unlike a bulk transfer, where a stall gives two different ones.
TEST_F(HubTransferTest, PipeRequestsCarryTheEndpoint)
{
    struct Case {
        uint16_t function;
        uint8_t type;
        int32_t result;
        NtStatus completion;
    };
    for (const Case& c : {Case{kUrbAbortPipe, 30, 0, kStatusSuccess}, Case{kUrbSyncResetPipeAndClearStall, 50, -16, kUsbdStatusErrorBusy},
                          Case{kUrbSyncResetPipe, 28, -5, kStatusInternalError}, Case{kUrbSyncClearStall, 26, 0, kStatusSuccess}}) {
        UrbPipeRequest urb{};
        urb.header.length = sizeof urb;
        urb.header.function = c.function;
        urb.pipeHandle = bulkIn;
        std::shared_ptr<Completion> done;
        const Bytes m = submitted(&urb, &done);
        ASSERT_EQ(m.size(), 37u);
        EXPECT_EQ(m[0], c.type);
        EXPECT_EQ(get32(m, 33), 0x81u);
        ASSERT_EQ(hub->transmit(resultReply(m, c.result)), kStatusSuccess);
        EXPECT_EQ(done->status, c.completion);
        EXPECT_EQ(urb.header.status, c.result >= 0 ? 0u : c.completion);
    }
}

TEST_F(HubTransferTest, CancellingAParkedRequestAbortsItsEndpointAndALateReplyIsDropped)
{
    uint8_t buffer[8] = {};
    UrbTransfer in = transferUrb(kUrbBulkOrInterruptTransfer, kUsbdTransferDirectionIn, 8, buffer);
    in.pipeHandle = bulkIn;
    std::shared_ptr<Completion> done;
    Request* sent = nullptr;
    const Bytes m = submitted(&in, &done, &sent);
    ASSERT_FALSE(done->done());
    sent->cancel();
    // Drops the reference that came with `sent`. It has to follow the cancel, after which the test
    // does not touch the request again.
    sent->dereference();
    ASSERT_TRUE(done->done());
    EXPECT_EQ(done->status, kStatusCancelled);
    EXPECT_EQ(in.header.status, kUsbdStatusCanceled);
    const Bytes abort = hub->receive();
    ASSERT_EQ(abort.size(), 37u);
    EXPECT_EQ(abort[0], 30);
    // The hub sends this abort of its own accord and parks nothing under it, so it carries request
    // id 0. The reply to it is accepted and completes nothing.
    EXPECT_EQ(get32(abort, 5), 0u);
    EXPECT_EQ(get32(abort, 25), kAddress);
    EXPECT_EQ(get32(abort, 33), 0x81u);
    ASSERT_EQ(hub->transmit(resultReply(abort, 0)), kStatusSuccess);
    // The late answer names an id that is no longer parked. The transmit still succeeds, as the
    // client has done nothing wrong, but the completion count stays 1 and the buffer, which the
    // driver may have reused by now, is not written.
    ASSERT_EQ(hub->transmit(resultReply(m, 3, {1, 2, 3})), kStatusSuccess);
    EXPECT_EQ(done->count, 1);
    EXPECT_EQ(buffer[0], 0);
}

// A cancellation and the answer race for the same parked request, round after round: exactly
// one of them completes it. Answered, it has the answer's data and no abort goes out;
// cancelled, the answer is dropped without touching the buffer, and one abort goes out. A
// stray abort or a second completion would show in the next round.
TEST_F(HubTransferTest, ACancellationRacingTheAnswerEndsTheRequestOnceEitherWay)
{
    constexpr int kRounds = 1000;
    int answered = 0, cancelled = 0;
    for (int round = 0; round < kRounds; ++round) {
        uint8_t buffer[8] = {};
        UrbTransfer in = transferUrb(kUrbBulkOrInterruptTransfer, kUsbdTransferDirectionIn, 8, buffer);
        in.pipeHandle = bulkIn;
        std::shared_ptr<Completion> done;
        Request* sent = nullptr;
        const Bytes m = submitted(&in, &done, &sent);
        // A transfer message has type 18 and 46 bytes, an abort type 30 and 37 bytes. An abort
        // left over from the round before would be received here and fail these two checks.
        ASSERT_EQ(m.size(), 33u + 13) << "round " << round;
        ASSERT_EQ(m[0], 18) << "round " << round;
        const Bytes reply = resultReply(m, 3, {4, 5, 6});
        std::atomic<bool> go{false};
        // The thread uses this round's locals by reference, so it has to be joined before the
        // round ends. No ASSERT may stand between its start and the join: returning early would
        // destroy a running std::thread, which ends the process.
        std::thread answer([&] {
            while (!go) std::this_thread::yield();
            hub->transmit(reply);
        });
        go = true;
        // The cancellation starts a little later from round to round, so that either wins.
        const auto cancelAt = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 100);
        while (std::chrono::steady_clock::now() < cancelAt) {
        }
        sent->cancel();
        // The join comes before anything is checked, because until then the answer may still be
        // completing the request or writing to the buffer. The reference is dropped last, once
        // neither side can use the request.
        answer.join();
        sent->dereference();
        ASSERT_TRUE(done->done());
        ASSERT_EQ(done->count, 1) << "round " << round;
        if (done->status == kStatusSuccess) {
            ++answered;
            EXPECT_EQ(in.header.status, kUsbdStatusSuccess);
            EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{4, 5, 6}));
        } else {
            ++cancelled;
            ASSERT_EQ(done->status, kStatusCancelled) << "round " << round;
            EXPECT_EQ(in.header.status, kUsbdStatusCanceled);
            EXPECT_EQ(buffer[0], 0) << "round " << round;
            // The abort must be taken and answered in the same round, as it would otherwise be the
            // next round's first message.
            const Bytes abort = hub->receive();
            ASSERT_EQ(abort.size(), 37u) << "round " << round;
            ASSERT_EQ(abort[0], 30);
            ASSERT_EQ(hub->transmit(resultReply(abort, 0)), kStatusSuccess);
        }
    }
    // Printed for a reader to see how the race was split. The test does not require both outcomes,
    // as the timing is up to the machine.
    std::printf("answered %d, cancelled %d of %d\n", answered, cancelled, kRounds);
}

// A function driver sends the same URB again after its cancellation (a reader that goes on):
// the URB still reads USBD_STATUS_CANCELED from then, and the next answer, which carries data,
// must complete it as the success it is rather than as cancelled with the data thrown away.
TEST_F(HubTransferTest, AUrbSentAgainAfterItsCancellationCompletesByItsOwnAnswer)
{
    uint8_t buffer[8] = {};
    UrbTransfer in = transferUrb(kUrbBulkOrInterruptTransfer, kUsbdTransferDirectionIn, 8, buffer);
    in.pipeHandle = bulkIn;
    std::shared_ptr<Completion> done;
    Request* sent = nullptr;
    submitted(&in, &done, &sent);
    // The cancellation leaves two things behind: the cancelled status in the URB and an abort for
    // the client. The abort is taken below so that the next message is the new transfer, while the
    // status is left in place on purpose.
    sent->cancel();
    sent->dereference();
    ASSERT_TRUE(done->done());
    ASSERT_EQ(in.header.status, kUsbdStatusCanceled);
    const Bytes abort = hub->receive();
    ASSERT_EQ(abort.size(), 37u);
    ASSERT_EQ(hub->transmit(resultReply(abort, 0)), kStatusSuccess);

    // The length is an output as well as an input, since completions rewrite it, so a driver sets
    // it again before each use.
    in.transferBufferLength = sizeof buffer;
    const Bytes again = submitted(&in, &done);
    ASSERT_EQ(again.size(), 33u + 13);
    ASSERT_EQ(hub->transmit(resultReply(again, 3, {4, 5, 6})), kStatusSuccess);
    ASSERT_TRUE(done->done());
    EXPECT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(in.header.status, kUsbdStatusSuccess);
    EXPECT_EQ(in.transferBufferLength, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{4, 5, 6}));
}

// The answer to an abort of a pipe ends what still waits on that pipe from before the abort,
// and nothing else: not a transfer on another pipe, nor one sent on the pipe after the abort.
TEST_F(HubTransferTest, AnAnsweredAbortEndsOnlyThePipesEarlierTransfers)
{
    // A buffer for each transfer, so that data which landed in the wrong one would show.
    uint8_t a[8] = {}, b[8] = {}, d[8] = {};
    UrbTransfer before = transferUrb(kUrbBulkOrInterruptTransfer, kUsbdTransferDirectionIn, 8, a);
    before.pipeHandle = bulkIn;
    UrbTransfer other = transferUrb(kUrbBulkOrInterruptTransfer, 0, 8, b);
    other.pipeHandle = bulkOut;
    UrbPipeRequest abort{};
    abort.header.length = sizeof abort;
    abort.header.function = kUrbAbortPipe;
    abort.pipeHandle = bulkIn;
    UrbTransfer after = transferUrb(kUrbBulkOrInterruptTransfer, kUsbdTransferDirectionIn, 8, d);
    after.pipeHandle = bulkIn;
    std::shared_ptr<Completion> beforeDone, otherDone, abortDone, afterDone;
    // The order of these four decides the outcome: the abort covers what was sent on its pipe
    // before it, so `before` falls under it and `after`, on the same pipe, does not. All four are
    // parked before the first reply.
    const Bytes beforeRequest = submitted(&before, &beforeDone);
    const Bytes otherRequest = submitted(&other, &otherDone);
    const Bytes abortRequest = submitted(&abort, &abortDone);
    const Bytes afterRequest = submitted(&after, &afterDone);
    ASSERT_EQ(abortRequest.size(), 37u);
    ASSERT_EQ(abortRequest[0], 30);

    ASSERT_EQ(hub->transmit(resultReply(abortRequest, 0)), kStatusSuccess);
    ASSERT_TRUE(abortDone->done());
    EXPECT_EQ(abortDone->status, kStatusSuccess);
    // The abort's answer alone ends the earlier transfer. Nothing has been transmitted for that
    // transfer yet.
    ASSERT_TRUE(beforeDone->done());
    EXPECT_EQ(beforeDone->status, kStatusCancelled);
    EXPECT_EQ(before.header.status, kUsbdStatusCanceled);
    EXPECT_FALSE(otherDone->done());
    EXPECT_FALSE(afterDone->done());

    // The server's late answer to the aborted transfer finds nothing; the others get theirs.
    ASSERT_EQ(hub->transmit(resultReply(beforeRequest, -2)), kStatusSuccess);
    ASSERT_EQ(hub->transmit(resultReply(afterRequest, 2, {9, 9})), kStatusSuccess);
    ASSERT_EQ(hub->transmit(resultReply(otherRequest, 8)), kStatusSuccess);
    EXPECT_EQ(beforeDone->count, 1);
    EXPECT_EQ(afterDone->status, kStatusSuccess);
    EXPECT_EQ(Bytes(d, d + 2), (Bytes{9, 9}));
    EXPECT_EQ(otherDone->status, kStatusSuccess);

    // A failed abort leaves the pipe's transfers to the server's answers.
    const Bytes waiting = submitted(&before, &beforeDone);
    const Bytes failing = submitted(&abort, &abortDone);
    ASSERT_EQ(hub->transmit(resultReply(failing, -5)), kStatusSuccess);
    EXPECT_EQ(abortDone->status, kStatusInternalError);
    EXPECT_FALSE(beforeDone->done());
    ASSERT_EQ(hub->transmit(resultReply(waiting, 1, {7})), kStatusSuccess);
    EXPECT_EQ(beforeDone->status, kStatusSuccess);
}

// An unbind is a message of type 7 with the device's address and no payload. The hub cancels what
// is parked for the device and still tells the client to abort each transfer, so that the other
// end does not go on with them.
TEST_F(HubTransferTest, UnbindingCancelsEveryOutstandingRequest)
{
    uint8_t a[8], b[8];
    UrbTransfer in = transferUrb(kUrbBulkOrInterruptTransfer, kUsbdTransferDirectionIn, 8, a);
    in.pipeHandle = bulkIn;
    UrbTransfer out = transferUrb(kUrbBulkOrInterruptTransfer, 0, 8, b);
    out.pipeHandle = bulkOut;
    std::shared_ptr<Completion> first, second;
    submitted(&in, &first);
    submitted(&out, &second);
    ASSERT_EQ(hub->transmit(header(7, 0, kAddress)), kStatusSuccess);
    // Waited for and not checked at once, so the test does not depend on the completions being
    // there when the unbind's transmit returns.
    EXPECT_TRUE(qotest::waitUntil([&] { return first->done() && second->done(); }, 5s));
    EXPECT_EQ(first->status, kStatusCancelled);
    EXPECT_EQ(second->status, kStatusCancelled);
    std::vector<uint32_t> endpoints;
    for (int i = 0; i < 2; ++i) {
        const Bytes abort = hub->receive();
        ASSERT_EQ(abort.size(), 37u);
        EXPECT_EQ(abort[0], 30);
        EXPECT_EQ(get32(abort, 5), 0u);
        endpoints.push_back(get32(abort, 33));
    }
    // The aborts come in the order in which the transfers were sent: the IN endpoint first, then
    // the OUT endpoint.
    EXPECT_EQ(endpoints, (std::vector<uint32_t>{0x81, 0x02}));
}

TEST_F(HubTransferTest, RepliesOfAnotherKindLeaveTheRequestParked)
{
    uint8_t buffer[8] = {};
    UrbTransfer in = transferUrb(kUrbBulkOrInterruptTransfer, kUsbdTransferDirectionIn, 8, buffer);
    in.pipeHandle = bulkIn;
    std::shared_ptr<Completion> done;
    const Bytes m = submitted(&in, &done);
    // The token of a control reply on the bulk request's id.
    UrbTransfer control = transferUrb(kUrbGetConfiguration, 1, 1, buffer);
    std::shared_ptr<Completion> controlDone;
    Bytes controlMessage = submitted(&control, &controlDone);
    Bytes crossed = controlReply(controlMessage, 0, 1, {9});
    // Puts the bulk request's id, the 4 bytes at offset 5, into a reply that is otherwise a
    // control transfer's. Matching by id alone would read it as a bulk result and complete the
    // wrong request. The hub drops it, and both requests still complete by their own replies
    // afterwards.
    std::memcpy(crossed.data() + 5, m.data() + 5, 4);
    ASSERT_EQ(hub->transmit(crossed), kStatusSuccess);
    EXPECT_FALSE(done->done());
    EXPECT_FALSE(controlDone->done());
    ASSERT_EQ(hub->transmit(resultReply(m, 1, {5})), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(buffer[0], 5);
    ASSERT_EQ(hub->transmit(controlReply(controlMessage, 0, 1, {9})), kStatusSuccess);
    EXPECT_TRUE(controlDone->done());
}

// A reply without its kind's fixed fields fails its request at once, as a remote failure
// would, instead of leaving it to wait for an answer that has already come.
TEST_F(HubTransferTest, RepliesTooShortForTheirFixedFieldsFailTheirRequest)
{
    struct Case {
        const char* what;
        uint32_t code;       // the internal control submitted
        uint16_t function;   // its URB's function (URB controls)
        uint32_t flags;
        size_t payload;      // one byte less than the kind's fixed fields
        bool hasUrb;
    };
    // A control reply's fixed part is the setup packet, the result and the length, 8 + 4 + 4 = 16
    // bytes, so 15 falls short. Bulk and pipe replies need the 4-byte result, as does a port
    // reset. A port status reply has 2 more bytes for the status, 6 in all.
    const Case cases[] = {
        {"control", kIoctlInternalUsbSubmitUrb, kUrbVendorDevice, kUsbdTransferDirectionIn, 15, true},
        {"bulk", kIoctlInternalUsbSubmitUrb, kUrbBulkOrInterruptTransfer, kUsbdTransferDirectionIn, 3, true},
        {"bulk, empty", kIoctlInternalUsbSubmitUrb, kUrbBulkOrInterruptTransfer, 0, 0, true},
        {"pipe request", kIoctlInternalUsbSubmitUrb, kUrbSyncResetPipe, 0, 3, true},
        {"port status", kIoctlInternalUsbGetPortStatus, 0, 0, 5, false},
        {"port reset", kIoctlInternalUsbResetPort, 0, 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buffer[8] = {0xEE};
        UrbTransfer urb = transferUrb(c.function, c.flags, sizeof buffer, buffer);
        // Handle 0 sends the control request to the default pipe. For the others the direction
        // flag picks the pipe, so that flag and endpoint agree.
        urb.pipeHandle = c.function == kUrbVendorDevice ? 0 : (c.flags ? bulkIn : bulkOut);
        uint32_t portStatus = 0x5A5A;
        // Each control takes its own kind of argument: the URB, the place for the port's status,
        // or nothing for a reset.
        void* argument = c.hasUrb ? static_cast<void*>(&urb) : c.code == kIoctlInternalUsbGetPortStatus ? &portStatus : nullptr;
        std::shared_ptr<Completion> done = hub->submit(child, c.code, argument);
        const Bytes m = hub->receive();
        ASSERT_GE(m.size(), 33u);
        ASSERT_FALSE(done->done());
        ASSERT_EQ(hub->transmit(replyTo(m, Bytes(c.payload, 0))), kStatusSuccess);
        ASSERT_TRUE(done->done());
        EXPECT_EQ(done->count, 1);
        EXPECT_EQ(done->status, kStatusInternalError);
        if (c.hasUrb) {
            EXPECT_EQ(urb.header.status, kUsbdStatusInternalHcError);
        }
        EXPECT_EQ(buffer[0], 0xEE);  // nothing written
        EXPECT_EQ(portStatus, 0x5A5Au);
        // A full reply after it finds nothing waiting.
        ASSERT_EQ(hub->transmit(resultReply(m, 0, Bytes(16, 1))), kStatusSuccess);
        EXPECT_EQ(done->count, 1);
        EXPECT_EQ(buffer[0], 0xEE);
    }
}

TEST_F(HubTransferTest, PortRequestsRoundTrip)
{
    uint32_t portStatus = 0;
    auto done = hub->submit(child, kIoctlInternalUsbGetPortStatus, &portStatus);
    Bytes m = hub->receive();
    ASSERT_EQ(m.size(), 33u);
    EXPECT_EQ(m[0], 20);
    // Behind the result come the two bytes of the port's status, low byte first: 03 01 is 0x0103.
    ASSERT_EQ(hub->transmit(resultReply(m, 0, {0x03, 0x01})), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(portStatus, 0x0103u);

    done = hub->submit(child, kIoctlInternalUsbResetPort, nullptr);
    m = hub->receive();
    ASSERT_EQ(m.size(), 33u + 18);
    EXPECT_EQ(m[0], 51);
    EXPECT_EQ(m[33], 1);  // the selected configuration
    EXPECT_EQ(m[34], 2);  // its interfaces
    EXPECT_EQ(Bytes(m.begin() + 35, m.end()), Bytes(16, 0));
    ASSERT_EQ(hub->transmit(resultReply(m, -5)), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusInternalError);
}

// Between an unbind's purge of the port and the device's removal, the port refuses requests.
TEST_F(HubTransferTest, PortRequestsOnAPortBeingEmptiedFailAsNoSuchDevice)
{
    IoQueue* port = portQueueFor(hub->hub(), kAddress);
    ASSERT_NE(port, nullptr);
    port->purgeNoWait();
    const std::string log = qotest::scratchDir() + "/kernel-inprocess.log";
    uint32_t portStatus = 0;
    auto status = hub->submit(child, kIoctlInternalUsbGetPortStatus, &portStatus);
    auto reset = hub->submit(child, kIoctlInternalUsbResetPort, nullptr);
    ASSERT_TRUE(status->done() && reset->done());
    EXPECT_EQ(status->status, kStatusNoSuchDevice);
    EXPECT_EQ(reset->status, kStatusNoSuchDevice);
    // The log line may reach the file after the request has completed, so the test polls for it
    // and then reads the file afresh.
    EXPECT_TRUE(qotest::waitUntil([&] { return qotest::readFile(log).find("WARN :sendParked(line") != std::string::npos; }, 5s));
    const std::string text = qotest::readFile(log);
    EXPECT_NE(text.find(") wdfbusy\n"), std::string::npos);
    // The first and the last place of the word are the same, so it was logged once.
    EXPECT_EQ(text.find("wdfbusy"), text.rfind("wdfbusy"));  // the reset's, not the status request's
    // Lets the queue take requests again, so the fixture shuts down a port in its usual state.
    port->start();
}

// Has its own descriptors and its own selection, because the base fixture's selectConfiguration
// lays the block out for two interfaces, and this device has one.
class HubIsoTest : public HubUrbTest {
protected:
    // One interface with an isochronous OUT endpoint of 192 bytes and an IN endpoint of 64,
    // bound and configured.
    void SetUp() override
    {
        HubUrbTest::SetUp();
        Bytes blob = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
        // The total length is 32: 9 for the configuration, 9 for the interface and 7 for each
        // endpoint. Endpoint 0x04 takes 192 bytes a packet and 0x85 takes 64, both isochronous
        // (type 1).
        const Bytes set = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 1, 2, 0, 0,
                           7, 5, 0x04, 1, 192, 0, 1, 7, 5, 0x85, 1, 64, 0, 1};
        blob.insert(blob.end(), set.begin(), set.end());
        bindDevice(blob);
        static Bytes configuration;
        configuration = set;
        // One interface with two pipes, 24 + 16 + 2 * 20 = 80 bytes. Its number and alternate
        // setting are 0 because `block` starts zeroed.
        block.urb.header.length = 24 + 56;
        block.urb.header.function = kUrbSelectConfiguration;
        block.urb.configurationDescriptor = configuration.data();
        std::shared_ptr<Completion> done;
        Bytes m = submitted(&block, &done);
        ASSERT_EQ(hub->transmit(controlReply(m, 0, 0)), kStatusSuccess);
        ASSERT_EQ(done->status, kStatusSuccess);
    }
    // An isochronous URB on the OUT (`in` false) or IN endpoint.
    UrbIsochTransfer isoUrb(bool in, uint32_t flags, uint32_t length, void* buffer, uint32_t count, UsbdIsoPacket* packets)
    {
        UrbIsochTransfer urb{};
        urb.header.length = sizeof urb;
        urb.header.function = kUrbIsochTransfer;
        urb.pipeHandle = block.pipeAt(in ? 24 + 36 : 24 + 16)->pipeHandle;
        urb.transferFlags = flags;
        urb.transferBufferLength = length;
        urb.transferBuffer = buffer;
        urb.numberOfPackets = count;
        urb.packets = packets;
        return urb;
    }
    SelectBlock block{};
};

TEST_F(HubIsoTest, IsochronousTransfersCarryTheirPacketsBothWays)
{
    std::shared_ptr<Completion> done;
    Bytes m;

    uint8_t outData[576];
    for (size_t i = 0; i < sizeof outData; ++i) outData[i] = static_cast<uint8_t>(i);
    // The driver gives just the offsets. A packet's length follows from the distance to the next
    // offset, or to the end of the buffer for the last one, and is at most the endpoint's packet
    // size. Here that is 192 for all three.
    UsbdIsoPacket outPackets[3] = {{0, 0, 0}, {192, 0, 0}, {384, 0, 0}};
    UrbIsochTransfer out = isoUrb(false, kUsbdStartIsoTransferAsap, sizeof outData, outData, 3, outPackets);
    out.startFrame = 0x11223344;
    m = submitted(&out, &done);
    // After the header come 17 fixed bytes (endpoint, flags byte, length, start frame, packet
    // count), then 12 bytes for each packet (length, actual length, status), then the data. With
    // three packets the entries start at 50 and the data at 86.
    ASSERT_EQ(m.size(), 33u + 17 + 36 + 576);
    EXPECT_EQ(m[0], 36);
    EXPECT_EQ(get32(m, 33), 0x04u);
    EXPECT_EQ(m[37], 0x04 | 0x02);
    EXPECT_EQ(get32(m, 38), 576u);
    EXPECT_EQ(get32(m, 42), 0x11223344u);
    EXPECT_EQ(get32(m, 46), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(get32(m, 50 + 12 * i), 192u);
        EXPECT_EQ(Bytes(m.begin() + 54 + 12 * i, m.begin() + 62 + 12 * i), Bytes(8, 0));
    }
    EXPECT_EQ(Bytes(m.begin() + 86, m.end()), Bytes(outData, outData + 576));
    // A reply has 12 fixed bytes, with the result at 0 and the start frame at 8, then the same
    // 12-byte entries. One failed packet does not fail the transfer: it completes with success and
    // the third packet carries its own status.
    Bytes payload(12 + 36, 0);
    put32(payload, 0, 576);
    put32(payload, 8, 77);  // the start frame the server used
    for (size_t i = 0; i < 3; ++i) put32(payload, 12 + 12 * i + 8, i == 2 ? 0xC0000011u : 0);
    ASSERT_EQ(hub->transmit(replyTo(m, payload)), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(out.startFrame, 77u);
    EXPECT_EQ(outPackets[2].status, 0xC0000011u);
    EXPECT_EQ(out.transferBufferLength, 576u);

    // A server that packs its answers counts no OUT bytes in the result (it counts the IN
    // bytes it carries): what went out is then every packet that ended well.
    for (const uint32_t lastStatus : {0u, 0xC0000011u}) {
        SCOPED_TRACE(lastStatus);
        out.transferBufferLength = sizeof outData;
        m = submitted(&out, &done);
        payload.assign(12 + 36, 0);
        // The result stays 0, so the hub has to add up the packets itself: 3 * 192 = 576 when all
        // went well, 2 * 192 = 384 when the last one failed.
        put32(payload, 12 + 24 + 8, lastStatus);
        ASSERT_EQ(hub->transmit(replyTo(m, payload)), kStatusSuccess);
        EXPECT_EQ(done->status, kStatusSuccess);
        EXPECT_EQ(out.transferBufferLength, lastStatus == 0 ? 576u : 384u);
        EXPECT_EQ(outPackets[2].status, lastStatus);
    }

    uint8_t inData[100] = {};
    UsbdIsoPacket inPackets[2] = {{0, 0, 0}, {64, 0, 0}};
    // The URB claims 96 of the 100 bytes, so the last four show a write past its end. Offsets 0
    // and 64 leave 64 bytes for the first packet and 32 for the second.
    UrbIsochTransfer in = isoUrb(true, kUsbdShortTransferOk, 96, inData, 2, inPackets);
    m = submitted(&in, &done);
    ASSERT_EQ(m.size(), 33u + 17 + 24);
    EXPECT_EQ(m[37], 0);
    EXPECT_EQ(get32(m, 50), 64u);
    EXPECT_EQ(get32(m, 62), 32u);  // the last packet: the rest of the buffer
    payload.assign(12 + 24, 0);
    put32(payload, 0, 70);
    put32(payload, 12 + 4, 60);
    put32(payload, 24 + 4, 10);
    // More data than the buffer holds: only its 96 bytes are written.
    for (int i = 0; i < 120; ++i) payload.push_back(static_cast<uint8_t>(0xA0 + i % 16));
    ASSERT_EQ(hub->transmit(replyTo(m, payload)), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(in.transferBufferLength, 70u);
    EXPECT_EQ(inPackets[0].length, 60u);
    EXPECT_EQ(inPackets[1].length, 10u);
    EXPECT_EQ(inData[0], 0xA0);
    // Packet 1 reports 10 bytes, which ends at 74, yet byte 95 is written as well: the whole slot
    // is copied, and the packet's length tells the driver how much of it counts.
    EXPECT_EQ(inData[95], 0xA0 + 95 % 16);
    EXPECT_EQ(inData[96], 0);

    // Packet lengths the buffer cannot hold: each is bounded by its packet's room (up to the
    // next packet's offset, or the buffer's end) and by the data that came; the total by the
    // data copied.
    struct Bounds {
        uint32_t result, first, second;  // what the server claims
        size_t data;                     // the bytes it sends
        uint32_t total, firstLength, secondLength;
    };
    // With 40 bytes sent, the first packet's claim of 64 is cut to 40 and nothing is left for the
    // second. With 70 sent, the first gets its 64 and the second the last 6, whatever total the
    // server claims. In the first case the room decides: 500 becomes 64, and 0xFFFFFFFF becomes 32
    // without overflowing the sum.
    for (const Bounds& b : {Bounds{96, 500, 0xFFFFFFFF, 96, 96, 64, 32}, Bounds{96, 64, 32, 40, 40, 40, 0},
                            Bounds{1000, 64, 32, 70, 70, 64, 6}, Bounds{50, 64, 32, 0, 0, 0, 0}}) {
        SCOPED_TRACE(b.data);
        // The completion before this one has overwritten the length, so it is set back to keep the
        // second packet's room at 32.
        in.transferBufferLength = 96;
        in.numberOfPackets = 2;
        m = submitted(&in, &done);
        payload.assign(12 + 24, 0);
        put32(payload, 0, b.result);
        put32(payload, 12 + 4, b.first);
        put32(payload, 24 + 4, b.second);
        payload.resize(payload.size() + b.data, 0x5C);
        ASSERT_EQ(hub->transmit(replyTo(m, payload)), kStatusSuccess);
        EXPECT_EQ(done->status, kStatusSuccess);
        EXPECT_EQ(in.transferBufferLength, b.total);
        EXPECT_EQ(inPackets[0].length, b.firstLength);
        EXPECT_EQ(inPackets[1].length, b.secondLength);
    }

    // A failed transfer, and one without packets.
    m = submitted(&in, &done);
    ASSERT_EQ(hub->transmit(resultReply(m, -2)), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusUnsuccessful);
    EXPECT_EQ(in.header.status, kUsbdStatusIsochRequestFailed);
    in.numberOfPackets = 0;
    // Submitted without a receive, as a transfer with no packets is refused before a message is
    // made.
    done = hub->submit(child, kIoctlInternalUsbSubmitUrb, &in);
    ASSERT_TRUE(done->done());
    EXPECT_EQ(done->status, kStatusInternalError);
}

// A function driver may give its packets more room than the endpoint's packet (here 100 bytes
// each on an IN endpoint of 64, 300 on an OUT endpoint of 192). Each packet is asked for the
// endpoint's packet, and the packets travel back to back, each as long as its entry says: an
// OUT packet is taken from its own offset, and an IN packet's slot of the answer goes to its
// own offset, where the driver reads it, not where the slots would fall in a buffer without
// gaps.
TEST_F(HubIsoTest, PacketsWithMoreRoomThanTheEndpointsPacketTravelFromAndToTheirOwnOffsets)
{
    uint8_t outData[900];
    // The pattern tells the offsets apart. The byte at 300, where packet 1 starts, is 53, while
    // the byte at 192, where it would start without gaps, is 65.
    for (size_t i = 0; i < sizeof outData; ++i) outData[i] = static_cast<uint8_t>(i * 7 + 1);
    UsbdIsoPacket outPackets[3] = {{0, 0, 0}, {300, 0, 0}, {600, 0, 0}};
    UrbIsochTransfer out = isoUrb(false, 0, sizeof outData, outData, 3, outPackets);
    std::shared_ptr<Completion> sent;
    const Bytes request = submitted(&out, &sent);
    ASSERT_EQ(request.size(), 33u + 17 + 36 + 576);
    EXPECT_EQ(get32(request, 29), 17u + 36 + 576);
    EXPECT_EQ(get32(request, 38), 576u);
    Bytes expectedOut;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(get32(request, 50 + 12 * i), 192u);
        // Takes 192 bytes from each packet's own offset and leaves out the 108 behind them, so 576
        // of the buffer's 900 bytes travel. That is also the length the URB ends with.
        expectedOut.insert(expectedOut.end(), outData + 300 * i, outData + 300 * i + 192);
    }
    EXPECT_EQ(Bytes(request.begin() + 86, request.end()), expectedOut);
    // A packed answer counts no OUT bytes: what went out is the packets' bytes on the wire.
    ASSERT_EQ(hub->transmit(replyTo(request, Bytes(12 + 36, 0))), kStatusSuccess);
    ASSERT_TRUE(sent->done());
    EXPECT_EQ(sent->status, kStatusSuccess);
    EXPECT_EQ(out.transferBufferLength, 576u);

    uint8_t inData[300] = {};
    UsbdIsoPacket packets[3] = {{0, 0, 0}, {100, 0, 0}, {200, 0, 0}};
    UrbIsochTransfer in = isoUrb(true, kUsbdShortTransferOk, sizeof inData, inData, 3, packets);
    std::shared_ptr<Completion> done;
    const Bytes m = submitted(&in, &done);
    ASSERT_EQ(m.size(), 33u + 17 + 36);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(get32(m, 50 + 12 * i), 64u);

    // Packet 1 came short (50 bytes); the rest of its slot is what the slot held before.
    const uint32_t actual[3] = {64, 50, 64};
    Bytes payload(12 + 36, 0);
    put32(payload, 0, 64 + 50 + 64);
    for (size_t i = 0; i < 3; ++i) {
        put32(payload, 12 + 12 * i, 64);
        put32(payload, 12 + 12 * i + 4, actual[i]);
    }
    // Each slot has its full 64 bytes even where the packet came short, so the slots start at 0,
    // 64 and 128 of the data. Packet 1's slot therefore goes from 64 in the answer to 100 in the
    // buffer. The total counts the actual lengths: 64 + 50 + 64 = 178.
    for (uint8_t fill : {0x11, 0x22, 0x33}) payload.insert(payload.end(), 64, fill);
    ASSERT_EQ(hub->transmit(replyTo(m, payload)), kStatusSuccess);
    ASSERT_TRUE(done->done());
    EXPECT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(in.transferBufferLength, 178u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].length, actual[i]);
        const uint8_t fill = static_cast<uint8_t>(0x11 * (i + 1));
        EXPECT_EQ(Bytes(inData + packets[i].offset, inData + packets[i].offset + actual[i]), Bytes(actual[i], fill));
    }
}

TEST_F(HubUrbTest, AUsb2DeviceWithoutARecordIsAskedForItsOsDescriptorsAtBind)
{
    // Removes the records made in SetUp, so this bind has to ask the device. The test plays the
    // device through three questions, each sent after the one before has been answered, and looks
    // for the child once the last answer is in.
    KernelRegistry::instance().clear();
    Bytes single = descriptors();
    // Byte 4 of the configuration descriptor, which follows the 18-byte device descriptor, is its
    // number of interfaces.
    single[18 + 4] = 1;  // one interface: the device's Microsoft ids come first among its compatible ids
    ASSERT_EQ(hub->transmit(bindRecord(single, kAddress)), kStatusSuccess);
    // The string descriptor 0xEE, synchronously.
    Bytes m = hub->receive();
    ASSERT_EQ(m.size(), 49u);
    EXPECT_EQ(get32(m, 5), 0u);   // no request id
    EXPECT_NE(get32(m, 9), 0u);   // a waiter id
    EXPECT_EQ(Bytes(m.begin() + 41, m.end()), (Bytes{0x80, 6, 0xEE, 0x03, 0, 0, 18, 0}));
    // Byte 16 of this string, 0x21, is the vendor request code the device picks for its further OS
    // descriptors. The next two questions use it as their request, and the registry value checked
    // at the end begins with it.
    const Bytes os = {18, 3, 'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0, 0x21, 0};
    ASSERT_EQ(hub->transmit(controlReply(m, 0, 18, os)), kStatusSuccess);
    // The extended compatible-id descriptor: its header, then the whole of it.
    m = hub->receive();
    ASSERT_EQ(m.size(), 49u);
    EXPECT_EQ(Bytes(m.begin() + 41, m.end()), (Bytes{0xC0, 0x21, 0, 0, 4, 0, 16, 0}));
    // 16 bytes of header and one 24-byte section. The header starts with the total length, 40,
    // which the hub reads from the first answer and asks for in the second. The compatible id
    // stands 2 bytes into the section, at 16 + 2 = 18.
    Bytes compat(40, 0);
    compat[0] = 40;
    std::memcpy(compat.data() + 18, "WINUSB\0\0", 8);
    ASSERT_EQ(hub->transmit(controlReply(m, 0, 16, Bytes(compat.begin(), compat.begin() + 16))), kStatusSuccess);
    m = hub->receive();
    ASSERT_EQ(m.size(), 49u);
    EXPECT_EQ(Bytes(m.begin() + 41, m.end()), (Bytes{0xC0, 0x21, 0, 0, 4, 0, 40, 0}));
    ASSERT_EQ(hub->transmit(controlReply(m, 0, 40, compat)), kStatusSuccess);
    child = hub->childAt(0);
    ASSERT_NE(child, nullptr);
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(KernelRegistry::instance().openKey(kUsbFlagsKeyPath + u"\\123456780100", &key), kStatusSuccess);
    RegistryValue osvc;
    ASSERT_EQ(key->queryValue(u"osvc", &osvc), kStatusSuccess);
    EXPECT_EQ(osvc.data, (std::vector<uint8_t>{0x21, 0x01}));
    bool found = false;
    for (const DeviceNodeInfo& node : PnpManager::instance().nodes()) {
        // The device's id WINUSB must turn up behind the prefix USB\MS_COMP_ among a node's
        // compatible ids. All nodes are searched, so the test does not depend on where the device
        // stands in the list.
        for (const KString& id : node.compatibleIds) found = found || id == u"USB\\MS_COMP_WINUSB";
    }
    EXPECT_TRUE(found);
}

}  // namespace
