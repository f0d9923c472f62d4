// Static streams of a SuperSpeed device on a root port of the USB 3 controller, with the test
// as the server on the driver's channel and devctl as the function driver's user: opening and
// closing a bulk endpoint's streams (the extension's checks, the controller's messages and
// what the device's answer does), transfers that carry their stream ids, and what ends the
// transfers that wait on streams.
#include <functional>
#include <memory>

#include "DriverHostFixture.h"
#include "HubTestClient.h"
#include "platform/kernel/NtStatus.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

using namespace hubtest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kLogin = 3, kUnbind = 7, kBulkInterruptAck = 19, kBind = 39, kStreamsEnable = 70,
                  kStreamsEnableAck = 71, kStreamsDisable = 72, kStreamsDisableAck = 73, kBulkStreamTransfer = 74;
constexpr uint32_t kAddress = 6;
const std::string kChild = "USB\\VID_1234&PID_5679\\STR1";
const char* const kOk = "NT status: 0x00000000\nUSBD status: 0x00000000\n";

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A SuperSpeed device (USB 3.0, control packets of 2^9 bytes) with one vendor interface: bulk
// OUT 0x01 and bulk IN 0x81 of 4 streams each (companion MaxStreams 2), bulk OUT 0x02 without.
const std::string kBlob = bytes({18, 1, 0x00, 0x03, 0, 0, 0, 9, 0x34, 0x12, 0x79, 0x56, 0x00, 0x01, 0, 0, 3, 1}) +
                          bytes({9, 2, 57, 0, 1, 1, 0, 0x80, 50,                          //
                                 9, 4, 0, 0, 3, 0xFF, 0, 0, 0,                            //
                                 7, 5, 0x01, 2, 0x00, 0x04, 0, 6, 48, 3, 2, 0, 0,        //
                                 7, 5, 0x81, 2, 0x00, 0x04, 0, 6, 48, 3, 2, 0, 0,        //
                                 7, 5, 0x02, 2, 0x00, 0x04, 0, 6, 48, 3, 0, 0, 0});

uint8_t typeOf(const std::string& m)
{
    return m.empty() ? 0 : static_cast<uint8_t>(m[0]);
}

// An answer of the server: the request's header with its own type and payload.
std::string answer(const std::string& request, uint8_t type, int32_t result, const std::string& data = {})
{
    std::string reply = resultReply(request, result, data);
    reply[0] = static_cast<char>(type);
    return reply;
}

class Usb3StreamsTest : public DriverHostFixture {
protected:
    void SetUp() override
    {
        usb3Controller = true;
        DriverHostFixture::SetUp();
        client = HubTestClient::open("{A38F5D21-C7E4-4D96-B05A-6F2C81E9D347}");
        ASSERT_TRUE(client);
        ASSERT_EQ(client->transmit(message(kLogin)).status, kernel::kStatusSuccess);
        ASSERT_FALSE(client->receive().output.empty());
        constexpr size_t kSpeed = 37, kBlobAt = 38, kSerial = 65719;
        std::string record = message(kBind, std::string(65878, '\0'), 0, -1, kAddress);
        record[kSpeed] = 3;
        record.replace(kBlobAt, kBlob.size(), kBlob);
        record.replace(kSerial, 4, "STR1");
        ASSERT_EQ(client->transmit(record).status, kernel::kStatusSuccess);
        // The root hub reads the descriptors first, then the function driver does.
        ASSERT_TRUE(answerEnumeration(*client, kBlob, nullptr, "STR1"));
        ASSERT_TRUE(shows("Enumeration: enumerated")) << devctl({"show", kChild}).out;
    }
    static bool shows(const std::string& text)
    {
        return qotest::waitUntil([&] { return devctl({"show", kChild}).out.find(text) != std::string::npos; }, 10s);
    }
    static std::unique_ptr<qotest::BackgroundProcess> urb(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"urb", kChild});
        return std::make_unique<qotest::BackgroundProcess>(qotest::binPath("devctl"), args);
    }
    // Runs one devctl urb command whose single request the server answers with `reply`; the
    // request goes to `seen`. Returns devctl's exit code.
    int served(std::vector<std::string> args, const std::function<std::string(const std::string&)>& reply,
               std::string* seen = nullptr, std::string* printed = nullptr)
    {
        auto process = urb(std::move(args));
        const std::string request = nextDeviceRequest(*client);
        if (seen) *seen = request;
        if (!request.empty()) {
            EXPECT_EQ(client->transmit(reply(request)).status, 0u);
        }
        const int code = process->wait(20s);
        if (printed) *printed = process->out() + process->err();
        return code;
    }
    void openStreams(const std::string& endpoint, uint32_t count)
    {
        std::string request;
        ASSERT_EQ(served({"open-streams", endpoint, std::to_string(count)},
                         [](const std::string& m) { return answer(m, kStreamsEnableAck, 0); }, &request),
                  0);
        ASSERT_EQ(typeOf(request), kStreamsEnable);
    }
    std::unique_ptr<HubTestClient> client;
};

TEST_F(Usb3StreamsTest, OpenedStreamsCarryTheirIdsToTheServerAndCloseAgain)
{
    std::string request, printed;
    ASSERT_EQ(served({"open-streams", "0x01", "2"}, [](const std::string& m) { return answer(m, kStreamsEnableAck, 0); },
                     &request, &printed),
              0)
        << printed;
    ASSERT_EQ(typeOf(request), kStreamsEnable);
    EXPECT_EQ(readU32(request, 25), kAddress);
    EXPECT_EQ(readU32(request, 29), 16u);
    EXPECT_EQ(readU32(request, 33), 0x01u);
    EXPECT_EQ(readU32(request, 37), 2u);
    EXPECT_EQ(readU32(request, 41), 1u);
    EXPECT_EQ(readU32(request, 45), 2u);
    openStreams("0x81", 4);
    EXPECT_TRUE(shows("USB streams: endpoint 0x01 streams 1-2 open")) << devctl({"show", kChild}).out;
    EXPECT_TRUE(shows("USB streams: endpoint 0x81 streams 1-4 open")) << devctl({"show", kChild}).out;

    // OUT on stream 2, IN on stream 4: each message names its stream.
    ASSERT_EQ(served({"bulk", "0x01", "a1b2c3", "--stream", "2"},
                     [](const std::string& m) { return answer(m, kBulkInterruptAck, 3); }, &request, &printed),
              0)
        << printed;
    ASSERT_EQ(typeOf(request), kBulkStreamTransfer);
    EXPECT_EQ(readU32(request, 29), 17u + 3);
    EXPECT_EQ(readU32(request, 33), 0x01u);
    EXPECT_EQ(readU32(request, 38), 3u) << "bulk";
    EXPECT_EQ(readU32(request, 42), 3u);
    EXPECT_EQ(readU32(request, 46), 2u);
    EXPECT_EQ(request.substr(50), bytes({0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(printed, std::string(kOk) + "Transferred: 3\n");
    ASSERT_EQ(served({"bulk", "0x81", "16", "--stream", "4"},
                     [](const std::string& m) { return answer(m, kBulkInterruptAck, 2, "ok"); }, &request, &printed),
              0)
        << printed;
    EXPECT_EQ(readU32(request, 29), 17u) << "an IN carries no data";
    EXPECT_EQ(readU32(request, 42), 16u);
    EXPECT_EQ(readU32(request, 46), 4u);
    EXPECT_EQ(printed, std::string(kOk) + "Transferred: 2\nData: 6f6b\n");

    ASSERT_EQ(served({"close-streams", "0x01"}, [](const std::string& m) { return answer(m, kStreamsDisableAck, 0); },
                     &request),
              0);
    ASSERT_EQ(typeOf(request), kStreamsDisable);
    EXPECT_EQ(readU32(request, 29), 4u);
    EXPECT_EQ(readU32(request, 33), 0x01u);
    EXPECT_TRUE(qotest::waitUntil(
        [] { return devctl({"show", kChild}).out.find("endpoint 0x01 streams") == std::string::npos; }, 10s));
    // Closed: the endpoint takes plain transfers again, and its streams can be opened anew.
    ASSERT_EQ(served({"bulk", "0x01", "aa"}, [](const std::string& m) { return answer(m, kBulkInterruptAck, 1); }, &request),
              0);
    EXPECT_EQ(typeOf(request), 18);
    openStreams("0x01", 1);
}

TEST_F(Usb3StreamsTest, WhatTheExtensionRefusesNeverReachesTheServer)
{
    openStreams("0x81", 2);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"an endpoint without streams", {"open-streams", "0x02", "1"}},
        {"more streams than the endpoint has", {"open-streams", "0x01", "5"}},
        {"streams opened twice", {"open-streams", "0x81", "1"}},
        {"a stream not open", {"bulk", "0x81", "8", "--stream", "3"}},
        {"a stream of an endpoint without open streams", {"bulk", "0x01", "aa", "--stream", "1"}},
        {"a plain transfer while streams are open", {"bulk", "0x81", "8"}},
        {"closing streams that are not open", {"close-streams", "0x01"}},
        {"a stream on an interrupt transfer", {"interrupt", "0x81", "8", "--stream", "1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"urb", kChild};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_NE(devctl(args).exitCode, 0) << c.what;
    }
    // None of them sent anything: the next request the server sees is this one.
    std::string request;
    ASSERT_EQ(served({"bulk", "0x02", "bb"}, [](const std::string& m) { return answer(m, kBulkInterruptAck, 1); }, &request),
              0);
    EXPECT_EQ(typeOf(request), 18);
    EXPECT_EQ(readU32(request, 33), 0x02u);
}

// The device's refusal leaves the streams closed; an answer too short for its result fails
// the request with a log line and leaves them closed too.
TEST_F(Usb3StreamsTest, AFailedOrMalformedAnswerLeavesTheStreamsClosed)
{
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> reply;
        const char* log;
    };
    const Case cases[] = {
        {"refused", [](const std::string& m) { return answer(m, kStreamsEnableAck, -32); },
         "streams of ep 0x01 failed (Address 6, Result -32)"},
        {"too short", [](const std::string& m) { return replyTo(m, "\x01\x02"); }, "reply type 70 of 2 bytes too short"},
    };
    for (const Case& c : cases) {
        std::string printed;
        EXPECT_EQ(served({"open-streams", "0x01", "2"}, c.reply, nullptr, &printed), 1) << c.what;
        EXPECT_EQ(printed.find("NT status: 0xc0000"), 0u) << c.what << ": " << printed;
        EXPECT_TRUE(logShows(c.log)) << c.what;
        EXPECT_NE(devctl({"urb", kChild, "bulk", "0x01", "aa", "--stream", "1"}).exitCode, 0) << c.what;
    }
    openStreams("0x01", 2);
}

// Aborting one stream ends what waits on it alone and asks the server for nothing; closing the
// streams and unbinding the device end every transfer still waiting on them.
TEST_F(Usb3StreamsTest, AbortCloseAndUnbindEndTheTransfersWaitingOnStreams)
{
    openStreams("0x81", 2);
    auto first = urb({"bulk", "0x81", "8", "--stream", "1"});
    auto second = urb({"bulk", "0x81", "8", "--stream", "2"});
    std::vector<std::string> waiting{nextDeviceRequest(*client), nextDeviceRequest(*client)};
    for (const std::string& m : waiting) ASSERT_EQ(typeOf(m), kBulkStreamTransfer);
    EXPECT_EQ(devctl({"urb", kChild, "abort-pipe", "0x81", "--stream", "1"}).exitCode, 0);
    EXPECT_EQ(first->wait(20s), 1);
    EXPECT_EQ(first->err().find("NT status: 0xc0000120\nUSBD status: 0xc0010000\n"), 0u) << first->err();
    // Stream 2 still waits, and its answer completes it.
    const std::string& secondRequest = readU32(waiting[0], 46) == 2 ? waiting[0] : waiting[1];
    ASSERT_EQ(client->transmit(answer(secondRequest, kBulkInterruptAck, 3, "two")).status, 0u);
    EXPECT_EQ(second->wait(20s), 0) << second->err();
    EXPECT_EQ(second->out(), std::string(kOk) + "Transferred: 3\nData: 74776f\n");

    // Closing the streams: the server is asked to disable them; what waits ends cancelled.
    // (The channel keeps its order: had the abort of stream 1 asked the server for anything,
    // that would come before this transfer.)
    auto third = urb({"bulk", "0x81", "8", "--stream", "2"});
    ASSERT_EQ(typeOf(nextDeviceRequest(*client)), kBulkStreamTransfer);
    auto closing = urb({"close-streams", "0x81"});
    const std::string disable = nextDeviceRequest(*client);
    ASSERT_EQ(typeOf(disable), kStreamsDisable);
    ASSERT_EQ(client->transmit(answer(disable, kStreamsDisableAck, 0)).status, 0u);
    EXPECT_EQ(closing->wait(20s), 0) << closing->err();
    EXPECT_EQ(third->wait(20s), 1);
    EXPECT_EQ(third->err().find("NT status: 0xc0000120\n"), 0u) << third->err();

    // Unbinding: every stream transfer still waiting ends.
    openStreams("0x81", 2);
    auto fourth = urb({"bulk", "0x81", "8", "--stream", "1"});
    ASSERT_EQ(typeOf(nextDeviceRequest(*client)), kBulkStreamTransfer);
    ASSERT_EQ(client->transmit(message(kUnbind, "", 0, -1, kAddress)).status, kernel::kStatusSuccess);
    EXPECT_EQ(fourth->wait(20s), 1);
    EXPECT_EQ(fourth->err().find("NT status: 0xc0000120\n"), 0u) << fourth->err();
}

}  // namespace
