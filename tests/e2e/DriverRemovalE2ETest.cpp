// The removal of the client's drivers (`qocl32 -y`) and their extraction for an installation
// by hand (`qocl32 -x`), each on a machine of its own.

#include "DriverMachine.h"

#include "platform/win32/MachineRegistry.h"
#include "platform/win32/WinError.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace drivertest;

constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class DriverRemoval : public DriverInstall {
protected:
    // The uninstall entries of the machine: key name and UninstallString.
    static std::map<std::string, std::string> uninstallEntries()
    {
        std::map<std::string, std::string> entries;
        platform::RegistryKeyContents root;
        EXPECT_EQ(platform::machineRegistryReadKey(kUninstallKey, &root), 0u);
        for (const std::string& name : root.subkeys) {
            platform::RegistryKeyContents key;
            platform::machineRegistryReadKey(std::string(kUninstallKey) + "\\" + name, &key);
            for (const platform::RegistryValue& value : key.values) {
                if (value.name == "UninstallString") entries[name] = value.data;
            }
        }
        return entries;
    }
    // What a successful removal leaves: no node, no package, no uninstaller.
    void expectRemoved()
    {
        EXPECT_EQ(devctl({"tree"}).out, "");
        EXPECT_TRUE(packages().empty()) << devctl({"setup", "packages"}).out;
        EXPECT_TRUE(uninstallEntries().empty());
        const std::string difx = machine_ + "/Program Files/DIFX";
        EXPECT_TRUE(!std::filesystem::exists(difx) || std::filesystem::is_empty(difx));
    }
    std::vector<std::string> tempEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(tempFolder()))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DriverRemoval, DashYRemovesWhatDashDInstalledAndItStaysRemoved)
{
    ASSERT_EQ(client({"-d"}).exitCode, 0);
    expectInstalled();
    // The installer left one uninstaller per package, each asking for its own package.
    auto entries = uninstallEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries["oem0.inf"].find("dpinsts.exe\" /u oem0.inf"), std::string::npos) << entries["oem0.inf"];

    // Not elevated: the elevated instance does the whole removal, and nothing is reported.
    ProcessResult removed = client({"-y"});
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.err, "");
    expectRemoved();
    const std::string kernel = kernelLog();
    EXPECT_NE(kernel.find("PnP: unloaded service twhub"), std::string::npos) << kernel;
    EXPECT_NE(kernel.find("PnP: unloaded service twhcd"), std::string::npos) << kernel;
    EXPECT_EQ(count(kernel, "DriverStore: deleted"), 2u) << kernel;

    // The node does not come back with the next start of the machine's kernel.
    stopHost();
    ASSERT_EQ(devctl({"wait-idle", "20000"}).exitCode, 0);
    expectRemoved();

    // And the drivers install again as on a fresh machine.
    EXPECT_EQ(client({"-d"}).exitCode, 0);
    expectInstalled();
}

TEST_F(DriverRemoval, DashYWithNothingInstalledReportsNothing)
{
    ProcessResult removed = client({"-y"});
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(devctl({"tree"}).out, "");
}

TEST_F(DriverRemoval, ARefusedElevationIsReportedAndRemovesNothing)
{
    ASSERT_EQ(client({"-d"}).exitCode, 0);
    writeMachineConf("elevation=refuse\n");
    ProcessResult removed = client({"-y"});
    // A script that removes the drivers learns from the exit code that they are still there.
    EXPECT_EQ(removed.exitCode, 1);
    EXPECT_EQ(removed.out, "Drivers cant be UNinstalled due to Permission being denied via UAC\n") << removed.err;
    expectInstalled();
    EXPECT_EQ(uninstallEntries().size(), 2u);
    // Neither does the machine take changes from a caller that is not elevated.
    auto nodes = rootNodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(devctl({"setup", "remove", nodes[0][0]}).exitCode, 5);
    EXPECT_EQ(devctl({"setup", "delete-package", "oem0.inf"}).exitCode, 5);
    expectInstalled();
}

TEST_F(DriverRemoval, UninstallersThatNeedElevationRunOnceEachInTheElevatedInstance)
{
    // Two uninstallers that ask for elevation and write down each run, and one of another
    // product that is never run.
    const std::string folder = qotest::newScratchDir("uninstallers");
    const std::string runs = folder + "/runs";
    const std::string tool = folder + "/uninstall tool";
    qotest::writeFile(tool, "#!/bin/sh\necho \"$QOCL_ELEVATED $*\" >> \"" + runs + "\"\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    qotest::writeFile(tool + ".manifest", "<requestedExecutionLevel level=\"requireAdministrator\"/>\n");
    struct Entry {
        const char* key;
        const char* displayName;
        const char* argument;
    };
    const Entry entries[] = {{"A", "the twhub driver", "a"}, {"B\\Nested", "twusb3hc", "b"}, {"C", "Other", "c"}};
    ::setenv("QOCL_ELEVATED", "1", 1);
    for (const Entry& e : entries) {
        const std::string key = std::string(kUninstallKey) + "\\" + e.key;
        ASSERT_EQ(platform::machineRegistrySetValue(key, {"UninstallString", platform::kRegistryString,
                                                          "\"" + tool + "\" " + e.argument}),
                  0u);
        ASSERT_EQ(platform::machineRegistrySetValue(key, {"DisplayName", platform::kRegistryString, e.displayName}), 0u);
    }
    ::unsetenv("QOCL_ELEVATED");

    ProcessResult removed = client({"-y"});
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(qotest::readFile(runs), "1 a /q\n1 b /q\n");
}

TEST_F(DriverRemoval, UninstallersOfANodeRemovedByHandRunInTheElevatedInstance)
{
    ASSERT_EQ(client({"-d"}).exitCode, 0);
    // The node is gone already: the first step has nothing to remove, so the plain instance
    // meets the uninstallers' demand for elevation itself.
    auto nodes = rootNodes();
    ASSERT_EQ(nodes.size(), 1u);
    ASSERT_EQ(devctl({"setup", "remove", nodes[0][0]}, true).exitCode, 0);
    ProcessResult removed = client({"-y"});
    EXPECT_EQ(removed.exitCode, 0);
    // An uninstaller run a second time would find its package gone and say so.
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.err, "");
    expectRemoved();
}

TEST_F(DriverRemoval, WithoutUninstallersOnlyTheFirstPackageOfTheMakerIsDeleted)
{
    // Packages added by hand leave no uninstaller: the store tool's listing is all there is.
    installPackageOfVersion("21.40.45.937", "21.40.45.953");
    ASSERT_EQ(platform::machineRegistryDeleteKey(std::string(kUninstallKey) + "\\oem0.inf"),
              platform::kErrorAccessDenied);
    ::setenv("QOCL_ELEVATED", "1", 1);
    for (const auto& [name, command] : uninstallEntries())
        ASSERT_EQ(platform::machineRegistryDeleteKey(std::string(kUninstallKey) + "\\" + name), 0u);
    ::unsetenv("QOCL_ELEVATED");
    ASSERT_EQ(packages().size(), 2u);

    ProcessResult removed = client({"-y"});
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(devctl({"tree"}).out, "");
    auto left = packages();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].find("oem1.inf\ttwhub.inf"), 0u) << left[0];

    // The store tool refuses a package that a running device uses.
    installPackageOfVersion("21.40.45.937", "21.40.45.953");
    qotest::ProcessOptions elevated;
    elevated.env["QOCL_ELEVATED"] = "1";
    ProcessResult refused = qotest::runProcess(qotest::binPath("pnputil.exe"), {"-d", "oem1.inf"}, elevated);
    EXPECT_EQ(refused.exitCode, static_cast<int>(platform::kErrorInfInUseByDevices & 0xFF)) << refused.out;
    EXPECT_EQ(packages().size(), 2u);
}

TEST_F(DriverRemoval, ARemovedRootNodeDoesNotComeBackWithTheNextStartOfTheKernel)
{
    for (const char* id : {"ROOT\\A", "ROOT\\B", "ROOT\\B"})
        ASSERT_EQ(devctl({"setup", "create-root", "USB", id}, true).exitCode, 0);
    // By the device setup, and by devctl's own command.
    EXPECT_EQ(devctl({"setup", "remove", "ROOT\\USB\\0000"}, true).out, "removed\tROOT\\USB\\0000\n");
    EXPECT_EQ(devctl({"remove", "ROOT\\USB\\0001"}).exitCode, 0);
    EXPECT_EQ(devctl({"setup", "remove", "ROOT\\USB\\0009"}, true).exitCode, 55);
    ASSERT_EQ(devctl({"wait-idle", "20000"}).exitCode, 0);
    stopHost();
    ASSERT_EQ(devctl({"wait-idle", "20000"}).exitCode, 0);
    auto nodes = rootNodes();
    ASSERT_EQ(nodes.size(), 1u) << devctl({"tree"}).out;
    EXPECT_EQ(nodes[0][1], "ROOT\\B");
}

TEST_F(DriverRemoval, DashXLeavesThePackageFilesInTheTemporaryFolder)
{
    ProcessResult extracted = client({"-x"});
    EXPECT_EQ(extracted.exitCode, 0);
    EXPECT_EQ(extracted.out, "Drivers extracted to " + tempFolder() + "/twdrivers\n") << extracted.err;
    EXPECT_EQ(tempEntries(), std::vector<std::string>{"twdrivers"});
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(tempFolder() + "/twdrivers"))
        files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"WdfCoInstaller01009.dll", "dpinsts.exe", "twhcd.cat", "twhcd.inf",
                                               "twhcd.sys", "twhub.cat", "twhub.inf", "twhub.sys"}));
    // Nothing was installed.
    EXPECT_TRUE(packages().empty());
}

TEST_F(DriverRemoval, DashXFollowsNoLinkInTheTemporaryFolderAndReplacesWhatWasThere)
{
    const std::string elsewhere = qotest::newScratchDir("elsewhere");
    qotest::writeFile(elsewhere + "/mine", "mine");
    ASSERT_EQ(client({"-x"}).exitCode, 0);  // makes the folder
    std::filesystem::remove_all(tempFolder() + "/twdrivers");

    // Links in place of the extraction folder and of the package file go; what they named
    // stays as it was.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (tempFolder() + "/twdrivers").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere + "/mine").c_str(), (tempFolder() + "/twdrivers.exe").c_str()), 0);
    ProcessResult extracted = client({"-x"});
    EXPECT_EQ(extracted.out, "Drivers extracted to " + tempFolder() + "/twdrivers\n") << extracted.err;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(tempFolder() + "/twdrivers")));
    EXPECT_TRUE(std::filesystem::is_regular_file(tempFolder() + "/twdrivers/twhcd.inf"));
    EXPECT_EQ(tempEntries(), std::vector<std::string>{"twdrivers"});
    EXPECT_EQ(qotest::readFile(elsewhere + "/mine"), "mine");
    std::vector<std::string> mine;
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere)) mine.push_back(entry.path().filename());
    EXPECT_EQ(mine, std::vector<std::string>{"mine"});

    // A second extraction replaces the first one's folder.
    qotest::writeFile(tempFolder() + "/twdrivers/stale", "stale");
    EXPECT_EQ(client({"-x"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(tempFolder() + "/twdrivers/stale"));
    EXPECT_TRUE(std::filesystem::is_regular_file(tempFolder() + "/twdrivers/dpinsts.exe"));
}

}  // namespace
