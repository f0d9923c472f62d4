// A used serial device's COM port end to end: the service (`qocl32 -n`) uses testhub's serial
// device (an echoing communications device); the local USB stack makes its COM port; the
// port's arrival reaches the service's device-event control, which finds the USB 3 controller
// above it, and the name reaches the client state until the device is released. Data written
// to the port comes back through the whole road. Below the USB 2 hub, and on a local serial
// adapter, a COM port tells the client nothing.

#include "ClientTools.h"
#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qotest::BackgroundProcess;
using qotest::ProcessResult;
using qotest::withoutDisplay;

constexpr const char* kComPortClass = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";
const char kModemChild[] = "USB\\VID_2341&PID_0043\\MD5";

using e2etools::devctl;
using e2etools::field;

std::string control(const std::string& command)
{
    return e2etools::oneShot(command).out;
}

// The comPortName of device 5 in the client state: "<none>" without one, "<no device>" when
// the state does not list the device.
std::string comPortInClientState()
{
    const std::string state = control("GET CLIENT STATE");
    std::smatch device, port;
    if (!std::regex_search(state, device, std::regex("<device [^>]*\\baddress=\"5\"[^>]*>"))) return "<no device>";
    const std::string element = device[0];
    return std::regex_search(element, port, std::regex("\\bcomPortName=\"([^\"]*)\"")) ? port[1].str() : "<none>";
}

// The COM-port names the machine's kernel shows, one for each COM-port interface.
std::vector<std::string> comPortNodes()
{
    std::vector<std::string> nodes;
    const std::string listed = devctl({"setup", "devices", "--interface", kComPortClass}).out;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) nodes.push_back(line.substr(0, line.find('\t')));
    return nodes;
}

// The port name in a node's hardware key ("PortName", a text in UTF-16), or empty.
std::string portNameOf(const std::string& node)
{
    const ProcessResult key = devctl({"setup", "device-key", node, "PortName"});
    std::smatch m;
    if (key.exitCode != 0 || !std::regex_search(key.out, m, std::regex("PortName\t1\t([0-9a-f]+)"))) return "";
    std::string name;
    const std::string hex = m[1];
    for (size_t i = 0; i + 4 <= hex.size(); i += 4) {  // the names' letters are ASCII
        const char c = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        if (c == '\0') break;
        name += c;
    }
    return name;
}

struct Road {
    const char* name;
    const char* version;  // windows.version
    bool tells;           // whether the COM port reaches the client
};
const Road kRoads[] = {{"Windows10", "10.0.19045", true}, {"Windows7", "6.1.7601", false}};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class ComPortE2E : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override
    {
        qotest::writeFile(qotest::machineDir() + "/machine.conf", std::string("windows.version=") + GetParam().version + "\n");
        ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1);
        hub_ = std::make_unique<qotest::TestHubProcess>(std::vector<std::string>{
            "--deadline", "280000", "--name", "SerialHub", "--serial", "SH1", "--hostname", "h1", "--device",
            "addr=5,kind=serial,vid=0x2341,pid=0x0043,vendor=Acme,product=Modem,serial=MD5"});
        ASSERT_GT(hub_->port(), 0);
        dir_ = qotest::newScratchDir("service");
        qotest::writeFile(dir_ + "/qocl.ini", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub_->port()) + "\n");
        service_ = std::make_unique<BackgroundProcess>(
            qotest::binPath("qocl32"), std::vector<std::string>{"-n", "-e", "-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"},
            withoutDisplay(0s));
        ASSERT_TRUE(qotest::waitUntil([] { return control("IS SERVICE") == "TRUE"; }, 20s)) << serviceLog();
        ASSERT_TRUE(qotest::waitUntil([] { return comPortInClientState() == "<none>"; }, 30s))
            << control("GET CLIENT STATE") << serviceLog();
    }
    void TearDown() override
    {
        if (service_) {
            control("EXIT");
            EXPECT_EQ(service_->wait(30s), 0) << "the service did not end cleanly\n" << service_->err() << serviceLog();
        }
        service_.reset();
        hub_.reset();
        qotest::stopKernelHost();
    }
    std::string serviceLog() const { return qotest::readFile(dir_ + "/q.log"); }

    // Uses the modem (the first use installs the drivers: "FAILED" when that outlasts the
    // command's wait, bound all the same) until its COM port exists; the port's name.
    std::string useModem()
    {
        const std::string used = control("USE,h1.5");
        EXPECT_TRUE(used == "OK" || used == "FAILED") << used << serviceLog();
        std::string name;
        EXPECT_TRUE(qotest::waitUntil(
            [&] {
                name = field(devctl({"show", kModemChild}).out, "Serial port");
                return name != "<none>" && name != "none";
            },
            60s))
            << devctl({"tree"}).out << devctl({"show", kModemChild}).out << serviceLog();
        return name == "<none>" ? std::string() : name;
    }

    std::unique_ptr<qotest::TestHubProcess> hub_;
    std::string dir_;
    std::unique_ptr<BackgroundProcess> service_;
};

TEST_P(ComPortE2E, AUsedSerialDevicesPortReachesTheClientStateOnlyBelowTheUsb3Controller)
{
    const std::string port = useModem();
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(comPortNodes(), std::vector<std::string>{kModemChild});
    // The port sits on the device's own node, below the controller of the machine's road.
    const std::string shown = devctl({"show", kModemChild}).out;
    EXPECT_NE(devctl({"show", field(shown, "Parent")}).out.find(GetParam().tells ? "Service: twusb3hc" : "Service: twhub"),
              std::string::npos)
        << shown;

    // What is written to the port comes back from the device.
    EXPECT_EQ(devctl({"com", port, "write", "48656c6c6f2c206d6f64656d"}).exitCode, 0);
    const ProcessResult echoed = devctl({"com", port, "read", "12"});
    EXPECT_EQ(echoed.exitCode, 0) << echoed.out << echoed.err;
    EXPECT_NE(echoed.out.find("48656c6c6f2c206d6f64656d"), std::string::npos) << echoed.out;

    if (GetParam().tells) {
        EXPECT_TRUE(qotest::waitUntil([&] { return comPortInClientState() == port; }, 30s))
            << control("GET CLIENT STATE") << serviceLog();
    } else {
        // Long enough for many looks of the service's watch (a tenth of a second apart).
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(comPortInClientState(), "<none>") << control("GET CLIENT STATE");
    }

    if (GetParam().tells) {
        // A local serial adapter is no device of a server: its port, though at the same bus
        // address as the modem's root port, names no used device.
        ASSERT_EQ(field(shown, "Address"), "1") << shown;
        const ProcessResult adapter = devctl({"create-root", "*PNP0501", "--name", "PORTS"});
        ASSERT_EQ(adapter.exitCode, 0) << adapter.out << adapter.err;
        const std::string adapterNode = adapter.out.substr(0, adapter.out.find('\n'));
        std::string adapterPort;
        EXPECT_TRUE(qotest::waitUntil(
            [&] {
                adapterPort = portNameOf(adapterNode);
                return !adapterPort.empty();
            },
            30s))
            << devctl({"show", adapterNode}).out;
        EXPECT_NE(adapterPort, port);
        EXPECT_EQ(portNameOf(kModemChild), port) << "both read alike";
        EXPECT_EQ(field(devctl({"show", adapterNode}).out, "Address"), "1");
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(comPortInClientState(), port) << control("GET CLIENT STATE");
    }

    // Released, the device loses its port in the client state.
    EXPECT_EQ(control("STOP USING,h1.5"), "OK") << serviceLog();
    EXPECT_TRUE(qotest::waitUntil([&] { return comPortInClientState() == "<none>"; }, 30s))
        << control("GET CLIENT STATE") << serviceLog();

    if (GetParam().tells) {
        // Used again, it comes back with the same node and port, and the port is named again.
        ASSERT_TRUE(qotest::waitUntil(
            [] {
                const std::vector<std::string> nodes = comPortNodes();
                return std::find(nodes.begin(), nodes.end(), kModemChild) == nodes.end();
            },
            30s))
            << devctl({"tree"}).out;
        EXPECT_EQ(useModem(), port);
        EXPECT_TRUE(qotest::waitUntil([&] { return comPortInClientState() == port; }, 30s))
            << control("GET CLIENT STATE") << serviceLog();
    }
}

// The machine's kernel restarts while an auto-use modem is used: the device is used again at
// once and gets its port again, and that port reaches the client state again (the new kernel
// counts its interfaces anew, and the service's watch must not take the new port for the old).
TEST_P(ComPortE2E, AfterTheKernelRestartsTheAutoUseModemsNewPortReachesTheClientStateAgain)
{
    EXPECT_EQ(control("AUTO USE DEVICE,h1.5"), "OK");
    const std::string port = useModem();
    ASSERT_FALSE(port.empty());
    if (GetParam().tells) {
        ASSERT_TRUE(qotest::waitUntil([&] { return comPortInClientState() == port; }, 30s))
            << control("GET CLIENT STATE") << serviceLog();
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(devctl({"stop"}).exitCode, 0);
        // Until the service has used the modem again on the new kernel and its port is up.
        ASSERT_TRUE(qotest::waitUntil(
            [&] { return field(devctl({"show", kModemChild}).out, "Serial port") == port; }, 60s))
            << devctl({"tree"}).out << serviceLog();
        EXPECT_EQ(devctl({"com", port, "write", "4154"}).exitCode, 0);
        EXPECT_EQ(devctl({"com", port, "read", "2", "--timeout", "20000"}).out, "Read: 2\nData: 4154\n");
        if (GetParam().tells) {
            EXPECT_TRUE(qotest::waitUntil([&] { return comPortInClientState() == port; }, 30s))
                << control("GET CLIENT STATE") << serviceLog();
        } else {
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(comPortInClientState(), "<none>");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ComPortE2E, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
