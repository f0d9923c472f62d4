// A remote modem as a COM port, end to end: the service (`qocl32 -n`) with testhub as its
// manual hub, whose serial device (a CDC ACM modem that echoes what it gets) is used with
// `qocl32 -t`. On the local USB stack the serial driver drives the device's node and makes
// its COM port there; bytes written to the port with `devctl com` travel the whole road to
// the modem and come back; releasing the device takes the port away, and using it again
// gives it the same name. Both roads: a Windows 7 machine (the port's node below twhub) and a
// Windows 10 machine (below twusb3hc, at the root port the controller gave the device).

#include "ClientTools.h"
#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>

namespace {

using namespace std::chrono_literals;
using qotest::BackgroundProcess;
using qotest::ProcessResult;
using qotest::withoutDisplay;

using e2etools::devctl;
using e2etools::field;

std::string control(const std::string& command)
{
    return e2etools::oneShot(command).out;
}

std::string hex(const std::string& data)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) text += {digits[c >> 4], digits[c & 15]};
    return text;
}

constexpr const char* kComPortInterface = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";
const char kModemChild[] = "USB\\VID_2345&PID_0001\\MD5";
const std::string kModemLink = "\\??\\USB#VID_2345&PID_0001#MD5#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

struct Road {
    const char* name;
    const char* version;  // windows.version
    const char* parent;   // the service of the port node's parent
};
const Road kRoads[] = {{"Windows7", "6.1.7601", "twhub"}, {"Windows10", "10.0.19045", "twusb3hc"}};

void PrintTo(const Road& road, std::ostream* out)
{
    *out << road.name;
}

class SerialPortE2E : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override
    {
        qotest::writeFile(qotest::machineDir() + "/machine.conf", std::string("windows.version=") + GetParam().version + "\n");
        ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1);
        hub_ = std::make_unique<qotest::TestHubProcess>(std::vector<std::string>{
            "--deadline", "280000", "--name", "ModemHub", "--serial", "MS1", "--hostname", "h1", "--device",
            "addr=5,kind=serial,vid=0x2345,pid=0x0001,bcd=0x0100,vendor=Acme,product=Modem,serial=MD5"});
        ASSERT_GT(hub_->port(), 0);
        dir_ = qotest::newScratchDir("service");
        qotest::writeFile(dir_ + "/qocl.ini", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub_->port()) + "\n");
        service_ = std::make_unique<BackgroundProcess>(
            qotest::binPath("qocl32"),
            std::vector<std::string>{"-n", "-e", "-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"}, withoutDisplay(0s));
        ASSERT_TRUE(qotest::waitUntil([] { return control("IS SERVICE") == "TRUE"; }, 20s)) << serviceLog();
        ASSERT_TRUE(qotest::waitUntil([] { return control("LIST").find("(h1.5)") != std::string::npos; }, 20s))
            << control("LIST") << serviceLog();
    }
    void TearDown() override
    {
        if (service_) {
            control("EXIT");
            EXPECT_EQ(service_->wait(30s), 0) << "the service did not end cleanly\n" << service_->err() << serviceLog();
        }
        service_.reset();
        hub_.reset();
        EXPECT_TRUE(qotest::stopKernelHost()) << "kernelhost did not stop";
    }

    std::string serviceLog() const { return qotest::readFile(dir_ + "/q.log"); }
    // Uses the modem (the first use also installs the drivers: "FAILED" when that outlasts
    // the command's wait) until its port is there; returns the port's name, or empty.
    std::string useModem()
    {
        const std::string used = control("USE,h1.5");
        EXPECT_TRUE(used == "OK" || used == "FAILED") << used << serviceLog();
        std::string port;
        qotest::waitUntil(
            [&] {
                port = field(devctl({"show", kModemChild}).out, "Serial port");
                return port.rfind("COM", 0) == 0;
            },
            60s);
        return port.rfind("COM", 0) == 0 ? port : std::string();
    }
    static std::string comPortInterfaces() { return devctl({"interfaces", kComPortInterface}).out; }

    std::unique_ptr<qotest::TestHubProcess> hub_;
    std::string dir_;
    std::unique_ptr<BackgroundProcess> service_;
};

TEST_P(SerialPortE2E, AUsedModemIsAComPortThatCarriesBytesToTheModemAndBack)
{
    // A local adapter holds the first number: the modem gets the next one.
    ASSERT_EQ(devctl({"create-root", "*PNP0501", "--name", "PORTS"}).exitCode, 0);
    ASSERT_EQ(devctl({"wait-idle", "10000"}).exitCode, 0);
    const std::string port = useModem();
    ASSERT_EQ(port, "COM2") << devctl({"tree"}).out << devctl({"show", kModemChild}).out << serviceLog();

    // The device's own node is the port's: the serial driver on it, below the road's
    // controller or hub, its address the port it is plugged into.
    const std::string shown = devctl({"show", kModemChild}).out;
    EXPECT_EQ(field(shown, "Service"), "usbser") << shown;
    EXPECT_EQ(field(devctl({"show", field(shown, "Parent")}).out, "Service"), GetParam().parent) << shown;
    EXPECT_EQ(field(shown, "Address"), "1") << shown;
    EXPECT_NE(shown.find("Interface: " + kModemLink + " (enabled)\n"), std::string::npos) << shown;
    EXPECT_NE(comPortInterfaces().find(kModemLink), std::string::npos) << comPortInterfaces();
    // The line coding the driver set is what the modem gives back.
    EXPECT_EQ(field(shown, "Serial line coding"), "115200 baud, 8 data bits, parity N, stop bits 1") << shown;
    const std::vector<std::string> setups = hub_->controlSetups(5);
    for (const char* wanted : {"2120000000000700",    // SET_LINE_CODING, interface 0
                               "2122030000000000",    // SET_CONTROL_LINE_STATE, DTR and RTS
                               "a121000000000700"}) {  // GET_LINE_CODING
        EXPECT_NE(std::find(setups.begin(), setups.end(), wanted), setups.end()) << wanted << "\n" << hub_->log();
    }

    // Short and long writes come back byte for byte through the whole road.
    std::mt19937 random(31);
    for (size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{3000}}) {
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(random());
        ProcessResult wrote = devctl({"com", port, "write", hex(data)});
        EXPECT_EQ(wrote.exitCode, 0) << size << wrote.out << wrote.err;
        EXPECT_EQ(wrote.out, "NT status: 0x00000000\nWritten: " + std::to_string(size) + "\n");
        ProcessResult read = devctl({"com", port, "read", std::to_string(size), "--timeout", "20000"});
        EXPECT_EQ(read.exitCode, 0) << size << read.out << read.err;
        EXPECT_EQ(read.out, "Read: " + std::to_string(size) + "\nData: " + hex(data) + "\n") << size;
    }
    // Nothing more came than was sent.
    EXPECT_EQ(devctl({"com", port, "read", "1", "--timeout", "300"}).err, "Read: 0\nData: \n");

    // Released, the port goes with the node; used again, the modem has its name back.
    EXPECT_EQ(control("STOP USING,h1.5"), "OK") << serviceLog();
    EXPECT_TRUE(qotest::waitUntil([] { return devctl({"show", kModemChild}).exitCode != 0; }, 30s)) << devctl({"tree"}).out;
    EXPECT_EQ(comPortInterfaces().find(kModemLink), std::string::npos) << comPortInterfaces();
    EXPECT_EQ(devctl({"com", port, "read", "1"}).err, "no COM port " + port + "\n");
    EXPECT_EQ(useModem(), port) << devctl({"tree"}).out << serviceLog();
    ProcessResult again = devctl({"com", port, "write", "4154"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(devctl({"com", port, "read", "2", "--timeout", "20000"}).out, "Read: 2\nData: 4154\n");
}

INSTANTIATE_TEST_SUITE_P(Machines, SerialPortE2E, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
