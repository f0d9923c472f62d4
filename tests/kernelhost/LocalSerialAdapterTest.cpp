// Local serial adapters in kernelhost, as the tests of COM-port arrival make them with devctl:
// root-enumerated nodes outside every USB controller, each with a COM port named as a USB
// serial device's is (the lowest free number, kept by the node's instance path also across a
// restart of the host), the COM-port interface user mode finds, and a line that loops back
// what is written, up to what the port keeps.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/KernelHostProtocol.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kComPortInterface = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";

int hostPid()
{
    std::ifstream in(platform::kernelhost::kernelFolder() + "/kernelhost.pid");
    int pid = -1;
    in >> pid;
    return pid;
}

std::string field(const std::string& shown, const std::string& name)
{
    const size_t at = shown.find("\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + name.size() + 3;
    return shown.substr(start, shown.find('\n', start) - start);
}

std::string hexOf(size_t count, char digitPair0, char digitPair1)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) text += {digitPair0, digitPair1};
    return text;
}

class LocalSerialAdapterTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1); }
    void TearDown() override { stopHost(); }
    static void stopHost()
    {
        const int pid = hostPid();
        devctl({"stop"});
        if (pid > 0 && !qotest::waitUntil([&] { return !qotest::processAlive(pid); }, 10s)) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "kernelhost did not stop";
        }
    }
    static qotest::ProcessResult devctl(const std::vector<std::string>& args)
    {
        qotest::ProcessOptions options;
        options.deadline = 30s;
        return qotest::runProcess(qotest::binPath("devctl"), args, options);
    }
    // Makes an adapter; returns its instance path.
    static std::string addAdapter()
    {
        auto created = devctl({"create-root", "*PNP0501", "--name", "PORTS"});
        EXPECT_EQ(created.exitCode, 0) << created.err;
        EXPECT_EQ(devctl({"wait-idle", "10000"}).exitCode, 0);
        std::string path = created.out;
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }
    static std::string portName(const std::string& node)
    {
        // "PortName", REG_SZ, "COMn" in UTF-16 with its zero, as hex.
        const std::string value = devctl({"setup", "device-key", node, "PortName"}).out;
        const std::string prefix = "PortName\t1\t";
        if (value.rfind(prefix, 0) != 0) return "<" + value + ">";
        std::string name;
        for (size_t at = prefix.size(); at + 4 <= value.size() && value.compare(at, 4, "0000") != 0; at += 4) {
            name.push_back(static_cast<char>(std::stoi(value.substr(at, 2), nullptr, 16)));
        }
        return name;
    }
    static std::vector<std::string> userModePaths()
    {
        uint32_t error = 0;
        auto list = platform::DeviceInterfaceList::query(kComPortInterface, true, &error);
        return list ? list->paths() : std::vector<std::string>{"<error " + std::to_string(error) + ">"};
    }
};

TEST_F(LocalSerialAdapterTest, AdaptersAreRootNodesWithTheComPortInterfaceAndTheLowestFreeNames)
{
    const std::string first = addAdapter(), second = addAdapter();
    EXPECT_EQ(first, "ROOT\\PORTS\\0000");
    EXPECT_EQ(second, "ROOT\\PORTS\\0001");
    EXPECT_EQ(portName(first), "COM1");
    EXPECT_EQ(portName(second), "COM2");
    const std::string shown = devctl({"show", first}).out;
    EXPECT_EQ(field(shown, "Parent"), "") << shown;
    EXPECT_EQ(field(shown, "Service"), "serial") << shown;
    EXPECT_EQ(field(shown, "Class"), "{4d36e978-e325-11ce-bfc1-08002be10318}") << shown;
    EXPECT_EQ(field(shown, "Address"), "1") << shown;
    EXPECT_EQ(field(shown, "Hardware IDs"), "*PNP0501") << shown;
    EXPECT_NE(shown.find("Interface: \\??\\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73} (enabled)\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(userModePaths(), (std::vector<std::string>{"\\\\?\\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}",
                                                         "\\\\?\\ROOT#PORTS#0001#{86e0d1e0-8089-11d0-9ce4-08003e301f73}"}));

    // The hardware key's other answers: no such value, no such node.
    EXPECT_EQ(devctl({"setup", "device-key", first, "Baud"}).exitCode, 2);
    EXPECT_EQ(devctl({"setup", "device-key", "ROOT\\PORTS\\0009"}).exitCode, 55);

    // A removed adapter's interface and name go with it; a node made again at the same
    // instance path gets the name back, also after the host restarted; a new one takes the
    // lowest number no node holds.
    ASSERT_EQ(devctl({"remove", first}).exitCode, 0);
    ASSERT_EQ(devctl({"wait-idle", "10000"}).exitCode, 0);
    EXPECT_EQ(userModePaths().size(), 1u);
    EXPECT_EQ(devctl({"com", "COM1", "read", "1"}).err, "no COM port COM1\n");
    EXPECT_EQ(addAdapter(), first);
    EXPECT_EQ(portName(first), "COM1");
    stopHost();
    EXPECT_EQ(addAdapter(), first);
    EXPECT_EQ(addAdapter(), second);
    EXPECT_EQ(addAdapter(), "ROOT\\PORTS\\0002");
    EXPECT_EQ(portName(first), "COM1");
    EXPECT_EQ(portName(second), "COM2");
    EXPECT_EQ(portName("ROOT\\PORTS\\0002"), "COM3");
}

TEST_F(LocalSerialAdapterTest, TheLineLoopsBackWhatIsWrittenUpToWhatThePortKeeps)
{
    addAdapter();
    auto wrote = devctl({"com", "COM1", "write", "415400"});
    EXPECT_EQ(wrote.exitCode, 0) << wrote.err;
    EXPECT_EQ(wrote.out, "NT status: 0x00000000\nWritten: 3\n");
    EXPECT_EQ(devctl({"com", "COM1", "read", "2"}).out, "Read: 2\nData: 4154\n");
    EXPECT_EQ(devctl({"com", "COM1", "read", "1"}).out, "Read: 1\nData: 00\n");

    // 64 KiB are kept; a write past that is cut short, and a read takes all that was kept.
    EXPECT_EQ(devctl({"com", "COM1", "write", hexOf(40000, 'a', '5')}).out, "NT status: 0x00000000\nWritten: 40000\n");
    auto cut = devctl({"com", "COM1", "write", hexOf(40000, '5', 'a')});
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(cut.err, "NT status: 0x00000000\nWritten: 25536\n");
    auto all = devctl({"com", "COM1", "read", "65536"});
    EXPECT_EQ(all.exitCode, 0) << all.err.substr(0, 200);
    EXPECT_EQ(all.out, "Read: 65536\nData: " + hexOf(40000, 'a', '5') + hexOf(25536, '5', 'a') + "\n");
    EXPECT_EQ(devctl({"com", "COM1", "read", "1", "--timeout", "200"}).err, "Read: 0\nData: \n");
}

// A read of a devctl that was killed while it waited is cancelled: the bytes that come next
// are the next reader's.
TEST_F(LocalSerialAdapterTest, AKilledReadersReadIsCancelledAndLeavesTheBytesToTheNextReader)
{
    addAdapter();
    qotest::BackgroundProcess reader(qotest::binPath("devctl"), {"com", "COM1", "read", "3", "--timeout", "600000"});
    // Its command has gone out once it waits for the answer.
    ASSERT_TRUE(qotest::waitUntil([&] { return qotest::processWaitsInPoll(reader.pid()); }, 10s));
    reader.stop(SIGKILL, 10s);
    EXPECT_TRUE(qotest::waitUntil(
        [&] {
            return qotest::readFile(platform::kernelhost::kernelFolder() + "/kernel.log")
                       .find("kernelhost: the connection of process " + std::to_string(reader.pid()) +
                             " ended during its command") != std::string::npos;
        },
        10s));
    // The killed reader's handle closes once its cancelled read has ended; until then the port
    // refuses a second program.
    EXPECT_TRUE(qotest::waitUntil([&] { return devctl({"com", "COM1", "write", "415400"}).exitCode == 0; }, 10s));
    EXPECT_EQ(devctl({"com", "COM1", "read", "3"}).out, "Read: 3\nData: 415400\n");
}

}  // namespace
