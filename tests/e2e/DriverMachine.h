#pragma once

// A machine of its own for each test of the client's drivers, with its kernelhost and driver
// store looked at through devctl.

#include "platform/win32/ProcessLauncher.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>

namespace drivertest {

using namespace std::chrono_literals;
using qotest::ProcessResult;

constexpr const char* kHubInterface = "{7d2a91c4-5e08-4b3f-a6d1-c39e84f27b15}";

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class DriverInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_ = qotest::newScratchDir("machine");
        ::setenv("QOCL_SYSROOT", machine_.c_str(), 1);
        ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1);
        ::unsetenv("QOCL_ELEVATED");
        writeMachineConf();
    }
    void TearDown() override
    {
        stopHost();
        ::setenv("QOCL_SYSROOT", qotest::machineDir().c_str(), 1);
    }

    // What these tests look at is the USB 2 tree (twhcd, twhub and their packages), which a
    // Windows 7 machine takes; a test of another Windows writes its own identity. `settings`
    // are further lines of machine.conf.
    void writeMachineConf(const std::string& settings = "")
    {
        qotest::writeFile(machine_ + "/machine.conf", "windows.version=6.1.7601\n" + settings);
    }

    int hostPid() const
    {
        std::ifstream in(machine_ + "/Kernel/kernelhost.pid");
        int pid = -1;
        in >> pid;
        return pid;
    }
    void stopHost()
    {
        int pid = hostPid();
        devctl({"stop"});
        if (pid > 0 && !qotest::waitUntil([&] { return !qotest::processAlive(pid); }, 10s)) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "kernelhost did not stop";
        }
    }

    static ProcessResult devctl(const std::vector<std::string>& args, bool elevated = false)
    {
        qotest::ProcessOptions options;
        if (elevated) options.env["QOCL_ELEVATED"] = "1";
        return qotest::runProcess(qotest::binPath("devctl"), args, options);
    }
    static ProcessResult client(const std::vector<std::string>& args, bool elevated = false)
    {
        qotest::ProcessOptions options;
        options.env["DISPLAY"] = std::nullopt;
        if (elevated) options.env["QOCL_ELEVATED"] = "1";
        options.deadline = 60s;
        return qotest::runProcess(qotest::binPath("qocl32"), args, options);
    }
    std::string kernelLog() const { return qotest::readFile(machine_ + "/Kernel/kernel.log"); }

    // The root nodes of the USB class: "instance, hardware ids, compatible ids, state, service".
    static std::vector<std::vector<std::string>> rootNodes()
    {
        std::vector<std::vector<std::string>> nodes;
        for (const std::string& line :
             lines(devctl({"setup", "devices", "--class", "{36fc9e60-c465-11cf-8056-444553540000}", "--enumerator",
                           "ROOT"})
                       .out)) {
            std::vector<std::string> fields;
            std::istringstream in(line);
            for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
            nodes.push_back(fields);
        }
        return nodes;
    }
    static std::vector<std::string> packages() { return lines(devctl({"setup", "packages"}).out); }

    // Exactly one started ROOT\TWHCD node with its started hub child and the hub's interface;
    // two packages in the store; nothing left in the temporary folder.
    void expectInstalled()
    {
        auto nodes = rootNodes();
        ASSERT_EQ(nodes.size(), 1u) << devctl({"tree"}).out;
        ASSERT_EQ(nodes[0].size(), 5u);
        EXPECT_EQ(nodes[0][1], "ROOT\\TWHCD");
        EXPECT_EQ(nodes[0][3], "started");
        EXPECT_EQ(nodes[0][4], "twhcd");
        ProcessResult root = devctl({"show", nodes[0][0]});
        size_t child = root.out.find("Child: ");
        ASSERT_NE(child, std::string::npos) << root.out;
        std::string childPath = root.out.substr(child + 7, root.out.find('\n', child) - child - 7);
        ProcessResult hub = devctl({"show", childPath});
        EXPECT_NE(hub.out.find("State: started\n"), std::string::npos) << hub.out;
        EXPECT_NE(hub.out.find("Service: twhub\n"), std::string::npos) << hub.out;
        EXPECT_NE(hub.out.find(std::string(kHubInterface) + " (enabled)"), std::string::npos) << hub.out;

        auto stored = packages();
        ASSERT_EQ(stored.size(), 2u) << devctl({"setup", "packages"}).out;
        EXPECT_NE(stored[0].find("twhcd.inf\t09/30/2017,21.40.45.937"), std::string::npos) << stored[0];
        EXPECT_NE(stored[1].find("twhub.inf\t09/30/2017,21.40.45.953"), std::string::npos) << stored[1];

        // (twenum alone writes nothing there, and does not make the folder.)
        std::vector<std::string> left;
        std::error_code none;
        for (const auto& entry : std::filesystem::directory_iterator(tempFolder(), none)) left.push_back(entry.path());
        EXPECT_TRUE(left.empty()) << left.front();
    }

    // Rounds of two `-d` at once, each to end with `expectSet` true of the machine, no output
    // and exit code 0 from both; `-y` between the rounds. A few rounds, since the two may
    // meet anywhere on their way.
    template <typename Expect>
    void installTwiceAtOnce(Expect expectSet)
    {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            auto other = std::async(std::launch::async, [] { return client({"-d"}); });
            ProcessResult mine = client({"-d"});
            ProcessResult theirs = other.get();
            for (const ProcessResult* r : {&mine, &theirs}) {
                EXPECT_EQ(r->exitCode, 0);
                EXPECT_EQ(r->out, "");
                EXPECT_EQ(r->err, "");
            }
            expectSet();
            ProcessResult removed = client({"-y"});
            ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
            ASSERT_TRUE(rootNodes().empty()) << devctl({"tree"}).out;
        }
    }

    // This user's own temporary folder in the machine, where the client writes the package.
    std::string tempFolder() const { return machine_ + "/Temp/" + std::to_string(::geteuid()); }

    // Installs the package as the build made it, but with the DriverVer versions given.
    void installPackageOfVersion(const std::string& hcdVersion, const std::string& hubVersion)
    {
        const std::string folder = qotest::newScratchDir("package");
        const std::string source = std::string(std::getenv("QO_SOURCE_DIR")) + "/src/windriver/package/";
        for (auto [name, version] : {std::pair{"twhcd", hcdVersion}, std::pair{"twhub", hubVersion}}) {
            std::string inf = qotest::readFile(source + name + ".inf");
            const std::string current = name == std::string("twhcd") ? "21.40.45.937" : "21.40.45.953";
            ASSERT_NE(inf.find(current), std::string::npos);
            inf.replace(inf.find(current), current.size(), version);
            qotest::writeFile(folder + "/" + name + ".inf", inf);
            std::filesystem::copy_file(qotest::binPath(std::string(name) + ".sys"), folder + "/" + name + ".sys");
        }
        std::filesystem::copy_file(qotest::binPath("dpinsts.exe"), folder + "/dpinsts.exe");
        ASSERT_EQ(devctl({"setup", "create-root", "USB", "ROOT\\TWHCD"}, true).exitCode, 0);
        qotest::ProcessOptions elevated;
        elevated.env["QOCL_ELEVATED"] = "1";
        elevated.deadline = 60s;
        ProcessResult installed = qotest::runProcess(folder + "/dpinsts.exe", {"/SW"}, elevated);
        ASSERT_EQ(installed.exitCode, 2) << installed.err;  // two packages installed
    }

    // Runs the client as a service, asks it to use a device, which makes it check and open
    // the driver first, and ends it; returns its log. The exit request is handled after the
    // use, so the service ends only once the check and any installation are done.
    std::string firstUse()
    {
        const std::string log = qotest::newScratchDir("service") + "/q.log";
        qotest::ProcessOptions options;
        options.env["DISPLAY"] = std::nullopt;
        qotest::BackgroundProcess service(qotest::binPath("qocl32"), {"-n", "-e", "-l", log}, options);
        EXPECT_TRUE(qotest::waitUntil([] { return client({"-t", "IS SERVICE"}).out == "TRUE\n"; }, 20s))
            << service.err();
        client({"-t", "USE,4294967300"});
        client({"-t", "EXIT"});
        EXPECT_EQ(service.wait(90s), 0) << service.err();
        return qotest::readFile(log);
    }

    std::string machine_;
};

}  // namespace drivertest
