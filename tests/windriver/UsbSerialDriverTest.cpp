// The serial function driver in kernelhost above a communication-class device, on both roads
// (a child of the hub, and a device on a root port of the USB 3 controller), with the test as
// the server on the driver's channel: the class requests it sends, the COM port it makes on
// the device's own node (interface, "PortName" in the hardware key, the node's address), the
// port names it gives (the lowest free number, kept by each device), the bytes that move
// between the port and the bulk endpoints, and a device it has no port for.
#include <csignal>
#include <functional>
#include <memory>
#include <regex>

#include "ServerRoadFixture.h"
#include "platform/kernel/NtStatus.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

using namespace hubtest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kUnbind = 7, kControlTransfer = 13, kAbortPipe = 30, kBind = 39;
constexpr const char* kComPortInterface = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A USB 2.0 modem of the communication class, 0x2345/0x0001, serial number in string 3: a
// communication interface (ACM, AT commands) with its functional descriptors and interrupt
// notification endpoint 0x83, and a data interface with bulk OUT 0x02 and bulk IN 0x81.
const std::string kDevice = bytes({18, 1, 0x00, 0x02, 2, 0, 0, 64, 0x45, 0x23, 0x01, 0x00, 0x00, 0x01, 0, 0, 3, 1});
const std::string kAcmConfiguration = bytes({9, 2, 67, 0, 2, 1, 0, 0x80, 50,  //
                                             9, 4, 0, 0, 1, 2, 2, 1, 0,       //
                                             5, 0x24, 0, 0x10, 1,             // header
                                             5, 0x24, 1, 0, 1,                // call management
                                             4, 0x24, 2, 2,                   // abstract control model
                                             5, 0x24, 6, 0, 1,                // union
                                             7, 5, 0x83, 3, 0x10, 0, 16,      //
                                             9, 4, 1, 0, 2, 0x0A, 0, 0, 0,    //
                                             7, 5, 0x02, 2, 0x40, 0, 0,       //
                                             7, 5, 0x81, 2, 0x40, 0, 0});
// The same device as an Ethernet control model: a communication interface, but no ACM one.
const std::string kEcmConfiguration = bytes({9, 2, 48, 0, 2, 1, 0, 0x80, 50,  //
                                             9, 4, 0, 0, 1, 2, 6, 0, 0,       //
                                             7, 5, 0x83, 3, 0x10, 0, 16,      //
                                             9, 4, 1, 0, 2, 0x0A, 0, 0, 0,    //
                                             7, 5, 0x02, 2, 0x40, 0, 0,       //
                                             7, 5, 0x81, 2, 0x40, 0, 0});

std::string hex(const std::string& data)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) text += {digits[c >> 4], digits[c & 15]};
    return text;
}

std::string childPath(const std::string& serial)
{
    return "USB\\VID_2345&PID_0001\\" + serial;
}

// The value of one "Name: value" line of `devctl show`, or "<none>".
std::string field(const std::string& shown, const std::string& name)
{
    const size_t at = shown.find("\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + name.size() + 3;
    return shown.substr(start, shown.find('\n', start) - start);
}

// A port name as the hardware key holds it: UTF-16 with its terminating zero, in hex.
std::string portNameValue(const std::string& name)
{
    std::string utf16;
    for (char c : name + '\0') utf16 += {c, '\0'};
    return "PortName\t1\t" + hex(utf16) + "\n";
}

class UsbSerialDriverTest : public ServerRoadFixture {
protected:

    // Binds the device at `address` and answers its enumeration up to the configuration's
    // selection; returns what the bind's transmit reported (the root port on the USB 3 road).
    size_t bind(uint32_t address, const std::string& serial, const std::string& configuration)
    {
        constexpr size_t kSpeed = 37, kBlobAt = 38, kSerial = 65719;
        constexpr uint32_t kBindPayload = 65878;
        const std::string blob = kDevice + configuration;
        std::string record = message(kBind, std::string(kBindPayload, '\0'), 0, -1, address);
        record[kSpeed] = 2;
        record.replace(kBlobAt, blob.size(), blob);
        record.replace(kSerial, serial.size(), serial);
        const IoResult bound = client->transmit(record);
        EXPECT_EQ(bound.status, kernel::kStatusSuccess);
        // On the USB 3 road the root hub's reads come first.
        EXPECT_TRUE(answerEnumeration(*client, blob, nullptr, serial)) << serial << kernelLog();
        return bound.bytes;
    }
    // Answers the driver's class requests: the line coding (with `lineCoding` for the read
    // back, or a stall for every request when it is empty). Returns their setup packets and
    // OUT data, in hex.
    std::vector<std::string> answerClassRequests(const std::string& lineCoding)
    {
        std::vector<std::string> seen;
        for (int i = 0; i < 3; ++i) {
            const std::string m = nextRequest();
            EXPECT_EQ(messageType(m), kControlTransfer) << i;
            if (messageType(m) != kControlTransfer) break;
            seen.push_back(hex(m.substr(41)));
            const bool in = (static_cast<uint8_t>(m[41]) & 0x80) != 0;
            const std::string reply = lineCoding.empty() ? controlReply(m, -32)
                                      : in               ? controlReply(m, 7, lineCoding)
                                                         : controlReply(m, static_cast<int32_t>(m.size() - 49));
            EXPECT_EQ(client->transmit(reply).status, 0u);
        }
        return seen;
    }
    // Binds an ACM device and answers until its port reads from the device: returns that
    // read (the bulk IN request the port keeps waiting), empty when none came.
    std::string bindSerial(uint32_t address, const std::string& serial, size_t* rootPort = nullptr)
    {
        const size_t port = bind(address, serial, kAcmConfiguration);
        if (rootPort) *rootPort = port;
        answerClassRequests(bytes({0x00, 0xC2, 0x01, 0x00, 0, 0, 8}));
        const std::string read = nextRequest();
        EXPECT_EQ(messageType(read), kBulkInterrupt) << serial;
        EXPECT_EQ(readU32(read, 33), 0x81u) << serial;
        return read;
    }
    std::string portOf(const std::string& serial)
    {
        std::string name;
        qotest::waitUntil([&] {
            name = field(devctl({"show", childPath(serial)}).out, "Serial port");
            return name.rfind("COM", 0) == 0;
        }, 10s);
        return name;
    }
    // Until a read waits on the device's port for bytes to come.
    static bool readWaits(const std::string& serial)
    {
        return qotest::waitUntil(
            [&] { return field(devctl({"show", childPath(serial)}).out, "Serial reads waiting") == "1"; }, 10s);
    }
    // A program's next read of COM1 asks the device for bytes again and gets what it sends.
    void theNextReadAsksTheDeviceAgain()
    {
        auto reader = devctlInBackground({"com", "COM1", "read", "1", "--timeout", "60000"});
        const std::string read = requestFor(0x81);
        ASSERT_FALSE(read.empty()) << kernelLog();
        ASSERT_EQ(client->transmit(resultReply(read, 1, "!")).status, 0u);
        EXPECT_EQ(reader->wait(20s), 0) << reader->err();
        EXPECT_EQ(reader->out(), "Read: 1\nData: 21\n");
    }
    void unbind(uint32_t address, const std::string& serial)
    {
        ASSERT_EQ(client->transmit(message(kUnbind, "", 0, -1, address)).status, kernel::kStatusSuccess);
        ASSERT_TRUE(qotest::waitUntil([&] { return devctl({"show", childPath(serial)}).exitCode != 0; }, 10s));
    }
    static std::vector<std::string> comPortInterfaces()
    {
        std::vector<std::string> links;
        std::istringstream lines(devctl({"interfaces", kComPortInterface}).out);
        for (std::string line; std::getline(lines, line);) links.push_back(line);
        return links;
    }
    static std::unique_ptr<qotest::BackgroundProcess> devctlInBackground(std::vector<std::string> args)
    {
        return std::make_unique<qotest::BackgroundProcess>(qotest::binPath("devctl"), args);
    }

};

TEST_P(UsbSerialDriverTest, AnAcmDeviceGetsItsComPortOnItsOwnNodeAtItsRootPort)
{
    const size_t reported = bind(5, "SER1", kAcmConfiguration);
    // The line coding 115200 8N1, DTR and RTS, the line coding read back: on the communication
    // interface (0).
    EXPECT_EQ(answerClassRequests(bytes({0x80, 0x25, 0, 0, 0, 0, 8})),
              (std::vector<std::string>{"2120000000000700" "00c20100000008", "2122030000000000", "a121000000000700"}));
    const std::string read = nextRequest();
    ASSERT_EQ(messageType(read), kBulkInterrupt);
    EXPECT_EQ(readU32(read, 33), 0x81u);
    EXPECT_EQ(readU32(read, 42), 4096u);

    const std::string child = childPath("SER1");
    ASSERT_EQ(portOf("SER1"), "COM1") << devctl({"show", child}).out;
    const std::string shown = devctl({"show", child}).out;
    EXPECT_EQ(field(shown, "Service"), "usbser") << shown;
    EXPECT_EQ(field(shown, "Class"), "{4d36e978-e325-11ce-bfc1-08002be10318}") << shown;
    EXPECT_EQ(field(shown, "Serial line coding"), "9600 baud, 8 data bits, parity N, stop bits 1") << shown;
    EXPECT_EQ(field(shown, "Enumeration"), "enumerated") << shown;
    // The node's address is the port it is plugged into: the root port the controller
    // reported for the bind, the hub's port on the other road.
    const std::string parent = field(shown, "Parent");
    if (GetParam().usb3) {
        EXPECT_EQ(parent, controllerNode);
        EXPECT_EQ(field(shown, "Address"), std::to_string(reported)) << shown;
    } else {
        EXPECT_EQ(field(devctl({"show", parent}).out, "Service"), "twhub") << parent;
        EXPECT_EQ(field(shown, "Address"), "1") << shown;
    }
    const std::string link = "\\??\\USB#VID_2345&PID_0001#SER1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    EXPECT_NE(shown.find("Interface: " + link + " (enabled)\n"), std::string::npos) << shown;
    EXPECT_EQ(comPortInterfaces(), std::vector<std::string>{link});
    EXPECT_EQ(devctl({"setup", "device-key", child, "PortName"}).out, portNameValue("COM1"));

    // Unplugged, the port goes with the node; the name stays the device's.
    unbind(5, "SER1");
    EXPECT_TRUE(comPortInterfaces().empty());
    EXPECT_EQ(devctl({"com", "COM1", "read", "1"}).err, "no COM port COM1\n");
}

// The lowest number no device holds goes to a new device (a local adapter holds one too); a
// device that comes back gets its own number again, also after the host restarted.
TEST_P(UsbSerialDriverTest, EachDeviceKeepsItsPortNameAndNewOnesGetTheLowestFree)
{
    auto adapter = devctl({"create-root", "*PNP0501", "--name", "PORTS"});
    ASSERT_EQ(adapter.exitCode, 0) << adapter.err;
    ASSERT_EQ(devctl({"wait-idle", "10000"}).exitCode, 0);
    EXPECT_EQ(devctl({"setup", "device-key", "ROOT\\PORTS\\0000", "PortName"}).out, portNameValue("COM1"));

    struct Step {
        const char* what;
        bool plug;  // plug in (else unplug)
        uint32_t address;
        const char* serial;
        const char* port;  // what it gets
    };
    const Step steps[] = {
        {"first device", true, 5, "SER1", "COM2"},  {"second device", true, 6, "SER2", "COM3"},
        {"first unplugged", false, 5, "SER1", ""},  {"third device", true, 7, "SER3", "COM4"},
        {"first again", true, 5, "SER1", "COM2"},   {"second unplugged", false, 6, "SER2", ""},
        {"second again", true, 8, "SER2", "COM3"},
    };
    for (const Step& s : steps) {
        if (!s.plug) {
            unbind(s.address, s.serial);
            continue;
        }
        bindSerial(s.address, s.serial);
        EXPECT_EQ(portOf(s.serial), s.port) << s.what;
    }
    EXPECT_EQ(comPortInterfaces().size(), 4u) << devctl({"interfaces", kComPortInterface}).out;
}

TEST_P(UsbSerialDriverTest, BytesWrittenGoOutOnBulkOutAndBytesReadComeInOnBulkIn)
{
    std::string read = bindSerial(5, "SER1");
    ASSERT_EQ(portOf("SER1"), "COM1");

    // A write is one bulk OUT transfer of its bytes; it is done with what the device took.
    auto writer = devctlInBackground({"com", "COM1", "write", "48656c6c6f"});
    const std::string out = requestFor(0x02);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(hex(out.substr(46)), "48656c6c6f");
    ASSERT_EQ(client->transmit(resultReply(out, 5)).status, 0u);
    EXPECT_EQ(writer->wait(20s), 0) << writer->err();
    EXPECT_EQ(writer->out(), "NT status: 0x00000000\nWritten: 5\n");

    // What the device sends while no one reads is kept for the next read, and the port reads
    // on; a read takes what has come, and waits for the rest.
    ASSERT_EQ(client->transmit(resultReply(read, 3, "abc")).status, 0u);
    read = requestFor(0x81);
    ASSERT_FALSE(read.empty());
    auto reader = devctlInBackground({"com", "COM1", "read", "5", "--timeout", "60000"});
    ASSERT_TRUE(readWaits("SER1"));
    ASSERT_EQ(client->transmit(resultReply(read, 2, "de")).status, 0u);
    EXPECT_EQ(reader->wait(20s), 0) << reader->err();
    EXPECT_EQ(reader->out(), "Read: 5\nData: 6162636465\n");
    read = requestFor(0x81);
    ASSERT_FALSE(read.empty());

    // A write the device refuses fails; a read that times out gives what it has.
    writer = devctlInBackground({"com", "COM1", "write", "00"});
    const std::string refused = requestFor(0x02);
    ASSERT_FALSE(refused.empty());
    ASSERT_EQ(client->transmit(resultReply(refused, -32)).status, 0u);
    EXPECT_EQ(writer->wait(20s), 1);
    EXPECT_EQ(writer->err().find("NT status: 0xc0000001\nWritten: 0\n"), 0u) << writer->err();
    auto timedOut = devctl({"com", "COM1", "read", "4", "--timeout", "200"});
    EXPECT_EQ(timedOut.exitCode, 1);
    EXPECT_EQ(timedOut.err, "Read: 0\nData: \n");

    // The port serves one program at a time: while the reader holds it, a second program's
    // open is refused and sends nothing (the reader's handle closed above, so its own opens
    // went through).
    reader = devctlInBackground({"com", "COM1", "read", "1", "--timeout", "60000"});
    ASSERT_TRUE(readWaits("SER1"));
    const qotest::ProcessResult second = devctl({"com", "COM1", "write", "00"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "cannot open COM1: NT status 0xc0000022\n");

    // Unplugged while a read waits: the read ends, the port is gone.
    unbind(5, "SER1");
    EXPECT_EQ(reader->wait(20s), 1);
    EXPECT_EQ(reader->err(), "Read: 0\nData: \n");
    EXPECT_EQ(devctl({"com", "COM1", "write", "00"}).exitCode, 1);
}

// A read the device fails (a time-out or a stall its server reports) is not the end of the
// port's reading: what the device sends next reaches the program. A device that fails every
// read is given up after a few, and a program's next read starts the reading again.
TEST_P(UsbSerialDriverTest, AFailedReadFromTheDeviceIsTriedAgainAndAProgramsReadRestartsIt)
{
    std::string read = bindSerial(5, "SER1");
    ASSERT_EQ(portOf("SER1"), "COM1");
    auto reader = devctlInBackground({"com", "COM1", "read", "2", "--timeout", "60000"});
    ASSERT_TRUE(readWaits("SER1"));
    for (int32_t failure : {-110, -32}) {
        ASSERT_EQ(client->transmit(resultReply(read, failure)).status, 0u);
        read = requestFor(0x81);
        ASSERT_FALSE(read.empty()) << failure << kernelLog();
    }
    ASSERT_EQ(client->transmit(resultReply(read, 2, "ok")).status, 0u);
    EXPECT_EQ(reader->wait(20s), 0) << reader->err();
    EXPECT_EQ(reader->out(), "Read: 2\nData: 6f6b\n");

    // Four failures in a row stop the reading; a read waiting then asks the device again.
    for (int i = 0; i < 4; ++i) {
        read = requestFor(0x81);
        ASSERT_FALSE(read.empty()) << i << kernelLog();
        ASSERT_EQ(client->transmit(resultReply(read, -71)).status, 0u);
    }
    ASSERT_TRUE(qotest::waitUntil([&] { return kernelLog().find("usbser: reading from") != std::string::npos; }, 20s))
        << kernelLog();
    theNextReadAsksTheDeviceAgain();
}

// A read that waits while the device fails four reads in a row ends with the failure, at
// once: no one asks the device for bytes any more, so it would wait until its time-out (a
// program without one, for good) while the device has recovered and sends. The program's next
// read starts the reading again.
TEST_P(UsbSerialDriverTest, AReadWaitingWhenTheReadingStopsEndsWithTheFailure)
{
    std::string read = bindSerial(5, "SER1");
    ASSERT_EQ(portOf("SER1"), "COM1");
    auto reader = devctlInBackground({"com", "COM1", "read", "1", "--timeout", "3600000"});
    ASSERT_TRUE(readWaits("SER1"));
    for (int i = 0; i < 4; ++i) {
        if (i > 0) read = requestFor(0x81);
        ASSERT_FALSE(read.empty()) << i << kernelLog();
        ASSERT_EQ(client->transmit(resultReply(read, -32)).status, 0u);
    }
    EXPECT_EQ(reader->wait(30s), 1) << kernelLog();
    EXPECT_EQ(reader->err(), "Read: 0\nData: \n");

    theNextReadAsksTheDeviceAgain();
}

// A write the device does not take (a modem holding its line, a server that stopped
// answering) ends when its program gives up on it: at its time-out, or when the program goes.
// Its transfer is aborted at the device, and the port serves the next program.
TEST_P(UsbSerialDriverTest, AWriteTheDeviceDoesNotTakeEndsWhenItsProgramGivesUpOnIt)
{
    bindSerial(5, "SER1");
    ASSERT_EQ(portOf("SER1"), "COM1");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool killed;  // else its time-out passes
    };
    for (const Case& c : {Case{"its own time-out", {"com", "COM1", "write", "414243", "--timeout", "1000"}, false},
                          Case{"the default time-out", {"com", "COM1", "write", "414243"}, false},
                          Case{"program killed", {"com", "COM1", "write", "414243", "--timeout", "3600000"}, true}}) {
        SCOPED_TRACE(c.what);
        auto writer = devctlInBackground(c.args);
        const std::string out = requestFor(0x02);
        ASSERT_FALSE(out.empty());
        if (c.killed) writer->stop(SIGKILL, 10s);
        const std::string abort = nextRequest();
        ASSERT_EQ(messageType(abort), kAbortPipe) << hex(abort.substr(0, 40));
        EXPECT_EQ(readU32(abort, 33), 0x02u);
        if (!c.killed) {
            EXPECT_EQ(writer->wait(30s), 1);
            EXPECT_EQ(writer->err(), "NT status: 0xc0000120\nWritten: 0\n");
        }
        // The late answer finds nothing waiting for it.
        ASSERT_EQ(client->transmit(resultReply(out, 3)).status, 0u);
    }
    auto writer = devctlInBackground({"com", "COM1", "write", "44"});
    const std::string out = requestFor(0x02);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(hex(out.substr(46)), "44");
    ASSERT_EQ(client->transmit(resultReply(out, 1)).status, 0u);
    EXPECT_EQ(writer->wait(20s), 0) << writer->err();
    EXPECT_EQ(writer->out(), "NT status: 0x00000000\nWritten: 1\n");
}

TEST_P(UsbSerialDriverTest, MalformedPortCommandsChangeNothing)
{
    bindSerial(5, "SER1");
    ASSERT_EQ(portOf("SER1"), "COM1");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"com", "COM1"}, {"com", "COM1", "write"}, {"com", "COM1", "write", "abc"},
          {"com", "COM1", "write", ""}, {"com", "COM1", "read", "0"}, {"com", "COM1", "read", "x"},
          {"com", "COM1", "read", "4", "--timeout"}, {"com", "COM1", "write", "00", "--timeout", "x"},
          {"com", "COM1", "write", "00", "--wait", "10"}, {"com", "COM1", "peek", "4"}}) {
        EXPECT_EQ(devctl(args).exitCode, 2) << args.size();
    }
    for (const char* name : {"COM2", "\\??\\COM1", "../COM1", ""}) {
        EXPECT_EQ(devctl({"com", name, "read", "1"}).exitCode, 1) << name;
    }
}

// A device whose class requests stall still gets its port (the line coding is not known);
// a communication-class device without an ACM function gets none, but is enumerated.
TEST_P(UsbSerialDriverTest, StalledClassRequestsStillGiveAPortAndANonAcmDeviceGetsNone)
{
    bind(5, "SER1", kAcmConfiguration);
    EXPECT_EQ(answerClassRequests("").size(), 3u);
    EXPECT_EQ(messageType(nextRequest()), kBulkInterrupt);
    EXPECT_EQ(portOf("SER1"), "COM1");
    EXPECT_EQ(field(devctl({"show", childPath("SER1")}).out, "Serial line coding"), "not read");

    bind(6, "ECM1", kEcmConfiguration);
    const std::string child = childPath("ECM1");
    ASSERT_TRUE(qotest::waitUntil(
        [&] { return field(devctl({"show", child}).out, "Serial line coding") == "no ACM function"; }, 10s))
        << devctl({"show", child}).out;
    const std::string shown = devctl({"show", child}).out;
    EXPECT_EQ(field(shown, "Enumeration"), "enumerated") << shown;
    EXPECT_EQ(field(shown, "Serial port"), "none") << shown;
    EXPECT_EQ(shown.find(kComPortInterface), std::string::npos);
    EXPECT_EQ(devctl({"setup", "device-key", child, "PortName"}).exitCode, 2);
    EXPECT_EQ(comPortInterfaces().size(), 1u);
}

QO_INSTANTIATE_SERVER_ROADS(UsbSerialDriverTest);

}  // namespace
