// The generic USB function driver in kernelhost above a child of the hub, and above a device
// on a root port of the USB 3 controller, with the test as the server on the driver's channel: the enumeration of a bound device (the requests it sends, what
// devctl show prints, a failed one), and the transfers devctl submits through it: control,
// bulk and interrupt round trips, the byte-checking loop, a cancelled request, the requests of
// a devctl that was killed, and the requests an unbind leaves outstanding.
#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "ServerRoadFixture.h"
#include "platform/kernel/NtStatus.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

using namespace hubtest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kUnbind = 7, kControlTransfer = 13, kAbortPipe = 30, kBind = 39;
constexpr uint32_t kAddress = 5;
const std::string kChild = "USB\\VID_1234&PID_5678\\GEN1";

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A USB 1.1 device (the hub asks it for no OS descriptors), 0x1234/0x5678, serial number in
// string 3, configuration 1 with one vendor interface: bulk IN 0x81, bulk OUT 0x02, interrupt
// IN 0x83.
const std::string kDevice = bytes({18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 3, 1});
const std::string kConfiguration = bytes({9, 2, 39, 0, 1, 1, 0, 0x80, 50,  //
                                          9, 4, 0, 0, 3, 0xFF, 0, 0, 0,    //
                                          7, 5, 0x81, 2, 0x40, 0, 0,       //
                                          7, 5, 0x02, 2, 0x40, 0, 0,       //
                                          7, 5, 0x83, 3, 0x08, 0, 10});
const std::string kBlob = kDevice + kConfiguration;

std::string bindMessage(const std::string& blob, uint8_t speed = 1)
{
    constexpr size_t kSpeed = 37, kBlobAt = 38, kSerial = 65719;
    constexpr uint32_t kBindPayload = 65878;
    std::string record = message(kBind, std::string(kBindPayload, '\0'), 0, -1, kAddress);
    record[kSpeed] = static_cast<char>(speed);
    record.replace(kBlobAt, blob.size(), blob);
    record.replace(kSerial, 4, "GEN1");
    return record;
}

std::string hex(const std::string& data)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) text += {digits[c >> 4], digits[c & 15]};
    return text;
}

class GenericUsbDriverTest : public ServerRoadFixture {
protected:
    // Binds the device and answers its enumeration; `seen` gets the control requests.
    void bindEnumerated(std::vector<std::string>* seen = nullptr)
    {
        ASSERT_EQ(client->transmit(bindMessage(kBlob)).status, kernel::kStatusSuccess);
        ASSERT_TRUE(answerEnumeration(*client, kBlob, seen, "GEN1"));
        ASSERT_TRUE(shows("Enumeration: enumerated")) << devctl({"show", kChild}).out;
    }
    static bool shows(const std::string& text)
    {
        return qotest::waitUntil([&] { return devctl({"show", kChild}).out.find(text) != std::string::npos; }, 10s);
    }
    // The root hub of the USB 3 controller reads the device's descriptors and its serial number
    // before the function driver starts; the USB 2 hub has them from the bind.
    void answerRootHub(std::vector<std::string>* seen = nullptr)
    {
        if (!GetParam().usb3) return;
        for (const std::string& data : {kDevice, kConfiguration.substr(0, 9), kConfiguration, stringDescriptor("GEN1")}) {
            const std::string m = nextRequest();
            ASSERT_EQ(messageType(m), kControlTransfer);
            if (seen) seen->push_back(m);
            ASSERT_EQ(client->transmit(controlReply(m, static_cast<int32_t>(data.size()), data)).status, 0u);
        }
    }
    static std::unique_ptr<qotest::BackgroundProcess> devctlInBackground(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"urb", kChild});
        return std::make_unique<qotest::BackgroundProcess>(qotest::binPath("devctl"), args);
    }
    // Answers every request with `answer` (empty: no answer) until `process` has ended.
    void serveUntilExit(qotest::BackgroundProcess& process, const std::function<std::string(const std::string&)>& answer)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::unique_ptr<PendingReceive> pending = client->beginReceive(70000);
            IoResult next;
            while (next.status == 0xFFFFFFFF && process.running()) next = pending->wait(50ms);
            if (next.status == 0xFFFFFFFF) return;
            const std::string reply = answer(next.output);
            if (!reply.empty()) {
                ASSERT_EQ(client->transmit(reply).status, 0u);
            }
        }
        ADD_FAILURE() << "devctl did not end";
    }
};

TEST_P(GenericUsbDriverTest, EnumerationReadsBothDescriptorsAndSelectsTheFirstConfiguration)
{
    std::vector<std::string> seen;
    bindEnumerated(&seen);
    // Each request's setup packet, as it goes on the wire: on the USB 3 road the root hub's
    // reads (with the serial number, in US English) come first.
    std::vector<std::string> expected{"8006000100001200", "8006000200000900", "8006000200002700", "0009010000000000"};
    if (GetParam().usb3) {
        expected.insert(expected.begin(), {"8006000100001200", "8006000200000900", "8006000200002700", "800603030904ff00"});
    }
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(hex(seen[i].substr(41, 8)), expected[i]) << i;
    for (const std::string& m : seen) EXPECT_EQ(readU32(m, 25), kAddress);

    const std::string shown = devctl({"show", kChild}).out;
    EXPECT_NE(shown.find("Service: usbgeneric\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("USB device: VID_1234 PID_5678 bcdUSB 0110\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("USB configuration: 1 handle 0x"), std::string::npos) << shown;
    EXPECT_NE(shown.find("USB interface: 0 alternate 0 class ff/00/00 handle 0x"), std::string::npos) << shown;
    for (const char* pipe : {"endpoint 0x81 bulk max packet 64 interval 0", "endpoint 0x02 bulk max packet 64 interval 0",
                             "endpoint 0x83 interrupt max packet 8 interval 10"}) {
        EXPECT_NE(shown.find(std::string("USB pipe: ") + pipe + " handle 0x"), std::string::npos) << pipe << "\n" << shown;
    }
}

TEST_P(GenericUsbDriverTest, AFailedEnumerationIsShownAndTheDeviceTakesNoTransfers)
{
    struct Case {
        const char* what;
        int failAt;  // the request (0-based) the server answers with a stall
        const char* shown;
    };
    const Case cases[] = {
        {"device descriptor stalled", 0,
         "Enumeration: failed: device descriptor: status 0xc0000001, USBD status 0xc0000004"},
        {"configuration head stalled", 1,
         "Enumeration: failed: configuration descriptor: status 0xc0000001, USBD status 0xc0000004"},
        {"select configuration refused", 3, "Enumeration: failed: select configuration: status 0xc00000e5"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(client->transmit(bindMessage(kBlob)).status, kernel::kStatusSuccess) << c.what;
        answerRootHub();
        int answered = 0;
        while (answered <= c.failAt) {
            const std::string m = nextRequest();
            ASSERT_EQ(messageType(m), kControlTransfer) << c.what;
            std::string data = answered == 0 ? kDevice : kConfiguration.substr(0, answered == 1 ? 9 : 39);
            if (answered == 3) data.clear();
            const std::string reply = answered == c.failAt ? controlReply(m, -32)
                                                           : controlReply(m, static_cast<int32_t>(data.size()), data);
            ASSERT_EQ(client->transmit(reply).status, 0u) << c.what;
            ++answered;
        }
        EXPECT_TRUE(shows(c.shown)) << c.what << "\n" << devctl({"show", kChild}).out;
        auto refused = devctl({"urb", kChild, "bulk", "0x81", "8"});
        EXPECT_EQ(refused.exitCode, 1) << c.what;
        EXPECT_NE(refused.err.find("has no configuration selected"), std::string::npos) << refused.err;
        ASSERT_EQ(client->transmit(message(kUnbind, "", 0, -1, kAddress)).status, kernel::kStatusSuccess);
        ASSERT_TRUE(qotest::waitUntil([&] { return devctl({"show", kChild}).exitCode != 0; }, 10s)) << c.what;
    }
    EXPECT_EQ(devctl({"tree"}).exitCode, 0);
}

// A device whose full configuration set names a larger total length than its head did (and
// than arrived): the set is selected as it arrived, and nothing reads the bytes it only names.
TEST_P(GenericUsbDriverTest, AConfigurationSetNamingMoreBytesThanArrivedIsSelectedAsItArrived)
{
    ASSERT_EQ(client->transmit(bindMessage(kBlob)).status, kernel::kStatusSuccess);
    answerRootHub();
    std::string overstated = kConfiguration;
    overstated[2] = '\xFF';
    overstated[3] = '\xFF';
    for (const std::string& data : {kDevice, kConfiguration.substr(0, 9), overstated, std::string()}) {
        const std::string m = nextRequest();
        ASSERT_EQ(messageType(m), kControlTransfer);
        ASSERT_EQ(client->transmit(controlReply(m, static_cast<int32_t>(data.size()), data)).status, 0u);
    }
    ASSERT_TRUE(shows("Enumeration: enumerated")) << devctl({"show", kChild}).out;
    const std::string shown = devctl({"show", kChild}).out;
    for (const char* pipe : {"endpoint 0x81 bulk", "endpoint 0x02 bulk", "endpoint 0x83 interrupt"}) {
        EXPECT_NE(shown.find(std::string("USB pipe: ") + pipe), std::string::npos) << pipe << "\n" << shown;
    }
}

TEST_P(GenericUsbDriverTest, TransfersRoundTripThroughTheStack)
{
    bindEnumerated();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        uint8_t type;
        std::function<void(const std::string&)> checkRequest;
        std::function<std::string(const std::string&)> answer;
        int exitCode;
        std::string printed;
    };
    const Case cases[] = {
        {"control IN", {"control", "0xC0", "1", "0x1234", "5", "4"}, kControlTransfer,
         [](const std::string& m) { EXPECT_EQ(hex(m.substr(41, 8)), "c001341205000400"); },
         [](const std::string& m) { return controlReply(m, 4, bytes({0xDE, 0xAD, 0xBE, 0xEF})); }, 0,
         "NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 4\nData: deadbeef\n"},
        {"control OUT", {"control", "0x40", "2", "0", "0", "3", "aabbcc"}, kControlTransfer,
         [](const std::string& m) {
             EXPECT_EQ(hex(m.substr(41, 8)), "4002000000000300");
             EXPECT_EQ(hex(m.substr(49)), "aabbcc");
         },
         [](const std::string& m) { return controlReply(m, 3); }, 0,
         "NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 3\n"},
        {"control stalled", {"control", "0xC0", "7", "0", "0", "2"}, kControlTransfer, [](const std::string&) {},
         [](const std::string& m) { return controlReply(m, -32); }, 1,
         "NT status: 0xc0000001\nUSBD status: 0xc0000004\nTransferred: 0\nData: \n"},
        {"bulk OUT", {"bulk", "0x02", "0102030405"}, kBulkInterrupt,
         [](const std::string& m) {
             EXPECT_EQ(readU32(m, 33), 0x02u);
             EXPECT_EQ(readU32(m, 42), 5u);
             EXPECT_EQ(hex(m.substr(46)), "0102030405");
         },
         [](const std::string& m) { return resultReply(m, 5); }, 0,
         "NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 5\n"},
        {"bulk OUT of generated bytes", {"bulk", "2", "--size", "300"}, kBulkInterrupt,
         [](const std::string& m) {
             EXPECT_EQ(readU32(m, 42), 300u);
             EXPECT_EQ(m.size(), 33u + 13 + 300);
         },
         [](const std::string& m) { return resultReply(m, 300); }, 0,
         "NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 300\n"},
        {"bulk IN, short", {"bulk", "0x81", "8"}, kBulkInterrupt,
         [](const std::string& m) {
             EXPECT_EQ(readU32(m, 33), 0x81u);
             EXPECT_EQ(readU32(m, 42), 8u);
         },
         [](const std::string& m) { return resultReply(m, 6, "abcdef"); }, 0,
         "NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 6\nData: 616263646566\n"},
        {"interrupt IN", {"interrupt", "0x83", "2"}, kBulkInterrupt,
         [](const std::string& m) { EXPECT_EQ(readU32(m, 33), 0x83u); },
         [](const std::string& m) { return resultReply(m, 2, bytes({0x10, 0x20})); }, 0,
         "NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 2\nData: 1020\n"},
    };
    for (const Case& c : cases) {
        auto process = devctlInBackground(c.args);
        const std::string request = nextRequest();
        ASSERT_EQ(messageType(request), c.type) << c.what;
        c.checkRequest(request);
        ASSERT_EQ(client->transmit(c.answer(request)).status, 0u) << c.what;
        EXPECT_EQ(process->wait(20s), c.exitCode) << c.what << process->err();
        EXPECT_EQ(process->out() + process->err(), c.printed) << c.what;
    }

    // An endpoint without a pipe and malformed forms submit nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"urb", kChild, "bulk", "0x85", "8"}, {"urb", kChild, "bulk", "0x02", "abc"},
          {"urb", kChild, "control", "0x40", "1", "0", "0", "2", "aa"}, {"urb", kChild, "loop", "0x81", "0x02"}}) {
        EXPECT_NE(devctl(args).exitCode, 0) << args[2] << " " << args[3];
    }
}

// A bulk OUT whose message would be larger than the client takes (one frame to the server,
// 50 MiB) fails at once and alone: nothing of it reaches the client, and the next transfer
// goes as usual.
TEST_P(GenericUsbDriverTest, ATransferTooLargeForTheClientFailsAloneAndTheNextGoes)
{
    bindEnumerated();
    const qotest::ProcessResult refused = devctl({"urb", kChild, "bulk", "0x02", "--size", std::to_string(52428800 - 46 + 1)});
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_EQ((refused.out + refused.err).find("NT status: 0xc000000d\n"), 0u) << refused.out << refused.err;

    auto process = devctlInBackground({"bulk", "0x02", "0102"});
    const std::string request = nextRequest();
    ASSERT_EQ(messageType(request), kBulkInterrupt);
    EXPECT_EQ(request.size(), 33u + 13 + 2) << "the refused transfer sent nothing";
    ASSERT_EQ(client->transmit(resultReply(request, 2)).status, 0u);
    EXPECT_EQ(process->wait(20s), 0) << process->err();
    EXPECT_EQ(process->out(), "NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 2\n");
}

TEST_P(GenericUsbDriverTest, TheLoopChecksEveryByteItReadsBack)
{
    bindEnumerated();
    // One transfer at a time, and four in flight (each IN still reads back its own OUT).
    for (const char* queue : {"1", "4"}) {
        for (bool corrupt : {false, true}) {
            const std::string what = std::string("queue ") + queue + (corrupt ? ", corrupt" : "");
            auto process = devctlInBackground({"loop", "0x02", "0x81", "--count", "6", "--min-size", "1", "--max-size",
                                               "700", "--seed", "7", "--queue", queue});
            std::string echoed;
            uint64_t verified = 0;
            int inReplies = 0;
            serveUntilExit(*process, [&](const std::string& m) -> std::string {
                if (messageType(m) != kBulkInterrupt) return {};
                if (readU32(m, 33) == 0x02) {
                    echoed = m.substr(46);
                    return resultReply(m, static_cast<int32_t>(echoed.size()));
                }
                std::string data = echoed;
                if (corrupt && ++inReplies == 3) {
                    data[data.size() / 2] ^= 0x01;
                } else {
                    verified += data.size();
                }
                return resultReply(m, static_cast<int32_t>(data.size()), data);
            });
            const std::string out = process->out() + process->err();
            EXPECT_EQ(process->wait(5s), corrupt ? 1 : 0) << what << out;
            // Past a failure, four in flight stop early: how many had started is up to timing.
            const std::string summary = "Loop: count 6, bytes " + std::to_string(verified) + ", failures " +
                                        (corrupt ? "1" : "0") + ", elapsed ";
            if (!corrupt || std::string(queue) == "1") {
                EXPECT_EQ(out.find(summary), 0u) << what << out;
            }
            if (corrupt) {
                EXPECT_NE(out.find("First failure: transfer 2: IN 0x00000000, "), std::string::npos) << what << out;
                EXPECT_NE(out.find(" bytes, data differs\n"), std::string::npos) << what << out;
            }
        }
    }
}

// A device that goes away in the middle of a loop ends it, but the failure reported first is
// still the first one that happened.
TEST_P(GenericUsbDriverTest, TheLoopReportsItsFirstFailureWhenTheDeviceGoesLater)
{
    bindEnumerated();
    auto process = devctlInBackground({"loop", "0x02", "0x81", "--count", "1000", "--min-size", "1", "--max-size", "64",
                                       "--seed", "7"});
    std::string echoed;
    int inReplies = 0, outRequests = 0;
    serveUntilExit(*process, [&](const std::string& m) -> std::string {
        if (messageType(m) != kBulkInterrupt) return {};
        if (readU32(m, 33) == 0x02) {
            if (++outRequests == 5) {
                // Unplugged while transfer 4 waits: it is cancelled, and the device goes.
                EXPECT_EQ(client->transmit(message(kUnbind, "", 0, -1, kAddress)).status, 0u);
                return {};
            }
            echoed = m.substr(46);
            return resultReply(m, static_cast<int32_t>(echoed.size()));
        }
        std::string data = echoed;
        if (++inReplies == 3) data[0] ^= 0x01;
        return resultReply(m, static_cast<int32_t>(data.size()), data);
    });
    const std::string out = process->out() + process->err();
    EXPECT_EQ(process->wait(5s), 1) << out;
    EXPECT_EQ(out.find("Loop: count 1000,"), std::string::npos) << out;  // ended early
    EXPECT_NE(out.find("First failure: transfer 2: IN 0x00000000, "), std::string::npos) << out;
}

TEST_P(GenericUsbDriverTest, CancellingAParkedRequestAbortsItsEndpoint)
{
    bindEnumerated();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"bulk", "0x81", "64"},
                                                 {"control", "0xC0", "1", "0", "0", "8"}}) {
        auto process = devctlInBackground([&] {
            auto a = args;
            a.insert(a.end(), {"--cancel-after", "300"});
            return a;
        }());
        const std::string request = nextRequest();
        ASSERT_FALSE(request.empty()) << args[0];
        // Never answered: the cancellation aborts the request's endpoint.
        const std::string abort = nextRequest();
        ASSERT_EQ(messageType(abort), kAbortPipe) << args[0];
        EXPECT_EQ(readU32(abort, 25), kAddress);
        EXPECT_EQ(readU32(abort, 33), args[0] == "bulk" ? 0x81u : 0u);
        EXPECT_EQ(process->wait(20s), 1) << args[0];
        EXPECT_EQ(process->err().find("NT status: 0xc0000120\nUSBD status: 0xc0010000\nTransferred: 0\n"), 0u)
            << process->out() << process->err();
        // A late reply finds nothing parked.
        ASSERT_EQ(client->transmit(args[0] == "bulk" ? resultReply(request, 4, "late") : controlReply(request, 0)).status, 0u);
    }
    EXPECT_TRUE(shows("Enumeration: enumerated"));
}

// A function driver that aborts a pipe waits, once the abort has completed, for nothing more on
// it. A server that answers the abort but never the transfer it dropped must not leave that
// transfer waiting for ever: it ends here, cancelled, and the server's late answer finds
// nothing; the next transfer on the pipe gets its own answer.
TEST_P(GenericUsbDriverTest, AnAnsweredAbortEndsWhatStillWaitsOnItsPipe)
{
    bindEnumerated();
    auto waiting = devctlInBackground({"bulk", "0x81", "64"});
    const std::string transfer = requestFor(0x81);
    ASSERT_FALSE(transfer.empty());
    auto abort = devctlInBackground({"abort-pipe", "0x81"});
    const std::string abortRequest = nextRequest();
    ASSERT_EQ(messageType(abortRequest), kAbortPipe);
    EXPECT_EQ(readU32(abortRequest, 33), 0x81u);
    ASSERT_EQ(client->transmit(resultReply(abortRequest, 0)).status, 0u);
    EXPECT_EQ(abort->wait(20s), 0) << abort->out() << abort->err();
    EXPECT_EQ(waiting->wait(20s), 1) << waiting->out() << waiting->err();
    EXPECT_EQ(waiting->err().find("NT status: 0xc0000120\nUSBD status: 0xc0010000\nTransferred: 0\n"), 0u)
        << waiting->out() << waiting->err();
    ASSERT_EQ(client->transmit(resultReply(transfer, -2)).status, 0u);

    auto next = devctlInBackground({"bulk", "0x81", "4"});
    const std::string again = requestFor(0x81);
    ASSERT_FALSE(again.empty());
    ASSERT_EQ(client->transmit(resultReply(again, 4, "abcd")).status, 0u);
    EXPECT_EQ(next->wait(20s), 0) << next->out() << next->err();
    EXPECT_NE(next->out().find("Data: 61626364\n"), std::string::npos) << next->out();
}

// A devctl that dies while its transfer waits leaves nothing behind: the transfer is cancelled
// as a cancelled one is (its endpoint aborted), and the next transfer on that endpoint gets
// its own answer.
TEST_P(GenericUsbDriverTest, AKilledDevctlsWaitingTransferIsCancelledAndTheNextGetsItsOwnAnswer)
{
    bindEnumerated();
    struct Case {
        std::vector<std::string> args;
        uint32_t endpoint;
    };
    for (const Case& c : {Case{{"bulk", "0x81", "64"}, 0x81}, Case{{"interrupt", "0x83", "8"}, 0x83},
                          Case{{"control", "0xC0", "1", "0", "0", "8"}, 0},
                          Case{{"loop", "0x02", "0x81", "--count", "100000", "--queue", "4"}, 0x81}}) {
        SCOPED_TRACE(c.args[0]);
        auto process = devctlInBackground(c.args);
        std::string request;
        if (c.args[0] == "loop") {
            // Its first OUT goes through; the IN behind it then waits for the bytes.
            const std::string out = requestFor(0x02);
            ASSERT_FALSE(out.empty());
            ASSERT_EQ(client->transmit(resultReply(out, static_cast<int32_t>(out.size() - 46))).status, 0u);
            request = requestFor(0x81);
        } else {
            request = nextRequest();
        }
        ASSERT_FALSE(request.empty());
        process->stop(SIGKILL, 10s);
        std::string abort = nextRequest();
        // A loop has more in flight (its next OUT, also aborted): passed over.
        while (c.args[0] == "loop" && !abort.empty() &&
               !(messageType(abort) == kAbortPipe && readU32(abort, 33) == c.endpoint)) {
            abort = nextRequest();
        }
        ASSERT_EQ(messageType(abort), kAbortPipe);
        EXPECT_EQ(readU32(abort, 25), kAddress);
        EXPECT_EQ(readU32(abort, 33), c.endpoint);
        EXPECT_TRUE(logShows("kernelhost: the connection of process " + std::to_string(process->pid()) +
                             " ended during its command"));
        // A late reply to the killed one finds nothing parked.
        ASSERT_EQ(client->transmit(c.endpoint == 0 ? controlReply(request, 0) : resultReply(request, 4, "late")).status, 0u);
    }
    // The endpoint serves the next caller, with the answer meant for it.
    auto next = devctlInBackground({"bulk", "0x81", "4"});
    const std::string request = requestFor(0x81);
    ASSERT_FALSE(request.empty());
    ASSERT_EQ(client->transmit(resultReply(request, 4, "next")).status, 0u);
    EXPECT_EQ(next->wait(20s), 0) << next->err();
    EXPECT_NE(next->out().find("Transferred: 4\nData: 6e657874\n"), std::string::npos) << next->out();
    EXPECT_TRUE(shows("Enumeration: enumerated"));
}

// A host that stops answers the devctls that wait for their transfers: cancelled.
TEST_P(GenericUsbDriverTest, AStoppingHostAnswersTheDevctlsThatWaitForTransfers)
{
    bindEnumerated();
    std::vector<std::unique_ptr<qotest::BackgroundProcess>> processes;
    processes.push_back(devctlInBackground({"bulk", "0x81", "64"}));
    processes.push_back(devctlInBackground({"control", "0xC0", "1", "0", "0", "8"}));
    for (size_t i = 0; i < processes.size(); ++i) ASSERT_FALSE(nextRequest().empty());
    EXPECT_EQ(devctl({"stop"}).exitCode, 0);
    for (auto& process : processes) {
        EXPECT_EQ(process->wait(20s), 1) << process->out() << process->err();
        EXPECT_EQ(process->err().find("NT status: 0xc0000120\n"), 0u) << process->out() << process->err();
    }
}

TEST_P(GenericUsbDriverTest, UnbindingCancelsEveryOutstandingRequest)
{
    bindEnumerated();
    std::vector<std::unique_ptr<qotest::BackgroundProcess>> processes;
    processes.push_back(devctlInBackground({"bulk", "0x81", "64"}));
    processes.push_back(devctlInBackground({"interrupt", "0x83", "8"}));
    processes.push_back(devctlInBackground({"control", "0xC0", "1", "0", "0", "8"}));
    for (size_t i = 0; i < processes.size(); ++i) ASSERT_FALSE(nextRequest().empty());
    ASSERT_EQ(client->transmit(message(kUnbind, "", 0, -1, kAddress)).status, kernel::kStatusSuccess);
    for (auto& process : processes) {
        EXPECT_EQ(process->wait(20s), 1) << process->out() << process->err();
        EXPECT_EQ(process->err().find("NT status: 0xc0000120\n"), 0u) << process->out() << process->err();
    }
    ASSERT_TRUE(qotest::waitUntil([&] { return devctl({"show", kChild}).exitCode != 0; }, 10s));
    auto gone = devctl({"urb", kChild, "bulk", "0x81", "8"});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_NE(gone.err.find("no USB device"), std::string::npos) << gone.err;
}

// Streams are SuperSpeed's: this full-speed device has none on either road, and asking for
// them sends the server nothing.
TEST_P(GenericUsbDriverTest, AskingADeviceWithoutStreamsForStreamsSendsNothing)
{
    bindEnumerated();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"urb", kChild, "open-streams", "0x81", "2"},
                                                 {"urb", kChild, "close-streams", "0x81"},
                                                 {"urb", kChild, "bulk", "0x81", "8", "--stream", "1"}}) {
        qotest::ProcessResult refused = devctl(args);
        EXPECT_NE(refused.exitCode, 0) << args[2] << refused.out << refused.err;
    }
    auto process = devctlInBackground({"bulk", "0x02", "aa"});
    const std::string request = nextRequest();
    EXPECT_EQ(messageType(request), kBulkInterrupt) << "the first request the server sees";
    ASSERT_EQ(client->transmit(resultReply(request, 1)).status, 0u);
    EXPECT_EQ(process->wait(20s), 0);
}

// The function driver learns its bus from the bus interface of its device's bus driver: both
// roads give the same line, the device's speed apart, naming the host controller the device is
// below.
TEST_P(GenericUsbDriverTest, TheBusInterfaceAnswersAlikeOnBothRoads)
{
    std::string controller = controllerNode;
    std::replace(controller.begin(), controller.end(), '\\', '#');
    const std::string tail = ", bandwidth 480000000, controller \\??\\" + controller + "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}\n";
    struct Case {
        uint8_t speed;
        const char* highSpeed;
    };
    const Case cases[] = {{1, "no"}, {2, "yes"}, {3, "yes"}};
    for (const Case& c : cases) {
        ASSERT_EQ(client->transmit(bindMessage(kBlob, c.speed)).status, kernel::kStatusSuccess) << int(c.speed);
        ASSERT_TRUE(answerEnumeration(*client, kBlob, nullptr, "GEN1")) << int(c.speed);
        ASSERT_TRUE(shows("Enumeration: enumerated")) << devctl({"show", kChild}).out;
        const std::string expected =
            std::string("USB bus: USBDI 0x0500 (interface version 1), high speed ") + c.highSpeed + tail;
        const std::string shown = devctl({"show", kChild}).out;
        EXPECT_NE(shown.find(expected), std::string::npos) << int(c.speed) << "\n" << expected << "in:\n" << shown;
        ASSERT_EQ(client->transmit(message(kUnbind, "", 0, -1, kAddress)).status, kernel::kStatusSuccess);
        ASSERT_TRUE(qotest::waitUntil([&] { return devctl({"show", kChild}).exitCode != 0; }, 10s)) << int(c.speed);
    }
}

QO_INSTANTIATE_SERVER_ROADS(GenericUsbDriverTest);

}  // namespace
