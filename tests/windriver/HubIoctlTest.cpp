// The hub's standard I/O controls and its children's bus interfaces, with the hub loaded
// in-process: every I/O control with a buffer too small, exact and larger, before a
// configuration is selected, after it and after an alternate setting is selected; connection
// indexes that name no port; the parent hub and topology queries; and the three interfaces an
// interface query hands a function driver, with their routines.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "HubInProcess.h"
#include "HubMessageBytes.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/DriverModule.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KernelRegistry.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Urb.h"
#include "platform/kernel/UsbBusInterfaces.h"
#include "platform/kernel/UsbIoctl.h"
#include "support/BusInformationCases.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

using namespace kernel;
using namespace hubtest;
using namespace std::chrono_literals;

namespace {

// Checks the byte layout of the hub's answers by playing both sides at once: the caller that sends
// an I/O control and the server that answers for the device. A test binds one or more devices by
// transmitting bind records, then sends controls through ioControl, which runs the blocking call
// on a second thread while the test thread replies. selectConfiguration and selectAlternate move a
// device on through its states and share the configuration handle kept in `block`. The interface
// tests query through functionDevice, which the small function driver below sets when the child
// appears.
constexpr uint32_t kAddress = 7;
constexpr uint8_t kControlTransfer = 13, kGetPortStatus = 20;

// The test device: 1209/0001, with the configuration of descriptors().
Bytes testDescriptors()
{
    return descriptors(0x1209, 0x0001);
}

// The status goes out low byte first: 0x0503 becomes 03 05. `result` is the device's own result,
// where a negative value means failure.
Bytes portStatusReply(const Bytes& request, int32_t result, uint16_t status)
{
    return resultReply(request, result, {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)});
}

// The input of a descriptor query of port 1 (the first device bound): the setup packet's
// wValue, wIndex and wLength.
Bytes descriptorAsk(uint16_t value, uint16_t index, uint16_t length)
{
    // Bytes 0 to 3 are the port, bytes 4 to 11 the setup packet. Its first two bytes stay zero
    // because the hub fills in the request itself. Example: (0x0300, 0x0409, 255) gives 01 00 00
    // 00, 00 00, 00 03, 09 04, FF 00.
    Bytes b(12, 0);
    put32(b, 0, 1);
    put16(b, 6, value);
    put16(b, 8, index);
    put16(b, 10, length);
    return b;
}

Bytes indexInput(uint32_t index)
{
    Bytes b(4, 0);
    put32(b, 0, index);
    return b;
}

// A minimal function driver for the test device, so that the device has a driver key, and a
// minimal host controller, so that a host controller interface exists.
Device* functionDevice = nullptr;

// Each added device overwrites functionDevice, so with several devices bound it stands for the one
// added last. The pointer is not owned.
NtStatus testFunctionDriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = [](Driver*, DeviceInit* init) { return Device::create(init, {}, &functionDevice); };
    return Driver::create(arguments.serviceName, config, {}, driver);
}

// The interface is created only when the device was; otherwise the failed status goes back to the
// PnP manager unchanged.
NtStatus testControllerEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = [](Driver*, DeviceInit* init) {
        Device* device = nullptr;
        NtStatus status = Device::create(init, {}, &device);
        return ntSuccess(status) ? device->createDeviceInterface(kGuidDevInterfaceUsbHostController) : status;
    };
    return Driver::create(arguments.serviceName, config, {}, driver);
}

// Reads the whole file again on each call, and gives an empty string when it can't be opened.
// Nothing in these tests empties the log, so a test that counts lines has to compare the counts
// before and after its step.
std::string kernelLog()
{
    std::ifstream in(qotest::scratchDir() + "/kernel-inprocess.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Gives each test a fresh hub, already logged in, and a cleared registry. The driver registrations
// are the part that outlasts a test, since they are made in the process-wide PnP manager.
class HubIoctlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs for every test, but the initializer of a static local runs once per process,
        // so the services are registered and bound a single time.
        static const bool registered = [] {
            PnpManager& pnp = PnpManager::instance();
            pnp.registerService(u"hubioctlfn", {"", testFunctionDriverEntry}, kGuidDeviceClassUsb);
            pnp.bindHardwareId(u"USB\\VID_1209&PID_0001", u"hubioctlfn");
            pnp.registerService(u"hubioctlhc", {"", testControllerEntry}, kGuidDeviceClassUsb);
            pnp.bindHardwareId(u"TEST\\HUBIOCTLHC", u"hubioctlhc");
            return true;
        }();
        (void)registered;
        // Values written by an earlier test would otherwise still be there when this test's hub
        // reads its settings.
        KernelRegistry::instance().clear();
        // "osvc" 0: the device has no OS descriptors, so its bind asks it nothing.
        std::unique_ptr<RegistryKey> key;
        // The key's name is the vendor, product and revision in hex: 1209, 0001, 0100. It has to
        // exist before the device is bound, or the bind could send a query that no test expects.
        ASSERT_EQ(KernelRegistry::instance().createKey(kUsbFlagsKeyPath + u"\\120900010100", &key), kStatusSuccess);
        ASSERT_EQ(key->setValue(u"osvc", {RegistryValueType::Binary, {0, 0}}), kStatusSuccess);
        hub = std::make_unique<HubInProcess>();
        ASSERT_TRUE(hub->ready());
        ASSERT_TRUE(hub->logIn());
    }
    void TearDown() override
    {
        // The hub goes first, while the device the pointer names may still be in use. Clearing the
        // pointer afterwards keeps the next test's null check from passing on a device of this
        // one.
        hub.reset();
        functionDevice = nullptr;
    }

    // `index` counts the hub's children from 0, whereas the I/O controls count ports from 1, so
    // index 1 is port 2. A failure is only recorded here and null is returned; callers have to
    // check the result.
    Device* bind(uint32_t address = kAddress, uint8_t speed = 2, size_t index = 0, const Bytes& blob = testDescriptors())
    {
        EXPECT_EQ(hub->transmit(bindRecord(blob, address, speed)), kStatusSuccess);
        Device* device = hub->childAt(index);
        EXPECT_NE(device, nullptr);
        hub->settle();
        return device;
    }

    // A round trip of a URB whose message the test answers with `reply`.
    void roundTrip(Device* device, void* urb, const std::function<Bytes(const Bytes&)>& reply)
    {
        // The submit returns with the request still pending. The hub's message is then taken and
        // answered, and the transmit of the reply completes the request before it returns, so
        // `done` can be checked without waiting.
        auto done = hub->submit(device, kIoctlInternalUsbSubmitUrb, urb);
        const Bytes m = hub->receive();
        // 49 bytes are the least a control transfer takes, with its setup packet in the last 8. A
        // failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_GE(m.size(), 49u);
        ASSERT_EQ(hub->transmit(reply(m)), kStatusSuccess);
        ASSERT_TRUE(done->done());
        ASSERT_EQ(done->status, kStatusSuccess);
    }

    void selectConfiguration(Device* device, const Bytes& blob = testDescriptors())
    {
        // The URB holds a plain pointer to these bytes, so they live in a static that outlasts
        // this call. The first 18 bytes of the blob are the device descriptor and are skipped.
        static Bytes configuration;
        configuration.assign(blob.begin() + 18, blob.end());
        std::memset(&block, 0, sizeof block);
        block.urb.header.function = kUrbSelectConfiguration;
        block.urb.configurationDescriptor = configuration.data();
        // The interface entries follow the 24-byte head. Interface 0 has two pipes and takes 16 +
        // 2 * 20 = 56 bytes, so interface 1 starts at 80; it has no pipes in setting 0 and takes
        // 16, which makes 96 in all.
        block.interfaceAt(24)->interfaceNumber = 0;
        block.interfaceAt(24 + 56)->interfaceNumber = 1;
        block.urb.header.length = 24 + 56 + 16;
        roundTrip(device, &block, [](const Bytes& m) { return controlReply(m, 0, 0); });
    }

    // Needs an earlier selectConfiguration, because it passes on the configuration handle that
    // call left in `block`. Setting 1 of interface 1 is the one that adds the interrupt pipe.
    void selectAlternate(Device* device)
    {
        struct {
            UrbSelectInterface urb;
            // Room for one interface entry with a single pipe, 16 + 20 bytes, counted from the
            // offset where the entry starts. That offset may lie inside UrbSelectInterface, so the
            // part already covered by the struct is subtracted.
            uint8_t room[kUrbSelectInterfaceInterface - sizeof(UrbSelectInterface) + 16 + 20];
        } select{};
        select.urb.header.length = sizeof select;
        select.urb.header.function = kUrbSelectInterface;
        select.urb.configurationHandle = block.urb.configurationHandle;
        auto* info = reinterpret_cast<UsbdInterfaceInformation*>(reinterpret_cast<uint8_t*>(&select) +
                                                                  kUrbSelectInterfaceInterface);
        info->interfaceNumber = 1;
        info->alternateSetting = 1;
        roundTrip(device, &select, [](const Bytes& m) { return controlReply(m, 0, 0); });
    }

    // Sends a hub I/O control; when `answer` is given, takes the hub's message to the device
    // meanwhile and transmits what `answer` makes of it.
    std::shared_ptr<Completion> ioControl(uint32_t code, const Bytes& input, size_t outputLength,
                                          const std::function<Bytes(const Bytes&)>& answer = {},
                                          Bytes* asked = nullptr)
    {
        std::shared_ptr<Completion> done;
        // deviceControl returns only when the control has completed, which may take a reply from
        // the device. Calling it on this thread would leave nobody to send that reply.
        std::thread caller([&] { done = hub->deviceControl(code, input, outputLength); });
        if (answer) {
            // Comes back empty after 2 seconds without a message. Passing `answer` for a control
            // that asks the device nothing would therefore cost that time on each call.
            const Bytes m = hub->receive();
            if (asked) *asked = m;
            // An empty answer leaves the hub without a reply.
            const Bytes reply = m.empty() ? Bytes{} : answer(m);
            if (!reply.empty()) {
                EXPECT_EQ(hub->transmit(reply), kStatusSuccess);
            }
        }
        // `done` is set by the caller thread, so it may be read only after the join. When the hub
        // got no reply, the join lasts until the hub gives up on the device.
        caller.join();
        return done;
    }

    std::unique_ptr<HubInProcess> hub;
    // A member rather than a local, since the configuration handle written here by the select has
    // to survive until selectAlternate.
    SelectBlock block;
};

// What the hub reports in each state of the device.
enum class Phase { Unconfigured, Configured, AlternateSelected };

const char* phaseName(Phase phase)
{
    return phase == Phase::Unconfigured ? "unconfigured" : phase == Phase::Configured ? "configured" : "alternate 1";
}

// One call of a control: the size of the caller's buffer, and the status and byte count it must
// come back with.
struct Probe {
    size_t outputLength;
    NtStatus status;
    size_t information;
};

// One I/O control and all the buffer sizes it is tried with. An empty `answer` marks a control the
// hub answers from its own records; an empty `check` leaves only status and size to compare.
struct IoctlRow {
    const char* name;
    uint32_t code;
    Bytes input;
    std::vector<Probe> probes;
    // The hub asks the device before it answers: the test answers with this.
    std::function<Bytes(const Bytes&)> answer;
    // Checks a successful answer (the bytes the caller got back).
    std::function<void(const Bytes&, const std::string& where)> check;
};

// What the endpoint descriptor of an open pipe must contain. `type` is the USB transfer type: 2 is
// bulk, 3 is interrupt.
struct PipeSeen {
    uint8_t endpoint;
    uint8_t type;
    uint16_t maximumPacket;
    uint8_t interval;
};

TEST_F(HubIoctlTest, EveryHubIoControlAnswersWithinTheCallersBufferInEveryStateOfTheDevice)
{
    Device* child = bind();
    ASSERT_NE(child, nullptr);
    ASSERT_NE(functionDevice, nullptr);
    uint8_t key[1024] = {};
    size_t keyBytes = 0;
    // Taken from the PnP manager, so the name the hub reports is compared with an independent
    // source. More than 2 bytes means that there is more than the terminating zero character.
    ASSERT_EQ(child->queryProperty(DeviceProperty::DriverKeyName, sizeof key, key, &keyBytes), kStatusSuccess);
    ASSERT_GT(keyBytes, 2u);
    const Bytes blob = testDescriptors();
    const Bytes deviceDescriptor(blob.begin(), blob.begin() + 18);
    Bytes descriptorAsk(12, 0);
    put32(descriptorAsk, 0, 1);
    descriptorAsk[4] = 0x21;  // the caller's request type and request are not used
    descriptorAsk[5] = 0x99;
    put16(descriptorAsk, 6, 0x0100);
    put16(descriptorAsk, 10, 18);

    const std::vector<PipeSeen> bulk = {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}};
    const std::vector<PipeSeen> withInterrupt = {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}, {0x83, 3, 2048, 4}};

    // The order of the phases is fixed, as each one builds on the state the previous one left: the
    // alternate setting can only be selected with the handle of the selected configuration.
    for (Phase phase : {Phase::Unconfigured, Phase::Configured, Phase::AlternateSelected}) {
        if (phase == Phase::Configured) selectConfiguration(child);
        if (phase == Phase::AlternateSelected) selectAlternate(child);
        const std::vector<PipeSeen> none;
        const std::vector<PipeSeen>& pipes =
            phase == Phase::Unconfigured ? none : phase == Phase::Configured ? bulk : withInterrupt;
        // 35 bytes without pipes, 35 + 22 = 57 with the two bulk pipes, 35 + 33 = 68 with the
        // interrupt pipe as well.
        const size_t full = 35 + 11 * pipes.size();
        std::vector<Probe> connectionProbes = {{34, kStatusBufferTooSmall, 0}, {35, kStatusSuccess, 35}};
        // Pipes are reported all or none: with two pipes a buffer of 56 gets just the fixed 35
        // bytes, one of 57 gets everything. Without pipes, full - 1 would be 34, which is the
        // failing size already listed.
        if (!pipes.empty()) {
            connectionProbes.push_back({full - 1, kStatusSuccess, 35});  // no room for every pipe
            connectionProbes.push_back({full, kStatusSuccess, full});
        }
        connectionProbes.push_back({full + 20, kStatusSuccess, full});

        auto checkConnection = [&](bool extended) {
            // `extended` is captured by value because it is a parameter of the outer lambda, which
            // has returned by the time the check runs. The rest is captured by reference and is
            // still alive, since the rows are used within the same pass of the loop.
            return [&, extended](const Bytes& out, const std::string& where) {
                EXPECT_EQ(get32(out, 0), 1u) << where;
                EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 22), deviceDescriptor) << where;
                EXPECT_EQ(out[22], phase == Phase::Unconfigured ? 0 : 1) << where << ": configuration value";
                EXPECT_EQ(out[23], extended ? 2 : 0) << where << ": speed (extended) or low speed";
                EXPECT_EQ(out[24], 0) << where << ": not a hub";
                EXPECT_EQ(get16(out, 25), kAddress) << where;
                // The count covers every open pipe even when the buffer had no room for their
                // entries, so a caller can work out the size to ask with next.
                EXPECT_EQ(get32(out, 27), pipes.size()) << where << ": open pipes";
                EXPECT_EQ(get32(out, 31), phase == Phase::Unconfigured ? kDeviceGeneralFailure : kDeviceConnected)
                    << where;
                if (out.size() <= 35) return;
                for (size_t i = 0; i < pipes.size(); ++i) {
                    // An entry is a 7-byte endpoint descriptor followed by a 4-byte schedule
                    // offset: pipe 0 starts at 35, pipe 1 at 46.
                    const size_t at = 35 + 11 * i;
                    EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + 2), (Bytes{7, 5})) << where;
                    EXPECT_EQ(out[at + 2], pipes[i].endpoint) << where << " pipe " << i;
                    EXPECT_EQ(out[at + 3], pipes[i].type) << where << " pipe " << i;
                    EXPECT_EQ(get16(out, at + 4), pipes[i].maximumPacket) << where << " pipe " << i;
                    EXPECT_EQ(out[at + 6], pipes[i].interval) << where << " pipe " << i;
                    EXPECT_EQ(get32(out, at + 7), 4u) << where << ": schedule offset";
                }
            };
        };

        // Index and length take 4 bytes each, and the name follows with its terminating zero.
        const size_t keyRecord = 8 + keyBytes;
        // Built anew in each phase, because the connection probes and their checks depend on the
        // pipes open at that moment.
        const std::vector<IoctlRow> rows = {
            {"node information", kIoctlUsbGetNodeInformation, {},
             {{75, kStatusBufferTooSmall, 0}, {76, kStatusSuccess, 76}, {120, kStatusSuccess, 76}}, {},
             [](const Bytes& out, const std::string& where) {
                 EXPECT_EQ(get32(out, 0), kUsbHub) << where;
                 // A hub descriptor: its length 9, type 0x29, one port, no characteristics, then
                 // the power-on delay of 2 and a current of 0.
                 EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 11), (Bytes{9, 0x29, 1, 0, 0, 2, 0})) << where;
                 // 76 - 11 = 65 bytes remain, and all must be zero.
                 EXPECT_EQ(Bytes(out.begin() + 11, out.end()), Bytes(65, 0)) << where << ": masks and bus power";
             }},
            {"connection information", kIoctlUsbGetNodeConnectionInformation, indexInput(1), connectionProbes, {},
             checkConnection(false)},
            {"connection information (extended)", kIoctlUsbGetNodeConnectionInformationEx, indexInput(1),
             connectionProbes, {}, checkConnection(true)},
            {"descriptor from the connection", kIoctlUsbGetDescriptorFromNodeConnection, descriptorAsk,
             {{11, kStatusBufferTooSmall, 0}, {12, kStatusSuccess, 12}, {20, kStatusSuccess, 20},
              {30, kStatusSuccess, 30}, {64, kStatusSuccess, 30}},
             [&](const Bytes& m) {
                 EXPECT_EQ(m[0], kControlTransfer);
                 EXPECT_EQ(get32(m, 1), 3000u) << "timeout";
                 EXPECT_NE(get32(m, 5), 0u) << "the I/O control's request id";
                 EXPECT_NE(get32(m, 9), 0u) << "a waiter";
                 EXPECT_EQ(get32(m, 25), kAddress);
                 // The request is a device-to-host GET_DESCRIPTOR although the caller passed 0x21
                 // and 0x99. The length stays the caller's 18 even when the output buffer has room
                 // for fewer bytes.
                 EXPECT_EQ(Bytes(m.begin() + 41, m.end()), (Bytes{0x80, 6, 0x00, 0x01, 0, 0, 18, 0}));
                 return controlReply(m, 0, 18, deviceDescriptor);
             },
             [&](const Bytes& out, const std::string& where) {
                 // The caller's 12 request bytes come back as they were given, with the descriptor
                 // behind them. A buffer of 20 thus holds the first 20 - 12 = 8 descriptor bytes,
                 // and one of 12 holds none.
                 EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), descriptorAsk) << where;
                 EXPECT_EQ(Bytes(out.begin() + 12, out.end()),
                           Bytes(deviceDescriptor.begin(), deviceDescriptor.begin() + (out.size() - 12)))
                     << where;
             }},
            {"connection name", kIoctlUsbGetNodeConnectionName, indexInput(1),
             {{9, kStatusBufferTooSmall, 0}, {10, kStatusSuccess, 10}, {40, kStatusSuccess, 10}}, {},
             [](const Bytes& out, const std::string& where) {
                 // The port, an actual length of 0, and an empty name made of its terminating zero
                 // alone: 4 + 4 + 2 bytes.
                 EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << where;
             }},
            {"driver key name", kIoctlUsbGetNodeConnectionDriverKeyName, indexInput(1),
             {{9, kStatusBufferTooSmall, 0}, {10, kStatusSuccess, 10}, {keyRecord - 1, kStatusSuccess, 10},
              {keyRecord, kStatusSuccess, keyRecord}, {keyRecord + 30, kStatusSuccess, keyRecord}},
             {},
             [&](const Bytes& out, const std::string& where) {
                 EXPECT_EQ(get32(out, 0), 1u) << where;
                 // The full size is reported even in the short answer of 10 bytes, so the caller
                 // learns how large a buffer to bring.
                 EXPECT_EQ(get32(out, 4), keyRecord) << where << ": the size the whole name needs";
                 if (out.size() == 10) {
                     EXPECT_EQ(get16(out, 8), 0) << where << ": no part of a name that does not fit";
                 } else {
                     EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(key, key + keyBytes)) << where;
                 }
             }},
            {"hub capabilities", kIoctlUsbGetHubCapabilities, {},
             {{3, kStatusBufferTooSmall, 0}, {4, kStatusSuccess, 4}, {16, kStatusSuccess, 4}}, {},
             [](const Bytes& out, const std::string& where) { EXPECT_EQ(get32(out, 0), 1u) << where; }},
            {"connection attributes", kIoctlUsbGetNodeConnectionAttributes, indexInput(1),
             {{11, kStatusBufferTooSmall, 0}, {12, kStatusSuccess, 12}, {32, kStatusSuccess, 12}},
             [](const Bytes& m) {
                 EXPECT_EQ(m[0], kGetPortStatus);
                 EXPECT_EQ(get32(m, 25), kAddress);
                 return portStatusReply(m, 0, 0x0503);
             },
             [](const Bytes& out, const std::string& where) {
                 // Port 1, connection status 1 and port attributes 0, each 4 bytes wide. The
                 // status value the device sent does not show up in the answer.
                 EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})) << where;
             }},
            {"cycle port", kIoctlUsbHubCyclePort, indexInput(1), {{0, kStatusSuccess, 0}, {8, kStatusSuccess, 0}}, {},
             {}},
            {"hub capabilities (extended)", kIoctlUsbGetHubCapabilitiesEx, {},
             {{3, kStatusBufferTooSmall, 0}, {4, kStatusSuccess, 4}, {16, kStatusSuccess, 4}}, {},
             [](const Bytes& out, const std::string& where) { EXPECT_EQ(get32(out, 0), 0x7Fu) << where; }},
        };
        for (const IoctlRow& row : rows) {
            for (const Probe& probe : row.probes) {
                std::ostringstream where;
                where << row.name << ", " << phaseName(phase) << ", buffer of " << probe.outputLength;
                // A buffer that is too small is refused before the device is asked, so no message
                // would come and ioControl must not wait for one.
                const bool asks = row.answer && probe.status != kStatusBufferTooSmall;
                auto done = ioControl(row.code, row.input, probe.outputLength, asks ? row.answer : nullptr);
                ASSERT_TRUE(done->done()) << where.str();
                EXPECT_EQ(done->status, probe.status) << where.str();
                EXPECT_EQ(done->information, probe.information) << where.str();
                EXPECT_EQ(done->output.size(), ntSuccess(probe.status) ? probe.information : 0) << where.str();
                // The checks index into the output by fixed offsets, so they run only when the
                // size is the expected one.
                if (ntSuccess(probe.status) && row.check && done->output.size() == probe.information) {
                    row.check(done->output, where.str());
                }
            }
        }
    }
    EXPECT_NE(kernelLog().find("Cant find configuration 0 at address 7"), std::string::npos);
    EXPECT_NE(kernelLog().find("Cant find configuration 0 at address 7, port 1"), std::string::npos);
}

TEST_F(HubIoctlTest, AConnectionIndexThatNamesNoPortGetsItsStatusAndNoReadPastTheRecords)
{
    ASSERT_NE(bind(), nullptr);
    struct Case {
        const char* name;
        uint32_t code;
        size_t outputLength;
        NtStatus status;
        size_t information;
        // The two failing controls return no data, so their rows have nowhere to look for a
        // connection status.
        size_t statusAt;  // where the connection status is (0: none)
    };
    const Case cases[] = {
        {"connection information", kIoctlUsbGetNodeConnectionInformation, 64, kStatusSuccess, 35, 31},
        {"connection information (extended)", kIoctlUsbGetNodeConnectionInformationEx, 64, kStatusSuccess, 35, 31},
        {"connection attributes", kIoctlUsbGetNodeConnectionAttributes, 12, kStatusSuccess, 12, 4},
        {"driver key name", kIoctlUsbGetNodeConnectionDriverKeyName, 64, kStatusInternalError, 0, 0},
        {"descriptor from the connection", kIoctlUsbGetDescriptorFromNodeConnection, 64, kStatusInternalError, 0, 0},
    };
    // One device is bound, so 1 is the sole valid port. 0 lies below the first record, 2 is just
    // past the last, and the largest value would wrap around if it were increased.
    for (uint32_t index : {0u, 2u, 255u, 0xFFFFFFFFu}) {
        for (const Case& c : cases) {
            // The bytes after the index are filled with 0xEE, so the descriptor query gets a
            // nonsense setup packet; it must fail on the index before that matters.
            Bytes input(12, 0xEE);
            put32(input, 0, index);
            auto done = ioControl(c.code, input, c.outputLength);
            ASSERT_TRUE(done->done()) << c.name << " " << index;
            EXPECT_EQ(done->status, c.status) << c.name << " " << index;
            EXPECT_EQ(done->information, c.information) << c.name << " " << index;
            if (c.statusAt) {
                EXPECT_EQ(get32(done->output, 0), index) << c.name;
                EXPECT_EQ(get32(done->output, c.statusAt), kNoDeviceConnected) << c.name << " " << index;
                // The bytes between the index and the status: 27 for the connection information,
                // none for the attributes, where the status follows the index directly.
                EXPECT_EQ(Bytes(done->output.begin() + 4, done->output.begin() + c.statusAt), Bytes(c.statusAt - 4, 0))
                    << c.name << ": nothing else is filled";
            }
        }
    }
}

TEST_F(HubIoctlTest, FreedPortsCountAsPortsWithoutADevice)
{
    ASSERT_NE(bind(7, 2, 0), nullptr);
    ASSERT_NE(bind(8, 2, 1), nullptr);
    ASSERT_NE(bind(9, 2, 2), nullptr);
    ASSERT_EQ(hub->transmit(header(7, 0, 8)), kStatusSuccess);  // unbind address 8
    // The unbind's transmit completes before the device is gone, so port 2 is asked again until it
    // reads as empty.
    ASSERT_TRUE(qotest::waitUntil(
        [&] {
            hub->settle();
            auto done = ioControl(kIoctlUsbGetNodeConnectionInformationEx, indexInput(2), 35);
            return get32(done->output, 31) == kNoDeviceConnected;
        },
        10s));
    auto node = ioControl(kIoctlUsbGetNodeInformation, {}, 76);
    // Offset 6 is the port count of the hub descriptor that starts at 4. Freeing a record does not
    // lower it.
    EXPECT_EQ(node->output.at(6), 3) << "three port records, one of them free";
    // The devices on both sides of the freed record keep their port numbers; the records are not
    // moved together.
    for (uint32_t port : {1u, 3u}) {
        auto done = ioControl(kIoctlUsbGetNodeConnectionInformationEx, indexInput(port), 35);
        EXPECT_EQ(get16(done->output, 25), port == 1 ? 7 : 9);
    }
}

TEST_F(HubIoctlTest, TheSpeedOfTheDeviceInBothFormsOfConnectionInformation)
{
    struct Case {
        uint8_t speed;
        uint8_t lowSpeed;
        uint8_t extendedSpeed;
    };
    // The plain form only tells low speed from the rest, while the extended form gives the speed
    // itself. Speed 3 has no value of its own in either and is reported as 2.
    const Case cases[] = {{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 2}};
    for (const Case& c : cases) {
        const uint32_t address = 10 + c.speed;
        // The devices of earlier passes stay bound, so the speed also serves as the child's index,
        // and the device is on port speed + 1.
        ASSERT_NE(bind(address, c.speed, c.speed), nullptr);
        const size_t warningsBefore = occurrences(kernelLog(), "SUPER_SPEED USB device, defaulting to HIGH_SPEED");
        auto plain = ioControl(kIoctlUsbGetNodeConnectionInformation, indexInput(c.speed + 1), 35);
        auto extended = ioControl(kIoctlUsbGetNodeConnectionInformationEx, indexInput(c.speed + 1), 35);
        EXPECT_EQ(get16(plain->output, 25), address);
        EXPECT_EQ(plain->output.at(23), c.lowSpeed) << "speed " << int(c.speed);
        EXPECT_EQ(extended->output.at(23), c.extendedSpeed) << "speed " << int(c.speed);
        // Exactly one warning for the pair of queries, and none for the other speeds. The
        // difference is taken because the log keeps the lines of earlier steps.
        EXPECT_EQ(occurrences(kernelLog(), "SUPER_SPEED USB device, defaulting to HIGH_SPEED") - warningsBefore,
                  c.speed == 3 ? 1u : 0u);
    }
}

TEST_F(HubIoctlTest, TheDeviceAnswersOfDescriptorAndAttributeQueriesDecideTheirResults)
{
    ASSERT_NE(bind(), nullptr);
    const Bytes ask = descriptorAsk(0x0300, 0x0409, 255);
    const Bytes text = {8, 3, 'a', 0, 'b', 0, 'c', 0};
    // A reply that claims more than it carries gives what it carries.
    Bytes asked;
    auto overClaim = ioControl(kIoctlUsbGetDescriptorFromNodeConnection, ask, 100, [&](const Bytes& m) {
        // The reply claims 200 bytes but carries 8, so the caller must get 12 + 8 = 20 bytes and
        // not the 100 its buffer would hold.
        Bytes reply = controlReply(m, 0, 200, text);
        return reply;
    }, &asked);
    EXPECT_EQ(Bytes(asked.begin() + 41, asked.end()), (Bytes{0x80, 6, 0x00, 0x03, 0x09, 0x04, 255, 0}));
    EXPECT_EQ(overClaim->status, kStatusSuccess);
    EXPECT_EQ(overClaim->information, 12 + text.size());
    auto refused = ioControl(kIoctlUsbGetDescriptorFromNodeConnection, ask, 100,
                             [](const Bytes& m) { return controlReply(m, -32, 0); });
    // The device's own error code goes only to the log; the caller sees a general failure.
    EXPECT_EQ(refused->status, kStatusInternalError);
    EXPECT_NE(kernelLog().find("Cannot retrieve hub information result -32"), std::string::npos);
    auto shortReply = ioControl(kIoctlUsbGetDescriptorFromNodeConnection, ask, 100,
                                [](const Bytes& m) { return replyTo(m, {}); });
    EXPECT_EQ(shortReply->status, kStatusInternalError) << "a reply without its result";

    // In all of these cases the control itself succeeds, and a failure of the device shows only in
    // the connection status at offset 4.
    struct AttributeCase {
        const char* name;
        std::function<Bytes(const Bytes&)> answer;
        uint32_t connectionStatus;
    };
    const AttributeCase attributeCases[] = {
        {"port status", [](const Bytes& m) { return portStatusReply(m, 0, 0x0103); }, kDeviceConnected},
        {"a failed port status", [](const Bytes& m) { return portStatusReply(m, -71, 0); }, kDeviceGeneralFailure},
        {"a reply without its status", [](const Bytes& m) { return replyTo(m, {0, 0}); }, kDeviceGeneralFailure},
    };
    for (const AttributeCase& c : attributeCases) {
        auto done = ioControl(kIoctlUsbGetNodeConnectionAttributes, indexInput(1), 12, c.answer);
        EXPECT_EQ(done->status, kStatusSuccess) << c.name;
        EXPECT_EQ(get32(done->output, 4), c.connectionStatus) << c.name;
    }
    EXPECT_NE(kernelLog().find("port status ack failed (Address 7, Result -71)"), std::string::npos);
}

TEST_F(HubIoctlTest, ADescriptorQueryTheDeviceDoesNotAnswerFailsAfterItsTimeLimit)
{
    ASSERT_NE(bind(), nullptr);
    const Bytes ask = descriptorAsk(0x0200, 0, 9);
    Bytes asked;
    // The empty answer means that nothing is transmitted, so the call returns when the hub's wait
    // runs out. `asked` proves that the request did reach the device's side.
    auto done = ioControl(kIoctlUsbGetDescriptorFromNodeConnection, ask, 40, [](const Bytes&) { return Bytes{}; }, &asked);
    EXPECT_FALSE(asked.empty());
    EXPECT_EQ(done->status, kStatusInternalError);
    EXPECT_NE(kernelLog().find("(80,06,0200,0000,0009) timed out"), std::string::npos);
}

// The waiter of a query its device answers too late stays for the late answer, which then
// leaves nothing behind in the hub: a server that answers every query late, each time with as
// much as a message holds, would otherwise keep all of that until the hub goes.
TEST_F(HubIoctlTest, ALateAnswerToADescriptorQueryLeavesNothingBehind)
{
    ASSERT_NE(bind(), nullptr);
    const Bytes ask = descriptorAsk(0x0200, 0, 9);
    // The count the hub must be back at once the late answer has been taken: whatever still held a
    // reference to the hub would keep it higher.
    const int before = hub->hub()->referenceCount();
    Bytes asked;
    auto done = ioControl(kIoctlUsbGetDescriptorFromNodeConnection, ask, 40, [](const Bytes&) { return Bytes{}; }, &asked);
    EXPECT_EQ(done->status, kStatusInternalError);
    ASSERT_FALSE(asked.empty());
    // The kept request is still needed here, since the reply is built from it and so names the
    // waiter that has already timed out. The transmit succeeds all the same.
    EXPECT_EQ(hub->transmit(controlReply(asked, 0, 60000, Bytes(60000, 0x09))), kStatusSuccess);
    EXPECT_EQ(hub->hub()->referenceCount(), before);
}

// The ids of the hub's waiters come from the counter every server sees in its requests: a
// reply that names a waiter but comes from another device (another server's) answers nothing,
// and the device asked still gives its own answer.
TEST_F(HubIoctlTest, ADescriptorQueryTakesItsAnswerOnlyFromTheDeviceItAsked)
{
    ASSERT_NE(bind(kAddress, 2, 0), nullptr);
    ASSERT_NE(bind(kAddress + 1, 2, 1), nullptr);
    const Bytes ask = descriptorAsk(0x0300, 0x0409, 255);  // the port of the device at kAddress
    // As long as the genuine answer, so the size cannot tell which of the two was taken; the bytes
    // compared below can.
    const Bytes forged = {8, 3, 'x', 0, 'y', 0, 'z', 0};
    const Bytes genuine = {8, 3, 'a', 0, 'b', 0, 'c', 0};
    auto done = ioControl(kIoctlUsbGetDescriptorFromNodeConnection, ask, 100, [&](const Bytes& m) {
        EXPECT_EQ(get32(m, 25), kAddress);
        Bytes other = controlReply(m, 0, static_cast<uint32_t>(forged.size()), forged);
        // The false reply differs from a valid one in the address at offset 25 alone; the waiter
        // id it carries is the right one. It is sent first, so a hub that matched by id only would
        // complete the query with it.
        put32(other, 25, kAddress + 1);
        EXPECT_EQ(hub->transmit(other), kStatusSuccess);
        return controlReply(m, 0, static_cast<uint32_t>(genuine.size()), genuine);
    });
    ASSERT_EQ(done->status, kStatusSuccess);
    ASSERT_EQ(done->information, 12 + genuine.size());
    EXPECT_EQ(Bytes(done->output.begin() + 12, done->output.begin() + 12 + genuine.size()), genuine);
    EXPECT_NE(kernelLog().find("from address 8, which it did not ask: dropped"), std::string::npos);

    // The port status the attribute query asks for, the same way.
    auto attributes = ioControl(kIoctlUsbGetNodeConnectionAttributes, indexInput(1), 12, [&](const Bytes& m) {
        // Carries a failure on purpose: had it been accepted, the connection status would be
        // kDeviceGeneralFailure.
        Bytes other = portStatusReply(m, -71, 0);
        put32(other, 25, kAddress + 1);
        EXPECT_EQ(hub->transmit(other), kStatusSuccess);
        return portStatusReply(m, 0, 0x0103);
    });
    EXPECT_EQ(attributes->status, kStatusSuccess);
    EXPECT_EQ(get32(attributes->output, 4), kDeviceConnected);
}

TEST_F(HubIoctlTest, ParentHubInformationAndTopologyNameTheHubAndThePort)
{
    ASSERT_NE(bind(7, 2, 0), nullptr);
    Device* second = bind(9, 2, 1);
    ASSERT_NE(second, nullptr);
    // Neither null nor a real device, so an argument the hub leaves unwritten can't pass for a
    // result.
    Device* parent = reinterpret_cast<Device*>(1);
    Device* root = reinterpret_cast<Device*>(1);
    uint32_t port = 0;
    auto done = hub->submitWithArguments(second, kIoctlInternalUsbGetParentHubInfo, {&parent, &port, nullptr, &root});
    ASSERT_TRUE(done->done());
    EXPECT_EQ(done->status, kStatusSuccess);
    // The parent is reported as the hub's physical device, which is a different object from the
    // device the hub driver created.
    EXPECT_EQ(parent, PnpManager::instance().physicalDeviceOf(hub->hub()));
    EXPECT_EQ(root, parent);
    // Address 9 sits in the second port record, so the two numbers differ; the topology query
    // further down reports the record, 2, for the same device.
    EXPECT_EQ(port, 9u) << "the device's address stands for its port";
    done = hub->submitWithArguments(second, kIoctlInternalUsbGetParentHubInfo, {nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(done->status, kStatusSuccess) << "arguments not given are not written";

    UsbTopologyAddress topology;
    // Filled with 0xEE so that the zeros expected below must have been written by the hub.
    std::memset(&topology, 0xEE, sizeof topology);
    done = hub->submit(second, kIoctlInternalUsbGetTopologyAddress, &topology);
    ASSERT_TRUE(done->done());
    EXPECT_EQ(done->status, kStatusSuccess);
    EXPECT_EQ(topology.rootHubPortNumber, 2) << "the second port record";
    EXPECT_EQ(topology.pciBusNumber + topology.pciDeviceNumber + topology.pciFunctionNumber, 0u);
    for (uint16_t hubPort : topology.hubPortNumber) EXPECT_EQ(hubPort, 0);
    done = hub->submit(second, kIoctlInternalUsbGetTopologyAddress, nullptr);
    EXPECT_EQ(done->status, kStatusInvalidParameter);
}

TEST_F(HubIoctlTest, APortResetReselectsEveryInterfaceInItsCurrentAlternateSetting)
{
    // Interface 0 has an alternate setting too, so the cache's first two entries are both
    // interface 0's, and interface 1 (in its alternate 1) comes only after them.
    Bytes blob = testDescriptors();
    // Offset of interface 1 in the blob: 18 for the device, 9 for the configuration, 9 for
    // interface 0 and 7 for each of its two endpoints, 50 in all. The new setting is inserted
    // right there, behind the endpoints.
    const size_t interface1 = 18 + 9 + 9 + 7 + 7;
    const Bytes interface0Alternate1 = {9, 4, 0, 1, 0, 8, 6, 0x50, 0};
    blob.insert(blob.begin() + interface1, interface0Alternate1.begin(), interface0Alternate1.end());
    // The configuration's total length has to grow with the 9 inserted bytes, or the last 9 would
    // fall outside it.
    put16(blob, 18 + 2, static_cast<uint16_t>(blob.size() - 18));
    Device* device = bind(kAddress, 2, 0, blob);
    ASSERT_NE(device, nullptr);
    selectConfiguration(device, blob);
    selectAlternate(device);
    auto done = hub->submit(device, kIoctlInternalUsbResetPort, nullptr);
    const Bytes m = hub->receive();
    // The 18 bytes after the 33-byte header are the configuration value, the number of interfaces
    // and 16 alternate settings.
    ASSERT_EQ(m.size(), 33u + 18);
    EXPECT_EQ(m[33], 1) << "the selected configuration";
    EXPECT_EQ(m[34], 2) << "its interfaces";
    Bytes alternates(16, 0);
    // Slot 1 belongs to interface 1. The cache lists interface 0 twice before it, so a hub that
    // filled the slots by cache position would put the value elsewhere.
    alternates[1] = 1;
    EXPECT_EQ(Bytes(m.begin() + 35, m.end()), alternates) << "by interface number, past the alternate entries";
    ASSERT_EQ(hub->transmit(resultReply(m, 0)), kStatusSuccess);
    EXPECT_EQ(done->status, kStatusSuccess);
}

// What an interface query of a function driver on the device gets.
class HubBusInterfaceTest : public HubIoctlTest {
protected:
    // The version asked for is 1 in every query; it is `size` that the tests vary to choose what
    // comes back. The query starts at the function driver's device and has to reach the hub's
    // child below it.
    NtStatus query(const Guid& type, uint16_t size, void* interface)
    {
        InterfaceQuery q;
        q.interfaceType = type;
        q.size = size;
        q.version = 1;
        q.interface = interface;
        return queryDeviceInterface(functionDevice, &q);
    }
};

TEST_F(HubBusInterfaceTest, TheUsbInterfaceComesInTheVersionTheCallerHasRoomFor)
{
    Device* child = bind();
    ASSERT_NE(child, nullptr);
    ASSERT_NE(functionDevice, nullptr);
    UsbBusInterfaceUsbdiV1 usbdi;
    std::memset(&usbdi, 0xAB, sizeof usbdi);
    // The pattern left by the fill, read back as a routine pointer, to show later that the hub
    // wrote nothing past the shorter version.
    const UsbIsDeviceHighSpeedRoutine untouched = usbdi.isDeviceHighSpeed;
    EXPECT_EQ(query(kGuidUsbBusInterfaceUsbdi, sizeof(UsbBusInterfaceUsbdiV0), &usbdi), kStatusSuccess);
    EXPECT_EQ(usbdi.size, sizeof(UsbBusInterfaceUsbdiV0));
    EXPECT_EQ(usbdi.version, kUsbBusInterfaceUsbdiVersion0);
    // The context is the hub's child, not the device the query was sent to, and each routine must
    // be called with it.
    EXPECT_EQ(usbdi.busContext, child);
    EXPECT_EQ(usbdi.submitIsoOutUrb, nullptr);
    EXPECT_EQ(usbdi.isDeviceHighSpeed, untouched) << "no room for it in the caller's version";

    std::memset(&usbdi, 0xAB, sizeof usbdi);
    ASSERT_EQ(query(kGuidUsbBusInterfaceUsbdi, sizeof(UsbBusInterfaceUsbdiV1), &usbdi), kStatusSuccess);
    EXPECT_EQ(usbdi.size, sizeof(UsbBusInterfaceUsbdiV1));
    EXPECT_EQ(usbdi.version, kUsbBusInterfaceUsbdiVersion1);
    ASSERT_NE(usbdi.isDeviceHighSpeed, nullptr);
    EXPECT_TRUE(usbdi.isDeviceHighSpeed(usbdi.busContext));
    // The two calls belong together: a reference taken without the matching dereference would stay
    // on the device.
    usbdi.interfaceReference(usbdi.busContext);
    usbdi.interfaceDereference(usbdi.busContext);

    // The fields start with values the hub would not write, which makes it visible that only
    // usbdiVersion is set.
    UsbdVersionInformation version{0, 0x1234};
    uint32_t capabilities = 0x77;
    usbdi.getUsbdiVersion(usbdi.busContext, &version, &capabilities);
    EXPECT_EQ(version.usbdiVersion, 0x500u);
    EXPECT_EQ(version.supportedUsbVersion, 0x1234u) << "not written";
    EXPECT_EQ(capabilities, 0x77u) << "not written";
    uint32_t frame = 0;
    EXPECT_EQ(usbdi.queryBusTime(usbdi.busContext, &frame), kStatusSuccess);
    EXPECT_EQ(frame, 1u);

    // A caller's structure too small for any version gets nothing.
    std::memset(&usbdi, 0xAB, sizeof usbdi);
    // One byte less than the smallest version fails, and the size field still has its fill
    // pattern, so the structure was left alone.
    EXPECT_EQ(query(kGuidUsbBusInterfaceUsbdi, sizeof(UsbBusInterfaceUsbdiV0) - 1, &usbdi), kStatusNotSupported);
    EXPECT_EQ(usbdi.size, 0xABAB);
    const std::string log = kernelLog();
    for (const char* routine : {"USBPORT_GetUSBDIVersion(line", "USBPORT_QueryBusTime(line", "USBPORT_IsDeviceHighSpeed(line"}) {
        EXPECT_NE(log.find(std::string("[tarnwell] WARN :") + routine), std::string::npos) << routine;
    }

    // A full-speed device is not high speed.
    Device* fullSpeed = bind(8, 1, 1);
    ASSERT_NE(fullSpeed, nullptr);
    UsbBusInterfaceUsbdiV1 other{};
    InterfaceQuery q;
    q.interfaceType = kGuidUsbBusInterfaceUsbdi;
    q.size = sizeof other;
    q.interface = &other;
    // Asked on the new child directly, so the result does not depend on which device
    // functionDevice names after the second bind.
    ASSERT_EQ(queryDeviceInterface(fullSpeed, &q), kStatusSuccess);
    EXPECT_FALSE(other.isDeviceHighSpeed(other.busContext));
}

TEST_F(HubBusInterfaceTest, BusInformationReportsTheBandwidthAndTheControllersNameWithTheSizeItNeeds)
{
    KString controller;
    ASSERT_EQ(PnpManager::instance().createRootNode(u"USB", {u"TEST\\HUBIOCTLHC"}, &controller), kStatusSuccess);
    PnpManager::instance().waitIdle(10s);
    // Removes the controller however the test ends, also when an ASSERT returns early. The wait
    // makes sure that the interface is gone before another test runs, such as the one that expects
    // no controller.
    struct RemoveController {
        KString path;
        ~RemoveController()
        {
            PnpManager::instance().removeNode(path);
            PnpManager::instance().waitIdle(10s);
        }
    } removeController{controller};
    const std::vector<KString> links = PnpManager::instance().interfaceLinks(kGuidDevInterfaceUsbHostController);
    // A single link means that no controller of another test is left, so the name below can only
    // be this one's.
    ASSERT_EQ(links.size(), 1u);
    const KString& name = links[0];
    ASSERT_NE(name.find(u"ROOT#USB#"), KString::npos);

    ASSERT_NE(bind(), nullptr);
    UsbBusInterfaceUsbdiV1 usbdi{};
    ASSERT_EQ(query(kGuidUsbBusInterfaceUsbdi, sizeof usbdi, &usbdi), kStatusSuccess);
    qotest::checkBusInformation(usbdi.queryBusInformation, usbdi.busContext, name, 480000000);
    EXPECT_NE(kernelLog().find("USBPORT_QueryBusInformation(line"), std::string::npos);
    EXPECT_NE(kernelLog().find("(Level=1)"), std::string::npos);
}

TEST_F(HubBusInterfaceTest, WithoutAHostControllerTheBusHasNoName)
{
    ASSERT_NE(bind(), nullptr);
    UsbBusInterfaceUsbdiV1 usbdi{};
    ASSERT_EQ(query(kGuidUsbBusInterfaceUsbdi, sizeof usbdi, &usbdi), kStatusSuccess);
    uint8_t buffer[16];
    uint32_t length = sizeof buffer, actual = 0;
    EXPECT_EQ(usbdi.queryBusInformation(usbdi.busContext, 1, buffer, &length, &actual), kStatusSuccess);
    EXPECT_EQ(actual, 16u);
    // The four bytes at offset 8 are the length of the controller's name. ORing them gives 0 only
    // if all four are 0; the query still succeeds and fills its 16 bytes.
    EXPECT_EQ(buffer[8] | buffer[9] | buffer[10] | buffer[11], 0);
    EXPECT_NE(kernelLog().find("pSymolicNameList is NULL"), std::string::npos);
}

TEST_F(HubBusInterfaceTest, TheStandardAndLocationInterfaces)
{
    Device* child = bind();
    ASSERT_NE(child, nullptr);
    BusInterfaceStandard standard;
    std::memset(&standard, 0xAB, sizeof standard);
    EXPECT_EQ(query(kGuidBusInterfaceStandard, sizeof standard - 1, &standard), kStatusNotSupported);
    EXPECT_EQ(standard.size, 0xABAB);
    ASSERT_EQ(query(kGuidBusInterfaceStandard, sizeof standard, &standard), kStatusSuccess);
    EXPECT_EQ(standard.size, sizeof standard);
    EXPECT_EQ(standard.version, 1);
    // No context is given, and the routines below accept null and do nothing: they return false,
    // null or 0 bytes.
    EXPECT_EQ(standard.context, nullptr);
    EXPECT_FALSE(standard.translateBusAddress(nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(standard.getDmaAdapter(nullptr, nullptr, nullptr), nullptr);
    uint8_t data[4] = {};
    EXPECT_EQ(standard.setBusData(nullptr, 0, data, 0, 4), 0u);
    EXPECT_EQ(standard.getBusData(nullptr, 0, data, 0, 4), 0u);

    PnpLocationInterface location;
    std::memset(&location, 0xAB, sizeof location);
    EXPECT_EQ(query(kGuidPnpLocationInterface, sizeof location - 1, &location), kStatusNotSupported);
    ASSERT_EQ(query(kGuidPnpLocationInterface, sizeof location, &location), kStatusSuccess);
    EXPECT_EQ(location.size, sizeof location);
    EXPECT_EQ(location.version, 1);
    EXPECT_EQ(location.context, child);
    char16_t* strings = nullptr;
    ASSERT_EQ(location.getLocationString(location.context, &strings), kStatusSuccess);
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(KString(strings), u"VUSB(00000007)");
    // The name has 14 characters, so its own terminator is at index 14 and the one that ends the
    // list at 15.
    EXPECT_EQ(strings[15], u'\0') << "the empty string that ends the list";
    // The list is allocated from the pool for the caller, who has to free it.
    freePool(strings);

    Guid unknown = kGuidUsbBusInterfaceUsbdi;
    // One changed bit makes a type the hub does not know. The buffer is large, so the refusal
    // comes from the type and not from the size.
    unknown.data1 ^= 1;
    uint8_t anything[128] = {};
    EXPECT_EQ(query(unknown, sizeof anything, anything), kStatusNotSupported);
    const std::string log = kernelLog();
    for (const char* routine : {"TranslateBusAddress(line", "GetDmaAdapter(line", "SetBusData(line", "GetBusData(line",
                                "PnpGetLocationString(line"}) {
        EXPECT_NE(log.find(std::string("[tarnwell] WARN :") + routine), std::string::npos) << routine;
    }
}

}  // namespace
