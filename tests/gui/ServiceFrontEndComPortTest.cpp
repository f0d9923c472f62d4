// The service front end's tree label of a used serial device on a Windows 10 machine: the
// service (`qocl32 -n`, with testhub's serial device) reports the device's COM port in its
// client state, and the front end's poller puts the name before the label, "(COMn) Modem (In
// use by you)", until the device is released.

#include "GuiTestSupport.h"

#include "control/IPCClient.h"
#include "control/ServiceStatePoller.h"
#include "core/ProcessEntry.h"
#include "gui/TreeItemData.h"
#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <wx/regex.h>

#include <csignal>
#include <fstream>

namespace {

using namespace std::chrono_literals;

wxString pipe(const wxString& command)
{
    wxString reply, error;
    return sendIPCCommand(command, reply, error) ? reply : error;
}

class ServiceFrontEndComPort : public guitest::ControllerTest {
protected:
    void SetUp() override
    {
        core::resetProcessState(0, nullptr);
        qotest::writeFile(qotest::machineDir() + "/machine.conf", "windows.version=10.0.19045\n");
        ::setenv("QOCL_KERNELHOST", qotest::binPath("kernelhost").c_str(), 1);
        guitest::ControllerTest::SetUp();
        hub_ = std::make_unique<qotest::TestHubProcess>(std::vector<std::string>{
            "--deadline", "280000", "--name", "SerialHub", "--serial", "SH1", "--hostname", "h1", "--device",
            "addr=5,kind=serial,vid=0x2341,pid=0x0043,vendor=Acme,product=Modem,serial=MD5"});
        ASSERT_GT(hub_->port(), 0);
        dir_ = qotest::newScratchDir("service");
        qotest::writeFile(dir_ + "/qocl.ini", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub_->port()) + "\n");
        qotest::ProcessOptions options;
        options.env["DISPLAY"] = std::nullopt;
        service_ = std::make_unique<qotest::BackgroundProcess>(
            qotest::binPath("qocl32"), std::vector<std::string>{"-n", "-e", "-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"},
            options);
        ASSERT_TRUE(qotest::waitUntil([] { return pipe("IS SERVICE") == "TRUE"; }, 20s)) << log();
        poller_ = std::make_unique<ServiceStatePoller>(sendIPCCommand, [](const wxString&) {});
        ASSERT_TRUE(poller_->start());
    }
    void TearDown() override
    {
        if (poller_) poller_->stop();
        poller_.reset();
        if (service_ && service_->running()) {
            pipe("EXIT");
            service_->wait(30s);
        }
        service_.reset();
        hub_.reset();
        guitest::ControllerTest::TearDown();
        qotest::stopKernelHost();
    }

    std::string log() const { return qotest::readFile(dir_ + "/q.log"); }
    // The label of the modem's item; empty while there is none.
    wxString modemLabel() const
    {
        const wxTreeItemId server = child(root(), "SerialHub");
        if (!server.IsOk()) return wxString();
        for (const wxTreeItemId& item : children(server)) {
            const wxString label = tree()->GetItemText(item);
            if (label.Contains("Modem")) return label;
        }
        return wxString();
    }
    bool labelBecomes(const std::function<bool(const wxString&)>& wanted)
    {
        return runEventLoopUntil([&] { return wanted(modemLabel()); }, 60s);
    }

    std::unique_ptr<qotest::TestHubProcess> hub_;
    std::string dir_;
    std::unique_ptr<qotest::BackgroundProcess> service_;
    std::unique_ptr<ServiceStatePoller> poller_;
};

TEST_F(ServiceFrontEndComPort, TheLabelShowsTheUsedDevicesComPortUntilItIsReleased)
{
    ASSERT_TRUE(labelBecomes([](const wxString& l) { return l == "Modem "; })) << modemLabel() << "\n" << log();
    // The first use installs the drivers; the reply may come before they are in place.
    const wxString used = pipe("USE,h1.5");
    EXPECT_TRUE(used == "OK" || used == "FAILED") << used;

    ASSERT_TRUE(labelBecomes([](const wxString& l) { return wxRegEx("^\\(COM[0-9]+\\) Modem \\(In use by you\\)$").Matches(l); }))
        << modemLabel() << "\n" << pipe("GET CLIENT STATE") << "\n" << log();
    // The same name as the client state gives.
    const wxString label = modemLabel();
    const wxString port = label.AfterFirst('(').BeforeFirst(')');
    EXPECT_NE(pipe("GET CLIENT STATE").Find("comPortName=\"" + port + "\""), wxNOT_FOUND);

    EXPECT_EQ(pipe("STOP USING,h1.5"), "OK");
    EXPECT_TRUE(labelBecomes([](const wxString& l) { return l == "Modem "; })) << modemLabel() << "\n" << log();
    EXPECT_EQ(pipe("GET CLIENT STATE").Find("comPortName"), wxNOT_FOUND);
}

}  // namespace
