// The main road end to end, as a user runs it on a fresh machine: the service (`qocl32 -n`)
// with testhub as its manual hub, asked with `qocl32 -t` to use a remote device. The first use
// installs the drivers; the bind reaches testhub, the bridge hands it to the driver in
// kernelhost and the device appears on the local USB stack (`devctl tree`), where the generic
// function driver enumerates it through the whole road; data moves through it byte for byte;
// releasing it, or the server going away, removes it again. Both roads run it: a Windows 7
// machine with the USB 2 set (twhcd and the hub twhub), and a Windows 10 machine with the USB 3
// controller twusb3hc, whose root hub enumerates the device on a root port of its own.

#include "ClientTools.h"
#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using qotest::BackgroundProcess;
using qotest::ProcessResult;
using qotest::withoutDisplay;

struct Reply {
    std::string text;
    int exitCode;
};

using e2etools::devctl;
using e2etools::field;

// One request with the one-shot command: its printed reply (without the line end) and exit code.
Reply control(const std::string& command)
{
    ProcessResult r = e2etools::oneShot(command);
    return {r.out, r.exitCode};
}

// Bytes as devctl takes and prints them: pairs of lower-case hex digits.
std::string hexOf(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// The devices of the server, each with ids of its own so that their children can be told
// apart on the local stack.
const std::vector<std::string> kHubOptions{
    "--deadline", "280000",  // outlives the longest test here, also under the sanitizers
    "--name", "RoadHub", "--serial", "RS1", "--hostname", "h1",
    "--device", "addr=7,kind=loopback,vid=0x1d6b,pid=0x0104,bcd=0x0213,vendor=Acme,product=Loop,serial=LB7",
    "--device", "addr=9,kind=interrupt,vid=0x046d,pid=0xc077,bcd=0x7200,vendor=Acme,product=Mouse,serial=IR9",
    "--device", "addr=11,kind=iso,vid=0x0d8c,pid=0x0014,bcd=0x0100,vendor=Acme,product=Sound,serial=IS11",
    "--device", "addr=13,kind=streams,vid=0x1d6b,pid=0x0105,bcd=0x0100,vendor=Acme,product=Streams,serial=ST13"};
const char kLoopChild[] = "USB\\VID_1D6B&PID_0104\\LB7";
const char kInterruptChild[] = "USB\\VID_046D&PID_C077\\IR9";
const char kIsoChild[] = "USB\\VID_0D8C&PID_0014\\IS11";
const char kStreamChild[] = "USB\\VID_1D6B&PID_0105\\ST13";

// A machine of one Windows identity and what its road looks like.
struct Road {
    const char* name;
    const char* version;  // windows.version
    const char* package;  // the INF the first use installs
    const char* parent;   // the service of a used device's parent node
};
const Road kRoads[] = {{"Windows7", "6.1.7601", "twhub.inf", "twhub"},
                       {"Windows10", "10.0.19045", "twusb3hc.inf", "twusb3hc"}};

void PrintTo(const Road& road, std::ostream* out)
{
    *out << road.name;
}

class MainRoadE2E : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override
    {
        // A fresh machine (tests/isolate.sh made it): no drivers, no kernel yet.
        qotest::writeFile(qotest::machineDir() + "/machine.conf", std::string("windows.version=") + GetParam().version + "\n");
        ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1);
        hub_ = std::make_unique<qotest::TestHubProcess>(hubOptions());
        ASSERT_GT(hub_->port(), 0);
        port_ = hub_->port();
        dir_ = qotest::newScratchDir("service");
        // A server that went away is noticed by its silence (the ping time-out), and one that
        // comes back is connected by the next refresh: both short here.
        qotest::writeFile(dir_ + "/qocl.ini", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port_) +
                                                  "\n[General]\nAutoRefreshLookupPeriod=2\n"
                                                  "[Transport]\nPingInterval=1\nPingTimeout=3\n");
        service_ = std::make_unique<BackgroundProcess>(
            qotest::binPath("qocl32"),
            std::vector<std::string>{"-n", "-e", "-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"},
            withoutDisplay(0s));
        ASSERT_TRUE(qotest::waitUntil([] { return control("IS SERVICE").text == "TRUE"; }, 20s)) << serviceLog();
        ASSERT_TRUE(serverListed()) << control("LIST").text << serviceLog();
    }
    void TearDown() override
    {
        if (service_) {
            control("EXIT");
            // 0 only for a clean end (a sanitizer's report makes it 1).
            EXPECT_EQ(service_->wait(30s), 0) << "the service did not end cleanly\n" << service_->err() << serviceLog();
        }
        service_.reset();
        hub_.reset();
        EXPECT_TRUE(qotest::stopKernelHost()) << "kernelhost did not stop";
    }

    // The server's devices and settings (a fixture of its own may add some).
    virtual std::vector<std::string> hubOptions() const { return kHubOptions; }
    std::string serviceLog() const { return qotest::readFile(dir_ + "/q.log"); }
    std::string kernelLog() const { return qotest::readFile(qotest::machineDir() + "/Kernel/kernel.log"); }
    // Until the logged-in server and its two devices are listed.
    static bool serverListed()
    {
        return qotest::waitUntil(
            [] {
                const std::string list = control("LIST").text;
                return list.find("RoadHub (h1:") != std::string::npos && list.find("(h1.7)") != std::string::npos &&
                       list.find("(h1.9)") != std::string::npos;
            },
            20s);
    }
    static bool appears(const std::string& path)
    {
        return qotest::waitUntil([&] { return devctl({"show", path}).exitCode == 0; }, 30s);
    }
    static bool disappears(const std::string& path)
    {
        return qotest::waitUntil([&] { return devctl({"show", path}).exitCode != 0; }, 30s);
    }
    // Until the generic function driver has read the device's descriptors and selected its
    // configuration.
    static bool enumerated(const std::string& path)
    {
        return qotest::waitUntil(
            [&] { return devctl({"show", path}).out.find("\nEnumeration: enumerated\n") != std::string::npos; }, 30s);
    }
    // A transfer that ended with its device: STATUS_CANCELLED, USBD_STATUS_CANCELED, nothing moved.
    static ::testing::AssertionResult endedCancelled(const ProcessResult& r)
    {
        if (r.exitCode == 1 &&
            (r.out + r.err).find("NT status: 0xc0000120\nUSBD status: 0xc0010000\nTransferred: 0\n") != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "exit code " << r.exitCode << "\n" << r.out << r.err;
    }
    // Uses a device whose drivers may still be installing: the reply is "OK", or "FAILED"
    // when the installation outlasted the command's wait; the device is bound either way.
    ::testing::AssertionResult useAndWait(const std::string& address, const std::string& child)
    {
        const Reply used = control("USE," + address);
        if (used.text != "OK" && used.text != "FAILED")
            return ::testing::AssertionFailure() << "USE replied " << used.text << "\n" << serviceLog();
        if (!appears(child) || !enumerated(child))
            return ::testing::AssertionFailure() << devctl({"tree"}).out << devctl({"show", child}).out << serviceLog();
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<qotest::TestHubProcess> hub_;
    int port_ = 0;
    std::string dir_;
    std::unique_ptr<BackgroundProcess> service_;
};

TEST_P(MainRoadE2E, TheFirstUseInstallsTheDriversAndAUsedDeviceAppearsWithItsIdsUntilReleased)
{
    // The first use finds no drivers and installs them before it binds; when that outlasts
    // the command's 3000 ms wait the reply is "FAILED", but the device is bound all the same.
    const Reply first = control("USE,h1.7");
    EXPECT_TRUE(first.text == "OK" || first.text == "FAILED") << first.text;
    EXPECT_EQ(first.exitCode, first.text == "OK" ? 0 : 1);
    ASSERT_TRUE(appears(kLoopChild)) << devctl({"tree"}).out << serviceLog();
    EXPECT_NE(serviceLog().find("No drivers found, they will be installed"), std::string::npos) << serviceLog();
    EXPECT_NE(devctl({"setup", "packages"}).out.find(GetParam().package), std::string::npos);
    EXPECT_EQ(hub_->received("MSG_USE_DEVICE", 7), 1) << hub_->log();

    ProcessResult shown = devctl({"show", kLoopChild});
    EXPECT_EQ(field(shown.out, "Hardware IDs"), "USB\\VID_1D6B&PID_0104&REV_0213 USB\\VID_1D6B&PID_0104");
    // Described by the product's name on either road (the server's text for it, its product string).
    EXPECT_EQ(field(shown.out, "Description"), "Loop") << shown.out;
    EXPECT_EQ(field(devctl({"show", field(shown.out, "Parent")}).out, "Service"), GetParam().parent) << shown.out;
    // The first device is on the first port.
    EXPECT_EQ(field(shown.out, "Location"), "Port_#0001.Hub_#0001") << shown.out;
    EXPECT_EQ(field(shown.out, "Address"), "1") << shown.out;
    EXPECT_NE(devctl({"tree"}).out.find(std::string(kLoopChild) + " [started] usbgeneric"), std::string::npos)
        << devctl({"tree"}).out;

    // The function driver's descriptor reads and its configuration selection travel the road
    // to the server, which sees them under its own device address.
    ASSERT_TRUE(enumerated(kLoopChild)) << devctl({"show", kLoopChild}).out;
    shown = devctl({"show", kLoopChild});
    EXPECT_EQ(field(shown.out, "USB device"), "VID_1D6B PID_0104 bcdUSB 0200") << shown.out;
    EXPECT_NE(shown.out.find("USB pipe: endpoint 0x01 bulk"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("USB pipe: endpoint 0x81 bulk"), std::string::npos) << shown.out;
    const std::vector<std::string> setups = hub_->controlSetups(7);
    for (const char* wanted : {"8006000100001200",    // GET_DESCRIPTOR device, 18 bytes
                               "8006000200000900",    // GET_DESCRIPTOR configuration, its head
                               "8006000200002000",    // ... and all of it (wTotalLength 32)
                               "0009010000000000"}) {  // SET_CONFIGURATION 1
        EXPECT_NE(std::find(setups.begin(), setups.end(), wanted), setups.end()) << wanted << "\n" << hub_->log();
    }
    // No request reached the server under any other (the local driver's) address.
    const std::string log = hub_->log();
    const std::regex controlLine("\"dir\":\"rx\",\"type\":13,\"name\":\"MSG_CONTROL_TRANSFER\",\"address\":([0-9]+),");
    int requests = 0;
    for (std::sregex_iterator m(log.begin(), log.end(), controlLine), end; m != end; ++m, ++requests)
        EXPECT_EQ((*m)[1].str(), "7") << log;
    EXPECT_GE(requests, 4) << log;

    // The reports show it in use by this client, in their own formats (the core's record of
    // the device and the pipe's wait see the same event, in either order).
    EXPECT_TRUE(qotest::waitUntil(
        [] {
            return control("LIST").text.find("\n   --> Loop (h1.7) (In-use by you)\n   --> Mouse (h1.9) \n") !=
                   std::string::npos;
        },
        10s))
        << control("LIST").text;
    EXPECT_EQ(control("DEVICE INFO,h1.7").text,
              "ADDRESS: h1.7\nVENDOR: Acme\nVENDOR ID: 0x1d6b\nPRODUCT: Loop\nPRODUCT ID: 0x0104\n"
              "SERIAL: LB7\nIN USE BY: YOU\n");

    // With the drivers in place the next use waits for nothing but the server.
    const Reply second = control("USE,h1.9");
    EXPECT_EQ(second.text, "OK") << serviceLog();
    EXPECT_EQ(second.exitCode, 0);
    ASSERT_TRUE(appears(kInterruptChild)) << devctl({"tree"}).out << serviceLog();
    shown = devctl({"show", kInterruptChild});
    EXPECT_EQ(field(shown.out, "Hardware IDs"), "USB\\VID_046D&PID_C077&REV_7200 USB\\VID_046D&PID_C077");
    // ... and the second on the second.
    EXPECT_EQ(field(shown.out, "Location"), "Port_#0002.Hub_#0001") << shown.out;
    EXPECT_EQ(field(shown.out, "Address"), "2") << shown.out;

    const Reply stopped = control("STOP USING,h1.7");
    EXPECT_EQ(stopped.text, "OK") << serviceLog();
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_TRUE(disappears(kLoopChild)) << devctl({"tree"}).out;
    EXPECT_EQ(hub_->received("MSG_STOP_USING_DEVICE", 7), 1) << hub_->log();
    EXPECT_EQ(devctl({"show", kInterruptChild}).exitCode, 0) << "the other device stays";
    const std::string released = "ADDRESS: h1.7\nVENDOR: Acme\nVENDOR ID: 0x1d6b\nPRODUCT: Loop\nPRODUCT ID: 0x0104\n"
                                 "SERIAL: LB7\nIN USE BY: NO ONE\n";
    EXPECT_TRUE(qotest::waitUntil([&] { return control("DEVICE INFO,h1.7").text == released; }, 10s))
        << control("DEVICE INFO,h1.7").text;
}

TEST_P(MainRoadE2E, BulkAndInterruptDataComeBackByteForByte)
{
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    ASSERT_TRUE(useAndWait("h1.9", kInterruptChild));

    // 10,000 bulk transfers OUT to the loopback device and back IN, of random sizes from one
    // byte to 1 MiB (spread over their logarithm, so that every order of size is well
    // represented), each compared byte for byte inside kernelhost. Under the sanitizers, whose
    // every copy is checked, a fifth of them keeps the run within bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int transfers = 2000;
#else
    const int transfers = 10000;
#endif
    ProcessResult loop = devctl({"urb", kLoopChild, "loop", "0x01", "0x81", "--count", std::to_string(transfers),
                                 "--min-size", "1", "--max-size", "1048576", "--log-sizes", "1", "--seed", "21"},
                                240s);
    EXPECT_EQ(loop.exitCode, 0) << loop.out << loop.err;
    EXPECT_NE(loop.out.find("Loop: count " + std::to_string(transfers) + ", bytes "), std::string::npos)
        << loop.out << loop.err;
    EXPECT_NE(loop.out.find(", failures 0,"), std::string::npos) << loop.out;
    EXPECT_EQ(hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 7), 2 * transfers);

    // Again with 16 transfers in flight at a time, as a class driver keeps them: each IN still
    // reads back its own OUT (up to 64 KiB each, so that the loopback device holds them all).
    const int queued = transfers / 5;
    ProcessResult inFlight = devctl({"urb", kLoopChild, "loop", "0x01", "0x81", "--count", std::to_string(queued),
                                     "--min-size", "1", "--max-size", "65536", "--log-sizes", "1", "--seed", "22",
                                     "--queue", "16"},
                                    240s);
    EXPECT_EQ(inFlight.exitCode, 0) << inFlight.out << inFlight.err;
    EXPECT_NE(inFlight.out.find("Loop: count " + std::to_string(queued) + ", bytes "), std::string::npos)
        << inFlight.out << inFlight.err;
    EXPECT_NE(inFlight.out.find(", failures 0,"), std::string::npos) << inFlight.out;
    EXPECT_EQ(hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 7), 2 * (transfers + queued));

    // The interrupt device answers each IN with a counter and the first four bytes of the
    // last OUT report, through the same road.
    ProcessResult report = devctl({"urb", kInterruptChild, "interrupt", "0x02", "c0ffee42"});
    EXPECT_EQ(report.exitCode, 0) << report.out << report.err;
    EXPECT_NE(report.out.find("Transferred: 4\n"), std::string::npos) << report.out;
    for (int i = 1; i <= 3; ++i) {
        ProcessResult in = devctl({"urb", kInterruptChild, "interrupt", "0x81", "8"});
        EXPECT_EQ(in.exitCode, 0) << in.out << in.err;
        char expected[64];
        std::snprintf(expected, sizeof expected, "Data: %02x000000c0ffee42\n", i);
        EXPECT_NE(in.out.find(expected), std::string::npos) << in.out;
    }
    EXPECT_EQ(hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 9), 4) << hub_->log();
}

// Zero-length transfers are USB like any other: an OUT of no bytes reaches the device as a
// packet of its own, and the IN after it ends with no bytes; sizes that fill whole packets
// (512 bytes each here) end without a short packet and come back as they went.
TEST_P(MainRoadE2E, ZeroLengthTransfersAndWholePacketsTravelTheRoad)
{
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    struct Case {
        const char* name;
        std::vector<std::string> sizes;
    } cases[] = {
        {"zero length only", {"--count", "20", "--min-size", "0", "--max-size", "0"}},
        {"zero to two bytes", {"--count", "60", "--min-size", "0", "--max-size", "2", "--seed", "5"}},
        {"whole packets", {"--count", "10", "--min-size", "1024", "--max-size", "1024"}},
        {"zero length queued", {"--count", "40", "--min-size", "0", "--max-size", "1", "--queue", "8"}},
    };
    int transfers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"urb", kLoopChild, "loop", "0x01", "0x81"};
        args.insert(args.end(), c.sizes.begin(), c.sizes.end());
        ProcessResult loop = devctl(args, 60s);
        EXPECT_EQ(loop.exitCode, 0) << loop.out << loop.err << hub_->log();
        EXPECT_NE(loop.out.find(", failures 0,"), std::string::npos) << loop.out;
        transfers += 2 * std::stoi(c.sizes[1]);
    }
    EXPECT_EQ(hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 7), transfers);

    // One by one: the OUT reports 0 bytes sent, the IN 0 bytes received.
    ProcessResult out = devctl({"urb", kLoopChild, "bulk", "0x01", "--size", "0"});
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_EQ(out.out.find("NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 0\n"), 0u) << out.out;
    ProcessResult in = devctl({"urb", kLoopChild, "bulk", "0x81", "512"}, 60s);
    EXPECT_EQ(in.exitCode, 0) << in.out << in.err;
    EXPECT_EQ(in.out.find("NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 0\n"), 0u) << in.out;
}

// Transfers of several mebibytes, and lengths that end in a short packet, come back as they
// went (the loop compares every byte inside kernelhost), one at a time and several in flight;
// none of them disturbs the other device on the same channel.
TEST_P(MainRoadE2E, LargeTransfersAndOddLengthsComeBackByteForByte)
{
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    ASSERT_TRUE(useAndWait("h1.9", kInterruptChild));
    struct Case {
        const char* name;
        std::vector<std::string> sizes;
    } cases[] = {
        {"several MiB one at a time", {"--count", "4", "--min-size", "4194305", "--max-size", "16777216", "--seed", "31"}},
        {"several MiB in flight", {"--count", "8", "--min-size", "2097151", "--max-size", "9437183", "--queue", "4", "--seed", "32"}},
        {"odd lengths around packets in flight", {"--count", "400", "--min-size", "1", "--max-size", "1537", "--queue", "16", "--seed", "33"}},
    };
    int transfers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"urb", kLoopChild, "loop", "0x01", "0x81"};
        args.insert(args.end(), c.sizes.begin(), c.sizes.end());
        ProcessResult loop = devctl(args, 240s);
        EXPECT_EQ(loop.exitCode, 0) << loop.out << loop.err << serviceLog();
        EXPECT_NE(loop.out.find("Loop: count " + c.sizes[1] + ", bytes "), std::string::npos) << loop.out << loop.err;
        EXPECT_NE(loop.out.find(", failures 0,"), std::string::npos) << loop.out;
        transfers += 2 * std::stoi(c.sizes[1]);
    }
    EXPECT_EQ(hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 7), transfers);
    // An IN asked for more than the device has ends with what it has (a short packet).
    EXPECT_EQ(devctl({"urb", kLoopChild, "bulk", "0x01", "0a0b0c0d0e"}).exitCode, 0);
    ProcessResult shortIn = devctl({"urb", kLoopChild, "bulk", "0x81", "4096"}, 60s);
    EXPECT_NE(shortIn.out.find("Transferred: 5\nData: 0a0b0c0d0e\n"), std::string::npos) << shortIn.out << shortIn.err;
    ProcessResult report = devctl({"urb", kInterruptChild, "interrupt", "0x81", "8"});
    EXPECT_EQ(report.exitCode, 0) << report.out << report.err << serviceLog();
    EXPECT_EQ(serviceLog().find("The driver channel ended"), std::string::npos) << serviceLog();
}

// On a slow link one long answer takes longer to arrive than the ping time-out (3 s here), and
// the server's ping answers wait behind it: the server is heard all the while, and the
// transfer comes back whole.
TEST_P(MainRoadE2E, ALongAnswerOnASlowLinkOutlastsThePingTimeout)
{
    const std::string script = qotest::newScratchDir("script") + "/slow.txt";
    qotest::writeFile(script, "fault split 65536 25\n");  // 16 MiB in some seven seconds
    hub_.reset();
    // The first server's connection ends as it may (its pings unanswered, or no longer sent),
    // once it is listed no more; only the slow server's connection is watched from then on.
    ASSERT_TRUE(qotest::waitUntil(
        [this] {
            return control("LIST").text.find("RoadHub") == std::string::npos &&
                   serviceLog().find("shutting down connection") != std::string::npos;
        },
        30s))
        << serviceLog();
    const size_t slowServerLogStart = serviceLog().size();
    std::vector<std::string> options = kHubOptions;
    options.insert(options.end(), {"--script", script});
    hub_ = std::make_unique<qotest::TestHubProcess>(options, port_);
    ASSERT_TRUE(serverListed()) << control("LIST").text << serviceLog();
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    ProcessResult loop = devctl({"urb", kLoopChild, "loop", "0x01", "0x81", "--count", "1", "--min-size", "16777216",
                                 "--max-size", "16777216"},
                                240s);
    EXPECT_EQ(loop.exitCode, 0) << loop.out << loop.err << serviceLog();
    EXPECT_NE(loop.out.find(", failures 0,"), std::string::npos) << loop.out;
    EXPECT_EQ(serviceLog().find("Server ping timeout", slowServerLogStart), std::string::npos) << serviceLog();
}

// Isochronous transfers, pipe resets and pipe aborts go through the function driver to the
// server and back: the isochronous device gives back in its IN packets what its last OUT
// carried (testhub is a server that packs isochronous answers: an OUT's result counts no
// bytes, yet the OUT reports all it sent), and an abort ends the transfer waiting on the
// endpoint as cancelled.
TEST_P(MainRoadE2E, IsochronousTransfersAndPipeResetsAndAbortsTravelTheRoad)
{
    ASSERT_TRUE(useAndWait("h1.11", kIsoChild));
    ProcessResult out = devctl({"urb", kIsoChild, "iso", "0x02", "0102030405060708", "--packets", "2"});
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    // Every byte went out, although the packed answer's result counts no OUT bytes.
    EXPECT_EQ(out.out.find("NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 8\n"), 0u) << out.out;
    ProcessResult in = devctl({"urb", kIsoChild, "iso", "0x81", "8", "--packets", "2"});
    EXPECT_EQ(in.exitCode, 0) << in.out << in.err;
    EXPECT_NE(in.out.find("Transferred: 8\nPacket 0: length 4, status 0x00000000\nPacket 1: length 4, status "
                          "0x00000000\nData: 0102030405060708\n"),
              std::string::npos)
        << in.out;
    EXPECT_EQ(hub_->received("MSG_ISO_TRANSFER_PACKED", 11), 2) << hub_->log();

    // Packets with more room than the endpoint's 192 bytes (900 bytes in three: offsets 0,
    // 300, 600): each is asked for 192, the answer's slots lie back to back, and each packet's
    // bytes are found at its own offset, where the function driver reads them.
    std::vector<uint8_t> sent(576);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + 1);
    out = devctl({"urb", kIsoChild, "iso", "0x02", hexOf(sent), "--packets", "3"});
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    in = devctl({"urb", kIsoChild, "iso", "0x81", "900", "--packets", "3"});
    EXPECT_EQ(in.exitCode, 0) << in.out << in.err;
    std::vector<uint8_t> expected(sent.begin(), sent.begin() + 192);
    expected.resize(300, 0);
    expected.insert(expected.end(), sent.begin() + 192, sent.begin() + 384);
    expected.resize(576, 0);  // what Transferred (the bytes moved) shows of the buffer
    EXPECT_NE(in.out.find("Transferred: 576\nPacket 0: length 192, status 0x00000000\nPacket 1: length 192, status "
                          "0x00000000\nPacket 2: length 192, status 0x00000000\nData: " +
                          hexOf(expected) + "\n"),
              std::string::npos)
        << in.out;
    // And the other way: an OUT of 900 bytes in three packets sends each packet's 192 bytes
    // from its own offset, which come back in an IN without gaps.
    std::vector<uint8_t> spread(900);
    for (size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<uint8_t>(i * 5 + 3);
    out = devctl({"urb", kIsoChild, "iso", "0x02", hexOf(spread), "--packets", "3"});
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_EQ(out.out.find("NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 576\n"), 0u) << out.out;
    in = devctl({"urb", kIsoChild, "iso", "0x81", "576", "--packets", "3"});
    EXPECT_EQ(in.exitCode, 0) << in.out << in.err;
    expected.clear();
    for (size_t offset : {0, 300, 600}) expected.insert(expected.end(), spread.begin() + offset, spread.begin() + offset + 192);
    EXPECT_NE(in.out.find("Transferred: 576\n"), std::string::npos) << in.out;
    EXPECT_NE(in.out.find("Data: " + hexOf(expected) + "\n"), std::string::npos) << in.out;

    ProcessResult reset = devctl({"urb", kIsoChild, "reset-pipe", "0x81"});
    EXPECT_EQ(reset.exitCode, 0) << reset.out << reset.err;
    EXPECT_EQ(reset.out, "NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 0\n");
    EXPECT_EQ(hub_->received("MSG_RESET_PIPE", 11), 1) << hub_->log();

    // An IN on the loopback device waits for data that never comes, until its pipe is aborted.
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    auto waiting = std::async(std::launch::async, [] { return devctl({"urb", kLoopChild, "bulk", "0x81", "64"}, 60s); });
    ASSERT_TRUE(qotest::waitUntil([&] { return hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 7) == 1; }, 20s))
        << hub_->log();
    ProcessResult abort = devctl({"urb", kLoopChild, "abort-pipe", "0x81"});
    EXPECT_EQ(abort.exitCode, 0) << abort.out << abort.err;
    EXPECT_EQ(hub_->received("MSG_ABORT_PIPE", 7), 1) << hub_->log();
    ProcessResult aborted = waiting.get();
    EXPECT_EQ(aborted.exitCode, 1) << aborted.out << aborted.err;
    EXPECT_NE((aborted.out + aborted.err).find("NT status: 0xc0000120\nUSBD status: 0xc0010000\nTransferred: 0\n"),
              std::string::npos)
        << aborted.out << aborted.err;
}

TEST_P(MainRoadE2E, AServerThatGoesAwayTakesItsDeviceAndItsTransfersAndGivesItBackOnceItReturns)
{
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));

    // An IN on the loopback device waits for data that never comes while the server goes.
    auto waiting = std::async(std::launch::async, [] { return devctl({"urb", kLoopChild, "bulk", "0x81", "64"}, 60s); });
    ASSERT_TRUE(qotest::waitUntil(
        [&] {
            std::istringstream lines(hub_->log());
            for (std::string line; std::getline(lines, line);)
                if (line.find("\"MSG_BULK_INTERRUPT_TRANSFER\"") != std::string::npos &&
                    line.find("\"dir\":\"rx\"") != std::string::npos)
                    return true;
            return false;
        },
        20s))
        << hub_->log();

    hub_->kill();
    // The outstanding transfer is cancelled with the device: STATUS_CANCELLED, USBD_STATUS_CANCELED.
    ProcessResult cancelled = waiting.get();
    EXPECT_TRUE(endedCancelled(cancelled));
    EXPECT_TRUE(disappears(kLoopChild)) << devctl({"tree"}).out << serviceLog();
    EXPECT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("RoadHub") == std::string::npos; }, 20s))
        << control("LIST").text;
    EXPECT_EQ(control("IS SERVICE").text, "TRUE") << "the client keeps running";

    // The same server comes back on its port; the next refresh connects it again.
    hub_ = std::make_unique<qotest::TestHubProcess>(kHubOptions, port_);
    ASSERT_EQ(hub_->port(), port_) << hub_->log();
    ASSERT_TRUE(serverListed()) << control("LIST").text << serviceLog();
    EXPECT_EQ(control("USE,h1.7").text, "OK") << serviceLog();
    ASSERT_TRUE(appears(kLoopChild)) << devctl({"tree"}).out << serviceLog();
    ASSERT_TRUE(enumerated(kLoopChild)) << devctl({"show", kLoopChild}).out;
    ProcessResult again = devctl({"urb", kLoopChild, "loop", "0x01", "0x81", "--count", "20", "--max-size", "4096"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
}

// Whatever breaks while transfers are in flight (the server's connection reset, half-closed
// or stalled, the server unplugging the device, the user releasing it), every waiting transfer
// ends, once, as cancelled; the device leaves the local stack; once the server is back the
// device is used again and its transfers come back whole.
TEST_P(MainRoadE2E, EveryTransferInFlightEndsOnceWhenItsDeviceOrServerGoesAndTheDeviceComesBack)
{
    struct Case {
        const char* name;
        int waiting;              // bulk INs left waiting on the loopback device
        bool loop;                // or a byte-checking loop of up to 1 MiB, 16 in flight
        std::string fault;        // the server's script lines once it has seen `trigger` transfers
        const char* pipeCommand;  // or this pipe command
    } cases[] = {
        {"reset, one waiting", 1, false, "fault reset", nullptr},
        {"reset, sixteen waiting", 16, false, "fault reset", nullptr},
        {"half-close, sixteen waiting", 16, false, "fault fin", nullptr},
        {"stall under a loop of sixteen in flight", 0, true, "fault stop-reading\nsilent", nullptr},
        {"unplugged at the server, sixteen waiting", 16, false,
         "send DEVICE_UNBIND addr=7 result=0\nsend DEVICE_EVENT addr=7 state=0", nullptr},
        {"released by the user under a loop of sixteen in flight", 0, true, "", "STOP USING,h1.7"},
    };
    const std::string scripts = qotest::newScratchDir("scripts");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server that breaks once it has seen the waiting transfers (and some of the loop's).
        const int trigger = c.waiting + (c.loop ? 100 : 0);
        std::string script = "expect USE_DEVICE within=240000\n";
        for (int i = 0; i < trigger; ++i) script += "expect BULK_INTERRUPT_TRANSFER within=240000\n";
        script += c.fault + "\n";
        const std::string path = scripts + "/" + std::to_string(&c - cases) + ".txt";
        qotest::writeFile(path, script);
        hub_.reset();
        ASSERT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("RoadHub") == std::string::npos; }, 30s))
            << control("LIST").text;
        std::vector<std::string> options = kHubOptions;
        options.insert(options.end(), {"--script", path});
        hub_ = std::make_unique<qotest::TestHubProcess>(options, port_);
        ASSERT_EQ(hub_->port(), port_) << hub_->log();
        ASSERT_TRUE(serverListed()) << control("LIST").text << serviceLog();
        ASSERT_TRUE(useAndWait("h1.7", kLoopChild));

        std::vector<std::future<ProcessResult>> ins;
        for (int i = 0; i < c.waiting; ++i)
            ins.push_back(std::async(std::launch::async, [] { return devctl({"urb", kLoopChild, "bulk", "0x81", "64"}, 120s); }));
        ASSERT_TRUE(qotest::waitUntil([&] { return hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 7) >= c.waiting; }, 60s))
            << hub_->log();
        std::future<ProcessResult> loop;
        if (c.loop)
            loop = std::async(std::launch::async, [] {
                return devctl({"urb", kLoopChild, "loop", "0x01", "0x81", "--count", "1000000", "--min-size", "1",
                               "--max-size", "1048576", "--log-sizes", "1", "--queue", "16"},
                              200s);
            });
        if (c.pipeCommand) {
            ASSERT_TRUE(qotest::waitUntil([&] { return hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 7) >= trigger; }, 60s));
            EXPECT_EQ(control(c.pipeCommand).text, "OK") << serviceLog();
        }
        for (auto& in : ins) {
            const ProcessResult ended = in.get();
            EXPECT_EQ(ended.exitCode, 1) << ended.out << ended.err;
            const std::string text = ended.out + ended.err;
            EXPECT_EQ(text.find("NT status: 0xc0000120\nUSBD status: 0xc0010000\nTransferred: 0\n"), 0u) << text;
            EXPECT_EQ(text.find("NT status:", 1), std::string::npos) << "one result only\n" << text;
        }
        if (c.loop) {
            const ProcessResult ended = loop.get();
            EXPECT_EQ(ended.exitCode, 1) << ended.out << ended.err;
            EXPECT_NE((ended.out + ended.err).find("First failure: "), std::string::npos) << ended.out << ended.err;
        }
        EXPECT_TRUE(disappears(kLoopChild)) << devctl({"tree"}).out << serviceLog();
        EXPECT_EQ(control("IS SERVICE").text, "TRUE") << "the client keeps running";
    }

    // A server that works: the device is used again and moves its data whole.
    hub_.reset();
    ASSERT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("RoadHub") == std::string::npos; }, 30s));
    hub_ = std::make_unique<qotest::TestHubProcess>(kHubOptions, port_);
    ASSERT_TRUE(serverListed()) << control("LIST").text << serviceLog();
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    ProcessResult again = devctl({"urb", kLoopChild, "loop", "0x01", "0x81", "--count", "400", "--max-size", "65536",
                                  "--queue", "16", "--seed", "41"},
                                 120s);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(", failures 0,"), std::string::npos) << again.out;
}

// Several servers at once, a device of each moving data: one server that goes takes its own
// device and transfers, and the others' transfers go on whole.
TEST_P(MainRoadE2E, AServerThatGoesLeavesTheTransfersOfTheOtherServersWhole)
{
    struct Other {
        std::unique_ptr<qotest::TestHubProcess> hub;
        std::string child;
    } others[2];
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i + 2);
        others[i].hub = std::make_unique<qotest::TestHubProcess>(std::vector<std::string>{
            "--deadline", "280000", "--name", "OtherHub" + n, "--serial", "OS" + n, "--hostname", "h" + n, "--device",
            "addr=7,kind=loopback,vid=0x1d6b,pid=0x020" + n + ",product=Loop" + n + ",serial=M" + n});
        ASSERT_GT(others[i].hub->port(), 0);
        others[i].child = "USB\\VID_1D6B&PID_020" + n + "\\M" + n;
        EXPECT_EQ(control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(others[i].hub->port())).exitCode, 0);
    }
    ASSERT_TRUE(qotest::waitUntil(
        [] {
            const std::string list = control("LIST").text;
            return list.find("(h2.7)") != std::string::npos && list.find("(h3.7)") != std::string::npos;
        },
        30s))
        << control("LIST").text << serviceLog();
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    ASSERT_TRUE(useAndWait("h2.7", others[0].child));
    ASSERT_TRUE(useAndWait("h3.7", others[1].child));

    auto loop = [](const std::string& child, const char* count, const char* seed) {
        return std::async(std::launch::async, [=] {
            return devctl({"urb", child, "loop", "0x01", "0x81", "--count", count, "--min-size", "1", "--max-size",
                           "262144", "--log-sizes", "1", "--queue", "16", "--seed", seed},
                          240s);
        });
    };
    auto first = loop(kLoopChild, "600", "51");
    auto going = loop(others[0].child, "1000000", "52");
    auto third = loop(others[1].child, "600", "53");
    ASSERT_TRUE(qotest::waitUntil([&] { return others[0].hub->received("MSG_BULK_INTERRUPT_TRANSFER", 7) >= 100; }, 60s));
    others[0].hub->kill();

    const ProcessResult gone = going.get();
    EXPECT_EQ(gone.exitCode, 1) << gone.out << gone.err;
    EXPECT_NE((gone.out + gone.err).find("First failure: "), std::string::npos) << gone.out << gone.err;
    EXPECT_TRUE(disappears(others[0].child)) << devctl({"tree"}).out;
    for (auto* whole : {&first, &third}) {
        const ProcessResult ended = whole->get();
        EXPECT_EQ(ended.exitCode, 0) << ended.out << ended.err;
        EXPECT_NE(ended.out.find("Loop: count 600, bytes "), std::string::npos) << ended.out << ended.err;
        EXPECT_NE(ended.out.find(", failures 0,"), std::string::npos) << ended.out;
    }
    EXPECT_EQ(devctl({"show", kLoopChild}).exitCode, 0);
    EXPECT_EQ(devctl({"show", others[1].child}).exitCode, 0);
}

// The bridge's channel to the hub driver ends with kernelhost: the devices used through it go
// back to their server (shown free), and the next use starts the driver side again on the
// new kernelhost, where the device appears once more. The connection to the server stays.
TEST_P(MainRoadE2E, AKernelThatEndsReleasesItsDevicesAndTheNextUseStartsTheDriverSideAgain)
{
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    EXPECT_TRUE(qotest::waitUntil([] { return control("DEVICE INFO,h1.7").text.find("IN USE BY: YOU\n") != std::string::npos; }, 10s))
        << control("DEVICE INFO,h1.7").text;

    int pid = -1;
    std::ifstream(qotest::machineDir() + "/Kernel/kernelhost.pid") >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(qotest::waitUntil([&] { return !qotest::processAlive(pid); }, 10s));

    EXPECT_TRUE(qotest::waitUntil([] { return control("DEVICE INFO,h1.7").text.find("IN USE BY: NO ONE\n") != std::string::npos; }, 30s))
        << control("DEVICE INFO,h1.7").text << serviceLog();
    EXPECT_NE(serviceLog().find("The driver channel ended"), std::string::npos) << serviceLog();
    EXPECT_GE(hub_->received("MSG_STOP_USING_DEVICE", 7), 1) << hub_->log();
    EXPECT_NE(control("LIST").text.find("RoadHub (h1:"), std::string::npos) << "the connection stays";

    // A new kernelhost (devctl starts one), with the controller node it keeps on the machine.
    ASSERT_EQ(devctl({"tree"}).exitCode, 0);
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    EXPECT_TRUE(qotest::waitUntil([] { return control("DEVICE INFO,h1.7").text.find("IN USE BY: YOU\n") != std::string::npos; }, 10s))
        << control("DEVICE INFO,h1.7").text;
    ProcessResult again = devctl({"urb", kLoopChild, "loop", "0x01", "0x81", "--count", "20", "--max-size", "4096"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
}

// A server whose device is pulled out while this client uses it, and which only announces it
// gone, without unbinding it first, while an IN waits on it; later the device is back.
class GoneDeviceE2E : public MainRoadE2E {
protected:
    std::vector<std::string> hubOptions() const override
    {
        const std::string script = qotest::newScratchDir("gone") + "/script.txt";
        qotest::writeFile(script,
                          "expect BULK_INTERRUPT_TRANSFER addr=7 within=250000\n"
                          "unplug 7\n"
                          // The test asks for the reverse-client list once it has seen the device go.
                          "expect LIST_REVERSE_CLIENTS within=250000\n"
                          "send DEVICE_EVENT addr=7\n");
        std::vector<std::string> options = kHubOptions;
        options.insert(options.end(), {"--script", script});
        return options;
    }
};

TEST_P(GoneDeviceE2E, ADeviceAnnouncedGoneWhileInUseEndsItsTransfersAndLeavesAndIsTakenAgainWhenBack)
{
    ASSERT_TRUE(useAndWait("h1.7", kLoopChild));
    ASSERT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("(h1.7) (In-use by you)") != std::string::npos; }, 10s))
        << control("LIST").text;

    auto waiting = std::async(std::launch::async, [] { return devctl({"urb", kLoopChild, "bulk", "0x81", "64"}, 60s); });
    // The waiting IN ends once, cancelled, as it does when the server unbinds the device.
    ProcessResult cancelled = waiting.get();
    EXPECT_TRUE(endedCancelled(cancelled)) << hub_->log();
    EXPECT_TRUE(disappears(kLoopChild)) << devctl({"tree"}).out << serviceLog();
    EXPECT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("(h1.7)") == std::string::npos; }, 20s))
        << control("LIST").text;
    EXPECT_NE(control("LIST").text.find("--> Mouse (h1.9)"), std::string::npos) << "the server and its other device stay";
    EXPECT_EQ(hub_->received("MSG_STOP_USING_DEVICE", 7), 0) << "the server has let go of it already\n" << hub_->log();

    // With auto-use on, the device is taken again as soon as its server announces it back.
    EXPECT_EQ(control("AUTO USE ALL").text, "OK");
    control("LIST REVERSE,RS1");
    ASSERT_TRUE(appears(kLoopChild)) << devctl({"tree"}).out << serviceLog() << hub_->log();
    ASSERT_TRUE(enumerated(kLoopChild)) << devctl({"show", kLoopChild}).out;
    EXPECT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("(h1.7) (In-use by you)") != std::string::npos; }, 20s))
        << control("LIST").text;
    ProcessResult again = devctl({"urb", kLoopChild, "loop", "0x01", "0x81", "--count", "20", "--max-size", "4096"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
}

// A user with many devices of one speed in use at once: the server's three high-speed ones and
// eight more loopback devices. Each gets a root port of its own and moves its own data while the
// others move theirs.
class ManyDevicesE2E : public MainRoadE2E {
protected:
    static constexpr int kExtraLoops = 8;
    std::vector<std::string> hubOptions() const override
    {
        std::vector<std::string> options = kHubOptions;
        for (int i = 0; i < kExtraLoops; ++i) {
            char device[128];
            std::snprintf(device, sizeof device, "addr=%d,kind=loopback,vid=0x1d6b,pid=0x%04x,product=Loop%d,serial=ML%d",
                          20 + i, 0x0120 + i, i, i);
            options.insert(options.end(), {"--device", device});
        }
        return options;
    }
    static std::string extraChild(int i)
    {
        char path[64];
        std::snprintf(path, sizeof path, "USB\\VID_1D6B&PID_%04X\\ML%d", 0x0120 + i, i);
        return path;
    }
};

TEST_P(ManyDevicesE2E, ElevenDevicesOfOneSpeedAreUsedAtOnceAndEachMovesItsOwnData)
{
    std::vector<std::pair<std::string, std::string>> used{{"h1.7", kLoopChild}, {"h1.9", kInterruptChild}, {"h1.11", kIsoChild}};
    for (int i = 0; i < kExtraLoops; ++i) used.emplace_back("h1." + std::to_string(20 + i), extraChild(i));
    std::set<std::string> locations;
    for (const auto& [address, child] : used) {
        ASSERT_TRUE(useAndWait(address, child)) << address;
        locations.insert(field(devctl({"show", child}).out, "Location"));
    }
    EXPECT_EQ(locations.size(), used.size()) << "each device on a port of its own";
    EXPECT_EQ(serviceLog().find("could not be attached"), std::string::npos) << serviceLog();

    std::vector<std::future<ProcessResult>> loops;
    loops.push_back(std::async(std::launch::async, [] {
        return devctl({"urb", kLoopChild, "loop", "0x01", "0x81", "--count", "200", "--max-size", "65536", "--seed", "3"}, 120s);
    }));
    for (int i = 0; i < kExtraLoops; ++i) {
        loops.push_back(std::async(std::launch::async, [i] {
            return devctl({"urb", extraChild(i), "loop", "0x01", "0x81", "--count", "200", "--max-size", "65536", "--seed",
                           std::to_string(10 + i), "--queue", "4"},
                          120s);
        }));
    }
    for (auto& loop : loops) {
        ProcessResult r = loop.get();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Loop: count 200, bytes "), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find(", failures 0,"), std::string::npos) << r.out;
    }

    for (const auto& [address, child] : used) EXPECT_EQ(control("STOP USING," + address).text, "OK") << address;
    for (const auto& [address, child] : used) EXPECT_TRUE(disappears(child)) << child << devctl({"tree"}).out;
}

// Two devices of one make with one serial (cheap devices often share theirs) on one server:
// each is used, gets a node of its own below the road's controller and moves its own data.
class TwinDevicesE2E : public MainRoadE2E {
protected:
    std::vector<std::string> hubOptions() const override
    {
        std::vector<std::string> options = kHubOptions;
        for (int address : {30, 31}) {
            options.insert(options.end(), {"--device", "addr=" + std::to_string(address) +
                                                           ",kind=loopback,vid=0x1d6b,pid=0x0130,product=Twin,serial=TWIN"});
        }
        return options;
    }
    // The nodes of the twins in the device tree.
    static std::vector<std::string> twins()
    {
        std::vector<std::string> found;
        std::istringstream tree(devctl({"tree"}).out);
        for (std::string line; std::getline(tree, line);) {
            const size_t at = line.find("USB\\VID_1D6B&PID_0130\\");
            if (at != std::string::npos) found.push_back(line.substr(at, line.find(' ', at) - at));
        }
        return found;
    }
};

TEST_P(TwinDevicesE2E, TwoDevicesSharingASerialAreBothUsedEachOnANodeOfItsOwn)
{
    const std::string first = "USB\\VID_1D6B&PID_0130\\TWIN";
    ASSERT_TRUE(useAndWait("h1.30", first));
    const Reply second = control("USE,h1.31");
    EXPECT_EQ(second.text, "OK") << serviceLog();
    ASSERT_TRUE(qotest::waitUntil([] { return twins().size() == 2; }, 30s)) << devctl({"tree"}).out << kernelLog();
    std::string other;
    for (const std::string& node : twins())
        if (node != first) other = node;
    ASSERT_TRUE(enumerated(other)) << devctl({"show", other}).out;
    EXPECT_EQ(kernelLog().find("was refused"), std::string::npos) << kernelLog();
    EXPECT_NE(field(devctl({"show", first}).out, "Location"), field(devctl({"show", other}).out, "Location"));

    std::vector<std::future<ProcessResult>> loops;
    for (const std::string& node : {first, other}) {
        loops.push_back(std::async(std::launch::async, [node] {
            return devctl({"urb", node, "loop", "0x01", "0x81", "--count", "100", "--max-size", "65536", "--queue", "4"},
                          120s);
        }));
    }
    for (auto& loop : loops) {
        ProcessResult r = loop.get();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(", failures 0,"), std::string::npos) << r.out << r.err;
    }

    EXPECT_EQ(control("STOP USING,h1.30").text, "OK");
    EXPECT_EQ(control("STOP USING,h1.31").text, "OK");
    EXPECT_TRUE(qotest::waitUntil([] { return twins().empty(); }, 30s)) << devctl({"tree"}).out;
}

// A storage device with a bulk-only and a UAS setting (testhub's kind=storage, SuperSpeed) on
// the Windows 10 road: on a server that announces UASP support its UAS setting moves SCSI
// commands over streams; on one that does not, the client hands the local stack a
// configuration whose UAS setting says bulk-only, and the device works bulk-only.
const char kStorageChild[] = "USB\\VID_1234&PID_5A5A\\UAS15";
constexpr uint8_t kWrite10 = 0x2A, kRead10 = 0x28;

std::vector<uint8_t> le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// READ(10) or WRITE(10) of `blocks` blocks of 512 bytes from `lba`.
std::vector<uint8_t> cdb10(uint8_t opcode, uint32_t lba, uint16_t blocks)
{
    return {opcode, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
}

// Bytes that differ from block to block and from one call's seed to the next.
std::vector<uint8_t> diskBytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9) * 101);
    return bytes;
}

class StorageRoadE2E : public MainRoadE2E {
protected:
    virtual bool uasp() const = 0;
    std::vector<std::string> hubOptions() const override
    {
        std::vector<std::string> options = kHubOptions;
        options.insert(options.end(), {"--device", "addr=15,kind=storage,speed=3,vid=0x1234,pid=0x5a5a,vendor=Acme,"
                                                   "product=Disk,serial=UAS15"});
        if (uasp()) options.push_back("--uasp");
        return options;
    }
    // One devctl urb command on the storage device that must succeed: its output.
    static std::string urb(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"urb", kStorageChild});
        const ProcessResult r = devctl(args, 60s);
        EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(args) << "\n" << r.out << r.err;
        return r.out;
    }
    static std::string inData(const std::string& out) { return field("\n" + out, "Data"); }
    // The protocol byte of each interface descriptor in the configuration that the local stack
    // reads through the road.
    static std::vector<int> localProtocols()
    {
        const std::string hex = inData(urb({"control", "0x80", "6", "0x0200", "0", "512"}));
        std::vector<uint8_t> d;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) d.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        std::vector<int> protocols;
        for (size_t i = 0; i + 7 < d.size() && d[i] >= 2; i += d[i])
            if (d[i + 1] == 4) protocols.push_back(d[i + 7]);
        return protocols;
    }
    // The stream ids of the stream transfers testhub received on one endpoint of the storage
    // device, in order.
    std::vector<std::string> streamIdsOn(uint8_t endpoint) const
    {
        std::vector<std::string> ids;
        std::istringstream lines(hub_->log());
        const std::regex streams("\"streams\":\"([0-9,]+)\"");
        // The payload starts with the endpoint (u32) at byte 33 of the message.
        const std::regex head("\"head\":\"[0-9a-f]{66}([0-9a-f]{8})");
        char endpointHex[16];
        std::snprintf(endpointHex, sizeof endpointHex, "%02x000000", endpoint);
        for (std::string line; std::getline(lines, line);) {
            std::smatch s, h;
            if (line.find("\"dir\":\"rx\"") != std::string::npos && line.find("\"address\":15,") != std::string::npos &&
                line.find("\"MSG_BULK_STREAM_TRANSFER\"") != std::string::npos && std::regex_search(line, s, streams) &&
                std::regex_search(line, h, head) && h[1] == endpointHex)
                ids.push_back(s[1]);
        }
        return ids;
    }
};

class BulkOnlyHubE2E : public StorageRoadE2E {
protected:
    bool uasp() const override { return false; }
};

class UaspHubE2E : public StorageRoadE2E {
protected:
    bool uasp() const override { return true; }
};

TEST_P(BulkOnlyHubE2E, TheUasSettingIsRewrittenToBulkOnlyAndBlocksComeBackThroughWrappers)
{
    ASSERT_TRUE(useAndWait("h1.15", kStorageChild));
    // Both settings reach the local stack as bulk-only (the device describes its second as UAS).
    EXPECT_EQ(localProtocols(), (std::vector<int>{0x50, 0x50}));
    EXPECT_NE(serviceLog().find("Skipping UASP for device 15 because server doesnt support it"), std::string::npos)
        << serviceLog();
    const std::string shown = devctl({"show", kStorageChild}).out;
    EXPECT_NE(shown.find("USB interface: 0 alternate 0 class 08/06/50"), std::string::npos) << shown;
    EXPECT_NE(shown.find("bcdUSB 0300"), std::string::npos) << shown;

    // WRITE(10) of two blocks: wrapper, data, status; READ(10) of them: wrapper, data, status.
    auto cbw = [](uint32_t tag, uint32_t length, bool in, const std::vector<uint8_t>& cdb) {
        std::vector<uint8_t> w = {'U', 'S', 'B', 'C'};
        for (auto part : {le32(tag), le32(length)}) w.insert(w.end(), part.begin(), part.end());
        w.insert(w.end(), {static_cast<uint8_t>(in ? 0x80 : 0), 0, static_cast<uint8_t>(cdb.size())});
        w.insert(w.end(), cdb.begin(), cdb.end());
        w.resize(31, 0);
        return hexOf(w);
    };
    auto csw = [](uint32_t tag) { return "55534253" + hexOf(le32(tag)) + "00000000" + "00"; };
    const std::vector<uint8_t> blocks = diskBytes(2 * 512, 0x5A);
    EXPECT_NE(urb({"bulk", "0x02", cbw(0x1001, 1024, false, cdb10(kWrite10, 7, 2))}).find("Transferred: 31\n"),
              std::string::npos);
    EXPECT_NE(urb({"bulk", "0x02", hexOf(blocks)}).find("Transferred: 1024\n"), std::string::npos);
    EXPECT_EQ(inData(urb({"bulk", "0x81", "13"})), csw(0x1001));
    urb({"bulk", "0x02", cbw(0x1002, 1024, true, cdb10(kRead10, 7, 2))});
    EXPECT_EQ(inData(urb({"bulk", "0x81", "1024"})), hexOf(blocks)) << "the blocks come back byte for byte";
    EXPECT_EQ(inData(urb({"bulk", "0x81", "13"})), csw(0x1002));
    EXPECT_EQ(hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 15), 6) << hub_->log();
    EXPECT_EQ(hub_->received("MSG_BULK_STREAM_TRANSFER", 15), 0);
}

TEST_P(UaspHubE2E, AUasCommandsDataAndStatusTravelOnTheStreamsOfItsTag)
{
    ASSERT_TRUE(useAndWait("h1.15", kStorageChild));
    EXPECT_EQ(localProtocols(), (std::vector<int>{0x50, 0x62})) << "the configuration as the device gives it";
    EXPECT_EQ(serviceLog().find("Skipping UASP"), std::string::npos) << serviceLog();

    // The UAS setting with its four pipes, two streams on each of the three stream pipes.
    EXPECT_EQ(urb({"select-interface", "0", "1"}), "NT status: 0x00000000\nUSBD status: 0x00000000\nTransferred: 0\n");
    const std::string shown = devctl({"show", kStorageChild}).out;
    EXPECT_NE(shown.find("USB interface: 0 alternate 1 class 08/06/62"), std::string::npos) << shown;
    for (const char* pipe : {"0x04", "0x83", "0x81", "0x02"})
        EXPECT_NE(shown.find(std::string("USB pipe: endpoint ") + pipe + " bulk max packet 1024"), std::string::npos)
            << pipe << "\n" << shown;
    for (const char* pipe : {"0x83", "0x81", "0x02"}) urb({"open-streams", pipe, "2"});
    EXPECT_EQ(hub_->received("MSG_STREAMS_ENABLE", 15), 3) << hub_->log();

    auto commandIu = [](uint16_t tag, const std::vector<uint8_t>& cdb) {
        std::vector<uint8_t> iu(32, 0);
        iu[0] = 0x01;
        iu[2] = static_cast<uint8_t>(tag >> 8);
        iu[3] = static_cast<uint8_t>(tag);
        std::copy(cdb.begin(), cdb.end(), iu.begin() + 16);
        return hexOf(iu);
    };
    // The sense IU of a command that ended GOOD, for its tag.
    auto good = [](uint16_t tag) { return "030000" + hexOf({static_cast<uint8_t>(tag)}) + std::string(24, '0'); };
    const std::vector<uint8_t> blocks = diskBytes(2 * 512, 0xC3);
    // WRITE(10) as tag 1: the command IU on the command pipe, its data on stream 1 of data-out,
    // its status on stream 1 of the status pipe.
    EXPECT_NE(urb({"bulk", "0x04", commandIu(1, cdb10(kWrite10, 3, 2))}).find("Transferred: 32\n"), std::string::npos);
    EXPECT_NE(urb({"bulk", "0x02", hexOf(blocks), "--stream", "1"}).find("Transferred: 1024\n"), std::string::npos);
    EXPECT_EQ(inData(urb({"bulk", "0x83", "64", "--stream", "1"})), good(1));
    // READ(10) of the same blocks as tag 2, on the streams numbered 2.
    urb({"bulk", "0x04", commandIu(2, cdb10(kRead10, 3, 2))});
    EXPECT_EQ(inData(urb({"bulk", "0x81", "1024", "--stream", "2"})), hexOf(blocks)) << "byte for byte";
    EXPECT_EQ(inData(urb({"bulk", "0x83", "64", "--stream", "2"})), good(2));

    // The server saw each transfer on its stream; the command IUs went as plain bulk transfers.
    EXPECT_EQ(streamIdsOn(0x02), std::vector<std::string>{"1"}) << hub_->log();
    EXPECT_EQ(streamIdsOn(0x81), std::vector<std::string>{"2"}) << hub_->log();
    EXPECT_EQ(streamIdsOn(0x83), (std::vector<std::string>{"1", "2"})) << hub_->log();
    EXPECT_EQ(hub_->received("MSG_BULK_INTERRUPT_TRANSFER", 15), 2) << hub_->log();

    // A command the disk does not know ends with CHECK CONDITION, its sense in the sense IU.
    urb({"bulk", "0x04", commandIu(1, {0x1A, 0, 0x3F, 0, 192, 0})});
    const std::string sense = inData(urb({"bulk", "0x83", "64", "--stream", "1"}));
    // Tag 1, status 02 at byte 6, 18 bytes of sense from byte 16.
    EXPECT_EQ(sense.substr(0, 32), "03000001000002000000000000000012") << sense;
    EXPECT_EQ(sense.substr(32 + 2 * 2, 2), "05") << "ILLEGAL REQUEST";
    EXPECT_EQ(sense.substr(32 + 2 * 12, 2), "20") << "INVALID COMMAND OPERATION CODE";

    // A setting the device does not have is refused here; back in the bulk-only setting the
    // streams are gone with their pipes, and a wrapper goes through; the UAS setting opens
    // its streams again.
    EXPECT_EQ(devctl({"urb", kStorageChild, "select-interface", "0", "2"}).exitCode, 1);
    urb({"select-interface", "0", "0"});
    EXPECT_EQ(devctl({"show", kStorageChild}).out.find("USB streams:"), std::string::npos)
        << devctl({"show", kStorageChild}).out;
    std::vector<uint8_t> testUnitReady = {'U', 'S', 'B', 'C', 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6};
    testUnitReady.resize(31, 0);
    urb({"bulk", "0x02", hexOf(testUnitReady)});
    EXPECT_EQ(inData(urb({"bulk", "0x81", "13"})), "55534253070000000000000000");
    urb({"select-interface", "0", "1"});
    for (const char* pipe : {"0x83", "0x81", "0x02"}) urb({"open-streams", pipe, "2"});
    urb({"bulk", "0x04", commandIu(2, {0x00, 0, 0, 0, 0, 0})});
    EXPECT_EQ(inData(urb({"bulk", "0x83", "64", "--stream", "2"})), good(2));
}

// Only the USB 3 road has SuperSpeed devices and streams.
INSTANTIATE_TEST_SUITE_P(Machines, BulkOnlyHubE2E, ::testing::Values(kRoads[1]),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Machines, UaspHubE2E, ::testing::Values(kRoads[1]),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// Bulk streams are a USB 3 matter: only the Windows 10 machine has them.
class StreamsE2E : public MainRoadE2E {
protected:
    // testhub's received messages of one type for the device, as log lines.
    std::vector<std::string> received(const std::string& name) const
    {
        std::vector<std::string> lines;
        std::istringstream log(hub_->log());
        for (std::string line; std::getline(log, line);) {
            if (line.find("\"dir\":\"rx\"") != std::string::npos && line.find("\"name\":\"" + name + "\"") != std::string::npos &&
                line.find("\"address\":13,") != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }
};

// A SuperSpeed device with stream endpoints: devctl opens two streams on each of its bulk
// endpoints and moves data on both, the bytes of each stream coming back on that stream alone
// (an IN waiting on one stream is not ended by data on the other); testhub's log shows the
// stream ids of every stream message.
TEST_P(StreamsE2E, TwoStreamsMoveTheirOwnDataAndTheMessagesCarryTheirIds)
{
    ASSERT_TRUE(useAndWait("h1.13", kStreamChild));
    ProcessResult shown = devctl({"show", kStreamChild});
    EXPECT_NE(shown.out.find("USB device: VID_1D6B PID_0105 bcdUSB 0300\n"), std::string::npos) << shown.out;
    for (const char* endpoint : {"0x01", "0x81"}) {
        ProcessResult opened = devctl({"urb", kStreamChild, "open-streams", endpoint, "2"});
        ASSERT_EQ(opened.exitCode, 0) << endpoint << opened.out << opened.err << kernelLog();
    }
    shown = devctl({"show", kStreamChild});
    EXPECT_NE(shown.out.find("USB streams: endpoint 0x01 streams 1-2 open\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("USB streams: endpoint 0x81 streams 1-2 open\n"), std::string::npos) << shown.out;

    const std::string first = "73747265616d2031", second = "5345434f4e44";  // "stream 1", "SECOND"
    auto waiting = std::async(std::launch::async, [] {
        return devctl({"urb", kStreamChild, "bulk", "0x81", "64", "--stream", "1"}, 60s);
    });
    ProcessResult wrote = devctl({"urb", kStreamChild, "bulk", "0x01", second, "--stream", "2"});
    EXPECT_EQ(wrote.exitCode, 0) << wrote.out << wrote.err;
    ProcessResult read = devctl({"urb", kStreamChild, "bulk", "0x81", "64", "--stream", "2"});
    EXPECT_EQ(read.exitCode, 0) << read.out << read.err;
    EXPECT_NE(read.out.find("Transferred: 6\nData: " + second + "\n"), std::string::npos) << read.out;
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "stream 1 has had no data yet";
    wrote = devctl({"urb", kStreamChild, "bulk", "0x01", first, "--stream", "1"});
    EXPECT_EQ(wrote.exitCode, 0) << wrote.out << wrote.err;
    ProcessResult late = waiting.get();
    EXPECT_EQ(late.exitCode, 0) << late.out << late.err;
    EXPECT_NE(late.out.find("Transferred: 8\nData: " + first + "\n"), std::string::npos) << late.out;
    for (const char* endpoint : {"0x01", "0x81"}) {
        ProcessResult closed = devctl({"urb", kStreamChild, "close-streams", endpoint});
        EXPECT_EQ(closed.exitCode, 0) << endpoint << closed.out << closed.err;
    }

    // What testhub saw: each enable names streams 1 and 2, each transfer its stream.
    const std::vector<std::string> enables = received("MSG_STREAMS_ENABLE");
    ASSERT_EQ(enables.size(), 2u) << hub_->log();
    for (const std::string& line : enables) EXPECT_NE(line.find("\"streams\":\"1,2\""), std::string::npos) << line;
    std::vector<std::string> ids;
    for (const std::string& line : received("MSG_BULK_STREAM_TRANSFER")) {
        const size_t at = line.find("\"streams\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(line.find("\"layout\""), std::string::npos) << line;
        ids.push_back(line.substr(at + 11, line.find('"', at + 11) - at - 11));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "1", "2", "2"})) << hub_->log();
    EXPECT_EQ(received("MSG_STREAMS_DISABLE").size(), 2u) << hub_->log();
}

INSTANTIATE_TEST_SUITE_P(Usb3Machine, StreamsE2E, ::testing::Values(kRoads[1]),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Machines, MainRoadE2E, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Machines, GoneDeviceE2E, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Machines, TwinDevicesE2E, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Machines, ManyDevicesE2E, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
